// The notification API over HTTPS (plain http only to loopback addresses):
// every operation is one POST of a compact JSON body with sorted keys, bearer
// authorisation with the profile's agent secret and an idempotency key; every
// reply is checked and sorted into the outcomes of notification_client.h.
#ifndef VANTLE_CLOUD_HTTP_NOTIFICATION_CLIENT_H_
#define VANTLE_CLOUD_HTTP_NOTIFICATION_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/notification_client.h"
#include "cloud/notification_wake.h"
#include "net/http_client.h"

namespace vantle::bus {

// The client's own limit on one request, on top of the caller's context.
inline constexpr std::chrono::seconds kNotificationRequestLimit{10};
// The largest reply body read; one byte more is "notification response is too large".
inline constexpr size_t kMaxNotificationResponseBytes = 1 << 20;

// "notification transport error": what a failed transfer reads as under the
// ended-before-response or response-uncertain sentinel; the transport's own
// text is never passed on.
const Error& errNotificationTransport();

// "vantle-bus/" and the version trimmed of white space, or "dev" when the
// trimmed version is empty, longer than 128 bytes, holds CR, LF or NUL, or
// looks like a secret.
std::string notificationUserAgent(std::string_view version);

// The profile check every operation makes first: a handle of the profile
// handle form and an agent secret with the build's agent-secret prefix and no
// CR, LF or NUL; else "invalid notification profile".
Status validateNotificationProfile(const AgentProfile& profile);

// A lease holder of 1 to 200 bytes without CR, LF or NUL that does not look
// like a secret.
bool isSafeNotificationLeaseHolder(std::string_view holder);

class HTTPNotificationClient : public NotificationClient, public NotificationWakeClient {
 public:
  // Sends through client (shared, never changed) with userAgent as the
  // User-Agent; every request is limited to requestLimit under the caller's
  // context. The wake socket shares client's network settings and uses wake.
  HTTPNotificationClient(std::shared_ptr<const HTTPClient> client, std::string userAgent,
                         std::chrono::nanoseconds requestLimit = kNotificationRequestLimit,
                         NotificationWakeOptions wake = {})
      : client_(std::move(client)),
        userAgent_(std::move(userAgent)),
        requestLimit_(requestLimit),
        wake_(std::move(wake)) {}

  Result<CloudNotificationClaimMutation> AckNotification(const Context& ctx,
                                                         const AgentProfile& profile,
                                                         const std::string& claimID,
                                                         const std::string& opID) override;
  Result<std::optional<CloudNotificationLease>> LeaseNotification(
      const Context& ctx, const AgentProfile& profile, std::chrono::nanoseconds ttl,
      const std::string& holder, const std::string& idempotencyKey,
      const std::vector<std::string>& kinds) override;
  Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const Context& ctx, const AgentProfile& profile, const std::string& claimID,
      const CloudNotificationHandlingRequest& request, const std::string& idempotencyKey) override;
  Result<CloudNotificationClaimMutation> ReleaseNotification(const Context& ctx,
                                                             const AgentProfile& profile,
                                                             const std::string& claimID,
                                                             const std::string& opID) override;
  Result<CloudNotificationLease> RenewNotification(const Context& ctx, const AgentProfile& profile,
                                                   const std::string& claimID,
                                                   std::chrono::nanoseconds ttl,
                                                   const std::string& opID) override;
  // One wake wait over the HTTP client's network settings.
  Result<CloudNotificationWake> WaitNotificationWake(const Context& ctx,
                                                     const AgentProfile& profile) override;

  // The User-Agent every request carries.
  const std::string& userAgent() const { return userAgent_; }
  // The HTTP client, whose network settings other connections to the
  // service share.
  const HTTPClient& httpClient() const { return *client_; }

 private:
  // Posts body to url and returns the body of a 200 reply; every other outcome
  // as an error, uncertain ones under ended or uncertain.
  Result<std::string> post(const Context& ctx, const AgentProfile& profile, const std::string& url,
                           const std::string& idempotencyKey, const std::string& body,
                           const Error& ended, const Error& uncertain) const;
  // The checks and the request shared by renew, ack, release and handling
  // activity; the body of a 200 reply.
  Result<std::string> claimMutation(const Context& ctx, const AgentProfile& profile,
                                    const std::string& claimID, std::string_view operation,
                                    const std::string& idempotencyKey,
                                    const std::string& body) const;
  // Ack and release.
  Result<CloudNotificationClaimMutation> finishNotificationClaim(const Context& ctx,
                                                                 const AgentProfile& profile,
                                                                 const std::string& claimID,
                                                                 const std::string& opID,
                                                                 std::string_view operation) const;

  const std::shared_ptr<const HTTPClient> client_;
  const std::string userAgent_;
  const std::chrono::nanoseconds requestLimit_;
  const NotificationWakeOptions wake_;
};

// The daemon's client: the user agent of version, through base (the default
// HTTP client, with the process's network settings, when null).
std::shared_ptr<HTTPNotificationClient> NewVersionedHTTPNotificationClient(
    std::string_view version, std::shared_ptr<const HTTPClient> base);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_HTTP_NOTIFICATION_CLIENT_H_
