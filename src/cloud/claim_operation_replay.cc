#include "cloud/claim_operation_replay.h"

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "cloud/notification_client.h"
#include "store/bus_time.h"
#include "store/cloud_messages.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

// The reasons of replay outcomes that only this file gives.
constexpr std::string_view kReplayHolderMismatchReason =
    "local delivery claim holder does not match pending operation";
constexpr std::string_view kReplayAlreadyReflectedReason =
    "local delivery already reflects operation";
constexpr std::string_view kReplayUnsafeLocalStateReason =
    "local delivery cannot safely replay operation";

constexpr std::string_view kReplayRemainsUncertainReason =
    "notification operation result remains uncertain";
constexpr std::string_view kReplayFailedDefinitivelyReason =
    "notification operation failed definitively";
constexpr std::string_view kReplayResponseMismatchReason = "notification operation response mismatch";

RepairAction replayOpAction(const CloudNotificationClaimOperation& op, std::string_view reason) {
  return claimOperationRepairAction(op, "replay_op", "", reason);
}

// Records err as op's failure; the outcome is not looked at.
void recordReplayFailure(CloudPart& cloud, const CloudNotificationClaimOperation& op,
                         const Error& err, Time now) {
  (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, err, now);
}

// Completes op in the journal and reports it done for reason.
Result<RepairAction> completeReplayedOperation(CloudPart& cloud, Time now,
                                               const CloudNotificationClaimOperation& op,
                                               std::string_view reason) {
  if (Status s = CompleteCloudNotificationClaimOperation(cloud.paths(), op, now); !s) {
    return Fail(s.error());
  }
  return claimOperationRepairAction(op, "complete_op", "done", reason);
}

Result<Store*> replayStore(CloudPart& cloud) REQUIRES(cloud.messages().mu()) {
  Store* store = cloud.messages().store();
  if (store == nullptr) return Fail("message store is not open");
  return store;
}

bool isClaimedCloudMessageWithHolder(const MessageEnvelope& message) {
  return message.Source == kSourceVantle && message.Delivery.State == kDeliveryClaimed &&
         !message.Delivery.ClaimHolder.value_or("").empty();
}

// The local end of a definitively refused ack or release on an abandoned
// claim (step A13): the claim is released locally when its lease has expired
// and requeued under its cloud lease otherwise. refused is the action the
// refusal produced; it is kept when the claim is not abandoned.
Result<RepairAction> settleRefusedTerminalOperation(CloudPart& cloud, Time now,
                                                    const CloudNotificationClaimOperation& op,
                                                    const MessageEnvelope& message,
                                                    RepairAction refused)
    REQUIRES(cloud.sessions().sessionMu(), cloud.messages().mu()) {
  Result<ClaimAbandonment> abandonment =
      cloud.sessions().claimAbandonmentLocked(now, true, true, message);
  if (!abandonment) return Fail(abandonment.error());
  if (!abandonment->abandoned) return refused;

  Result<Store*> store = replayStore(cloud);
  if (!store) return Fail(store.error());
  const std::string holder = message.Delivery.ClaimHolder.value_or("");
  const bool expired = leaseExpired(message.Delivery.LeaseExpiresAt, now);
  Result<MessageEnvelope> changed =
      expired ? ReleaseCloudMessage(**store, message.Profile, message.ID, holder,
                                    abandonment->reason, now)
              : RequeueCloudMessageLocally(**store, message.Profile, message.ID, holder,
                                           abandonment->reason, now);
  if (!changed) return Fail(changed.error());
  if (!expired) cloud.messages().readyQueueSignals().Raise(message.Profile, message.BotName);
  return RepairAction{expired ? "release_message" : "requeue_message",
                      op.LocalMessageID,
                      op.OpID,
                      message.Delivery.State,
                      changed->Delivery.State,
                      expired ? "terminal notification operation failed; expired local claim cleared"
                              : "terminal notification operation failed; local claim requeued"};
}

}  // namespace

