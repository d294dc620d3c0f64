/*
 * The client side of the Kestrune setup exchange. startKestruneSetup asks for a device code and
 * decodes the camel-case answer. pollKestruneSetupWith sends one fixed poll request again and
 * again, with waits, until it gets an approved snake-case answer or a status that ends polling.
 * completeKestruneSetup sends that answer's token and IDs back to the service. All three build
 * their request with kestruneRequest; start and completion also go through postKestruneJSON, while
 * polling reads statuses itself because 429 and non-approved 200 answers are not errors there. The
 * calls share no state, so the caller carries the start answer into the poll and the poll answer
 * into the completion.
 */
#include "kestrune/kestrune_setup_protocol.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/build_settings.h"
#include "base/sleep_context.h"
#include "base/terminal_text.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "base/url.h"
#include "sync/device_login.h"

namespace vantle::bus {
namespace {

// The poll wait when the service names none (or 0 or less).
constexpr std::chrono::seconds kDefaultKestruneSetupPollInterval{3};

// How much of an unexpected reply's body is read for the error text.
constexpr size_t kMaxKestruneErrorBodyBytes = 4096;

// Every decoding failure carries this one prefix, so callers and tests can match its messages.
Error decodeError(std::string_view what) {
  return Error("decode Kestrune setup response: " + std::string(what));
}

// Yields, for example, decode Kestrune setup response: invalid "interval"; keys inside brain
// arrive already prefixed, as "brain.workspaceId".
Error invalidKey(std::string_view key) {
  return decodeError("invalid \"" + std::string(key) + "\"");
}

// Reads the text fields of doc named by fields into their targets; the first
// key of another type is returned.
template <size_t N>
std::optional<std::string_view> readTexts(const SortedJSON& doc,
                                          const std::pair<const char*, std::string*> (&fields)[N]) {
  // Fields read before the rejected key are already written into their targets, but callers
  // discard the whole output on failure.
  for (const auto& [key, target] : fields) {
    if (!ReadJSONField(doc, key, *target)) return key;
  }
  return std::nullopt;
}

// The wait for an interval in seconds, bounded so that the conversion to
// nanoseconds cannot overflow.
Duration pollWait(std::int64_t seconds) {
  // 2^32 seconds is about 4.3e18 nanoseconds, still below the int64 maximum of about 9.2e18, so a
  // served interval of 10^12 seconds becomes 2^32 seconds instead of overflowing.
  constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 32;
  // Only the upper end is bounded; both callers pass only intervals above 0.
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

std::string trimBase(std::string_view baseURL) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return std::string(baseURL);
}

// The body is encoded once here, so the poll loop can send the same request object on every round.
HTTPRequest kestruneRequest(std::string url, const SortedJSON& body) {
  HTTPRequest request;
  request.Method = "POST";
  request.URL = std::move(url);
  request.Headers = {{"Content-Type", "application/json"},
                     {"X-Vantle-CLI-Version", std::string(kProgramVersion)}};
  request.Body = EncodeJSON(body);
  request.MaxBodyBytes = kMaxKestruneReplyBytes;
  return request;
}

// The decoding of the two answers from a JSON object: unknown keys are
// ignored, absent or null ones leave their field empty; anything but an
// object, or a known key holding a value of another type (an "interval" with
// a fraction included), fails with "decode Kestrune setup response: ...".
Result<kestruneSetupStartResponse> decodeKestruneSetupStartResponse(const SortedJSON& doc) {
  // A blank 201 body reaches here as null from postKestruneJSON and so fails as "not a JSON
  // object", not as invalid JSON.
  if (!doc.is_object()) return Fail(decodeError("not a JSON object"));
  kestruneSetupStartResponse out;
  const std::pair<const char*, std::string*> texts[] = {{"userCode", &out.UserCode},
                                                        {"deviceCode", &out.DeviceCode},
                                                        {"verificationUri", &out.VerificationURI},
                                                        {"expiresAt", &out.ExpiresAt},
                                                        {"botSlug", &out.BotSlug},
                                                        {"ownerHandle", &out.OwnerHandle}};
  if (std::optional<std::string_view> bad = readTexts(doc, texts)) return Fail(invalidKey(*bad));
  // Read after the text fields, so a reply bad in both names the text key.
  if (!ReadJSONField(doc, "interval", out.Interval)) return Fail(invalidKey("interval"));
  return out;
}

// Same rules as the start decoder, with snake-case keys and the nested brain object; a failure
// here does not end polling, since the poll loop treats it as an answer without news.
Result<kestruneSetupPollResponse> decodeKestruneSetupPollResponse(const SortedJSON& doc) {
  if (!doc.is_object()) return Fail(decodeError("not a JSON object"));
  kestruneSetupPollResponse out;
  const std::pair<const char*, std::string*> texts[] = {
      {"status", &out.Status},
      {"expiresAt", &out.ExpiresAt},
      {"user_code", &out.UserCode},
      {"agent_secret", &out.AgentSecret},
      {"completion_token", &out.CompletionToken},
      {"completion_token_expires_at", &out.CompletionTokenExpiresAt},
      {"owner_agent_id", &out.OwnerAgentID},
      {"bot_agent_id", &out.BotAgentID},
      {"bot_slug", &out.BotSlug},
      {"bot_handle", &out.BotHandle},
      {"bot_name", &out.BotName},
      {"setup_attempt_id", &out.SetupAttemptID},
      {"schedule_timezone", &out.ScheduleTimezone}};
  if (std::optional<std::string_view> bad = readTexts(doc, texts)) return Fail(invalidKey(*bad));
  if (!ReadJSONField(doc, "interval", out.Interval)) return Fail(invalidKey("interval"));
  if (!ReadJSONField(doc, "setup_generation", out.SetupGeneration)) {
    return Fail(invalidKey("setup_generation"));
  }
  // An absent or null brain leaves Brain empty; anything but an object fails as invalid "brain".
  if (auto brain = doc.find("brain"); brain != doc.end() && !brain->is_null()) {
    if (!brain->is_object()) return Fail(invalidKey("brain"));
    const std::pair<const char*, std::string*> ids[] = {{"workspaceId", &out.Brain.WorkspaceID},
                                                        {"containerId", &out.Brain.ContainerID},
                                                        {"rootFolderId", &out.Brain.RootFolderID}};
    if (std::optional<std::string_view> bad = readTexts(*brain, ids)) {
      return Fail(invalidKey("brain." + std::string(*bad)));
    }
  }
  return out;
}

}  // namespace

// For example, " box.local\n" gives "Kestrune local runtime on box.local", and " \t" gives the
// bare label.
std::string kestruneDeviceLabel(std::string_view host) {
  const std::string_view trimmed = TrimUnicodeSpace(host);
  if (trimmed.empty()) return "Kestrune local runtime";
  return "Kestrune local runtime on " + std::string(trimmed);
}

std::string defaultKestruneDeviceLabel() { return kestruneDeviceLabel(sync::deviceHostName()); }

Status postKestruneJSON(const Context& ctx, const KestruneHTTPClient& client, std::string_view url,
                        const SortedJSON& body, int expectedStatus, SortedJSON* target) {
  HTTPRequest request = kestruneRequest(std::string(url), body);
  // An unexpected answer is read only as far as its error text goes.
  request.ExpectedStatus = expectedStatus;
  request.OtherStatusBodyBytes = kMaxKestruneErrorBodyBytes;
  Result<HTTPResponse> response = client.Do(ctx, request);
  if (!response) return Fail(response.error());
  // The status is checked before target and BodyError, so a wrong status is reported with its text
  // even when the caller wants no body, as with 200 "not json" when 204 was expected.
  if (response->Status != expectedStatus) {
    // The text is cut to 4096 bytes before trimming: a body of 2 spaces, 4000 letters and 200
    // spaces then "tail" shows only the letters.
    const std::string_view text =
        std::string_view(response->Body).substr(0, kMaxKestruneErrorBodyBytes);
    return Fail("Kestrune setup request failed: HTTP " + std::to_string(response->Status) + " " +
                EscapeTerminalControls(TrimUnicodeSpace(text)));
  }
  if (target == nullptr) return Ok();
  // Only reached with the expected status and a target, so a body cut short or too large fails
  // only when the body would be decoded.
  if (response->BodyError) return Fail(*response->BodyError);
  // A blank body becomes null and each caller decides its meaning: start rejects it, completion
  // returns an empty object.
  if (TrimUnicodeSpace(response->Body).empty()) {
    *target = nullptr;
    return Ok();
  }
  SortedJSON doc = ParseJSON(response->Body);
  // A discarded document marks text that did not parse, such as "<html>".
  if (doc.is_discarded()) return Fail(decodeError("invalid JSON"));
  *target = std::move(doc);
  return Ok();
}

Result<kestruneSetupStartResponse> startKestruneSetup(
    const Context& ctx, const KestruneHTTPClient& client, std::string_view baseURL,
    std::string_view ownerHandle, std::string_view botSlug, std::string_view syncRoot,
    std::string_view setupAttemptID) {
  // SortedJSON keeps keys in order, so the body reads bot_slug, device_label, owner_handle,
  // setup_attempt_id, sync_root.
  SortedJSON body = SortedJSON::object();
  body["bot_slug"] = std::string(botSlug);
  body["device_label"] = defaultKestruneDeviceLabel();
  body["sync_root"] = std::string(syncRoot);
  if (!ownerHandle.empty()) body["owner_handle"] = std::string(ownerHandle);
  if (!setupAttemptID.empty()) body["setup_attempt_id"] = std::string(setupAttemptID);
  SortedJSON reply;
  if (Status posted = postKestruneJSON(ctx, client,
                                       std::string(baseURL) + std::string(kKestruneDeviceCodesPath),
                                       body, 201, &reply);
      !posted) {
    return Fail(posted.error());
  }
  Result<kestruneSetupStartResponse> start = decodeKestruneSetupStartResponse(reply);
  // Absent, null, 0 or -5 become 3, and 1 or 12 stay; an error result is passed on untouched.
  if (start && start->Interval < 1) start->Interval = kDefaultKestruneSetupPollInterval.count();
  return start;
}

Result<kestruneSetupPollResponse> pollKestruneSetup(const Context& ctx,
                                                    const KestruneHTTPClient& client,
                                                    std::string_view baseURL,
                                                    const kestruneSetupStartResponse& start) {
  // The real wait is sleepWithContext; tests call pollKestruneSetupWith with a recording sleep
  // instead.
  return pollKestruneSetupWith(ctx, client, baseURL, start, sleepWithContext);
}

Result<kestruneSetupPollResponse> pollKestruneSetupWith(const Context& ctx,
                                                        const KestruneHTTPClient& client,
                                                        std::string_view baseURL,
                                                        const kestruneSetupStartResponse& start,
                                                        const KestruneSetupSleep& sleep) {
  // startKestruneSetup already raises the interval to at least 1, so the 3 s default here serves
  // start answers built elsewhere, such as in tests.
  Duration wait =
      start.Interval > 0 ? pollWait(start.Interval) : Duration(kDefaultKestruneSetupPollInterval);
  SortedJSON body = SortedJSON::object();
  body["device_code"] = start.DeviceCode;
  // The user code comes from the service; escaped, it can name no other path.
  const HTTPRequest request =
      kestruneRequest(std::string(baseURL) + std::string(kKestruneDeviceCodesPath) + "/" +
                          PathSegmentEscape(start.UserCode) + "/poll",
                      body);
  for (;;) {
    // Checked before every poll, the first included, so a context that has already ended sends
    // nothing.
    if (std::optional<Error> done = ctx.Err()) return Fail(*done);
    Result<HTTPResponse> response = client.Do(ctx, request);
    if (!response) return Fail(response.error());
    // An answer that cannot be read counts as one without news.
    std::optional<kestruneSetupPollResponse> answer;
    // A body error, unparseable text and a failed decode all leave answer empty; the status alone
    // then decides.
    if (!response->BodyError) {
      if (SortedJSON doc = ParseJSON(response->Body); !doc.is_discarded()) {
        if (Result<kestruneSetupPollResponse> decoded = decodeKestruneSetupPollResponse(doc)) {
          answer = std::move(*decoded);
        }
      }
    }
    const int status = response->Status;
    // All four conditions are needed: an approved 200 lacking the secret, token or user code keeps
    // polling, and an approved 201 falls through to the failure below.
    if (status == 200 && answer && answer->Status == "approved" && !answer->AgentSecret.empty() &&
        !answer->CompletionToken.empty() && !answer->UserCode.empty()) {
      return std::move(*answer);
    }
    if (status == 410) return Fail("Kestrune setup code expired");
    // Only 200 and 429 go on to wait; for example, 500 fails at once even with an interval in its
    // body.
    if (status != 200 && status != 429) {
      return Fail("Kestrune setup poll failed: HTTP " + std::to_string(status));
    }
    // Any decoded answer, a 429 body included, can change the wait, and it stays until another
    // positive interval arrives: pending, then interval 10, then pending and an empty 429 give
    // waits 3, 10, 10, 10.
    if (answer && answer->Interval > 0) wait = pollWait(answer->Interval);
    // A sleep that returns false while the context reports no error still ends with
    // ErrContextCanceled.
    if (!sleep(ctx, wait)) return Fail(ctx.Err().value_or(ErrContextCanceled()));
  }
}

Result<SortedJSON> completeKestruneSetup(const Context& ctx, const KestruneHTTPClient& client,
                                         std::string_view baseURL, std::string_view completedAt,
                                         std::string_view setupAttemptID,
                                         const kestruneSetupPollResponse& approved,
                                         const sync::KestruneBrainProjection& projection,
                                         std::string_view runtime) {
  SortedJSON body = SortedJSON::object();
  body["completion_token"] = approved.CompletionToken;
  body["user_code"] = approved.UserCode;
  body["owner_agent_id"] = approved.OwnerAgentID;
  body["bot_agent_id"] = approved.BotAgentID;
  body["bot_slug"] = approved.BotSlug;
  body["setup_generation"] = approved.SetupGeneration;
  body["registry_synced_at"] = std::string(completedAt);
  // The zero Time stands for "no update time"; any other time is written in whole UTC seconds, so
  // 04:04:05.987654321+01:00 becomes 03:04:05Z.
  body["brain_projection_verified_at"] = projection.UpdatedAt == Time{}
                                             ? std::string(completedAt)
                                             : FormatRFC3339Seconds(projection.UpdatedAt);
  body["sync_root_fingerprint"] = projection.RootFingerprint;
  body["ready_for_runs_at"] = std::string(completedAt);
  if (!setupAttemptID.empty()) body["setup_attempt_id"] = std::string(setupAttemptID);
  // The match is exact, so "Claude" leaves the key out.
  if (runtime == "claude" || runtime == "codex") body["local_setup_runtime"] = std::string(runtime);
  SortedJSON reply;
  if (Status posted = postKestruneJSON(
          ctx, client, trimBase(baseURL) + std::string(kKestruneCompletePath), body, 200, &reply);
      !posted) {
    return Fail(posted.error());
  }
  // Covers both a blank body and a literal null, which postKestruneJSON turns into the same null
  // value.
  if (reply.is_null()) return SortedJSON::object();
  if (!reply.is_object()) return Fail(decodeError("not a JSON object"));
  return reply;
}

}  // namespace vantle::bus
