/*
 * Before an ack, renew or release prepares anything new, these functions decide whether the
 * journal or the local message already answers it. Each entry point first reads the message's
 * private metadata inside a timed diagnostic stage. It then looks up a journal record, either by
 * the request's op id or by a selector built from that metadata. A record must pass two checks:
 * cloudClaimOperationMadeForRequest checks it against the request, and
 * replayCompletedCloudMessageMutation checks that the message shows its result. The lookup that
 * pendingCloudMessageMutationLocked returns is the input recoverLocallyCompletedCloudMutation
 * expects.
 */
#include "cloud/cloud_mutation_replay.h"

#include <string>
#include <utility>

#include "cloud/claim_operation_stages.h"
#include "cloud/cloud_mutation_prepare.h"
#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

// Used for every mismatch between the request, the record and the message. It is not retryable,
// because repeating the same request would meet the same records.
SocketError replayOperationIDConflict() {
  return SocketError{std::string(kConflict), "notification operation id conflict", false};
}

// Retryable, unlike the conflict above, because nothing about the request itself is wrong when the
// read fails.
SocketError replayMetadataUnreadable() {
  return SocketError{std::string(kUpstreamError), "could not read notification metadata", true};
}

// Reads the metadata of messageID of profile as stage into *out.
Status readReplayMetadata(CloudPart& cloud, std::string_view stage, std::string_view profile,
                          std::string_view messageID, const SocketRequest& request,
                          PrivateCloudMessageMetadata* out) {
  // The read runs inside runSocketStage so its timing and outcome are recorded under the stage
  // name. *out is assigned only on success, so a caller must not use it when the returned Status
  // fails.
  return runSocketStage(
      cloud.diagnostics(), stage,
      [&]() -> Status {
        Result<PrivateCloudMessageMetadata> metadata =
            ReadPrivateCloudMessageMetadata(profile, messageID, cloud.paths());
        if (!metadata) return Fail(metadata.error());
        *out = std::move(*metadata);
        return Ok();
      },
      request);
}


// Runs a journal lookup as stage, its result into *out.
template <typename F>
Status lookupAsStage(CloudPart& cloud, std::string_view stage, const SocketRequest& request,
                     ClaimOperationLookup* out, F&& lookup) {
  // lookup is forwarded and called exactly once inside the stage. found is moved into *out only
  // when it holds a value, which leaves *out untouched on failure.
  return runSocketStage(
      cloud.diagnostics(), stage,
      [&]() -> Status {
        Result<ClaimOperationLookup> found = std::forward<F>(lookup)();
        if (!found) return Fail(found.error());
        *out = std::move(*found);
        return Ok();
      },
      request);
}

}  // namespace

bool cloudClaimOperationMadeForRequest(const CloudNotificationClaimOperation& record,
                                       std::string_view operation, std::string_view profile,
                                       std::string_view messageID,
                                       const PrivateCloudMessageMetadata& metadata,
                                       Duration leaseTTL, std::string_view releaseReason,
                                       bool lenient) {
  // The claim holder is deliberately absent from this comparison. The lease is compared in whole
  // milliseconds, so a 60s leaseTTL matches only a record with LeaseTTLMs 60000; ack and release
  // callers pass 0.
  if (record.Operation != operation || record.Profile != profile ||
      record.LocalMessageID != messageID ||
      record.PrivateMetadataRef != privateCloudMessageRef(profile, messageID) ||
      record.ClaimID != metadata.ClaimID || record.NotificationID != metadata.NotificationID ||
      record.LeaseTTLMs != durationMilliseconds(leaseTTL)) {
    return false;
  }
  // For ack and renew, both reasons must be empty, so an ack record carrying any reason never
  // matches.
  if (record.Operation != "release") return record.ReleaseReason.empty() && releaseReason.empty();
  // Only a lenient, reasonless request reaches this. It accepts a stored release with any reason,
  // e.g. "finished", except the declined-duplicate release. A wanted "finished" against a stored
  // "" falls through to the byte comparison below and fails.
  if (lenient && releaseReason.empty()) return !isDeclinedDuplicateReleaseOperation(record);
  return record.ReleaseReason == releaseReason;
}