RepairAction claimOperationRepairAction(const CloudNotificationClaimOperation& op,
                                        std::string_view action, std::string_view toState,
                                        std::string_view reason) {
  return RepairAction{std::string(action), op.LocalMessageID, op.OpID,
                      op.State,            std::string(toState), std::string(reason)};
}

namespace {

// Whether message already shows the result of op: a cloud message with op's
// id and profile that is "acked" (by op's holder, when op names one) for an
// ack, "released" or "unclaimed" with every claim field null for a release;
// never for a renew. Pure.
bool replayedCloudOperationMatchesLocalState(const MessageEnvelope& message,
                                             const CloudNotificationClaimOperation& op) {
  if (message.Source != kSourceVantle || message.ID != op.LocalMessageID ||
      message.Profile != op.Profile) {
    return false;
  }
  const MessageDelivery& delivery = message.Delivery;
  if (op.Operation == "ack") {
    if (delivery.State != kDeliveryAcked) return false;
    return op.ClaimHolder.empty() || delivery.ClaimHolder.value_or("") == op.ClaimHolder;
  }
  if (op.Operation == "release") {
    if (delivery.State != kDeliveryReleased && delivery.State != kDeliveryUnclaimed) return false;
    return !delivery.ClaimHolder && !delivery.SessionID && !delivery.SessionScope.Type &&
           !delivery.SessionScope.ID && !delivery.SessionGeneration && !delivery.LeaseExpiresAt;
  }
  return false;
}

}  // namespace

std::optional<RepairAction> claimOperationLocalReplayCheck(const CloudNotificationClaimOperation& op,
                                                           const MessageEnvelope& message) {
  const std::string holder = message.Delivery.ClaimHolder.value_or("");
  // An ack that another holder completed.
  if (op.Operation == "ack" && !op.ClaimHolder.empty() && message.Source == kSourceVantle &&
      message.ID == op.LocalMessageID && message.Profile == op.Profile &&
      message.Delivery.State == kDeliveryAcked && holder != op.ClaimHolder) {
    return replayOpAction(op, kReplayHolderMismatchReason);
  }
  if (replayedCloudOperationMatchesLocalState(message, op)) {
    return claimOperationRepairAction(op, "complete_op", "done", kReplayAlreadyReflectedReason);
  }
  if (!isClaimedCloudMessageWithHolder(message)) {
    return replayOpAction(op, kReplayUnsafeLocalStateReason);
  }
  if (!op.ClaimHolder.empty() && op.ClaimHolder != holder) {
    return replayOpAction(op, kReplayHolderMismatchReason);
  }
  return std::nullopt;
}

