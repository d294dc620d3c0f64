// The HTTP client of library sync: the program's one transport (proxy choice,
// the shared TLS setting, no redirect followed, plain http to loopback
// addresses only) with a total time limit on every request, optionally over
// connections kept open between its requests, and the small rules every
// library sync request shares.
#ifndef VANTLE_SYNC_SYNC_HTTP_H_
#define VANTLE_SYNC_SYNC_HTTP_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/network_settings.h"

namespace vantle::sync {

// The limit of one request of a full pass or a targeted refresh.
inline constexpr std::chrono::seconds kSyncPassRequestLimit{60};
// The limit of one request of login, device approval and logout.
inline constexpr std::chrono::seconds kSyncLoginRequestLimit{30};
// The most of a reply body read. Snapshot pages and projections are decoded
// whole, so the cap is generous: a larger body fails as too large.
inline constexpr size_t kMaxSyncResponseBytes = size_t{256} << 20;
// How much of a refused request's body goes into its error text.
inline constexpr size_t kMaxSyncErrorBodyBytes = 4096;

class SyncHTTPClient {
 public:
  // Sends through client (shared, never changed); every request is limited to
  // limit under the caller's context (a limit of zero or less: none), each on
  // a fresh connection.
  SyncHTTPClient(std::shared_ptr<const HTTPClient> client, std::chrono::nanoseconds limit)
      : client_(std::move(client)), limit_(limit) {}

  // HTTPClient::Do under ctx cut to the limit, through this client's
  // connection cache when it has one; its results and errors unchanged.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request) const;

  // A client with the same transport and limit whose requests (and those of
  // its copies) share one new cache of open connections, kept while any of
  // them lives: one connection serves request after request (keep-alive)
  // with every limit and check of a request unchanged. Its requests take
  // turns. A full pass sends through one.
  SyncHTTPClient withConnectionReuse() const;

  std::chrono::nanoseconds limit() const { return limit_; }
  const HTTPClient& transport() const { return *client_; }
  // Whether requests keep their connections open for the next one.
  bool reusesConnections() const { return connections_ != nullptr; }

 private:
  std::shared_ptr<const HTTPClient> client_;
  std::chrono::nanoseconds limit_;
  std::shared_ptr<HTTPConnectionCache> connections_;  // null: a fresh connection each time
};

// A client over the given network settings (by default the process
// environment's proxy variables, the system resolver and roots) with limit.
std::shared_ptr<const SyncHTTPClient> newSyncHTTPClient(
    std::chrono::nanoseconds limit, NetworkSettings settings = DefaultNetworkSettings());

// client when set, else a new default client with limit: how each entry point
// picks the client of its options.
std::shared_ptr<const SyncHTTPClient> syncHTTPClientOr(
    const std::shared_ptr<const SyncHTTPClient>& client, std::chrono::nanoseconds limit);

// base_url with every trailing "/" removed.
std::string trimBaseURL(std::string_view base_url);

// The text of a refused request's body for an error message: its first 4,096
// bytes, trimmed of white space at both ends, with its control characters
// escaped (EscapeTerminalControls) as the error may be shown on a terminal.
std::string errorBodyText(std::string_view body);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_SYNC_HTTP_H_
