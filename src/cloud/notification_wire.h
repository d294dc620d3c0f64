// The notification API's replies as JSON: lenient decoders of the reply
// records (unknown keys ignored; absent or null keys keep their empty value;
// a value of the wrong type, a document that is not an object or invalid
// UTF-8 fails), and the error code of a refused request.
#ifndef VANTLE_CLOUD_NOTIFICATION_WIRE_H_
#define VANTLE_CLOUD_NOTIFICATION_WIRE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/notification_client.h"

namespace vantle::bus {

// The reply of a lease.
struct NotificationLeaseResponse {
  bool OK = false;                              // "ok"
  std::optional<CloudNotificationLease> Lease;  // "lease"; null: nothing to lease
  std::vector<CloudNotificationLease> Leases;   // "leases"; decoded, not used
};

Result<NotificationLeaseResponse> decodeNotificationLeaseResponse(std::string_view body);
Result<CloudNotificationLease> decodeCloudNotificationLease(std::string_view body);
Result<CloudNotificationClaimMutation> decodeCloudNotificationClaimMutation(std::string_view body);
Result<CloudNotificationHandlingResult> decodeCloudNotificationHandlingResult(
    std::string_view body);

// The "code" of an error reply when the body decodes as {"code": text} and the
// code is non-empty, one line (no CR, LF or NUL) and not secret-like; else "".
std::string notificationErrorCode(std::string_view body);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_NOTIFICATION_WIRE_H_
