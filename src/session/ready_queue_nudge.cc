/*
 * Nudges the head of a bot's ready queue into its managed session's pane. nudgeHeadWithLock does
 * the work in a loop: it reads the head under the bus lock, moves a stale bot-task head into
 * quarantine with the session lock released, re-reads the session record and tries again. When the
 * head is fresh, it fetches the full message and sends the nudge. The public entry points wrap a
 * session mutex the caller already holds in HeldSessionLock, so the send and the quarantine can
 * release it and take it back. Some entry points first check for an active claim or a pending
 * daily reset. nudgeSession is the explicit per-message path and checks the session and the
 * message itself before sending.
 */
#include "session/ready_queue_nudge.h"

#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "cloud/stale_kestrune_task.h"
#include "core/diagnostics.h"
#include "core/message_authority.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "session/session_nudge.h"
#include "session/session_primitives.h"
#include "session/session_records.h"
#include "session/session_runtime_health.h"
#include "session/session_selector.h"
#include "store/claims.h"
#include "store/inbox.h"
#include "store/message.h"

namespace vantle::bus {
namespace {

// What refreshNudgeSessionRecordLocked found.
struct NudgeSessionRefresh {
  // False whenever the record could not be read; in that case session is the caller's record,
  // unchanged.
  bool usable = false;
  SessionRecord session;
  std::optional<SocketError> error;
};

// Defined below.
NudgeSessionRefresh refreshNudgeSessionRecordLocked(SessionPart& sessions,
                                                    const SessionRecord& session);

// The system clock in UTC: nudging never reads the daemon's replaceable clock.
Time headNudgeSystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SocketError headNudgeError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// The session lock a caller already holds, as the std::unique_lock that the
// delivery of one nudge lets go of and takes again around a quarantine. It
// never ends holding less than it began with: the lock is taken again if
// needed and left with the caller.
class HeldSessionLock {
 public:
  // std::adopt_lock takes over the mutex without locking it, so the caller must already hold mu.
  explicit HeldSessionLock(Mutex& mu) : lock_(mu, std::adopt_lock) {}
  ~HeldSessionLock() {
    // Takes the lock back if the nudge or a quarantine path left it released. release() then
    // detaches the mutex so the unique_lock does not unlock it, and the caller keeps holding it.
    if (!lock_.owns_lock()) lock_.lock();
    (void)lock_.release();
  }
  HeldSessionLock(const HeldSessionLock&) = delete;
  HeldSessionLock& operator=(const HeldSessionLock&) = delete;
  // Handed to sendSessionNudgeLockedWithContext and the quarantine step, which may unlock it or
  // replace it.
  std::unique_lock<Mutex>& lock() { return lock_; }

