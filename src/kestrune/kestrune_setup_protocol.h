// The three calls of Kestrune setup at the service, all POSTs of JSON under
// /auth/kestrune/local-setup/ without any authorisation header: a device code
// is asked for, polled until the owner approves this computer in a browser,
// and the completion is reported once the bot is installed locally. The
// device-code calls name the approval by the device and user codes, the
// completion by the completion token. Each call runs on the calling thread
// and stops when its context ends; it takes no lock and touches no file.
#ifndef VANTLE_KESTRUNE_KESTRUNE_SETUP_PROTOCOL_H_
#define VANTLE_KESTRUNE_KESTRUNE_SETUP_PROTOCOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "kestrune/kestrune_http_client.h"
#include "sync/kestrune_brain_lookup.h"

namespace vantle::bus {

inline constexpr std::string_view kKestruneDeviceCodesPath =
    "/auth/kestrune/local-setup/device-codes";
inline constexpr std::string_view kKestruneCompletePath = "/auth/kestrune/local-setup/complete";
// The most of an expected reply's body that is read and decoded.
inline constexpr size_t kMaxKestruneReplyBytes = size_t{16} << 20;

// The answer to a device-code request; JSON keys as named.
struct kestruneSetupStartResponse {
  std::string UserCode;         // "userCode": shown to the user; the poll path's segment
  std::string DeviceCode;       // "deviceCode": the body of every poll
  std::string VerificationURI;  // "verificationUri": the approval page shown to the user
  std::string ExpiresAt;        // "expiresAt": read, not used
  std::int64_t Interval = 0;    // "interval": seconds before the first repeat poll
  std::string BotSlug;          // "botSlug": read, not used
  std::string OwnerHandle;      // "ownerHandle": read, not used
};

// The bot's brain folder in the library, as a poll answer names it.
struct kestruneSetupBrain {
  std::string WorkspaceID;   // "workspaceId"
  std::string ContainerID;   // "containerId"
  std::string RootFolderID;  // "rootFolderId"
};

// One poll answer; JSON keys are the field names in snake case as noted.
// Every key but "status" may be absent (then empty or 0).
struct kestruneSetupPollResponse {
  std::string Status;                    // "status": "approved" once approved
  std::int64_t Interval = 0;             // "interval": the next waits when above 0
  std::string ExpiresAt;                 // "expiresAt": read, not used
  std::string UserCode;                  // "user_code": sent back in the completion
  std::string AgentSecret;               // "agent_secret": the bot's credential; never logged
  std::string CompletionToken;           // "completion_token": only for the completion call
  std::string CompletionTokenExpiresAt;  // "completion_token_expires_at": read, not used
  std::string OwnerAgentID;              // "owner_agent_id"
  std::string BotAgentID;                // "bot_agent_id"
  std::string BotSlug;                   // "bot_slug"
  std::string BotHandle;                 // "bot_handle"
  std::string BotName;                   // "bot_name"
  std::int64_t SetupGeneration = 0;      // "setup_generation"
  std::string SetupAttemptID;            // "setup_attempt_id"
  std::string ScheduleTimezone;          // "schedule_timezone"
  kestruneSetupBrain Brain;              // "brain"
};

// "Kestrune local runtime on " and host trimmed of white space; "Kestrune
// local runtime" when host is blank.
std::string kestruneDeviceLabel(std::string_view host);
// kestruneDeviceLabel of this computer's host name ("" when unreadable).
std::string defaultKestruneDeviceLabel();

// POSTs body, encoded as JSON, to url with "Content-Type: application/json"
// and "X-Vantle-CLI-Version: <program version>" under ctx (and client's
// limit). A transport error (ctx's end included) is returned unchanged. When
// the status is expectedStatus and target is given, the body (at most
// kMaxKestruneReplyBytes; a body cut short or too large is that error) is
// decoded into *target: a blank body as null, no JSON document as "decode
// Kestrune setup response: invalid JSON"; without target the body is not
// looked at. Any other status: "Kestrune setup request failed: HTTP <status>
// <text>", the text being at most the first 4096 bytes of the body (no more
// is read) trimmed of white space, its control characters escaped
// (EscapeTerminalControls) as the error is shown on a terminal.
Status postKestruneJSON(const Context& ctx, const KestruneHTTPClient& client, std::string_view url,
                        const SortedJSON& body, int expectedStatus, SortedJSON* target);

// Asks for a device code at baseURL (given without a trailing "/") for
// botSlug: the body holds bot_slug, device_label (defaultKestruneDeviceLabel),
// sync_root (even when empty), and owner_handle and setup_attempt_id when not
// empty, keys sorted. Expects 201; the answer decoded, with an interval below
// 1 made 3. Errors of postKestruneJSON and of the decoding are returned.
Result<kestruneSetupStartResponse> startKestruneSetup(
    const Context& ctx, const KestruneHTTPClient& client, std::string_view baseURL,
    std::string_view ownerHandle, std::string_view botSlug, std::string_view syncRoot,
    std::string_view setupAttemptID);

// The wait between polls, replaceable in tests: waits d and returns true, or
// returns false as soon as ctx ends.
using KestruneSetupSleep = std::function<bool(const Context& ctx, Duration d)>;

// Polls baseURL's device-codes/<user code>/poll (the code escaped as one path
// segment) with the body {"device_code": ...} until approval, and returns the
// approved answer: 200 with status "approved" and a non-empty agent_secret,
// completion_token and user_code. The first poll goes out at once. Any other
// 200 (pending, denied, a field missing, a body that does not decode) and
// 429 wait and poll again; an answer's "interval" above 0 becomes the wait
// from then on (start.Interval above 0 is the first, else 3 s). 410 fails
// with "Kestrune setup code expired", any other status with "Kestrune setup
// poll failed: HTTP <status>"; a transport error is returned unchanged, and
// ctx's end before a poll or during a wait is ctx's error. Only the start's
// user code, device code and interval are used.
Result<kestruneSetupPollResponse> pollKestruneSetup(const Context& ctx,
                                                    const KestruneHTTPClient& client,
                                                    std::string_view baseURL,
                                                    const kestruneSetupStartResponse& start);
// The same with the waits taken through sleep.
Result<kestruneSetupPollResponse> pollKestruneSetupWith(const Context& ctx,
                                                        const KestruneHTTPClient& client,
                                                        std::string_view baseURL,
                                                        const kestruneSetupStartResponse& start,
                                                        const KestruneSetupSleep& sleep);

// Reports completion at baseURL (trailing "/" removed here) and returns the
// service's answer, a JSON object (empty for an empty or null body; anything
// else but an object is a decoding error). completedAt is the completion
// time as RFC 3339 text; the body (keys sorted) carries the approved
// answer's completion_token, user_code, owner_agent_id, bot_agent_id,
// bot_slug and setup_generation; registry_synced_at and ready_for_runs_at
// (completedAt); brain_projection_verified_at (the projection's update time
// in UTC with whole seconds, completedAt when that is the zero time);
// sync_root_fingerprint; setup_attempt_id when not empty; and
// local_setup_runtime when runtime is exactly "claude" or "codex". Expects
// 200; errors of postKestruneJSON are returned.
Result<SortedJSON> completeKestruneSetup(const Context& ctx, const KestruneHTTPClient& client,
                                         std::string_view baseURL, std::string_view completedAt,
                                         std::string_view setupAttemptID,
                                         const kestruneSetupPollResponse& approved,
                                         const sync::KestruneBrainProjection& projection,
                                         std::string_view runtime);

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_SETUP_PROTOCOL_H_