std::expected<MessageEnvelope, SocketError> replayCompletedCloudMessageMutation(
    std::string_view claimHolder, const MessageEnvelope& message,
    const PrivateCloudMessageMetadata& metadata, const CloudNotificationClaimOperation& record) {
  // The message must be the vantle-sourced local message the record names, in the record's
  // profile.
  if (message.Source != kSourceVantle || message.ID != record.LocalMessageID ||
      message.Profile != record.Profile) {
    return std::unexpected(replayOperationIDConflict());
  }
  if (metadata.Source != kSourceVantle || metadata.Profile != record.Profile ||
      metadata.LocalMessageID != record.LocalMessageID || metadata.ClaimID != record.ClaimID ||
      metadata.NotificationID != record.NotificationID) {
    return std::unexpected(replayOperationIDConflict());
  }
  // A record with no holder is accepted for any caller, and the delivery checks below still bind
  // the result to the caller.
  if (!record.ClaimHolder.empty() && record.ClaimHolder != claimHolder) {
    return std::unexpected(replayOperationIDConflict());
  }
  const MessageDelivery& delivery = message.Delivery;
  // An absent delivery holder becomes "", so a caller whose holder is empty matches a message with
  // no holder.
  const std::string holder = delivery.ClaimHolder.value_or(std::string());
  bool shown = false;
  if (record.Operation == "ack") {
    shown = delivery.State == kDeliveryAcked && holder == claimHolder;
  } else if (record.Operation == "renew") {
    shown = delivery.State == kDeliveryClaimed && delivery.LeaseExpiresAt.has_value() &&
            holder == claimHolder;
  } else if (record.Operation == "release") {
    // Every claim and session field must be cleared. ReadAt is not checked, so a released message
    // that was read still counts as shown.
    shown = (delivery.State == kDeliveryReleased || delivery.State == kDeliveryUnclaimed) &&
            !delivery.ClaimHolder && !delivery.SessionID && !delivery.SessionScope.Type &&
            !delivery.SessionScope.ID && !delivery.SessionGeneration && !delivery.LeaseExpiresAt;
  }
  // An operation other than ack, renew or release leaves shown false and ends up here as a
  // conflict.
  if (!shown) return std::unexpected(replayOperationIDConflict());
  return message;
}

std::expected<std::optional<MessageEnvelope>, SocketError> replayDoneCloudMessageMutationLocked(
    CloudPart& cloud, std::string_view profile, std::string_view claimHolder,
    std::string_view operation, Duration leaseTTL, const SocketRequest& request,
    const MessageEnvelope& message) {
  // The metadata is read even for requests without an op id, because the selector search below is
  // built from it.
  PrivateCloudMessageMetadata metadata;
  if (!readReplayMetadata(cloud, "cloud.replay_metadata_read", profile, message.ID, request,
                          &metadata)) {
    return std::unexpected(replayMetadataUnreadable());
  }
  const std::string opID = cloudMutationOpID(request);
  const std::string reason = cloudMutationReleaseReason(request, operation);

  ClaimOperationLookup done;
  if (!opID.empty()) {
    Status read = lookupAsStage(cloud, "cloud.replay_done_operation_read", request, &done, [&] {
      return ReadDoneCloudNotificationClaimOperation(cloud.paths(), opID);
    });
    // With an op id, a failed read maps to a conflict, not an upstream error, unlike the selector
    // search below.
    if (!read) return std::unexpected(replayOperationIDConflict());
    // No done record under this id: nothing to replay, and the caller goes on to the pending
    // lookup.
    if (!done.Found) return std::nullopt;
    // The exact rule applies here, so a reused op id with a different reason, lease or operation
    // is refused.
    if (!cloudClaimOperationMadeForRequest(done.Operation, operation, profile, message.ID, metadata,
                                           leaseTTL, reason, false)) {
      return std::unexpected(replayOperationIDConflict());
    }
    std::expected<MessageEnvelope, SocketError> replayed =
        replayCompletedCloudMessageMutation(claimHolder, message, metadata, done.Operation);
    // With an op id, a record the message does not show is a conflict. On the selector path it
    // only means there is no answer.
    if (!replayed) return std::unexpected(std::move(replayed.error()));
    return std::optional<MessageEnvelope>(std::move(*replayed));
  }

  // Done renews are replayed only by their op id.
  if (operation == "renew") return std::nullopt;
  // The record found here is not checked again with cloudClaimOperationMadeForRequest. Only the
  // message check follows.
  Status searched = lookupAsStage(cloud, "cloud.replay_done_operation_read", request, &done, [&] {
    return findDoneCloudNotificationClaimOperation(
        cloud.paths(), cloudMutationSelector(operation, profile, message.ID, metadata, leaseTTL, reason));
  });
  if (!searched) {
    return std::unexpected(
        SocketError{std::string(kUpstreamError), "could not inspect notification operation", true});
  }
  if (!done.Found) return std::nullopt;
  std::expected<MessageEnvelope, SocketError> replayed =
      replayCompletedCloudMessageMutation(claimHolder, message, metadata, done.Operation);
  if (!replayed) return std::nullopt;  // not this caller's result: the request goes on as new
  return std::optional<MessageEnvelope>(std::move(*replayed));
}

