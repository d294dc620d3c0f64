// The log lines of cloud claim mutations and handling activity: the shared
// field set of a journal operation, the short kind of a failed notification
// call, and one writer per event. Field sets leave out claim ids, notification
// ids, claim holders and metadata references.
#ifndef VANTLE_CLOUD_CLOUD_MUTATION_LOG_H_
#define VANTLE_CLOUD_CLOUD_MUTATION_LOG_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/claim_operation.h"
#include "core/diagnostics_part.h"
#include "proto/protocol.h"

namespace vantle::bus {

// The request's log fields, then operation, op_id, profile, message_id,
// attempt and (only when above 0) lease_ttl_ms, replacing request fields of
// the same name.
SortedJSON cloudClaimOperationLogData(const SocketRequest& request,
                                      const CloudNotificationClaimOperation& op);

// The short kind of a failed cloud mutation: "deadline" when err wraps the
// ended-before-response sentinel, "ambiguous" for the uncertain sentinel,
// "http_<status>" for a NotificationHTTPError, else "error".
std::string cloudMutationErrorKind(const Error& err);
// As above; "" for no error.
std::string cloudMutationErrorKind(const std::optional<Error>& err);

// The event writers: each writes one line through diagnostics.logger() (none
// when there is no log); no lock is needed beyond the log's own.

// "notification.cloud_mutation.start" (info).
void logCloudMutationStart(DiagnosticsPart& diagnostics, const SocketRequest& request,
                           const CloudNotificationClaimOperation& op);
// "notification.cloud_mutation.remote_end": duration_ms, ok and, on error,
// error_kind; warn when err is set or the call took 1 s or more.
void logCloudMutationRemoteEnd(DiagnosticsPart& diagnostics, const SocketRequest& request,
                               const CloudNotificationClaimOperation& op, Duration duration,
                               const std::optional<Error>& err);
// "notification.cloud_mutation.local_complete" (info) with duration_ms.
void logCloudMutationLocalComplete(DiagnosticsPart& diagnostics, const SocketRequest& request,
                                   const CloudNotificationClaimOperation& op, Duration duration);
// "notification.cloud_mutation.failed" (warn) with error_kind.
void logCloudMutationFailed(DiagnosticsPart& diagnostics, const SocketRequest& request,
                            const CloudNotificationClaimOperation& op, const Error& err);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_MUTATION_LOG_H_
