/*
 * Wraps the journal's attempt record, pending and done reads, completion and the remote release of
 * a socket request each in a named diagnostic stage run by runSocketStage. Each stage lambda
 * stores its result in a local captured by reference, which is returned once the stage ends. Only
 * the attempt record turns a stage failure into a SocketError; the reads and the release drop the
 * stage's Status, and their Result carries any error back. releaseClaimOperationLogged brackets
 * the release with start, remote-end and failure log entries.
 */
#include "cloud/claim_operation_stages.h"

#include <chrono>
#include <optional>

#include "cloud/cloud_mutation_log.h"
#include "core/timed_stage.h"

namespace vantle::bus {

// Any failure to record the attempt becomes an upstream SocketError whose message is
// failureMessage; the journal's own error text does not reach the socket reply.
std::expected<CloudNotificationClaimOperation, SocketError>
recordCloudNotificationClaimOperationAttempt(CloudPart& cloud, const SocketRequest& request,
                                             const CloudNotificationClaimOperation& op, Time now,
                                             std::string_view failureMessage) {
  CloudNotificationClaimOperation updated;
  Status recorded = runSocketStage(
      cloud.diagnostics(), "cloud.operation_attempt_record",
      [&]() -> Status {
        Result<CloudNotificationClaimOperation> result =
            RecordCloudNotificationClaimOperationAttempt(cloud.paths(), op, now);
        if (!result) return Fail(result.error());
        updated = std::move(*result);
        return Ok();
      },
      request);
  if (!recorded) {
    return std::unexpected(
        SocketError{std::string(kUpstreamError), std::string(failureMessage), true});
  }
  return updated;
}

Result<ClaimOperationLookup> readPendingCloudNotificationClaimOperationForSocketRequest(
    CloudPart& cloud, const std::string& opID, std::string_view stage, const SocketRequest& request) {
  // The stage's Status is discarded below, so this Result is the only channel through which a read
  // error reaches the caller.
  Result<ClaimOperationLookup> lookup = ClaimOperationLookup{};
  (void)runSocketStage(
      cloud.diagnostics(), stage,
      [&]() -> Status {
        // The retrying read can sleep up to 150 ms while the file is refused as unsafe, with
        // whatever locks the caller holds.
        lookup = ReadPendingCloudNotificationClaimOperationWithRetry(cloud.paths(), opID);
        if (!lookup) return Fail(lookup.error());
        return Ok();
      },
      request);
  return lookup;
}

Result<ClaimOperationLookup> readDoneCloudNotificationClaimOperationForSocketRequest(
    CloudPart& cloud, const std::string& opID, std::string_view stage, const SocketRequest& request) {
  Result<ClaimOperationLookup> lookup = ClaimOperationLookup{};
  (void)runSocketStage(
      cloud.diagnostics(), stage,
      [&]() -> Status {
        // No retry here, unlike the pending read.
        lookup = ReadDoneCloudNotificationClaimOperation(cloud.paths(), opID);
        if (!lookup) return Fail(lookup.error());
        return Ok();
      },
      request);
  return lookup;
}

Status completeCloudNotificationClaimOperationForSocketRequest(
    CloudPart& cloud, const SocketRequest& request, std::string_view stage,
    const CloudNotificationClaimOperation& op, Time now) {
  // The completion's Status is returned as the stage's Status, unchanged.
  return runSocketStage(
      cloud.diagnostics(), stage, [&]() { return CompleteCloudNotificationClaimOperation(cloud.paths(), op, now); },
      request);
}

Result<CloudNotificationClaimMutation> releaseNotificationForSocketRequest(
    CloudPart& cloud, const AgentProfile& profile, const SocketRequest& request,
    const std::string& claimID, const std::string& opID, std::string_view stage) {
  Result<CloudNotificationClaimMutation> reply = CloudNotificationClaimMutation{};
  (void)runSocketStage(
      cloud.diagnostics(), stage,
      [&]() -> Status {
        // A missing client is stored as the reply's error, so the stage records it as a failure
        // just like a refused remote call.
        if (!cloud.client()) {
          reply = Fail(errNotificationClientNotConfigured());
        } else {
          // The service is called with a background context, so nothing carried by request bounds
          // the call.
          reply = cloud.client()->ReleaseNotification(Context::Background(), profile,
                                                            claimID, opID);
        }
        if (!reply) return Fail(reply.error());
        return Ok();
      },
      request);
  return reply;
}

Result<CloudNotificationClaimMutation> releaseClaimOperationLogged(CloudPart& cloud,
                                                                   const AgentProfile& profile,
                                                                   const SocketRequest& request,
                                                                   const CloudNotificationClaimOperation& op) {
  DiagnosticsPart& diagnostics = cloud.diagnostics();
  logCloudMutationStart(diagnostics, request, op);
  // A steady clock keeps the measured remote duration unaffected by wall-clock changes.
  const auto remoteStart = std::chrono::steady_clock::now();
  Result<CloudNotificationClaimMutation> reply =
      releaseNotificationForSocketRequest(cloud, profile, request, op.ClaimID, op.OpID, "cloud.remote_release");
  std::optional<Error> remoteErr;
  if (!reply) remoteErr = reply.error();
  // The remote end is logged on success and failure alike, with the error when there is one; a
  // failure then gets its own entry.
  logCloudMutationRemoteEnd(diagnostics, request, op, std::chrono::steady_clock::now() - remoteStart,
                            remoteErr);
  if (!reply) logCloudMutationFailed(diagnostics, request, op, reply.error());
  return reply;
}

}  // namespace vantle::bus
