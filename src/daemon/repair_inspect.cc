/*
 * Builds a read-only repair plan as a list of RepairAction values. The first pass takes each
 * pending journal operation the filter matches. It checks the done archive, then the
 * declined-duplicate case, then the private cloud metadata, then the local inbox message, and the
 * first check that decides sets the operation's action. The second pass turns each abandoned claim
 * into a requeue, release or replay action. repairDryRun runs the first pass and passes its
 * actions through blockedRepairMessages to the second, so a message already covered by a pending
 * replay gets no second action.
 */
#include "daemon/repair_inspect.h"

#include <optional>

#include "cloud/claim_operation_replay.h"
#include "cloud/cloud_metadata.h"
#include "cloud/stale_kestrune_task.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

// Both inspectPendingOperation and blockedRepairMessages compare against this one constant. A
// replay_op carrying exactly this reason does not block its message, so the two functions must use
// the same text.
constexpr std::string_view kDeclinedDuplicateNeedsRelease =
    "declined duplicate notification lease requires release";

// The local checks of one operation, ending with sendOutcome when the
// operation would be sent. A missing message is an outcome; any other read
// error ends the inspection.
Result<RepairAction> inspectPendingLocalState(Store& store, const CloudNotificationClaimOperation& op,
                                              std::string_view sendOutcome) {
  // A missing message is turned into a replay_op result rather than an error. Any other read
  // failure aborts the whole inspection.
  Result<MessageEnvelope> message = GetInboxMessage(store, op.Profile, op.LocalMessageID);
  if (!message) {
    if (message.error().Is(errMessageNotFound())) {
      return claimOperationRepairAction(op, "replay_op", "", "local message is missing");
    }
    return Fail(message.error());
  }
  // claimOperationLocalReplayCheck decides from the local delivery whether the operation is
  // already reflected locally or cannot be replayed. Only when it returns nothing would the
  // operation be sent, and then sendOutcome is the reported reason.
  if (std::optional<RepairAction> local = claimOperationLocalReplayCheck(op, *message)) {
    return std::move(*local);
  }
  return claimOperationRepairAction(op, "replay_op", "", sendOutcome);
}

Result<RepairAction> inspectPendingOperation(Store& store, const CloudNotificationClaimOperation& op,
                                             const Paths& paths) {
  // The done archive is checked first. A pending operation whose identical copy is already
  // archived only needs completing, whatever its metadata or message says. A failed lookup fails
  // the inspection.
  Result<ClaimOperationLookup> done = ReadDoneCloudNotificationClaimOperation(paths, op.OpID);
  if (!done) return Fail(done.error());
  if (done->Found && sameCloudNotificationClaimOperation(done->Operation, op)) {
    return claimOperationRepairAction(op, "complete_op", "done",
                                      "done operation archive exists for pending operation");
  }
  // This check comes before the metadata read, so a declined duplicate release is reported as
  // needing release even when no metadata exists for its message.
  if (isDeclinedDuplicateReleaseOperation(op)) {
    return claimOperationRepairAction(op, "replay_op", "", kDeclinedDuplicateNeedsRelease);
  }
  Result<PrivateCloudMessageMetadata> metadata =
      ReadPrivateCloudMessageMetadata(op.Profile, op.LocalMessageID, paths);
  // Any failed metadata read lands here. A renew is dropped, reported as complete_op to "removed".
  // Every other operation falls through to the local check with the terminal-operation outcome.
  if (!metadata) {
    if (op.Operation == "renew") {
      return claimOperationRepairAction(op, "complete_op", "removed",
                                        "pending renew cannot replay without private metadata");
    }
    return inspectPendingLocalState(store, op, "terminal notification operation can replay from journal");
  }
  // Metadata that names a different claim or notification skips the local check entirely.
  if (metadata->ClaimID != op.ClaimID || metadata->NotificationID != op.NotificationID) {
    return claimOperationRepairAction(op, "replay_op", "",
                                      "private cloud metadata no longer matches pending operation");
  }
  return inspectPendingLocalState(store, op, "pending notification operation requires replay");
}

}  // namespace

bool RepairFilter::matchesOperation(const CloudNotificationClaimOperation& op) const {
  // An empty filter field matches everything. For example, the filter {MessageID "", OpID "op_x"}
  // selects operation op_x for any message.
  return (MessageID.empty() || MessageID == op.LocalMessageID) && (OpID.empty() || OpID == op.OpID);
}

