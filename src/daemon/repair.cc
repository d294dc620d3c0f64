/*
 * Runs the bus repair. A real run first replays each pending claim operation the filter matches
 * and collects the IDs of messages whose replay stays "replay_op" into a blocked set. It then
 * walks the claimed messages, skips the blocked ones, and releases or requeues each one whose
 * claim the locked session check finds abandoned. The daemon entries take the session lock and
 * then the bus lock, start a repairStage from the context's request, and pass the locked run's
 * result through the stage's end. Dry runs go through repairDryRun with an abandonment callback:
 * the locked session check inside the daemon, the file-based check outside it.
 */
#include "daemon/repair.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "cloud/abandoned_claim_release.h"
#include "cloud/claim_operation_replay.h"
#include "core/diagnostics.h"
#include "core/internal_request.h"
#include "core/timed_stage.h"
#include "daemon/message_preflight.h"
#include "session/claim_abandonment.h"
#include "session/session_primitives.h"
#include "session/session_records.h"
#include "store/claims.h"
#include "store/cloud_messages.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

// Shared by both locked passes, so a closed store becomes one plain error instead of a null store
// being dereferenced further down.
Result<Store*> repairStore(Daemon& d) REQUIRES(d.messages.mu()) {
  Store* store = d.messages.store();
  if (store == nullptr) return Fail("message store is not open");
  return store;
}

// The stage of ctx's request (none when it carries none) that a repair run
// is timed as, started here; end reports the run's list or error. The run
// itself is called by the function that holds the locks, where the analysis
// sees them.
class repairStage {
 public:
  // The tracker exists only when ctx carries a socket request; without one, end passes the result
  // through untimed.
  repairStage(Daemon& d, const Context& ctx, std::string_view stage) {
    if (const SocketRequest* request = socketRequestFromContext(ctx)) {
      tracker_.emplace(startSocketStage(d.diagnostics, stage, *request));
    }
  }

  // Any error is reported as "store_error", whatever its cause, and run is returned unchanged so
  // callers can write return stage.end(...).
  Result<std::vector<RepairAction>> end(Result<std::vector<RepairAction>> run) {
    if (tracker_) {
      if (run) {
        tracker_->done();
      } else {
        tracker_->failed("store_error");
      }
    }
    return run;
  }

 private:
  std::optional<socketStageTracker> tracker_;
};

// The "requeue_message" action of a claim the store made unclaimed.
RepairAction requeuedClaimAction(const MessageEnvelope& before, const MessageEnvelope& after,
                                 std::string_view reason) {
  // Fields in order: action, message ID, an empty op ID (which ToJSON then omits), the state
  // before the requeue, the state after it, and the reason.
  return RepairAction{"requeue_message", before.ID, "", before.Delivery.State,
                      after.Delivery.State, std::string(reason)};
}

}  // namespace

// action and reason are always written, even when empty; the other four keys appear only when set,
// so a requeue step has no op_id key.
OrderedJSON ToJSON(const RepairAction& action) {
  OrderedJSON out = OrderedJSON::object();
  out["action"] = action.Action;
  if (!action.MessageID.empty()) out["message_id"] = action.MessageID;
  if (!action.OpID.empty()) out["op_id"] = action.OpID;
  if (!action.FromState.empty()) out["from_state"] = action.FromState;
  if (!action.ToState.empty()) out["to_state"] = action.ToState;
  out["reason"] = action.Reason;
  return out;
}

OrderedJSON repairActionsJSON(const std::vector<RepairAction>& actions) {
  OrderedJSON out = OrderedJSON::array();
  for (const RepairAction& action : actions) out.push_back(ToJSON(action));
  return out;
}

Status markDeliverySessionRecordStaleLocked(Daemon& d, const MessageEnvelope& message) {
  // value_or("") makes a delivery with no session and one with an empty session ID take the same
  // early return.
  const std::string sessionID = message.Delivery.SessionID.value_or("");
  if (sessionID.empty()) return Ok();
  Result<SessionRecord> record = ReadSessionRecord(d.paths, sessionID);
  // A record that is already stale is not written again, so repeated repairs do not rewrite it.
  if (!record || record->State == "stale") return Ok();
  SessionRecord stale = std::move(*record);
  stale.State = "stale";
  return writeSessionRecordLocked(d.sessions, stale);
}

Result<std::vector<RepairAction>> reconcileClaimedMessagesLocked(
    Daemon& d, const Context& ctx, Time now, const std::set<std::string>& blocked, bool report,
    const RepairFilter& filter) {
  Result<Store*> store = repairStore(d);
  if (!store) return Fail(store.error());
  Result<std::vector<MessageEnvelope>> claimed = ListClaimedMessages(**store);
  if (!claimed) return Fail(claimed.error());
  std::vector<RepairAction> actions;
  // An op-ID filter targets journal operations only, so this pass adds nothing; the claimed list
  // is still read first, so a store error surfaces anyway.
  if (!filter.OpID.empty()) return actions;

  for (const MessageEnvelope& message : *claimed) {
    // blocked holds the messages whose pending journal operation still needs a replay; their
    // claims are left to that operation.
    if (!filter.matchesMessage(message) || blocked.contains(message.ID)) continue;
    Result<ClaimAbandonment> abandonment =
        claimAbandonmentReasonLocked(d.sessions, now, report, true, message);
    if (!abandonment) return Fail(abandonment.error());
    if (!abandonment->abandoned) continue;
    const std::string& reason = abandonment->reason;
    // Chooses the path below: a cloud claim whose reason allows a local requeue skips the service
    // release and falls through to the local cloud requeue.
    const bool localRequeue = cloudClaimCanRequeueLocally(reason);

    if (message.Source == kSourceVantle && !localRequeue) {
      Result<RepairAction> released =
          releaseAbandonedCloudClaimLocked(d.cloud, ctx, reason, now, message);
      if (!released) return Fail(released.error());
      // An empty Action means the release produced no step, so nothing is listed for this message.
      if (!released->Action.empty()) actions.push_back(std::move(*released));
      continue;
    }
    if (localRequeue) {
      // The stale mark comes before the requeue; if the write fails, the message stays claimed and
      // the whole run ends here.
      if (Status s = markDeliverySessionRecordStaleLocked(d, message); !s) return Fail(s.error());
    }
    Result<MessageEnvelope> requeued =
        message.Source == kSourceVantle
            ? RequeueCloudMessageLocally(**store, message.Profile, message.ID,
                                         message.Delivery.ClaimHolder.value_or(""), reason, now)
            : RequeueClaimedMessage(**store, message.Profile, message.ID, reason, now);
    if (!requeued) return Fail(requeued.error());
    // Raised once per successful requeue, for that message's profile and bot.
    d.messages.readyQueueSignals().Raise(message.Profile, message.BotName);
    actions.push_back(requeuedClaimAction(message, *requeued, reason));
  }
  return actions;
}

