/*
 * Ends a managed session's daily reset. It accepts the agent's handoff log or writes a fallback,
 * marks the old record dead with its reset "replacing", kills its tmux session and releases its
 * claims. It then finds or launches a replacement and records the reset "completed".
 * finishDailyResetLocked is the entry point and hands off to completeDailyResetReplacementLocked.
 * A reset already "replacing" jumps straight to that second half, so a finish that stopped partway
 * resumes there. Each failure returns a DailyResetOutcome holding only a SocketError, and every
 * record write relies on the session lock the caller holds.
 */
#include "session/daily_reset_completion.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/private_file.h"
#include "core/diagnostics.h"
#include "core/internal_request.h"
#include "session/ready_queue_nudge.h"
#include "session/session_claims.h"
#include "session/session_launch.h"
#include "session/session_log.h"
#include "session/session_primitives.h"
#include "session/session_reconcile.h"
#include "session/tmux_controller.h"
#include "store/bus_time.h"

namespace vantle::bus {
namespace {

// Defined below.
DailyResetOutcome completeDailyResetReplacementLocked(SessionPart& sessions, const Context& ctx,
                                                      std::string_view reason, bool fallback,
                                                      std::vector<std::string> released,
                                                      bool claimsReleased,
                                                      const managedSessionResetTarget& target,
                                                      const SessionRecord& record);

// The internal request a finish runs under when its caller carries none.
constexpr std::string_view kDailyResetWorkOp = "sessions.daily_reset";

// Builds an error-only outcome; result stays empty, so callers tell failure from success by the
// error field.
DailyResetOutcome dailyResetFinishFailure(std::string_view code, std::string_view message, bool retryable) {
  return {std::nullopt, SocketError{std::string(code), std::string(message), retryable}};
}

// Passes a called step's error through unchanged.
DailyResetOutcome dailyResetFinishFailure(SocketError err) { return {std::nullopt, std::move(err)}; }

// Builds the reply shared by fresh and repeated finishes; log_path is empty when the record has no
// reset, and released ids keep their release order.
OrderedJSON dailyResetResultObject(const SessionRecord& record, std::string_view replacementID,
                        const std::vector<std::string>& released) {
  OrderedJSON ids = OrderedJSON::array();
  for (const std::string& id : released) ids.push_back(id);
  OrderedJSON out = OrderedJSON::object();
  out["ok"] = true;
  out["session_id"] = record.SessionID;
  out["state"] = record.State;
  out["log_path"] = record.DailyReset ? record.DailyReset->LogPath : std::string();
  out["replacement_session_id"] = std::string(replacementID);
  out["released_messages"] = std::move(ids);
  return out;
}

// Drops the warning when no logger is configured; "error" is added only when one is given, so the
// tmux-inspect warning carries just the session's log data.
void logDailyResetWarning(SessionPart& sessions, std::string_view event, const SessionRecord& record,
                          const std::optional<std::string>& error) {
  structuredLogger* logger = sessions.diagnostics().logger();
  if (logger == nullptr) return;
  SortedJSON data = sessionLogData(record);
  if (error) data["error"] = *error;
  logger->warn(event, data);
}

}  // namespace

// A repeated finish of a completed reset reports the stored replacement id with an empty released
// list, so a retried reset-complete gets the same ids and nothing is released twice.
OrderedJSON completedDailyResetResult(const SessionRecord& record) {
  return dailyResetResultObject(record, record.DailyReset ? record.DailyReset->ReplacementSessionID : "", {});
}

// stat follows links; a directory, a FIFO or a zero-byte file fails, so an agent that merely
// created the file has not handed off.
Status verifyDailyResetLog(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Errno(errno, "stat", path));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return Fail("daily reset log is empty");
  return Ok();
}

Status writeDailyResetFallbackLog(std::string_view reason, Time now, const BotRegistryEntry& bot,
                                  const SessionRecord& record, const DailyResetRecord& reset) {
  // An agent's own handoff, even one written after the deadline, is kept.
  if (verifyDailyResetLog(reset.LogPath)) return Ok();
  // The reason and requested-at lines let a reader tell a fallback from the agent's own handoff;
  // busTime(now) stamps when the fallback was written, not the deadline.
  std::string text;
  text += "# Daily Reset Fallback: " + reset.Date + "\n\n";
  text += "- Bot handle: " + bot.Handle + "\n";
  text += "- Bot name: " + bot.Name + "\n";
  text += "- Date: " + reset.Date + "\n";
  text += "- Runtime: " + record.Runtime + "\n";
  text += "- Session ID: " + record.SessionID + "\n";
  text += "- Reset reason: " + std::string(reason) + "\n";
  text += "- Requested at: " + reset.RequestedAt + "\n";
  text += "- Fallback written at: " + busTime(now) + "\n\n";
  text +=
      "The runtime did not complete the daily reset handoff before the daemon fallback. Existing "
      "message claims were released or requeued before the replacement session was launched.\n";
  // The atomic write keeps an interrupted write from leaving a short non-empty file, which
  // verifyDailyResetLog would later accept as a finished handoff.
  return WritePrivateFileAtomic(reset.LogPath, text, 0600);
}