bool RepairFilter::matchesMessage(const MessageEnvelope& message) const {
  // Any non-empty OpID rejects every message, so an op-id filter never selects a claimed message.
  return OpID.empty() && (MessageID.empty() || MessageID == message.ID);
}

// For these reasons even a cloud message is requeued locally instead of being released or
// replayed.
bool cloudClaimCanRequeueLocally(std::string_view reason) {
  return reason == "tmux_session_missing" || reason == "runtime_untrusted" ||
         reason == "session_bot_mismatch";
}

std::set<std::string> blockedRepairMessages(const std::vector<RepairAction>& actions) {
  std::set<std::string> blocked;
  for (const RepairAction& action : actions) {
    // Only replay actions that carry a message id block their message. A declined duplicate
    // release is excluded so the claimed pass can still release or quarantine that message in the
    // same run.
    if (action.Action == "replay_op" && !action.MessageID.empty() &&
        action.Reason != kDeclinedDuplicateNeedsRelease) {
      blocked.insert(action.MessageID);
    }
  }
  return blocked;
}

// Stops at the first failing operation, and the actions gathered before it are discarded.
Result<std::vector<RepairAction>> inspectPendingCloudClaimOperations(const Context&, Store& store,
                                                                     const RepairFilter& filter,
                                                                     const Paths& paths) {
  Result<std::vector<CloudNotificationClaimOperation>> pending =
      ListPendingCloudNotificationClaimOperations(paths);
  if (!pending) return Fail(pending.error());
  std::vector<RepairAction> actions;
  for (const CloudNotificationClaimOperation& op : *pending) {
    if (!filter.matchesOperation(op)) continue;
    Result<RepairAction> action = inspectPendingOperation(store, op, paths);
    if (!action) return Fail(action.error());
    actions.push_back(std::move(*action));
  }
  return actions;
}

Result<std::vector<RepairAction>> inspectClaimedMessages(const Context&, Store& store,
                                                         const std::set<std::string>& blocked,
                                                         const repairClaimReasonFunc& reason,
                                                         const Paths& paths,
                                                         const RepairFilter& filter) {
  // The listing happens before the OpID check, so a listing error fails the run even under an
  // op-id filter.
  Result<std::vector<MessageEnvelope>> claimed = ListClaimedMessages(store);
  if (!claimed) return Fail(claimed.error());
  std::vector<RepairAction> actions;
  if (!filter.OpID.empty()) return actions;
  for (const MessageEnvelope& message : *claimed) {
    if (!filter.matchesMessage(message) || blocked.contains(message.ID)) continue;
    ClaimAbandonment abandonment = reason(message);
    if (!abandonment.abandoned) continue;
    // The default action is a requeue from the current delivery state to unclaimed, carrying the
    // abandonment reason.
    RepairAction action{"requeue_message", message.ID, "", message.Delivery.State,
                        std::string(kDeliveryUnclaimed), abandonment.reason};
    // A cloud message with any other reason needs the service. With unreadable metadata it is
    // released locally; otherwise a replay is reported with no target state.
    if (message.Source == kSourceVantle && !cloudClaimCanRequeueLocally(abandonment.reason)) {
      if (!ReadPrivateCloudMessageMetadata(message.Profile, message.ID, paths)) {
        action.Action = "release_message";
        action.ToState = std::string(kDeliveryReleased);
        action.Reason = std::string(kPrivateMetadataUnavailableReason);
      } else {
        action.Action = "replay_op";
        action.ToState.clear();
        action.Reason = "cloud claim needs release during startup reconciliation";
      }
    }
    actions.push_back(std::move(action));
  }
  return actions;
}

Result<std::vector<RepairAction>> repairDryRun(const Context& ctx, Store& store,
                                               const RepairFilter& filter, const Paths& paths,
                                               const repairClaimReasonFunc& reason) {
  // The schema version is read only so an unusable store fails before any inspection; its value is
  // discarded.
  if (Result<int> version = store.SchemaVersion(); !version) return Fail(version.error());
  Result<std::vector<RepairAction>> actions =
      inspectPendingCloudClaimOperations(ctx, store, filter, paths);
  // A first-pass failure returns at once, so the claimed pass never runs.
  if (!actions) return actions;
  const std::set<std::string> blocked = blockedRepairMessages(*actions);
  Result<std::vector<RepairAction>> claimed =
      inspectClaimedMessages(ctx, store, blocked, reason, paths, filter);
  if (!claimed) return claimed;
  // Pending-operation actions stay first and claimed-message actions follow in listing order.
  actions->insert(actions->end(), claimed->begin(), claimed->end());
  return actions;
}

}  // namespace vantle::bus
