/*
 * Builds the WebSocket URL of the live event stream from a base URL and opens it, mapping
 * handshake failures onto this module's own errors. The URL string that buildLiveEventsURL returns
 * is parsed again by ParseWebSocketURL inside dialLiveWebSocket. headerHasToken wraps raw header
 * values in a response head to reuse the shared token matcher.
 */
#include "sync/live_websocket.h"

#include <chrono>
#include <utility>

#include "base/ascii.h"
#include "base/url.h"

namespace vantle::sync {
namespace {

constexpr std::string_view kLiveEventsPath = "/auth/library-sync/events";
constexpr std::string_view kLiveUserAgent = "vantle-sync/live";

}  // namespace

const Error& errInvalidLiveSyncBaseURL() {
  // Allocated once and never freed, so the reference stays valid during static destruction;
  // callers match it by identity through Is.
  static const Error* e = new Error("invalid live sync base url");
  return *e;
}

const Error& errLiveSyncUpgradeResponse() {
  static const Error* e = new Error("invalid live sync websocket upgrade response");
  return *e;
}

const Error& errLiveSyncAcceptResponse() {
  static const Error* e = new Error("invalid live sync websocket accept response");
  return *e;
}

Result<std::string> buildLiveEventsURL(std::string_view baseURL, std::string_view cursor) {
  const std::string url = trimBaseURL(baseURL) + std::string(kLiveEventsPath);
  std::optional<URLParts> parts = ParseURL(url);
  if (!parts) return Fail(errInvalidLiveSyncBaseURL());
  std::string scheme;
  if (parts->scheme == "http") {
    scheme = "ws";
  } else if (parts->scheme == "https") {
    scheme = "wss";
  } else {
    return Fail(errInvalidLiveSyncBaseURL());
  }
  // Everything after the scheme, without a query or fragment of the base URL.
  std::string rest = url.substr(url.find(':'));
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string query;
  // The cursor comes before v=1: "a:1/2" becomes "cursor=a%3A1%2F2&v=1".
  if (!cursor.empty()) query = "cursor=" + QueryEscape(cursor) + "&";
  query += "v=1";
  return scheme + rest + "?" + query;
}

bool headerHasToken(const std::vector<std::string>& values, std::string_view token) {
  HTTPResponseHead head;
  // Any name works as long as the lookup below uses the same one.
  for (const std::string& value : values) head.Headers.emplace_back("h", value);
  return HeaderContainsToken(head, "h", token);
}

Result<WebSocketStream> dialLiveWebSocket(const Context& ctx, const SyncHTTPClient& client,
                                          std::string_view eventsURL, std::string_view key) {
  // Without a positive limit the caller's context is used unchanged; release is a no-op then, so
  // ScopedCancel can call it on every return path.
  Context bounded = ctx;
  CancelFunc release = [] {};
  if (client.limit() > std::chrono::nanoseconds::zero()) {
    std::tie(bounded, release) = WithTimeout(ctx, client.limit());
  }
  ScopedCancel releaseOnReturn(std::move(release));

  Result<WebSocketURL> url = ParseWebSocketURL(eventsURL);
  if (!url) return Fail(url.error());
  WebSocketOpenOptions open;
  open.Headers = {{"Authorization", "Bearer " + std::string(key)},
                  {"User-Agent", std::string(kLiveUserAgent)}};
  open.Direct = true;
  open.ALPN = "";
  Result<WebSocketStream> stream =
      OpenWebSocket(bounded, client.transport().settings(), *url, open);
  if (stream) return stream;
  const Error& e = stream.error();
  // A non-101 reply becomes "live sync websocket failed: HTTP 401" and similar, with the original
  // error kept as cause.
  if (const HTTPStatusRefusal* refused = e.As<HTTPStatusRefusal>()) {
    return Fail(
        Error::WithCause("live sync websocket failed: HTTP " + std::to_string(refused->Status), e));
  }
  // A bad Upgrade header and a bad Connection header share one error, so callers cannot tell them
  // apart.
  if (e.Is(ErrWebSocketUpgradeResponse()) || e.Is(ErrWebSocketConnectionResponse())) {
    return Fail(errLiveSyncUpgradeResponse());
  }
  if (e.Is(ErrWebSocketAcceptResponse())) return Fail(errLiveSyncAcceptResponse());
  // Any other error passes through unchanged, including ErrNotLoopbackHost and context errors.
  return Fail(e);
}

}  // namespace vantle::sync
