// The URLs of the notification API: the only builder of any URL of the cloud
// notification intake, with the rules a service base URL must meet.
#ifndef VANTLE_CORE_NOTIFICATION_URL_H_
#define VANTLE_CORE_NOTIFICATION_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::bus {

// "invalid notification base url".
const Error& errInvalidNotificationBaseURL();

// The URL of endpointPath (starting with "/") under baseURL: the base must
// hold no CR, LF or NUL anywhere, and with surrounding white space trimmed be
// non-empty, hold no secret-like value, parse as an absolute URL with a host, no user
// information and no query, and have an allowed scheme. Its path loses all
// trailing slashes and gains endpointPath; any fragment is dropped; the query
// is query encoded with sorted keys, or none. Any failure:
// errInvalidNotificationBaseURL().
Result<std::string> buildNotificationURL(std::string_view baseURL, std::string_view endpointPath,
                                         const std::optional<std::map<std::string, std::string>>&
                                             query = std::nullopt);

// The URL of a claim operation ("renew", "ack", "release" or
// "activity/handling"): "/agents/me/notifications/claim/<escaped claim
// id>/<operation>" under baseURL. A claim id without the claim form gives
// "invalid notification claim id" first.
Result<std::string> buildNotificationClaimURL(std::string_view baseURL, std::string_view claimID,
                                              std::string_view operation);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_NOTIFICATION_URL_H_
