// How the daemon reaches the service's notification API.
#ifndef VANTLE_CLOUD_NOTIFICATION_CLIENT_H_
#define VANTLE_CLOUD_NOTIFICATION_CLIENT_H_

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "home/profiles.h"

namespace vantle::bus {

// "notification mutation ended before response": the context ended first.
const Error& errNotificationMutationEndedBeforeResponse();
// "notification mutation response uncertain": transport failure, an uncertain
// status (408, 425, 429, 500 and above) or an unusable reply.
const Error& errNotificationMutationResponseUncertain();

// The payload of the error of a reply whose status was not 200; find it with
// err.As<NotificationHTTPError>().
struct NotificationHTTPError {
  int Status = 0;
};
// An error carrying NotificationHTTPError{status}.
Error notificationHTTPError(int status);

// The service's reply to a claim release.
struct CloudNotificationClaimMutation {
  bool OK = false;
  std::string ClaimID;
  std::string NotificationID;
  bool Idempotent = false;
};

// The notification API. Implementations keep their own time limits.
class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  // Releases a claim, op_id being the idempotency key.
  virtual Result<CloudNotificationClaimMutation> ReleaseNotification(const Context& ctx,
                                                                     const AgentProfile& profile,
                                                                     const std::string& claim_id,
                                                                     const std::string& op_id) = 0;
};

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_NOTIFICATION_CLIENT_H_