Result<std::vector<RepairAction>> reconcileLocked(Daemon& d, const Context& ctx, Time now,
                                                  bool report, const RepairFilter& filter) {
  Result<std::vector<CloudNotificationClaimOperation>> pending =
      ListPendingCloudNotificationClaimOperations(d.paths);
  if (!pending) return Fail(pending.error());

  std::vector<RepairAction> actions;
  std::set<std::string> blocked;
  for (const CloudNotificationClaimOperation& op : *pending) {
    if (!filter.matchesOperation(op)) continue;
    Result<RepairAction> action = replayPendingCloudClaimOperationLocked(d.cloud, ctx, now, op);
    if (!action) return Fail(action.error());
    if (action->Action.empty()) continue;
    // Only a step that stayed "replay_op" blocks its message; a declined duplicate release is
    // listed but leaves its message to the claimed pass.
    if (action->Action == "replay_op" && !action->MessageID.empty() &&
        !isDeclinedDuplicateReleaseOperation(op)) {
      blocked.insert(action->MessageID);
    }
    actions.push_back(std::move(*action));
  }

  Result<std::vector<RepairAction>> claimed =
      reconcileClaimedMessagesLocked(d, ctx, now, blocked, report, filter);
  // On an error the replay steps gathered so far are dropped from the result, though their effects
  // stay.
  if (!claimed) return claimed;
  actions.insert(actions.end(), claimed->begin(), claimed->end());
  return actions;
}

Result<std::vector<RepairAction>> inspectRepairLocked(Daemon& d, const Context& ctx, Time now,
                                                      const RepairFilter& filter) {
  Result<Store*> store = repairStore(d);
  if (!store) return Fail(store.error());
  return repairDryRun(ctx, **store, filter, d.paths, [&d, now](const MessageEnvelope& message) {
    Result<ClaimAbandonment> abandonment = claimAbandonmentReasonLocked(d.sessions, now, false, false, message);
    // A failed check becomes a default ClaimAbandonment, so one unreadable session does not end
    // the dry run.
    return abandonment.value_or(ClaimAbandonment{});
  });
}

Result<std::vector<RepairAction>> reconcileStartup(Daemon& d, const Context& parent) {
  const Context ctx = contextWithDiagnosticSocketRequest(
      parent, internalCloudReleaseSocketRequest("repair.startup", "", ""));
  // Session lock first, then bus lock, the same order as repairBus; both are held until the
  // function returns, stage end included.
  MutexLock session = lockSessionForContext(d.sessions, d.cloud.sessions().sessionMu(), ctx);
  MutexLock bus = lockDaemonBusForContext(d, ctx);
  repairStage stage(d, ctx, "repair.startup_reconcile");
  return stage.end(reconcileLocked(d, ctx, d.Now(), false, RepairFilter{}));
}

Result<std::vector<RepairAction>> repairBus(Daemon& d, const Context& ctx, bool dryRun,
                                            std::string_view messageID, std::string_view opID) {
  MutexLock session = lockSessionForContext(d.sessions, d.cloud.sessions().sessionMu(), ctx);
  MutexLock bus = lockDaemonBusForContext(d, ctx);
  const Time now = d.Now();
  const RepairFilter filter{std::string(messageID), std::string(opID)};
  // The dry run is taken under both locks as well, since its check reads the daemon's session
  // state.
  if (dryRun) {
    repairStage stage(d, ctx, "repair.inspect");
    return stage.end(inspectRepairLocked(d, ctx, now, filter));
  }
  repairStage stage(d, ctx, "repair.reconcile");
  return stage.end(reconcileLocked(d, ctx, now, true, filter));
}

Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const Context& ctx, Store& store,
                                                            std::string_view messageID,
                                                            std::string_view opID,
                                                            const Paths& paths) {
  const RepairFilter filter{std::string(messageID), std::string(opID)};
  // The time is taken once, when the first claimed message is looked at:
  // after the pending operations were inspected.
  std::optional<Time> now;
  return repairDryRun(ctx, store, filter, paths, [&](const MessageEnvelope& message) {
    // Taken lazily: the callback first runs only after repairDryRun has inspected the pending
    // operations, and every later message reuses the same time.
    if (!now) now = SystemClock().Now();
    return claimAbandonmentReason(*now, paths, message);
  });
}

}  // namespace vantle::bus
