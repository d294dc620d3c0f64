/*
 * Defines the notification client's fixed error values and the builder of HTTP status errors. Each
 * fixed error is built on its first use and then returned as the same object on every call, and
 * the builder attaches the status and code as a payload.
 */
#include "cloud/notification_client.h"

namespace vantle::bus {

const Error& errNotificationLeaseEndedBeforeResponse() {
  // The error is allocated once and never freed, so the returned reference stays valid even while
  // other statics are being destroyed at exit.
  static const Error* e = new Error("notification lease ended before response");
  return *e;
}

const Error& errNotificationLeaseResponseUncertain() {
  static const Error* e = new Error("notification lease response uncertain");
  return *e;
}

const Error& errNotificationMutationEndedBeforeResponse() {
  static const Error* e = new Error("notification mutation ended before response");
  return *e;
}

const Error& errNotificationMutationResponseUncertain() {
  static const Error* e = new Error("notification mutation response uncertain");
  return *e;
}

const Error& errInvalidNotificationRedirectURL() {
  static const Error* e = new Error("invalid notification redirect url");
  return *e;
}

const Error& errNotificationClientNotConfigured() {
  static const Error* e = new Error("notification client is not configured");
  return *e;
}

Error notificationHTTPError(int status, std::string code) {
  std::string text = "notification request failed with status " + std::to_string(status);
  if (!code.empty()) text += " (" + code + ")";
  return Error::WithPayload(std::move(text), NotificationHTTPError{status, std::move(code)});
}

}  // namespace vantle::bus
