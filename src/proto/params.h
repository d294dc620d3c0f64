// The parameters of the socket operations: each operation's allowed keys and
// the ordered rules for their values, the typed record each operation's
// decoder yields once those rules pass, and the value predicates they share.
// Params are a JSON object of string keys; numbers may be integers or doubles
// and are judged alike. Handlers read only the typed records.
#ifndef VANTLE_PROTO_PARAMS_H_
#define VANTLE_PROTO_PARAMS_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fwd.h"
#include "base/patterns.h"
#include "home/bot_name.h"
#include "store/message.h"

namespace vantle::bus {

// The page size of a list when "limit" is absent.
inline constexpr long long kDefaultMessagePageSize = 50;

// The optional "bot" and "profile" selectors of the message and session
// operations; unset when the key is absent.
struct BotProfileSelector {
  std::optional<std::string> Bot;
  std::optional<std::string> Profile;
};

// "health": no parameters.
struct HealthParams {};
// "reload-profiles".
struct ReloadProfilesParams {
  std::string KestruneHome;  // empty when absent
};
// "messages.send".
struct SendParams {
  std::optional<std::string> FromBot;
  std::vector<std::string> To;      // as given, "@" kept
  std::string BodyContent;          // body.content (the format is "markdown")
  SortedJSON Refs = SortedJSON::object();  // {} when absent
  std::string ThreadID;             // empty when absent or null
  std::string IdempotencyKey;       // empty when absent
};
// "messages.wait".
struct WaitParams {
  BotProfileSelector Selector;
  int64_t TimeoutMillis = 0;        // 0 when absent
  std::vector<std::string> Kinds;   // empty when absent
};
// The message mutations: "messages.receive", "messages.renew", "messages.ack",
// "messages.release" and "activity.complete"; the extras are unset or empty
// when the operation does not allow them or they are absent.
struct MessageMutationParams {
  std::string MessageID;
  BotProfileSelector Selector;
  std::optional<int64_t> LeaseTTLMillis;  // "lease_ttl_ms"
  std::optional<std::string> OpID;        // "op_id"
  std::string Reason;                     // "reason"
};
// "messages.list" and "messages.sent".
struct ListParams {
  BotProfileSelector Selector;
  std::optional<std::string> State;          // "state" (list only)
  long long Limit = kDefaultMessagePageSize;  // limitFromParams
  std::string Cursor;                         // empty when absent
};
// "messages.repair".
struct RepairParams {
  bool DryRun = false;
  std::string MessageID;  // empty when absent
  std::string OpID;       // empty when absent
};
// "sessions.register".
struct SessionRegisterParams {
  std::string Profile;
  std::string BotName;
  std::string ScopeType;
  std::string ScopeID;
  std::optional<std::string> SessionID;
  std::optional<std::string> Generation;
};
// "sessions.start".
struct SessionStartParams {
  BotProfileSelector Selector;
  std::optional<std::string> ScopeType;
  std::optional<std::string> ScopeID;
  std::optional<std::string> ExpectedRuntime;
};
// "sessions.stop".
struct SessionStopParams {
  BotProfileSelector Selector;
  std::optional<std::string> SessionID;
  std::optional<std::string> Reason;
};
// "sessions.reset-complete".
struct SessionResetCompleteParams {
  BotProfileSelector Selector;
  std::optional<std::string> SessionID;
  std::optional<std::string> LogPath;
};
// "sessions.status".
struct SessionLookupParams {
  BotProfileSelector Selector;
  std::optional<std::string> SessionID;
};
// "sessions.nudge".
struct SessionNudgeParams {
  BotProfileSelector Selector;
  std::optional<std::string> SessionID;
  std::string MessageID;
};
// "runtime.start".
struct RuntimeStartParams {
  std::string Profile;
  std::string Cwd;
  std::vector<std::string> RuntimeCommand;
  std::optional<std::string> RuntimeCommandPath;
  std::optional<std::string> Role;
};
// "runtime.stop".
struct RuntimeStopParams {
  std::string RunID;
};
// "runtime.status" and "runtime.list".
struct RuntimeLookupParams {
  std::string Profile;
};

// Whether a decoder runs its operation's checks first (kFull) or only reads
// what it finds (kNone: a value of another type reads as absent), as for a
// request built in the daemon that never passed the socket's checks.
enum class ParamCheck { kFull, kNone };

// The decoders: each runs its operation's checks (the validate* function
// below, same order and texts) and then reads the values into the record.
Result<HealthParams> decodeHealthParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<ReloadProfilesParams> decodeReloadProfilesParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<SendParams> decodeSendParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<WaitParams> decodeWaitParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<MessageMutationParams> decodeReceiveParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<MessageMutationParams> decodeRenewParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<MessageMutationParams> decodeAckParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<MessageMutationParams> decodeReleaseParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<MessageMutationParams> decodeActivityCompleteParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<ListParams> decodeListParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<ListParams> decodeSentParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<RepairParams> decodeRepairParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<SessionRegisterParams> decodeSessionRegisterParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<SessionStartParams> decodeSessionStartParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<SessionStopParams> decodeSessionStopParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<SessionResetCompleteParams> decodeSessionResetCompleteParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<SessionLookupParams> decodeSessionLookupParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<SessionNudgeParams> decodeSessionNudgeParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<RuntimeStartParams> decodeRuntimeStartParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<RuntimeStopParams> decodeRuntimeStopParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);
Result<RuntimeLookupParams> decodeRuntimeLookupParams(const SortedJSON& params,
    ParamCheck check = ParamCheck::kFull);

