/*
 * Builds the structured log lines for each stage of a cloud claim mutation. Every public writer
 * starts from cloudClaimOperationLogData, adds its own stage fields and passes the result to
 * writeCloudMutationEvent. That helper drops the line when the diagnostics part has no logger. The
 * error kind is chosen by checking the two uncertain sentinels first and the HTTP status second,
 * so the same classification serves both the remote_end and the failed events.
 */
#include "cloud/cloud_mutation_log.h"

#include <chrono>

#include "core/diagnostics.h"
#include "cloud/notification_client.h"

namespace vantle::bus {
namespace {

// The field data is still built by every caller before this check, so a missing logger only skips
// the write, not the work.
void writeCloudMutationEvent(DiagnosticsPart& diagnostics, std::string_view level,
                             std::string_view msg, const SortedJSON& data) {
  if (diagnostics.logger() == nullptr) return;
  diagnostics.logger()->write(level, msg, data);
}

}  // namespace

SortedJSON cloudClaimOperationLogData(const SocketRequest& request,
                                      const CloudNotificationClaimOperation& op) {
  // The request's fields go in first so that the operation fields set after them win on shared
  // names; profile, for example, ends up as the operation's profile.
  SortedJSON data = socketRequestLogData(request);
  data["operation"] = op.Operation;
  data["op_id"] = op.OpID;
  data["profile"] = op.Profile;
  data["message_id"] = op.LocalMessageID;
  data["attempt"] = op.Attempts;
  // A zero or negative TTL leaves the key out entirely. Op(0) yields no lease_ttl_ms, while
  // Op(30000) yields 30000.
  if (op.LeaseTTLMs > 0) data["lease_ttl_ms"] = op.LeaseTTLMs;
  return data;
}

std::string cloudMutationErrorKind(const Error& err) {
  // The sentinels are checked before the HTTP status. An error that pairs the uncertain sentinel
  // with a 503 HTTP error therefore reports "ambiguous", not "http_503".
  if (err.Is(errNotificationMutationEndedBeforeResponse())) return "deadline";
  if (err.Is(errNotificationMutationResponseUncertain())) return "ambiguous";
  if (const NotificationHTTPError* http = err.As<NotificationHTTPError>()) {
    return "http_" + std::to_string(http->Status);
  }
  return "error";
}

std::string cloudMutationErrorKind(const std::optional<Error>& err) {
  if (!err) return "";
  return cloudMutationErrorKind(*err);
}

void logCloudMutationStart(DiagnosticsPart& diagnostics, const SocketRequest& request,
                           const CloudNotificationClaimOperation& op) {
  writeCloudMutationEvent(diagnostics, "info", "notification.cloud_mutation.start",
                          cloudClaimOperationLogData(request, op));
}

void logCloudMutationRemoteEnd(DiagnosticsPart& diagnostics, const SocketRequest& request,
                               const CloudNotificationClaimOperation& op, Duration duration,
                               const std::optional<Error>& err) {
  SortedJSON data = cloudClaimOperationLogData(request, op);
  // The tests show this truncates to whole milliseconds: 1999 µs is logged as 1.
  data["duration_ms"] = durationMillis(duration);
  data["ok"] = !err.has_value();
  if (err) data["error_kind"] = cloudMutationErrorKind(*err);
  // The bound is inclusive: 999 ms stays info, while exactly 1 s becomes warn.
  const bool slow = duration >= std::chrono::seconds(1);
  writeCloudMutationEvent(diagnostics, err || slow ? "warn" : "info",
                          "notification.cloud_mutation.remote_end", data);
}

void logCloudMutationLocalComplete(DiagnosticsPart& diagnostics, const SocketRequest& request,
                                   const CloudNotificationClaimOperation& op, Duration duration) {
  SortedJSON data = cloudClaimOperationLogData(request, op);
  data["duration_ms"] = durationMillis(duration);
  writeCloudMutationEvent(diagnostics, "info", "notification.cloud_mutation.local_complete", data);
}

void logCloudMutationFailed(DiagnosticsPart& diagnostics, const SocketRequest& request,
                            const CloudNotificationClaimOperation& op, const Error& err) {
  SortedJSON data = cloudClaimOperationLogData(request, op);
  data["error_kind"] = cloudMutationErrorKind(err);
  writeCloudMutationEvent(diagnostics, "warn", "notification.cloud_mutation.failed", data);
}

}  // namespace vantle::bus