 private:
  std::unique_lock<Mutex> lock_;
};

// The head of a ready queue as the nudge reads it.
struct NudgeHeadRead {
  std::optional<MessageWaitSummary> head;
  bool stale = false;  // head is a cloud bot-task message whose target has changed
  std::optional<SocketError> error;
};

// Reads the head of the session's bot's ready queue at now under the bus
// lock, in the stage "nudge.ready_summary".
NudgeHeadRead readNudgeHeadLocked(SessionPart& sessions, const Context& ctx, const SessionRecord& session,
                                  Time now) {
  // The bus lock covers both the store read and the stale-target check.
  MutexLock bus = lockBusForContext(sessions.messages(), ctx);
  Store* store = sessions.messages().store();
  if (store == nullptr) return {std::nullopt, false, classifyMessageStoreError(Error("message store is closed"))};
  MessageListFilter filter;
  filter.Profile = session.Profile;
  filter.BotName = session.BotName;
  std::optional<MessageWaitSummary> head;
  Status read = runSocketStageForContext(sessions.diagnostics(), ctx, "nudge.ready_summary", [&]() -> Status {
    Result<std::optional<MessageWaitSummary>> found = WaitMessageSummary(*store, filter, now);
    if (!found) return Fail(found.error());
    head = std::move(*found);
    return Ok();
  });
  if (!read) return {std::nullopt, false, classifyMessageStoreError(read.error())};
  bool stale = false;
  // Only a kestrune.task message from kSourceVantle can be stale; every other head is reported
  // fresh.
  if (head && head->Source == kSourceVantle && head->Kind == "kestrune.task") {
    stale = !kestruneTaskSummaryMatchesCurrentTarget(sessions.cloud(), *head);
  }
  return {std::move(head), stale, std::nullopt};
}

// True when the session's last nudge succeeded for messageID.
bool lastSuccessfulNudgeMatches(const SessionRecord& session, std::string_view messageID) {
  // A nudge that was attempted but has no SucceededAt does not count as a match.
  return session.LastNudge.MessageID && *session.LastNudge.MessageID == messageID &&
         session.LastNudge.SucceededAt.has_value();
}

SessionFlagResult nudgeHeadWithLock(SessionPart& sessions, const Context& ctx, bool replayed,
                                    const SessionRecord& session, HeldSessionLock& held) {
  // A copy, because a quarantine replaces it with the record re-read from disk.
  SessionRecord current = session;
  // Cancellation or a pending daily reset returns {false, no error}: nothing is typed and nothing
  // is reported.
  if (ctx.Done() || dailyResetPending(current)) return {};
  std::set<std::string> quarantined;
  for (;;) {
    NudgeHeadRead read = readNudgeHeadLocked(sessions, ctx, current, headNudgeSystemNow());
    if (read.error) return {false, read.error};
    if (read.head && read.stale) {
      const MessageWaitSummary stale = *read.head;
      // Each quarantined id is remembered. For example, if head A is quarantined and the next read
      // returns A again as stale, the insert fails and the loop ends with an error.
      if (!quarantined.insert(stale.MessageID).second) {
        // A head that cannot be moved out of the queue would be read forever.
        return {false, classifyMessageStoreError(Error("stale kestrune task head is still ready"))};
      }
      // The quarantine runs without the session lock.
      held.lock().unlock();
      Result<MessageEnvelope> moved = quarantineCloudMessageForStaleKestruneTaskTarget(
          sessions.cloud(), ctx, stale.Profile, stale.MessageID, headNudgeSystemNow());
      // The lock is taken again before moved is checked, so every return below leaves the session
      // lock held.
      held.lock() = movableSessionLockForContext(sessions, ctx);
      if (!moved) return {false, classifyMessageStoreError(moved.error())};
      // The record may have changed while the lock was free, so it is read again from disk.
      NudgeSessionRefresh refreshed = refreshNudgeSessionRecordLocked(sessions, current);
      if (refreshed.error) return {false, refreshed.error};
      // A session that is no longer alive, has changed generation or is now resetting ends the
      // nudge quietly.
      if (!refreshed.usable || ctx.Done()) return {};
      current = std::move(refreshed.session);
      continue;
    }
    if (!read.head || ctx.Done()) return {};
    const MessageWaitSummary& head = *read.head;

    // A replayed send whose head already reached this pane types nothing.
    if (replayed && lastSuccessfulNudgeMatches(current, head.MessageID)) {
      // The skip also needs a live tmux session and the same pane target as the last nudge.
      // Otherwise the head is typed again.
      TmuxLiveness live = liveTmuxSessionLocked(sessions, current);
      if (live.error) return {false, live.error};
      if (live.live && !current.PaneTarget.empty() && current.LastNudge.PaneTarget &&
          *current.LastNudge.PaneTarget == current.PaneTarget) {
        if (std::optional<SocketError> err = verifySessionRuntimeForNudgeLocked(sessions, ctx, current)) {
          return {false, err};
        }
        // Reported as nudged even though nothing was typed.
        return {true, std::nullopt};
      }
    }

    // Starts as a failure, so a closed store still produces a store error.
    Result<MessageEnvelope> message = Fail("message store is closed");
    {
      // The bus lock is held only around the message fetch and is released before the send.
      MutexLock bus = lockBusForContext(sessions.messages(), ctx);
      if (sessions.messages().store() != nullptr) {
        message = getInboxMessageForContext(sessions.messages(), ctx, current.Profile, head.MessageID,
                                            "nudge.queue_get_message");
      }
    }
    if (!message) return {false, classifyMessageStoreError(message.error())};
    if (ctx.Done()) return {};

    // Passing held.lock() lets the send manage the session lock; HeldSessionLock's destructor
    // restores it afterwards if needed.
    SessionNudgeSend sent = sendSessionNudgeLockedWithContext(sessions, ctx, current, *message, held.lock());
    if (sent.error) return {false, sent.error};
    return {true, std::nullopt};
  }
}

}  // namespace

bool dailyResetPending(const SessionRecord& session) {
  // Only the "requested" state counts as pending; any other DailyReset state allows nudging.
  return session.DailyReset && session.DailyReset->State == "requested";
}

SessionFlagResult sessionHasActiveClaimLocked(SessionPart& sessions, const Context& ctx,
                                              const SessionRecord& session) {
  // The caller holds the session lock, so the bus lock is taken second, keeping the
  // session-before-bus order.
  MutexLock lock = lockBusForContext(sessions.messages(), ctx);
  Store* store = sessions.messages().store();
  if (store == nullptr) {
    return {false, classifyMessageStoreError(Error("message store is closed"))};
  }
  bool held = false;
  Status status = runSocketStageForContext(sessions.diagnostics(), ctx, "nudge.has_active_claim", [&]() -> Status {
    // The claim holder is built from the session id and generation, and the check uses the system
    // clock, not the daemon's clock.
    Result<bool> active = hasActiveSessionClaim(
        store->db(), sessionClaimHolder(session.SessionID, session.Generation), "", session.BotName,
        headNudgeSystemNow());
    if (!active) return Fail(active.error());
    held = *active;
    return Ok();
  });
  if (!status) return {false, classifyMessageStoreError(status.error())};
  return {held, std::nullopt};
}

namespace {

// The session record re-read from disk, and whether it is still usable for
// nudging: "alive", the same generation as session, no daily reset pending.
// UPSTREAM_ERROR "could not read session" (retryable) when it cannot be read.
// The caller holds the session lock.
NudgeSessionRefresh refreshNudgeSessionRecordLocked(SessionPart& sessions, const SessionRecord& session) {
  Result<SessionRecord> reread = ReadSessionRecord(sessions.paths(), session.SessionID);
  // The caller's record comes back unchanged with a retryable upstream error.
  if (!reread) return {false, session, headNudgeError(kUpstreamError, "could not read session", true)};
  // Example: a record re-read as "alive" with generation "3", when session has generation "3" and
  // no reset requested, is usable. If its generation is "4", it is not.
  const bool usable = reread->State == "alive" && reread->Generation == session.Generation &&
                      !dailyResetPending(*reread);
  return {usable, std::move(*reread), std::nullopt};
}

}  // namespace

SessionFlagResult nudgeReadyQueueHeadLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                       bool replayed, const SessionRecord& session) {
  // The caller must already hold sessions.mu(); this wrapper neither locks nor finally unlocks it.
  HeldSessionLock held(sessions.mu());
  return nudgeHeadWithLock(sessions, ctx, replayed, session, held);
}

