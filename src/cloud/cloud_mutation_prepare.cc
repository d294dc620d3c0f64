/*
 * Performs the local work that comes before a cloud claim mutation's remote call, and answers a
 * failed remote call. prepareCloudMessageMutationLocked checks the client and the profile, reads
 * the message's private metadata, runs the terminal-operation preflight and then begins or resumes
 * the journal operation. Each storage step runs inside runSocketStage under its stage name. A
 * failing step is turned into a fixed SocketError, and the storage error's text is not passed
 * back. handleCloudMessageMutationError separates uncertain outcomes, which are kept pending and
 * retryable, from definite ones, which are abandoned and mapped by HTTP status.
 */
#include "cloud/cloud_mutation_prepare.h"

#include <utility>
#include <vector>

#include "base/json.h"
#include "cloud/notification_client.h"
#include "core/timed_stage.h"
#include "store/bus_time.h"

namespace vantle::bus {
namespace {

SocketError prepareFailure(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// The request parameter key as a text, or nullopt when absent or of another type.
std::optional<std::string> cloudMutationTextParam(const SocketRequest& request, const char* key) {
  // Null params and non-object params are both treated as absent, so the lookup below never runs
  // on them.
  if (!request.Params || !request.Params->is_object()) return std::nullopt;
  auto it = request.Params->find(key);
  // A value of another type, such as a number, counts as absent, and callers then see "".
  if (it == request.Params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ClaimOperationSelector cloudMutationSelector(std::string_view operation, std::string_view profile,
                                             std::string_view messageID,
                                             const PrivateCloudMessageMetadata& metadata,
                                             Duration leaseTTL, std::string_view releaseReason) {
  ClaimOperationSelector selector;
  selector.Operation = std::string(operation);
  selector.Profile = std::string(profile);
  selector.LocalMessageID = std::string(messageID);
  selector.ClaimID = metadata.ClaimID;
  selector.NotificationID = metadata.NotificationID;
  selector.LeaseTTL = leaseTTL;
  selector.ReleaseReason = std::string(releaseReason);
  return selector;
}

std::string cloudMutationOpID(const SocketRequest& request) {
  // An absent op id becomes "". The preflight treats that as matching a pending operation with any
  // op id.
  return cloudMutationTextParam(request, "op_id").value_or(std::string());
}

std::string cloudMutationReleaseReason(const SocketRequest& request, std::string_view operation) {
  // A reason sent with renew or ack is ignored. Their selectors therefore always carry an empty
  // reason and compare equal across retries.
  if (operation != "release") return std::string();
  return cloudMutationTextParam(request, "reason").value_or(std::string());
}

Status validateCloudMessageMutation(std::string_view claimHolder, Time now, bool pendingFound,
                                    const MessageEnvelope& message) {
  // All of these checks fail with the same errMessageConflict, so callers cannot tell which one
  // failed.
  if (message.Source != kSourceVantle) return Fail(errMessageConflict());
  if (message.Delivery.State != kDeliveryClaimed) return Fail(errMessageConflict());
  if (message.Delivery.ClaimHolder.value_or(std::string()) != claimHolder) {
    return Fail(errMessageConflict());
  }
  // When a journal operation for the request is already pending, an expired lease does not block
  // it. Without such an operation, expiry refuses the mutation.
  if (!pendingFound && leaseExpired(message.Delivery.LeaseExpiresAt, now)) {
    return Fail(errMessageConflict());
  }
  return Ok();
}

std::optional<SocketError> rejectConflictingTerminalCloudMutation(
    CloudPart& cloud, std::string_view profile, std::string_view messageID,
    std::string_view claimHolder, std::string_view operation, const SocketRequest& request,
    const PrivateCloudMessageMetadata& metadata, Duration leaseTTL, std::string_view releaseReason,
    std::string_view opID) {
  // Renews are never refused by the preflight, whatever is pending.
  if (operation == "renew") return std::nullopt;

  std::vector<CloudNotificationClaimOperation> pending;
  // The list leaves the lambda through the captured pending vector; the Status only reports
  // success or failure.
  Status listed = runSocketStage(
      cloud.diagnostics(), "cloud.terminal_operation_preflight",
      [&]() -> Status {
        Result<std::vector<CloudNotificationClaimOperation>> ops =
            ListPendingCloudNotificationClaimOperationsForMessage(
                cloud.paths(), profile, messageID, metadata.ClaimID, metadata.NotificationID);
        if (!ops) return Fail(ops.error());
        pending = std::move(*ops);
        return Ok();
      },
      request);
  // The storage error is dropped and the caller gets a retryable answer.
  if (!listed) {
    return prepareFailure(kUpstreamError, "could not inspect pending notification operations",
                          true);
  }

  // The selector is built from the same arguments the begin step uses later, so a retry of the
  // same request compares equal to its own pending record.
  const ClaimOperationSelector selector =
      cloudMutationSelector(operation, profile, messageID, metadata, leaseTTL, releaseReason);
  for (const CloudNotificationClaimOperation& op : pending) {
    if (op.Operation == "renew" || isDeclinedDuplicateReleaseOperation(op)) continue;
    // With no op id in the request, any pending op with a matching selector and holder counts as
    // this request. With op_id "b" and a pending op "a", it does not, and the request is refused.
    const bool sameRequest =
        sameCloudNotificationClaimOperationSelector(op, selector, claimHolder) &&
        (opID.empty() || opID == op.OpID);
    // Any single mismatch refuses the request, so the order of the list does not matter.
    if (!sameRequest) {
      return prepareFailure(kConflict, "terminal notification operation already in progress",
                            false);
    }
  }
  return std::nullopt;
}

std::expected<preparedCloudMutation, SocketError> prepareCloudMessageMutationLocked(
    CloudPart& cloud, Time now, std::string_view profile, std::string_view messageID,
    std::string_view claimHolder, std::string_view operation, const SocketRequest& request,
    Duration leaseTTL) {
  // This is checked before any read or journal step, so an unconfigured client touches no files.
  if (cloud.client() == nullptr) {
    return std::unexpected(
        prepareFailure(kUpstreamError, "notification client is not configured", true));
  }
  preparedCloudMutation prepared;
  std::optional<AgentProfile> agent = cloud.profiles().cloudNotificationProfile(profile);
  if (!agent) {
    return std::unexpected(
        prepareFailure(kUpstreamError, "notification profile is not loaded", true));
  }
  prepared.Profile = std::move(*agent);

  Status read = runSocketStage(
      cloud.diagnostics(), "cloud.prepare_metadata_read",
      [&]() -> Status {
        Result<PrivateCloudMessageMetadata> metadata =
            ReadPrivateCloudMessageMetadata(profile, messageID, cloud.paths());
        if (!metadata) return Fail(metadata.error());
        prepared.Metadata = std::move(*metadata);
        return Ok();
      },
      request);
  if (!read) {
    return std::unexpected(
        prepareFailure(kUpstreamError, "could not read notification metadata", true));
  }

  // The op id and reason are read once here, so the preflight and the begin see identical values.
  const std::string opID = cloudMutationOpID(request);
  const std::string reason = cloudMutationReleaseReason(request, operation);
  // The preflight runs before the begin so that a refused request leaves nothing in the journal.
  if (std::optional<SocketError> refused = rejectConflictingTerminalCloudMutation(
          cloud, profile, messageID, claimHolder, operation, request, prepared.Metadata, leaseTTL,
          reason, opID)) {
    return std::unexpected(std::move(*refused));
  }

  Status begun = runSocketStage(
      cloud.diagnostics(), "cloud.operation_prepare",
      [&]() -> Status {
        // The selector is rebuilt from prepared.Metadata with the same arguments the preflight
        // used.
        Result<ClaimOperationBegin> begin = BeginCloudNotificationClaimOperationForHolder(
            cloud.paths(),
            cloudMutationSelector(operation, profile, messageID, prepared.Metadata, leaseTTL,
                                  reason),
            claimHolder, opID, now);
        if (!begin) return Fail(begin.error());
        prepared.Operation = std::move(begin->Operation);
        // When AlreadyDone is set, the caller sends nothing, and the resumed record is returned as
        // is.
        prepared.AlreadyDone = begin->AlreadyDone;
        return Ok();
      },
      request);
  // A begin failure and a resumed record bound to a claim or notification other than the current
  // metadata's both produce the same non-retryable conflict.
  if (!begun || prepared.Operation.ClaimID != prepared.Metadata.ClaimID ||
      prepared.Operation.NotificationID != prepared.Metadata.NotificationID) {
    return std::unexpected(prepareFailure(kConflict, "notification operation id conflict", false));
  }
  return prepared;
}

SocketError handleCloudMessageMutationError(CloudPart& cloud, const Error& err,
                                            const CloudNotificationClaimOperation& op, Time now) {
  // Is also matches wrapped errors, as the log tests show for Wrap around the ended sentinel.
  if (err.Is(errNotificationMutationEndedBeforeResponse()) ||
      err.Is(errNotificationMutationResponseUncertain())) {
    (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, err, now);
    return prepareFailure(kUpstreamError, "notification operation result is uncertain", true);
  }
  (void)AbandonCloudNotificationClaimOperation(cloud.paths(), op);
  // As also finds an HTTP error under a wrap, as the log tests show with a wrapped 404.
  if (const NotificationHTTPError* http = err.As<NotificationHTTPError>()) {
    switch (http->Status) {
      case 400:
        return prepareFailure(kValidationError, "notification operation was rejected", false);
      case 401:
      case 403:
        return prepareFailure(kForbidden, "notification profile was rejected", false);
      case 404:
        return prepareFailure(kNotFound, "notification claim was not found", false);
      case 409:
        return prepareFailure(kConflict, "notification claim conflict", false);
      // Other statuses, 500 for example, fall through to the generic non-retryable upstream
      // answer.
      default:
        break;
    }
  }
  return prepareFailure(kUpstreamError, "notification operation failed", false);
}

}  // namespace vantle::bus
