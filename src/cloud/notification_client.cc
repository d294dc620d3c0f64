#include "cloud/notification_client.h"

namespace vantle::bus {

const Error& errNotificationMutationEndedBeforeResponse() {
  static const Error* e = new Error("notification mutation ended before response");
  return *e;
}

const Error& errNotificationMutationResponseUncertain() {
  static const Error* e = new Error("notification mutation response uncertain");
  return *e;
}

Error notificationHTTPError(int status) {
  return Error::WithPayload("notification api returned status " + std::to_string(status),
                            NotificationHTTPError{status});
}

}  // namespace vantle::bus
