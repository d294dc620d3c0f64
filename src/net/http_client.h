// An HTTP client over libcurl for the program's calls to the service: one
// request per call, on a fresh connection unless the caller hands in a cache
// of open connections, no redirect ever followed, a cap on the body read, the
// connection planned by PlanConnection (proxy choice, loopback-only plain
// http) and the shared TLS setting.
#ifndef VANTLE_NET_HTTP_CLIENT_H_
#define VANTLE_NET_HTTP_CLIENT_H_

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/network_settings.h"

namespace vantle {

// Initialises libcurl for the process. Call once from the process entry,
// before any thread starts; later calls do nothing.
void InitHTTPClientLibrary();

// "http response is too large": the body went past the request's cap.
const Error& ErrHTTPBodyTooLarge();
// "http transport error": the request or the reading of its body failed in
// transport (the library's own text follows it, for local diagnosis only).
// When the request's context ended, the error also wraps the context's error
// (ErrContextCanceled() or ErrContextDeadlineExceeded()).
const Error& ErrHTTPTransport();

struct HTTPRequest {
  std::string Method = "POST";  // "POST" (sends Body) or "GET"
  std::string URL;              // absolute http or https URL
  // Sent as given, in order; a name given here replaces the library's own
  // header of that name (Accept, Content-Type). "Expect" is never sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  size_t MaxBodyBytes = 1 << 20;  // a longer body fails with ErrHTTPBodyTooLarge()
  // When set, the body of a reply whose final status is another is read only
  // up to OtherStatusBodyBytes (and MaxBodyBytes): the transfer ends there
  // and Body holds those bytes, without a BodyError. For callers that keep
  // no more than the start of an error reply.
  std::optional<int> ExpectedStatus;
  size_t OtherStatusBodyBytes = 4096;
};

struct HTTPResponse {
  int Status = 0;        // the final status
  std::string Location;  // the Location header; "" when absent
  std::string ETag;      // the ETag header as sent; "" when absent
  std::string Body;      // the body as read, at most MaxBodyBytes
  // Set when the body could not be read whole: ErrHTTPBodyTooLarge(), or
  // ErrHTTPTransport() (also when ctx ended while reading, then wrapping the
  // context's error too).
  std::optional<Error> BodyError;
};

// Connections that requests leave open for later ones (keep-alive). A request
// sent with a cache goes over a connection an earlier request of the cache
// left open when libcurl finds one for the same scheme, host, port and proxy
// with the same TLS setting, else over a new one that it leaves in the cache.
// Every request still makes its own connection plan and checks, so a cache
// never lets a request reach what it could not reach alone. A connection cut
// short (a cancel, a body over its cap, a transport error) is closed, not
// kept. Requests of one cache take turns: the cache's lock is held for a
// whole request. Destroying the cache closes its connections; it must
// outlive the requests that use it.
class HTTPConnectionCache {
 public:
  HTTPConnectionCache();
  ~HTTPConnectionCache();
  HTTPConnectionCache(const HTTPConnectionCache&) = delete;
  HTTPConnectionCache& operator=(const HTTPConnectionCache&) = delete;

 private:
  friend class HTTPClient;
  std::mutex mu_;  // held for the whole of each request through the cache
  // libcurl's share handle (a CURLSH) holding the connections; null when
  // libcurl could not make one (then no connection is kept).
  void* share_;
};

// The plan HTTPClient::Do makes for a request to url, without sending
// anything: "invalid url" for a URL without a host or with an unusable port,
// else PlanConnection's answer for its scheme, host and port (so plain http
// to a host that is not loopback is refused with ErrNotLoopbackHost()).
Result<ConnectionPlan> PlanURLConnection(const NetworkSettings& settings, std::string_view url);

class HTTPClient {
 public:
  explicit HTTPClient(NetworkSettings settings = DefaultNetworkSettings())
      : settings_(std::move(settings)) {}

  // The settings every connection of this client uses.
  const NetworkSettings& settings() const { return settings_; }

  // Sends request and reads the reply under ctx, which is polled while the
  // transfer runs (a cancel or deadline cuts it short within about 50 ms).
  // Fails with no reply: "invalid url" for a URL without a host or with an
  // unusable port; PlanConnection's refusals (ErrNotLoopbackHost(),
  // ErrInvalidProxyAddress(), "unsupported url scheme") before anything is
  // sent; ErrHTTPTransport() when the transfer failed or ctx ended before a
  // final status arrived (in the latter case wrapping ctx's error too).
  // Thread-safe; keeps nothing between calls. With connections (not null),
  // the request goes over a connection of that cache when one fits and leaves
  // its connection there (see HTTPConnectionCache); it waits while another
  // request of the cache runs.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request,
                          HTTPConnectionCache* connections = nullptr) const;

 private:
  NetworkSettings settings_;
};

}  // namespace vantle

#endif  // VANTLE_NET_HTTP_CLIENT_H_
