/*
 * Sends each request through the shared transport under the caller's context cut by WithTimeout to
 * limit_, and builds such a client over a new transport made from settings.
 */
#include "kestrune/kestrune_http_client.h"

namespace vantle::bus {

Result<HTTPResponse> KestruneHTTPClient::Do(const Context& ctx, const HTTPRequest& request) const {
  if (limit_ <= Duration::zero()) return transport_->Do(ctx, request);
  auto [limited, cancel] = WithTimeout(ctx, limit_);
  Result<HTTPResponse> response = transport_->Do(limited, request);
  // Released only after the transport has returned.
  cancel();
  return response;
}

std::shared_ptr<const KestruneHTTPClient> newKestruneHTTPClient(Duration limit,
                                                                NetworkSettings settings) {
  return std::make_shared<const KestruneHTTPClient>(
      std::make_shared<const HTTPClient>(std::move(settings)), limit);
}

}  // namespace vantle::bus