namespace {

// The outcome of a failed remote call of op: an uncertainty error of the
// client records the failure and keeps op pending ("replay_op", "notification
// operation result remains uncertain"); any other error drops op without a
// done record ("complete_op" to "removed", "notification operation failed
// definitively"). The journal writes' own outcomes are ignored.
RepairAction repairActionForCloudMutationError(CloudPart& cloud, const Error& err, Time now,
                                               const CloudNotificationClaimOperation& op) {
  if (err.Is(errNotificationMutationEndedBeforeResponse()) ||
      err.Is(errNotificationMutationResponseUncertain())) {
    recordReplayFailure(cloud, op, err, now);
    return replayOpAction(op, kReplayRemainsUncertainReason);
  }
  (void)AbandonCloudNotificationClaimOperation(cloud.paths(), op);
  return claimOperationRepairAction(op, "complete_op", "removed", kReplayFailedDefinitivelyReason);
}

// Sends op (attempted, pending) to the service for agent and applies its
// local end to message: renew (metadata required: the new lease is written
// into it), ack or release. Accepted and applied: op completed, "complete_op"
// to "done", "pending notification operation replayed". A mismatching answer,
// a failed metadata write or a failed local change records the failure and
// keeps op pending ("replay_op"). Errors: completing the journal record after
// acceptance, and "invalid notification claim operation". The caller holds
// the session lock and the bus lock; the service is called with both held.
Result<RepairAction> applyCloudClaimOperationLocked(
    CloudPart& cloud, const Context& ctx, Time now, const CloudNotificationClaimOperation& op,
    const AgentProfile& agent, const std::optional<PrivateCloudMessageMetadata>& metadata,
    const MessageEnvelope& message) REQUIRES(cloud.messages().mu()) {
  NotificationClient* client = cloud.client();
  if (client == nullptr) return Fail(errNotificationClientNotConfigured());
  Result<Store*> store = replayStore(cloud);
  if (!store) return Fail(store.error());
  const std::string holder = message.Delivery.ClaimHolder.value_or("");

  if (op.Operation == "renew") {
    if (!metadata) return Fail("private cloud metadata is required to replay a renew");
    Result<CloudNotificationLease> lease = client->RenewNotification(
        ctx, agent, op.ClaimID, std::chrono::milliseconds(op.LeaseTTLMs), op.OpID);
    if (!lease) return repairActionForCloudMutationError(cloud, lease.error(), now, op);
    if (lease->ClaimID != op.ClaimID || lease->NotificationID != op.NotificationID) {
      recordReplayFailure(cloud, op, Error("notification renew response mismatch"), now);
      return replayOpAction(op, kReplayResponseMismatchReason);
    }
    PrivateCloudMessageMetadata renewed = *metadata;
    renewed.LeaseExpiresAt = lease->LeaseExpiresAt;
    if (!lease->ClaimedAt.empty()) renewed.ClaimedAt = lease->ClaimedAt;
    if (Status written = WritePrivateCloudMessageMetadata(cloud.paths(), renewed); !written) {
      recordReplayFailure(cloud, op, written.error(), now);
      return replayOpAction(op, "private cloud metadata could not be updated");
    }
    Result<MessageEnvelope> local = RenewCloudMessage(**store, op.Profile, op.LocalMessageID,
                                                      holder, lease->LeaseExpiresAt, now);
    if (!local) {
      recordReplayFailure(cloud, op, local.error(), now);
      return replayOpAction(op, "local delivery could not be updated");
    }
    return completeReplayedOperation(cloud, now, op, kReplayedOperationReason);
  }

  if (op.Operation != "ack" && op.Operation != "release") {
    return Fail("invalid notification claim operation");
  }
  const bool ack = op.Operation == "ack";
  Result<CloudNotificationClaimMutation> reply =
      ack ? client->AckNotification(ctx, agent, op.ClaimID, op.OpID)
          : client->ReleaseNotification(ctx, agent, op.ClaimID, op.OpID);
  if (!reply) return repairActionForCloudMutationError(cloud, reply.error(), now, op);
  if (reply->ClaimID != op.ClaimID || reply->NotificationID != op.NotificationID) {
    recordReplayFailure(cloud, op, Error("notification claim response mismatch"), now);
    return replayOpAction(op, kReplayResponseMismatchReason);
  }
  Result<MessageEnvelope> local =
      ack ? AckCloudMessage(**store, op.Profile, op.LocalMessageID, holder, now)
          : ReleaseCloudMessage(**store, op.Profile, op.LocalMessageID, holder, op.ReleaseReason,
                                now);
  if (!local) {
    recordReplayFailure(cloud, op, local.error(), now);
    return replayOpAction(op, "local delivery could not be updated");
  }
  return completeReplayedOperation(cloud, now, op, kReplayedOperationReason);
}

// Sends the declined duplicate release op (attempted, pending) for agent;
// touches no local message. Accepted: completed, "complete_op" to "done",
// "declined duplicate notification lease released". Error: completing the
// journal record. The caller holds the session lock and the bus lock.
Result<RepairAction> applyDeclinedDuplicateReleaseOperationLocked(
    CloudPart& cloud, const Context& ctx, Time now, const CloudNotificationClaimOperation& op,
    const AgentProfile& agent) {
  NotificationClient* client = cloud.client();
  if (client == nullptr) return Fail(errNotificationClientNotConfigured());
  Result<CloudNotificationClaimMutation> reply =
      client->ReleaseNotification(ctx, agent, op.ClaimID, op.OpID);
  if (!reply) return repairActionForCloudMutationError(cloud, reply.error(), now, op);
  if (reply->ClaimID == op.ClaimID && reply->NotificationID == op.NotificationID) {
    return completeReplayedOperation(cloud, now, op,
                                     "declined duplicate notification lease released");
  }
  recordReplayFailure(cloud, op, Error("notification claim response mismatch"), now);
  return replayOpAction(op, kReplayResponseMismatchReason);
}

}  // namespace