DailyResetOutcome finishDailyResetLocked(SessionPart& sessions, const Context& parent,
                                         std::string_view reason, bool fallback,
                                         const managedSessionResetTarget& target,
                                         const SessionRecord& original) {
  // Runs the finish under an internal sessions.daily_reset request tagged with the session's
  // profile, whatever request the caller carried.
  const Context ctx = contextWithDiagnosticSocketRequest(
      parent, internalCloudReleaseSocketRequest(kDailyResetWorkOp, original.Profile, ""));
  if (!original.DailyReset) {
    return dailyResetFinishFailure(kConflict, "no daily reset is pending for this session", false);
  }
  const DailyResetRecord& reset = *original.DailyReset;
  // Completed resets return the stored result with no side effects, so finishing twice is
  // harmless.
  if (reset.State == "completed") return {completedDailyResetResult(original), std::nullopt};
  // A "replacing" reset already has a dead record and no tmux session, so it skips the log and the
  // kill. Passing claimsReleased false releases claims again in case the earlier call stopped
  // before doing so.
  if (reset.State == "replacing") {
    return completeDailyResetReplacementLocked(sessions, ctx, reason, fallback, {}, false, target, original);
  }
  // Any state other than requested, replacing or completed is treated as no pending reset.
  if (reset.State != "requested") {
    return dailyResetFinishFailure(kConflict, "no daily reset is pending for this session", false);
  }

  // A fallback-write failure is retryable. A missing agent log is a non-retryable conflict,
  // because the agent must write it first.
  if (fallback) {
    if (Status written =
            writeDailyResetFallbackLog(reason, currentTime(sessions), target.Bot, original, reset);
        !written) {
      return dailyResetFinishFailure(kUpstreamError, "could not write daily reset fallback log", true);
    }
  } else if (!verifyDailyResetLog(reset.LogPath)) {
    return dailyResetFinishFailure(kConflict, "daily reset log is not ready", false);
  }

  // tmux is asked and commanded on contexts that never end: a retirement
  // that has begun is carried through even when its caller goes away.
  bool exists = false;
  // An empty session name skips tmux entirely; exists stays false, so no kill is tried.
  if (!original.SessionName.empty()) {
    Result<bool> has = sessions.tmux().HasSession(Context::Background(), original.SessionName);
    if (has) {
      exists = *has;
    } else {
      // A broken tmux server never blocks the replacement.
      logDailyResetWarning(sessions, "session.daily_reset_tmux_inspect_failed", original, std::nullopt);
    }
  }

  // Kept so a failed kill can restore the record's earlier state.
  const std::string previousState = original.State;
  // The record is written dead and "replacing" before the kill. If the daemon stops after the
  // kill, the next finish resumes the replacement instead of starting over. Stale completion
  // fields are cleared.
  SessionRecord record = original;
  record.State = "dead";
  record.DailyReset->State = "replacing";
  record.DailyReset->CompletedAt.clear();
  record.DailyReset->ReplacementSessionID.clear();
  // Nothing has been killed yet, so this retryable failure leaves the stored reset "requested".
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    return dailyResetFinishFailure(kUpstreamError, "could not stop resetting session", true);
  }

  bool killed = false;
  // A session that is already not running counts as stopped with killed false; any other kill
  // failure rolls back.
  if (exists) {
    Status stopped = sessions.tmux().KillSession(Context::Background(), record.SessionName);
    if (stopped) {
      killed = true;
    } else if (!stopped.error().Is(errTmuxSessionNotRunning())) {
      logDailyResetWarning(sessions, "session.daily_reset_kill_failed", record, stopped.error().message());
      // The rollback puts back the previous state and "requested", so a later pass retries the
      // whole finish. Its write result is ignored; if it fails, the stored "replacing" makes the
      // next call skip the kill.
      SessionRecord restored = record;
      restored.State = previousState;
      restored.DailyReset->State = "requested";
      restored.DailyReset->CompletedAt.clear();
      restored.DailyReset->ReplacementSessionID.clear();
      (void)writeSessionRecordLocked(sessions, restored);
      return dailyResetFinishFailure(kUpstreamError, "could not stop tmux session for daily reset", true);
    }
  }

  // Claims are released here, and claimsReleased true is passed on so the replacement half does
  // not release them again.
  std::expected<std::vector<std::string>, SocketError> released =
      releaseSessionClaimsLocked(sessions, reason, record);
  if (!released) return dailyResetFinishFailure(std::move(released.error()));

  // killed records whether this call itself stopped tmux.
  logSessionDead(sessions.diagnostics(), record, previousState, reason, released->size(), killed);
  return completeDailyResetReplacementLocked(sessions, ctx, reason, fallback, std::move(*released), true,
                                             target, record);
}

