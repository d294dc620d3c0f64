#include "cloud/abandoned_claim_release.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/notification_client.h"
#include "cloud/stale_kestrune_task.h"
#include "store/cloud_messages.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

Time abandonedReleaseNow(Time now) {
  if (now != Time{}) return now;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

RepairAction opAction(const CloudNotificationClaimOperation& op, std::string_view action,
                      std::string_view toState, std::string_view reason) {
  return RepairAction{std::string(action), op.LocalMessageID, op.OpID, op.State,
                      std::string(toState), std::string(reason)};
}

bool isUncertainReleaseError(const Error& err) {
  return err.Is(errNotificationMutationEndedBeforeResponse()) ||
         err.Is(errNotificationMutationResponseUncertain());
}

// The local message already shows a completed release of op.
bool releaseReflectedLocally(const CloudNotificationClaimOperation& op,
                             const MessageEnvelope& message) {
  if (message.Source != kSourceVantle || message.ID != op.LocalMessageID ||
      message.Profile != op.Profile) {
    return false;
  }
  const MessageDelivery& delivery = message.Delivery;
  if (delivery.State != kDeliveryReleased && delivery.State != kDeliveryUnclaimed) return false;
  return !delivery.ClaimHolder && !delivery.SessionID && !delivery.SessionScope.Type &&
         !delivery.SessionScope.ID && !delivery.SessionGeneration && !delivery.LeaseExpiresAt;
}

// Replays the pending release op at once, under the caller's locks.
Result<RepairAction> replayAbandonedRelease(CloudPart& cloud, const Context& ctx,
                                            const CloudNotificationClaimOperation& op,
                                            const PrivateCloudMessageMetadata& metadata,
                                            Time now) {
  const Paths& paths = cloud.paths();
  Result<ClaimOperationLookup> done = ReadDoneCloudNotificationClaimOperation(paths, op.OpID);
  if (!done) return Fail(done.error());
  if (done->Found && sameCloudNotificationClaimOperation(done->Operation, op)) {
    if (Status s = CompleteCloudNotificationClaimOperation(paths, op, now); !s) return Fail(s.error());
    return opAction(op, "complete_op", "done", "done operation archive exists for pending operation");
  }
  if (metadata.ClaimID != op.ClaimID || metadata.NotificationID != op.NotificationID) {
    return opAction(op, "replay_op", "", "private cloud metadata no longer matches pending operation");
  }

  Store* store = cloud.messages().store();
  if (store == nullptr) return Fail("message store is not open");
  Result<MessageEnvelope> message = GetInboxMessage(*store, op.Profile, op.LocalMessageID);
  if (!message) {
    if (message.error().Is(errMessageNotFound())) {
      return opAction(op, "replay_op", "", "local message is missing");
    }
    return Fail(message.error());
  }
  if (releaseReflectedLocally(op, *message)) {
    if (Status s = CompleteCloudNotificationClaimOperation(paths, op, now); !s) return Fail(s.error());
    return opAction(op, "complete_op", "done", "local delivery already reflects operation");
  }
  const std::string holder = message->Delivery.ClaimHolder.value_or("");
  if (message->Source != kSourceVantle || message->Delivery.State != kDeliveryClaimed ||
      holder.empty()) {
    return opAction(op, "replay_op", "", "local delivery cannot safely replay operation");
  }
  if (!op.ClaimHolder.empty() && op.ClaimHolder != holder) {
    return opAction(op, "replay_op", "", "local delivery claim holder does not match pending operation");
  }
  if (cloud.client() == nullptr) {
    return opAction(op, "replay_op", "", "notification client is not configured");
  }
  std::optional<AgentProfile> agent = cloud.profiles().cloudNotificationProfile(op.Profile);
  if (!agent) return opAction(op, "replay_op", "", "notification profile is not loaded");

  Result<CloudNotificationClaimOperation> attempted =
      RecordCloudNotificationClaimOperationAttempt(paths, op, now);
  if (!attempted) return Fail(attempted.error());
  const CloudNotificationClaimOperation& current = *attempted;

  Result<CloudNotificationClaimMutation> reply =
      cloud.client()->ReleaseNotification(ctx, *agent, current.ClaimID, current.OpID);
  if (!reply) {
    if (isUncertainReleaseError(reply.error())) {
      (void)RecordCloudNotificationClaimOperationFailure(paths, current, reply.error(), now);
      return opAction(current, "replay_op", "", "notification operation result remains uncertain");
    }
    (void)AbandonCloudNotificationClaimOperation(paths, current);
    return opAction(current, "complete_op", "removed", "notification operation failed definitively");
  }
  if (reply->ClaimID != current.ClaimID || reply->NotificationID != current.NotificationID) {
    (void)RecordCloudNotificationClaimOperationFailure(
        paths, current, Error("notification claim response mismatch"), now);
    return opAction(current, "replay_op", "", "notification operation response mismatch");
  }
  Result<MessageEnvelope> released = ReleaseCloudMessage(
      *store, current.Profile, current.LocalMessageID, holder, current.ReleaseReason, now);
  if (!released) {
    (void)RecordCloudNotificationClaimOperationFailure(paths, current, released.error(), now);
    return opAction(current, "replay_op", "", "local delivery could not be updated");
  }
  if (Status s = CompleteCloudNotificationClaimOperation(paths, current, now); !s) {
    return Fail(s.error());
  }
  return RepairAction{"complete_op", current.LocalMessageID, current.OpID, current.State, "done",
                      "pending notification operation replayed"};
}

}  // namespace

Result<RepairAction> releaseAbandonedCloudClaimLocked(CloudPart& cloud, const Context& ctx,
                                                      std::string_view reason, Time nowArg,
                                                      const MessageEnvelope& message) {
  const Time now = abandonedReleaseNow(nowArg);
  Result<PrivateCloudMessageMetadata> metadata =
      ReadPrivateCloudMessageMetadata(message.Profile, message.ID, cloud.paths());
  if (!metadata) {
    Result<MessageEnvelope> quarantined =
        quarantineCloudMessageForMissingMetadata(cloud, ctx, message.Profile, message.ID, now);
    if (!quarantined) return Fail(quarantined.error());
    return RepairAction{"release_message", message.ID, "", message.Delivery.State,
                        quarantined->Delivery.State, std::string(kPrivateMetadataUnavailableReason)};
  }

  ClaimOperationSelector selector;
  selector.Operation = "release";
  selector.Profile = message.Profile;
  selector.LocalMessageID = message.ID;
  selector.ClaimID = metadata->ClaimID;
  selector.NotificationID = metadata->NotificationID;
  selector.ReleaseReason = std::string(reason);
  Result<ClaimOperationBegin> begun = BeginCloudNotificationClaimOperationForHolder(
      cloud.paths(), selector, message.Delivery.ClaimHolder.value_or(""), "", now);
  if (!begun) return Fail(begun.error());

  Result<RepairAction> action = replayAbandonedRelease(cloud, ctx, begun->Operation, *metadata, now);
  if (action && action->Reason == "pending notification operation replayed") {
    action->Reason = std::string(reason);
  }
  return action;
}

}  // namespace vantle::bus
