// The HTTP client of the Kestrune setup calls and of client telemetry: the
// program's one transport (proxy choice, the shared TLS setting, no redirect
// followed, plain http to loopback addresses only) with a time limit on every
// request. Holds nothing that changes; safe to share between threads.
#ifndef VANTLE_KESTRUNE_KESTRUNE_HTTP_CLIENT_H_
#define VANTLE_KESTRUNE_KESTRUNE_HTTP_CLIENT_H_

#include <chrono>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/network_settings.h"

namespace vantle::bus {

// The limit of each request of the setup calls (device code, polls,
// completion) and of the telemetry setup sends beside them.
inline constexpr std::chrono::seconds kKestruneSetupRequestLimit{30};
// The limit of the client that sends telemetry outside the setup deadline
// (the prerequisite event of setup, the runtime-start event of `vantle run`).
inline constexpr std::chrono::seconds kKestruneTelemetryClientLimit{5};

class KestruneHTTPClient {
 public:
  // Sends through transport (shared, never changed); every request is limited
  // to limit under the caller's context, so it ends at the earlier of the
  // two (a limit of zero or less: the context alone).
  KestruneHTTPClient(std::shared_ptr<const HTTPClient> transport, Duration limit)
      : transport_(std::move(transport)), limit_(limit) {}

  // HTTPClient::Do under ctx cut to the limit, on a fresh connection; its
  // results and errors unchanged.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request) const;

  Duration limit() const { return limit_; }

 private:
  std::shared_ptr<const HTTPClient> transport_;
  Duration limit_;
};

// A client over settings (by default the process environment's proxy
// variables, the system resolver and roots) with limit.
std::shared_ptr<const KestruneHTTPClient> newKestruneHTTPClient(
    Duration limit, NetworkSettings settings = DefaultNetworkSettings());

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_HTTP_CLIENT_H_