SessionFlagResult nudgeReadyQueueHeadIfIdleLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                             bool replayed,
                                                             const SessionRecord& session) {
  // The claim is checked before the daily reset, so a store error is reported even when a reset is
  // pending.
  SessionFlagResult claim = sessionHasActiveClaimLocked(sessions, ctx, session);
  if (claim.error) return {false, claim.error};
  // A session busy with a claim is skipped without error.
  if (claim.value) return {};
  if (dailyResetPending(session)) return {};
  return nudgeReadyQueueHeadLockedWithContext(sessions, ctx, replayed, session);
}

SessionFlagResult nudgeStaleReadyMessagesLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                           const SessionRecord& session,
                                                           const std::vector<std::string>& releasedIDs) {
  // With nothing released there is nothing new to nudge, and the store is not touched.
  if (releasedIDs.empty()) return {};
  return nudgeReadyQueueHeadIfIdleLockedWithContext(sessions, ctx, false, session);
}

std::optional<SocketError> nudgeNextReadyForSessionAuthority(SessionPart& sessions, const Context& parent,
                                                             const SocketRequest& request,
                                                             const messageAuthority& authority) {
  // An authority without both a session id and a generation gives nothing to nudge.
  if (!authority.SessionID || authority.SessionID->empty() || !authority.Generation ||
      authority.Generation->empty()) {
    return std::nullopt;
  }
  // Runs under a background context that carries request, taking the session lock timed for that
  // request.
  const Context ctx = contextWithSocketRequest(Context::Background(), request);
  MutexLock lock = lockSessionForContext(sessions, ctx);
  Result<SessionRecord> record = ReadSessionRecord(sessions.paths(), *authority.SessionID);
  // An unreadable, dead, re-generated or resetting session is treated as nothing to do, not as an
  // error.
  if (!record) return std::nullopt;
  if (record->State != "alive" || record->Generation != *authority.Generation) return std::nullopt;
  if (dailyResetPending(*record)) return std::nullopt;
  return nudgeReadyQueueHeadIfIdleLockedWithContext(sessions, ctx, false, *record).error;
}