std::expected<ClaimOperationLookup, SocketError> pendingCloudMessageMutationLocked(
    CloudPart& cloud, std::string_view profile, std::string_view messageID,
    std::string_view operation, Duration leaseTTL, const SocketRequest& request) {
  PrivateCloudMessageMetadata metadata;
  if (!readReplayMetadata(cloud, "cloud.pending_metadata_read", profile, messageID, request,
                          &metadata)) {
    return std::unexpected(replayMetadataUnreadable());
  }
  const std::string opID = cloudMutationOpID(request);
  const std::string reason = cloudMutationReleaseReason(request, operation);

  ClaimOperationLookup pending;
  // An op id selects the pending record directly, through the read with retry. Without one, the
  // first pending record matching the selector is taken.
  Status read = lookupAsStage(cloud, "cloud.pending_operation_read", request, &pending, [&] {
    if (!opID.empty())
      return ReadPendingCloudNotificationClaimOperationWithRetry(cloud.paths(), opID);
    return findPendingCloudNotificationClaimOperation(
        cloud.paths(), cloudMutationSelector(operation, profile, messageID, metadata, leaseTTL, reason));
  });
  // Both a failed read and a failed search become the non-retryable conflict.
  if (!read) return std::unexpected(replayOperationIDConflict());
  if (!pending.Found) return ClaimOperationLookup{};
  // The lenient rule applies exactly when the request has no op id, so a reasonless release can
  // resume a pending release that has a reason.
  if (!cloudClaimOperationMadeForRequest(pending.Operation, operation, profile, messageID, metadata,
                                         leaseTTL, reason, opID.empty())) {
    return std::unexpected(replayOperationIDConflict());
  }
  return pending;
}

std::expected<std::optional<MessageEnvelope>, SocketError> recoverLocallyCompletedCloudMutation(
    CloudPart& cloud, Time now, const ClaimOperationLookup& pending, std::string_view claimHolder,
    const SocketRequest& request, const MessageEnvelope& message) {
  // A renew is never recovered locally; its result is left to the remote call.
  if (!pending.Found || pending.Operation.Operation == "renew") return std::nullopt;
  const CloudNotificationClaimOperation& op = pending.Operation;
  PrivateCloudMessageMetadata metadata;
  // The metadata is read for the record's own profile and local message id, not taken from the
  // request.
  if (!readReplayMetadata(cloud, "cloud.recover_metadata_read", op.Profile, op.LocalMessageID,
                          request, &metadata)) {
    return std::unexpected(replayMetadataUnreadable());
  }
  std::expected<MessageEnvelope, SocketError> shown =
      replayCompletedCloudMessageMutation(claimHolder, message, metadata, op);
  if (!shown) return std::nullopt;  // not applied locally yet: the request resumes it
  // The message already shows the result, so moving the record to done is the only step left. If
  // that write fails, the whole request is reported as retryable.
  if (!completeCloudNotificationClaimOperationForSocketRequest(
          cloud, request, "cloud.recover_local_complete", op, now)) {
    return std::unexpected(SocketError{std::string(kUpstreamError),
                                       "could not complete notification operation", true});
  }
  return std::optional<MessageEnvelope>(std::move(*shown));
}

}  // namespace vantle::bus
