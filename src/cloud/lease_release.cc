/*
 * Releases a cloud notification lease for two cases, a declined duplicate and a stale target,
 * through one shared routine driven by a table of stage names and error texts. The routine
 * prepares a local claim operation, records an attempt, asks the cloud to release the claim,
 * checks that the reply matches, then completes the operation locally. The public entry points
 * only choose the table; the stale entry also validates the claim ID and allocates its own local
 * message ID first. Failures come back as an upstream SocketError, and an empty optional means no
 * error is reported to the caller.
 */
#include "cloud/lease_release.h"

#include <chrono>
#include <string>

#include "base/json.h"
#include "cloud/claim_operation.h"
#include "cloud/claim_operation_stages.h"
#include "cloud/cloud_mutation_log.h"
#include "core/internal_request.h"
#include "core/timed_stage.h"
#include "home/log.h"
#include "store/bus_time.h"
#include "store/cloud_ids.h"
#include "store/ids.h"

namespace vantle::bus {
namespace {

// The names and texts that tell the two releases apart.
struct leaseReleaseKind {
  std::string_view requestOp;
  std::string_view prepareStage;
  std::string_view prepareFailed;
  std::string_view releaseFailed;
  std::string_view mismatch;
  std::string_view completeStage;
  std::string_view completeFailed;
  // When set, failures also emit a warn record and a successful release emits an info record.
  bool stale = false;
};

constexpr leaseReleaseKind kDeclinedRelease{
    "cloud.declined_duplicate_release",
    "cloud.declined_release_operation_prepare",
    "could not prepare duplicate notification release",
    "could not release duplicate notification lease",
    "notification duplicate release response mismatch",
    "cloud.declined_release_local_complete",
    "could not complete duplicate notification release",
    false};

constexpr leaseReleaseKind kStaleRelease{
    "cloud.stale_notification_release",
    "cloud.stale_notification_operation_prepare",
    "could not prepare stale notification release",
    "could not release stale notification lease",
    "notification stale release response mismatch",
    "cloud.stale_notification_local_complete",
    "could not complete stale notification release",
    true};

// Every failure from this file uses kUpstreamError, so callers see one error code and only the
// text differs.
SocketError leaseReleaseError(std::string_view text) {
  return socketError(kUpstreamError, text, true);
}

void writeLeaseReleaseLog(CloudPart& cloud, std::string_view level, std::string_view event,
                          const SortedJSON& data) {
  // Records are dropped without error when diagnostics has no logger.
  if (structuredLogger* log = cloud.diagnostics().logger()) log->write(level, event, data);
}

void warnStaleTargetReleaseFailed(CloudPart& cloud, const AgentProfile& agent, std::string_view reason) {
  SortedJSON data = SortedJSON::object();
  data["profile"] = agent.Handle;
  data["reason"] = reason;
  writeLeaseReleaseLog(cloud, "warn", "notification.stale_target_release_failed", data);
}

// Both errors mean the release request went out but no confirmed reply came back.
bool isUncertainLeaseReleaseError(const Error& err) {
  return err.Is(errNotificationMutationEndedBeforeResponse()) ||
         err.Is(errNotificationMutationResponseUncertain());
}

std::optional<SocketError> releaseCloudNotificationLease(CloudPart& cloud, const leaseReleaseKind& kind,
                                                         std::string_view profile,
                                                         std::string_view localMessageID,
                                                         std::string_view notificationID,
                                                         const AgentProfile& agent,
                                                         const CloudNotificationLease& lease,
                                                         Time now) {
  if (cloud.client() == nullptr) {
    return leaseReleaseError(errNotificationClientNotConfigured().message());
  }
  DiagnosticsPart& diagnostics = cloud.diagnostics();
  const SocketRequest request = internalCloudReleaseSocketRequest(kind.requestOp, profile, localMessageID);

  CloudNotificationClaimOperation op;
  // The operation is begun inside a timed socket stage; op is filled only when beginning succeeds,
  // and any failure collapses to the kind's prepare text.
  Status prepared = runSocketStage(
      diagnostics, kind.prepareStage,
      [&]() -> Status {
        Result<ClaimOperationBegin> begun = BeginDeclinedDuplicateCloudNotificationReleaseOperation(
            cloud.paths(), profile, localMessageID, lease.ClaimID, notificationID, now);
        if (!begun) return Fail(begun.error());
        op = std::move(begun->Operation);
        return Ok();
      },
      request);
  if (!prepared) return leaseReleaseError(kind.prepareFailed);

  // The attempt is recorded before the cloud call; its own SocketError is returned unchanged, and
  // on success the returned operation replaces op so later steps use the recorded state.
  std::expected<CloudNotificationClaimOperation, SocketError> attempted =
      recordCloudNotificationClaimOperationAttempt(cloud, request, op, now, kind.prepareFailed);
  if (!attempted) return attempted.error();
  op = std::move(*attempted);

  Result<CloudNotificationClaimMutation> reply = releaseClaimOperationLogged(cloud, agent, request, op);
  if (!reply) {
    // For an uncertain outcome the operation is kept with the failure recorded rather than
    // abandoned, and no error is reported.
    if (isUncertainLeaseReleaseError(reply.error())) {
      (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, reply.error(), now);
      return std::nullopt;
    }
    (void)AbandonCloudNotificationClaimOperation(cloud.paths(), op);
    if (const NotificationHTTPError* http = reply.error().As<NotificationHTTPError>()) {
      // After abandoning, a 404 or 409 from the cloud is treated as nothing left to release, so no
      // error is returned; a 500, for example, falls through to the release-failed text.
      if (http->Status == 404 || http->Status == 409) return std::nullopt;
    }
    if (kind.stale) warnStaleTargetReleaseFailed(cloud, agent, "release_failed");
    return leaseReleaseError(kind.releaseFailed);
  }

  // The reply must echo both IDs from the operation; if the claim ID differs, the failure is
  // recorded on the operation and logged, and the mismatch text is returned.
  if (reply->ClaimID != op.ClaimID || reply->NotificationID != op.NotificationID) {
    const Error mismatch{std::string(kind.mismatch)};
    (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, mismatch, now);
    logCloudMutationFailed(diagnostics, request, op, mismatch);
    if (kind.stale) warnStaleTargetReleaseFailed(cloud, agent, "response_mismatch");
    return leaseReleaseError(kind.mismatch);
  }

  // Only the local completion step is timed, and that duration goes to the local-complete log.
  const auto completeStart = std::chrono::steady_clock::now();
  Status completed = runSocketStage(
      diagnostics, kind.completeStage,
      [&]() -> Status { return CompleteCloudNotificationClaimOperation(cloud.paths(), op, now); },
      request);
  // The cloud release has already succeeded here; only the local bookkeeping failed.
  if (!completed) {
    logCloudMutationFailed(diagnostics, request, op, completed.error());
    return leaseReleaseError(kind.completeFailed);
  }
  logCloudMutationLocalComplete(diagnostics, request, op, std::chrono::steady_clock::now() - completeStart);
  if (kind.stale) {
    SortedJSON data = SortedJSON::object();
    data["profile"] = agent.Handle;
    data["released_at"] = busTime(now);
    writeLeaseReleaseLog(cloud, "info", "notification.stale_target_released", data);
  }
  return std::nullopt;
}

}  // namespace

// The declined case reuses the caller's local message ID for the request and the operation.
std::optional<SocketError> releaseDeclinedCloudNotificationLease(
    CloudPart& cloud, std::string_view profile, std::string_view localMessageID,
    std::string_view notificationID, const AgentProfile& agent, const CloudNotificationLease& lease,
    Time now) {
  return releaseCloudNotificationLease(cloud, kDeclinedRelease, profile, localMessageID, notificationID,
                                       agent, lease, now);
}

std::optional<SocketError> releaseStaleCloudNotificationLease(CloudPart& cloud,
                                                              std::string_view profile,
                                                              std::string_view notificationID,
                                                              Time now, const AgentProfile& agent,
                                                              const CloudNotificationLease& lease) {
  if (cloud.client() == nullptr) {
    return leaseReleaseError(errNotificationClientNotConfigured().message());
  }
  // A claim ID that fails the cloud ID check is rejected before any local ID is allocated or
  // request is built.
  if (!isSafeCloudID("claim", lease.ClaimID)) return leaseReleaseError("invalid notification lease");
  // The stale case has no message of its own, so a fresh "msg" local ID keys the request and
  // operation.
  Result<std::string> localID = GenerateLocalID("msg", 0);
  if (!localID) return leaseReleaseError("could not allocate stale notification release");
  return releaseCloudNotificationLease(cloud, kStaleRelease, profile, *localID, notificationID, agent,
                                       lease, now);
}

}  // namespace vantle::bus
