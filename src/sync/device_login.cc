/*
 * Runs the device login exchange with the library sync service: StartDeviceLogin resolves the
 * root, derives a device id and label from the host name, POSTs the start request and turns the
 * decoded answer into a session with its base URL, verification URI and interval filled in.
 * PollDeviceLoginWith takes that session, settles the base URL once, builds a single poll request
 * and sends it repeatedly, pausing through a DevicePollSleeper, until an approved answer with a
 * key, an expired or failed status, a transport error or the end of ctx. Helpers decode both
 * answer bodies, escape the user code into one path segment and bound the pause.
 */
#include "sync/device_login.h"

#include <unistd.h>

#include <climits>
#include <optional>

#include "base/json.h"
#include "base/sha256.h"
#include "base/url.h"
#include "base/sleep_context.h"
#include "base/unicode_case.h"
#include "base/unicode_space.h"
#include "sync/login.h"
#include "sync/sync_files.h"
#include "sync/sync_http.h"

namespace vantle::sync {
namespace {

// Shared by start and poll; the poll appends "/<user code>/poll".
constexpr std::string_view kDeviceCodesPath = "/auth/library-sync/device-codes";

class contextSleeper final : public DevicePollSleeper {
 public:
  // Returns sleepWithContext's result unchanged, which the poll loop reads as whether ctx ended
  // during the pause.
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    return sleepWithContext(ctx, d);
  }
};

// The decoded body of a poll answer; nullopt when it does not decode.
struct devicePollResponse {
  std::string Status;
  std::int64_t Interval = 0;
  std::string ExpiresAt;
  std::string APIKey;
};

// If ReadJSONField fails for any of the four keys the whole answer is dropped; the poll loop then
// treats it as neither approved nor naming an interval.
std::optional<devicePollResponse> decodeDevicePoll(std::string_view body) {
  SortedJSON doc = ParseJSON(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  devicePollResponse out;
  if (!ReadJSONField(doc, "status", out.Status) ||
      !ReadJSONField(doc, "interval", out.Interval) ||
      !ReadJSONField(doc, "expiresAt", out.ExpiresAt) ||
      !ReadJSONField(doc, "api_key", out.APIKey)) {
    return std::nullopt;
  }
  return out;
}

// The six strings are read in order and then the interval; the first failure names its key, as in
// "decode device login response: invalid \"deviceCode\"".
Result<DeviceLoginSession> decodeDeviceLoginSession(std::string_view body) {
  SortedJSON doc = ParseJSON(body);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("decode device login response: invalid JSON object");
  }
  DeviceLoginSession out;
  // Each key is paired with the member it fills, so one loop reads all six strings.
  for (auto [key, target] : {std::pair{"userCode", &out.UserCode},
                             std::pair{"deviceCode", &out.DeviceCode},
                             std::pair{"verificationUri", &out.VerificationURI},
                             std::pair{"expiresAt", &out.ExpiresAt},
                             std::pair{"scopeLabel", &out.ScopeLabel},
                             std::pair{"baseUrl", &out.BaseURL}}) {
    if (!ReadJSONField(doc, key, *target)) {
      return Fail("decode device login response: invalid \"" + std::string(key) + "\"");
    }
  }
  if (!ReadJSONField(doc, "interval", out.Interval)) {
    return Fail("decode device login response: invalid \"interval\"");
  }
  return out;
}

// The user code as one path segment: letters, digits and "-_~" as they are,
// every other byte (the dot too, so "." and ".." stay names) percent-encoded, so that no answer of the service can
// change which path is polled.
std::string devicePathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercentEscaped(out, c);
    }
  }
  return out;
}

std::chrono::nanoseconds devicePollPause(std::int64_t seconds) {
  // A service interval of 5 gives 5 s and 0 or less gives the 3 s default; the cap of 2^32 s is
  // about 4.3e18 ns, below the int64 limit of about 9.2e18.
  if (seconds <= 0) return kDefaultDevicePollInterval;
  // Bounded so that the conversion to nanoseconds cannot overflow.
  constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 32;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

}  // namespace

OrderedJSON deviceLoginSessionJSON(const DeviceLoginSession& session) {
  // OrderedJSON keeps insertion order, so the keys come out as listed.
  OrderedJSON out = OrderedJSON::object();
  out["userCode"] = session.UserCode;
  out["deviceCode"] = session.DeviceCode;
  out["verificationUri"] = session.VerificationURI;
  out["expiresAt"] = session.ExpiresAt;
  out["interval"] = session.Interval;
  out["scopeLabel"] = session.ScopeLabel;
  out["baseUrl"] = session.BaseURL;
  return out;
}

std::string deviceHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zero-filled buffer keeps a terminating zero even when a long
  // name is truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return std::string(name);
}

std::string librarySyncDeviceID(std::string_view host, std::string_view root) {
  // Only the host is trimmed and lower-cased; "  Laptop " and "laptop" give the same id, while the
  // root is hashed exactly as passed.
  const std::string normalized = LowerUnicode(TrimUnicodeSpace(host));
  return "dev:" + Sha256Hex("library-sync-device-v1\n" + normalized + "\n" + std::string(root));
}

std::string defaultDeviceLabel(std::string_view host) {
  const std::string_view trimmed = TrimUnicodeSpace(host);
  if (trimmed.empty()) return "Local sync device";
  return "Local sync on " + std::string(trimmed);
}