namespace {

// The replacement half of a finish for record (dead, reset "replacing"):
// releases its claims unless claimsReleased, reconciles the profile scope,
// launches a session marked as a restart when none is live, records the
// reset "completed" (UPSTREAM_ERROR "could not record daily reset
// replacement", retryable), nudges the replacement when idle and logs
// "session.daily_reset_completed". released holds the ids released so far.
// The caller holds the session lock.
DailyResetOutcome completeDailyResetReplacementLocked(SessionPart& sessions, const Context& ctx,
                                                      std::string_view reason, bool fallback,
                                                      std::vector<std::string> released,
                                                      bool claimsReleased,
                                                      const managedSessionResetTarget& target,
                                                      const SessionRecord& original) {
  // Only the resume path from "replacing" arrives with claimsReleased false.
  if (!claimsReleased) {
    std::expected<std::vector<std::string>, SocketError> more =
        releaseSessionClaimsLocked(sessions, reason, original);
    if (!more) return dailyResetFinishFailure(std::move(more.error()));
    released.insert(released.end(), more->begin(), more->end());
  }

  // The old record is dead, so the reconciliation never picks it.
  ScopeReconciliation reconciled =
      reconcileLiveSessionForScopeLocked(sessions, target.Profile, target.BotName, "profile", target.Profile);
  // On a reconciliation error the reset stays "replacing". Ids released by reconciliation are
  // appended so the result lists every release.
  if (reconciled.error) return dailyResetFinishFailure(std::move(*reconciled.error));
  released.insert(released.end(), reconciled.released.begin(), reconciled.released.end());

  SessionRecord replacement;
  // A live session already found for the profile scope is reused instead of launching a second
  // one.
  if (reconciled.found) {
    replacement = std::move(reconciled.live);
  } else {
    // The final true marks the launch as a restart.
    std::expected<SessionRecord, SocketError> launched = createAndLaunchSessionLockedWithContext(
        sessions, ctx, target.Profile, target.BotName, "profile", target.Profile, target.Bot,
        target.KestruneHome, true);
    if (!launched) return dailyResetFinishFailure(std::move(launched.error()));
    // An ended context launches nothing; the reset stays "replacing".
    if (launched->SessionID.empty()) return {};
    replacement = std::move(*launched);
  }

  SessionRecord record = original;
  // Guards against a record without a reset; the paths through finishDailyResetLocked always carry
  // one.
  if (!record.DailyReset) record.DailyReset.emplace();
  record.DailyReset->State = "completed";
  record.DailyReset->CompletedAt = busTime(currentTime(sessions));
  record.DailyReset->ReplacementSessionID = replacement.SessionID;
  // If this write fails the replacement is already running. A retry still sees "replacing", and
  // reconciliation finds that live session instead of launching another.
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    return dailyResetFinishFailure(kUpstreamError, "could not record daily reset replacement", true);
  }

  // The nudge runs after "completed" is stored. A nudge error is returned, but a retry then takes
  // the completed branch and does not nudge again.
  SessionFlagResult nudged = nudgeReadyQueueHeadIfIdleLockedWithContext(sessions, ctx, false, replacement);
  if (nudged.error) return dailyResetFinishFailure(std::move(*nudged.error));

  if (structuredLogger* logger = sessions.diagnostics().logger()) {
    SortedJSON data = sessionLogData(record);
    data["replacement_session_id"] = replacement.SessionID;
    data["released_messages"] = released.size();
    data["fallback"] = fallback;
    data["log_path"] = record.DailyReset->LogPath;
    logger->info("session.daily_reset_completed", data);
  }
  // Built from the written record, so state reads "dead" and log_path is the reset's handoff path.
  return {dailyResetResultObject(record, replacement.SessionID, released), std::nullopt};
}

}  // namespace

}  // namespace vantle::bus
