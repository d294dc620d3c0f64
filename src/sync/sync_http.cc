/*
 * Runs each request through a shared HTTPClient under a time limit cut from the caller's context.
 * When the client has a connection cache, requests go through it. The file also holds small
 * helpers: picking a client, trimming a base URL, and shaping a refused body for error text.
 */
#include "sync/sync_http.h"

#include <utility>

#include "base/terminal_text.h"
#include "base/unicode_space.h"

namespace vantle::sync {

Result<HTTPResponse> SyncHTTPClient::Do(const Context& ctx, const HTTPRequest& request) const {
  if (limit_ <= std::chrono::nanoseconds::zero()) {
    return client_->Do(ctx, request, connections_.get());
  }
  // cancel runs after Do returns, whether the request succeeded or failed, so the narrowed
  // context's timer is always released.
  auto [limited, cancel] = WithTimeout(ctx, limit_);
  Result<HTTPResponse> response = client_->Do(limited, request, connections_.get());
  cancel();
  return response;
}

SyncHTTPClient SyncHTTPClient::withConnectionReuse() const {
  SyncHTTPClient reusing(client_, limit_);
  // Each call makes a new cache rather than sharing this client's own. Copies of the returned
  // client share that new cache through the shared pointer.
  reusing.connections_ = std::make_shared<HTTPConnectionCache>();
  return reusing;
}

std::shared_ptr<const SyncHTTPClient> newSyncHTTPClient(std::chrono::nanoseconds limit,
                                                        NetworkSettings settings) {
  return std::make_shared<const SyncHTTPClient>(
      std::make_shared<const HTTPClient>(std::move(settings)), limit);
}

std::shared_ptr<const SyncHTTPClient> syncHTTPClientOr(
    const std::shared_ptr<const SyncHTTPClient>& client, std::chrono::nanoseconds limit) {
  if (client) return client;
  return newSyncHTTPClient(limit);
}

std::string trimBaseURL(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string errorBodyText(std::string_view body) {
  // The body is cut to the byte cap before trimming, so any white space left at the end of the cut
  // is trimmed too.
  return EscapeTerminalControls(TrimUnicodeSpace(body.substr(0, kMaxSyncErrorBodyBytes)));
}

}  // namespace vantle::sync