const DevicePollSleeper& defaultDevicePollSleeper() {
  // A function-local static, built on first call and shared by every caller.
  static const contextSleeper sleeper;
  return sleeper;
}

Result<DeviceLoginSession> StartDeviceLogin(const Context& ctx, const SyncOptions& options) {
  Result<std::string> root = resolveRoot(options.Root);
  // A root that does not resolve fails before any request is sent.
  if (!root) return Fail(root.error());
  const std::string base_url = librarySyncBaseURL(options.BaseURL);
  const std::shared_ptr<const SyncHTTPClient> client =
      syncHTTPClientOr(options.HTTPClient, kSyncLoginRequestLimit);
  // Read once, so the device id and the label are derived from the same host name.
  const std::string host = deviceHostName();

  HTTPRequest request;
  request.Method = "POST";
  request.URL = base_url + std::string(kDeviceCodesPath);
  request.Headers = {{"Content-Type", "application/json"}};
  // Each string is passed through jsonEscape before being placed between quotes in the hand-built
  // body.
  request.Body = "{\"device_id\":\"" + jsonEscape(librarySyncDeviceID(host, *root)) +
                 "\",\"device_label\":\"" + jsonEscape(defaultDeviceLabel(host)) +
                 "\",\"root_label\":\"" + jsonEscape(*root) +
                 "\",\"sync_version\":2,\"client_capabilities\":[\"kestrune-brains\"]}";
  Result<HTTPResponse> response = client->Do(ctx, request);
  if (!response) return Fail(response.error());
  // Only 201 counts as started; a 200 fails like any other status.
  if (response->Status != 201) {
    return Fail("device login start failed: HTTP " + std::to_string(response->Status) + " " +
                errorBodyText(response->Body));
  }
  // The body error is checked only after the status, so a non-201 answer reports its status first.
  if (response->BodyError) return Fail(*response->BodyError);
  Result<DeviceLoginSession> session = decodeDeviceLoginSession(response->Body);
  if (!session) return session;
  // The service's own baseUrl is replaced by the URL actually used, so later polls go to the same
  // service.
  session->BaseURL = base_url;
  if (session->VerificationURI.starts_with('/')) {
    // A verification path such as "/device" becomes base_url + "/device".
    session->VerificationURI = base_url + session->VerificationURI;
  }
  // Stores the 3 s default so the session carries the interval the poll will use.
  if (session->Interval <= 0) session->Interval = kDefaultDevicePollInterval.count();
  return session;
}

Result<std::string> PollDeviceLogin(const Context& ctx, const SyncOptions& options,
                                    const DeviceLoginSession& session) {
  return PollDeviceLoginWith(ctx, options, session, defaultDevicePollSleeper());
}

Result<std::string> PollDeviceLoginWith(const Context& ctx, const SyncOptions& options,
                                        const DeviceLoginSession& session,
                                        const DevicePollSleeper& sleeper) {
  std::string base_url;
  // The first non-blank of the session's and the options' base URL; both blank leaves "", which
  // librarySyncBaseURL replaces with the default.
  for (std::string_view candidate : {std::string_view(session.BaseURL),
                                     std::string_view(options.BaseURL)}) {
    if (!TrimUnicodeSpace(candidate).empty()) {
      base_url = candidate;
      break;
    }
  }
  base_url = librarySyncBaseURL(base_url);
  const std::shared_ptr<const SyncHTTPClient> client =
      syncHTTPClientOr(options.HTTPClient, kSyncLoginRequestLimit);
  std::chrono::nanoseconds pause = devicePollPause(session.Interval);

  HTTPRequest request;
  request.Method = "POST";
  // The request is built once and resent unchanged on every poll.
  request.URL = base_url + std::string(kDeviceCodesPath) + "/" +
                devicePathSegment(session.UserCode) + "/poll";
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = "{\"deviceCode\":\"" + jsonEscape(session.DeviceCode) + "\"}";
  while (true) {
    // Checked before each request, so the first poll goes out at once unless ctx has already
    // ended.
    if (std::optional<Error> done = ctx.Err()) return Fail(*done);
    Result<HTTPResponse> response = client->Do(ctx, request);
    if (!response) return Fail(response.error());
    std::optional<devicePollResponse> answer;
    // A body error leaves answer empty, so that response can only end the loop through its status.
    if (!response->BodyError) answer = decodeDevicePoll(response->Body);
    const int status = response->Status;
    // All four conditions are needed; an "approved" answer with an empty key keeps polling.
    if (status == 200 && answer && answer->Status == "approved" && !answer->APIKey.empty()) {
      return answer->APIKey;
    }
    // 410 is tested before the general status check so that expiry gets its own message.
    if (status == 410) return Fail("device login code expired");
    if (status != 200 && status != 429) {
      return Fail("device login poll failed: HTTP " + std::to_string(status));
    }
    // A later interval replaces the pause for all following polls; answers without one keep the
    // previous pause.
    if (answer && answer->Interval > 0) pause = devicePollPause(answer->Interval);
    if (!sleeper.Sleep(ctx, pause)) {
      // A false from the sleeper returns ctx's own error when it has one, else the canceled error.
      if (std::optional<Error> done = ctx.Err()) return Fail(*done);
      return Fail(ErrContextCanceled());
    }
  }
}

}  // namespace vantle::sync