// The page size asked for by params' "limit": 50 when absent (or params is
// no object), a whole number itself, a fractional one its whole part
// (truncatedInt64), any other type 0.
long long limitFromParams(const SortedJSON& params);

// "unexpected param" when params holds a key outside allowed (exact compare).
Status exactParams(const SortedJSON& params, std::initializer_list<std::string_view> allowed);

// "reload-profiles": optional "kestrune_home".
Status validateReloadProfilesParams(const SortedJSON& params);
// "messages.send": from_bot, to, body, refs, idempotency_key, thread_id.
Status validateSendParams(const SortedJSON& params);
// "messages.wait": bot, profile, timeout_ms, kinds.
Status validateWaitParams(const SortedJSON& params);
// The message mutations: message_id, bot, profile and the operation's extras
// ("lease_ttl_ms", "op_id", "reason").
Status validateMessageMutationParams(const SortedJSON& params,
                                     std::initializer_list<std::string_view> extra);
// "messages.list" (allowState true) and "messages.sent": bot, profile, limit,
// cursor, and "state" when allowed.
Status validateMessageListParams(const SortedJSON& params, bool allowState);
// "messages.repair": dry_run (required), message_id, op_id.
Status validateRepairParams(const SortedJSON& params);
// "sessions.register": profile, bot_name, scope_type, scope_id, session_id, generation.
Status validateSessionRegisterParams(const SortedJSON& params);
// "sessions.start": bot, profile, scope_type, scope_id, expected_runtime.
Status validateSessionStartParams(const SortedJSON& params);
// "sessions.stop": bot, profile, session_id, reason.
Status validateSessionStopParams(const SortedJSON& params);
// "sessions.reset-complete": bot, profile, session_id, log_path.
Status validateSessionResetCompleteParams(const SortedJSON& params);
// "sessions.status": bot, profile, session_id.
Status validateSessionLookupParams(const SortedJSON& params);
// "sessions.nudge": bot, profile, session_id, message_id (required).
Status validateSessionNudgeParams(const SortedJSON& params);
// "runtime.start": profile, cwd, runtime_command (required), runtime_command_path, role.
Status validateRuntimeStartParams(const SortedJSON& params);
// "runtime.stop": run_id (required).
Status validateRuntimeStopParams(const SortedJSON& params);
// "runtime.status" and "runtime.list": profile (required).
Status validateRuntimeLookupParams(const SortedJSON& params);

// "bot" (when present) must be a bot name, else "invalid bot"; then "profile"
// (when present) a profile handle, else "invalid profile".
Status validateOptionalBotProfile(const SortedJSON& params);

// A string matching the whole of pattern; any other type is false.
bool isStringMatch(const SortedJSON& value, const Pattern& pattern);
// A string that is a bot name.
bool isBotNameValue(const SortedJSON& value);
// A string matching profileHandlePattern.
bool isProfileHandle(const SortedJSON& value);
// A number (integer or double) that is whole (equal to its truncation to a
// 64-bit integer, not NaN) and within [min, max].
bool isNumberInRange(const SortedJSON& value, int64_t min, int64_t max);
// value as a whole 64-bit number: an integer as it is, a floating value cut
// toward zero, both saturated at the int64 range; 0 for NaN and any other type.
int64_t truncatedInt64(const SortedJSON& value);
// A string of at most maxBytes without CR, LF or NUL and without a
// credential-like value.
bool isSafeLine(const SortedJSON& value, size_t maxBytes);
// A string; one leading "@" dropped, the rest a bot name or a profile handle.
bool isSafeRecipientTarget(const SortedJSON& value);
// scopeType "doc", "message" or "profile" with an id of that form.
bool isSafeScopeID(std::string_view scopeType, std::string_view scopeID);
// A string that is a safe "~", "~/..." or absolute path (isSafeHomeOrAbsolutePath).
bool isSafeLocalPath(const SortedJSON& value);
// One of "doc", "message", "profile".
bool isSessionScopeType(std::string_view scopeType);
// "claude" or "codex".
bool isManagedSessionRuntime(std::string_view runtime);
// "main" or "task".
bool isTransientRuntimeRole(std::string_view role);

}  // namespace vantle::bus

#endif  // VANTLE_PROTO_PARAMS_H_