std::expected<OrderedJSON, SocketError> nudgeSession(SessionPart& sessions, const Context& ctx,
                                                     const SocketRequest& request,
                                                     const SessionNudgeParams& params) {
  // The session lock is held through the whole call, and the send may release and retake it
  // through sessionLock.
  std::unique_lock<Mutex> sessionLock(sessions.mu());
  std::expected<SessionRecord, SocketError> target =
      selectSessionForMutation(sessions, request, sessionSelectors(params.Selector, params.SessionID));
  if (!target) return std::unexpected(target.error());
  if (target->State != "alive") {
    return std::unexpected(headNudgeError(kConflict, "session is not alive", false));
  }
  if (dailyResetPending(*target)) {
    return std::unexpected(headNudgeError(kConflict, "session is resetting", false));
  }

  const Time now = headNudgeSystemNow();
  const std::string holder = sessionClaimHolder(target->SessionID, target->Generation);
  // The preflight request carries the message id and its own op name for the store stages.
  SocketRequest preflight = socketRequestWithMessageID(request, params.MessageID);
  preflight.Op = "sessions.nudge_preflight";

  Result<MessageEnvelope> message = Fail("message store is closed");
  bool heldOther = false;
  Status other = Ok();
  {
    // The message fetch and the claim check share one bus lock hold.
    MutexLock bus = lockBusForSocketRequest(sessions.messages(), preflight);
    Store* store = sessions.messages().store();
    if (store != nullptr) {
      message = getInboxMessageForSocketRequest(sessions.messages(), target->Profile, params.MessageID,
                                                "session.nudge_get_message", preflight);
      if (message) {
        other = runSocketStage(
            sessions.diagnostics(), "session.nudge_has_active_other",
            [&]() -> Status {
              Result<bool> held =
                  HasActiveSessionClaimExcluding(*store, holder, target->BotName, params.MessageID, now);
              if (!held) return Fail(held.error());
              heldOther = *held;
              return Ok();
            },
            preflight);
      }
    }
  }
  // A fetch error is reported before a claim-check error.
  if (!message) return std::unexpected(classifyMessageStoreError(message.error()));
  if (!other) return std::unexpected(classifyMessageStoreError(other.error()));
  if (message->BotName != target->BotName) {
    return std::unexpected(headNudgeError(kForbidden, "message bot does not match session", false));
  }
  // Receivability is judged from the other-claim result, the current time, the message and the
  // session record.
  if (!messageReceivableForSessionNudge(heldOther, now, *message, *target)) {
    return std::unexpected(headNudgeError(kConflict, "message is not receivable by session", false));
  }

  // The send also runs under a background context, keyed to the preflight request.
  const Context nudgeCtx = contextWithSocketRequest(Context::Background(), preflight);
  SessionNudgeSend sent = sendSessionNudgeLockedWithContext(sessions, nudgeCtx, *target, *message, sessionLock);
  if (sent.error) return std::unexpected(*sent.error);

  OrderedJSON result = OrderedJSON::object();
  result["ok"] = true;
  result["message_id"] = params.MessageID;
  result["session_id"] = sent.session.SessionID;
  // attempted_at is an empty string when unset; succeeded_at is included only when the nudge
  // succeeded.
  result["attempted_at"] = sent.session.LastNudge.AttemptedAt.value_or("");
  if (sent.session.LastNudge.SucceededAt) result["succeeded_at"] = *sent.session.LastNudge.SucceededAt;
  return result;
}

}  // namespace vantle::bus