Result<RepairAction> replayPendingCloudClaimOperationLocked(
    CloudPart& cloud, const Context& ctx, Time now, const CloudNotificationClaimOperation& op) {
  const Paths& paths = cloud.paths();

  Result<ClaimOperationLookup> done = ReadDoneCloudNotificationClaimOperation(paths, op.OpID);
  if (!done) return Fail(done.error());
  if (done->Found && sameCloudNotificationClaimOperation(done->Operation, op)) {
    return completeReplayedOperation(cloud, now, op,
                                     "done operation archive exists for pending operation");
  }

  std::optional<PrivateCloudMessageMetadata> metadata;
  if (Result<PrivateCloudMessageMetadata> read =
          ReadPrivateCloudMessageMetadata(op.Profile, op.LocalMessageID, paths)) {
    metadata = std::move(*read);
  } else if (op.Operation == "renew") {
    if (Status s = AbandonCloudNotificationClaimOperation(paths, op); !s) return Fail(s.error());
    return claimOperationRepairAction(op, "complete_op", "removed",
                                      "pending renew cannot replay without private metadata");
  }

  const bool declined = isDeclinedDuplicateReleaseOperation(op);
  if (metadata && !declined &&
      (metadata->ClaimID != op.ClaimID || metadata->NotificationID != op.NotificationID)) {
    return replayOpAction(op, "private cloud metadata no longer matches pending operation");
  }

  // The client and the loaded profile, or the outcome that keeps op pending.
  auto sender = [&]() -> std::expected<AgentProfile, RepairAction> {
    if (cloud.client() == nullptr) {
      return std::unexpected(replayOpAction(op, "notification client is not configured"));
    }
    std::optional<AgentProfile> agent = cloud.profiles().cloudNotificationProfile(op.Profile);
    if (!agent) return std::unexpected(replayOpAction(op, "notification profile is not loaded"));
    return std::move(*agent);
  };

  if (declined) {
    std::expected<AgentProfile, RepairAction> agent = sender();
    if (!agent) return std::move(agent.error());
    Result<CloudNotificationClaimOperation> attempted =
        RecordCloudNotificationClaimOperationAttempt(paths, op, now);
    if (!attempted) return Fail(attempted.error());
    return applyDeclinedDuplicateReleaseOperationLocked(cloud, ctx, now, *attempted, *agent);
  }

  Result<Store*> store = replayStore(cloud);
  if (!store) return Fail(store.error());
  Result<MessageEnvelope> message = GetInboxMessage(**store, op.Profile, op.LocalMessageID);
  if (!message) {
    if (message.error().Is(errMessageNotFound())) return replayOpAction(op, "local message is missing");
    return Fail(message.error());
  }

  if (std::optional<RepairAction> local = claimOperationLocalReplayCheck(op, *message)) {
    if (local->Action == "complete_op") {
      return completeReplayedOperation(cloud, now, op, kReplayAlreadyReflectedReason);
    }
    return std::move(*local);
  }

  std::expected<AgentProfile, RepairAction> agent = sender();
  if (!agent) return std::move(agent.error());
  Result<CloudNotificationClaimOperation> attempted =
      RecordCloudNotificationClaimOperationAttempt(paths, op, now);
  if (!attempted) return Fail(attempted.error());

  Result<RepairAction> applied =
      applyCloudClaimOperationLocked(cloud, ctx, now, *attempted, *agent, metadata, *message);
  if (!applied) return applied;
  if ((op.Operation == "ack" || op.Operation == "release") && applied->Action == "complete_op" &&
      applied->ToState == "removed" && isClaimedCloudMessageWithHolder(*message)) {
    return settleRefusedTerminalOperation(cloud, now, *attempted, *message, std::move(*applied));
  }
  return applied;
}

}  // namespace vantle::bus
