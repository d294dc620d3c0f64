#include "session/daily_reset.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/filepath.h"
#include "base/private_file.h"
#include "session/daily_reset_window.h"
#include "session/pane_typing.h"
#include "session/session_log.h"
#include "session/session_primitives.h"
#include "session/session_reconcile.h"
#include "session/session_records.h"
#include "session/tmux_controller.h"
#include "session/tmux_names.h"
#include "store/bus_time.h"
#include "sync/brain_projection.h"

namespace vantle::bus {
namespace {

// The outcome of a prompt.
struct DailyResetPrompt {
  bool tmuxMissing = false;          // the tmux session is gone
  std::optional<SocketError> error;  // UPSTREAM_ERROR, retryable
  SessionRecord record;              // with prompted_at once submitted and recorded
};

// Today's reset of a bot among all session records of its profile scope.
struct DailyResetState {
  bool completed = false;            // some record completed date's reset
  bool pending = false;              // else some record's reset of date is requested or replacing
  SessionRecord record;              // the preferred pending record
  std::optional<SocketError> error;  // UPSTREAM_ERROR "could not read sessions"
};

// Defined below.
DailyResetPrompt sendDailyResetPromptLocked(SessionPart& sessions, const Context& ctx,
                                            std::string_view timezone, Time instant,
                                            const managedSessionResetTarget& target,
                                            const SessionRecord& record,
                                            const DailyResetRecord& reset);
std::optional<SocketError> requestDailyResetLocked(SessionPart& sessions, const Context& ctx,
                                                   std::string_view date, std::string_view timezone,
                                                   const managedSessionResetTarget& target,
                                                   const SessionRecord& record, Time instant);
std::optional<SocketError> continuePendingDailyResetLocked(SessionPart& sessions,
                                                           const Context& ctx,
                                                           std::string_view timezone, Time instant,
                                                           const managedSessionResetTarget& target,
                                                           const SessionRecord& record);
DailyResetState dailyResetStateForTargetLocked(SessionPart& sessions, std::string_view profile,
                                               std::string_view botName, std::string_view date);
std::optional<SocketError> reconcileManagedSessionDailyReset(
    SessionPart& sessions, const Context& ctx, Time instant,
    const managedSessionResetTarget& target);
std::vector<managedSessionResetTarget> managedSessionResetTargets(SessionPart& sessions);

SocketError dailyResetError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// A finish's error; its result is not needed by the loop.
std::optional<SocketError> finishForLoop(SessionPart& sessions, const Context& ctx, std::string_view reason,
                                         bool fallback, const managedSessionResetTarget& target,
                                         const SessionRecord& record) {
  return finishDailyResetLocked(sessions, ctx, reason, fallback, target, record).error;
}

// Holds a tmux session's nudge lock until destroyed.
class dailyResetNudgeLock {
 public:
  dailyResetNudgeLock(SessionNudgeLocks& locks, const std::string& session) : release_(locks.lock(session)) {}
  ~dailyResetNudgeLock() {
    if (release_) release_();
  }
  dailyResetNudgeLock(const dailyResetNudgeLock&) = delete;
  dailyResetNudgeLock& operator=(const dailyResetNudgeLock&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

std::vector<MessageDispatchError> runManagedSessionDailyResetOnce(SessionPart& sessions, const Context& ctx) {
  std::vector<MessageDispatchError> failures;
  if (ctx.Done()) return failures;
  const Time instant = currentTime(sessions);
  for (const managedSessionResetTarget& target : managedSessionResetTargets(sessions)) {
    if (ctx.Done()) break;
    if (std::optional<SocketError> err = reconcileManagedSessionDailyReset(sessions, ctx, instant, target)) {
      MessageDispatchError failure;
      failure.Profile = target.Profile;
      failure.Code = err->Code;
      failure.Message = err->Message;
      failure.Retryable = err->Retryable;
      failures.push_back(std::move(failure));
    }
  }
  return failures;
}

namespace {

// The enabled registry bots with a handle (their agent profile loaded or
// not), copied under the profile read lock, sorted by profile then bot name.
std::vector<managedSessionResetTarget> managedSessionResetTargets(SessionPart& sessions) {
  std::vector<managedSessionResetTarget> targets;
  {
    ReaderMutexLock lock(sessions.profiles().mu());
    const ProfileState& state = sessions.profiles().state();
    for (const auto& [name, bot] : state.BotRegistry) {
      if (!bot.ManagedSession.Enabled || bot.Handle.empty()) continue;
      targets.push_back({bot.Handle, name, bot, state.KestruneHome});
    }
  }
  std::sort(targets.begin(), targets.end(), [](const managedSessionResetTarget& a, const managedSessionResetTarget& b) {
    if (a.Profile != b.Profile) return a.Profile < b.Profile;
    return a.BotName < b.BotName;
  });
  return targets;
}

// The reset work of one target at the pass instant: VALIDATION_ERROR
// "invalid managed session reset timezone" for a zone that cannot be
// resolved; nothing before the boundary; otherwise, under the session lock
// (taken here), today's reset continued or the live session created before
// the boundary asked for its handoff.
std::optional<SocketError> reconcileManagedSessionDailyReset(SessionPart& sessions, const Context& ctx,
                                                             Time instant,
                                                             const managedSessionResetTarget& target) {
  Result<DailyResetWindow> window = managedSessionDailyResetWindow(instant, target.Bot);
  if (!window) {
    return dailyResetError(kValidationError, "invalid managed session reset timezone", false);
  }
  if (!window->Due) return std::nullopt;

  MutexLock lock = lockSessionForContext(sessions, ctx);
  DailyResetState today = dailyResetStateForTargetLocked(sessions, target.Profile, target.BotName, window->Date);
  if (today.error) return today.error;
  if (today.completed) return std::nullopt;
  if (today.pending) {
    return continuePendingDailyResetLocked(sessions, ctx, window->Timezone, instant, target, today.record);
  }

  ScopeReconciliation live =
      reconcileLiveSessionForScopeLocked(sessions, target.Profile, target.BotName, "profile", target.Profile);
  if (live.error) return live.error;
  if (!live.found || !sessionCreatedBefore(window->Boundary, live.live)) return std::nullopt;
  return requestDailyResetLocked(sessions, ctx, window->Date, window->Timezone, target, live.live, instant);
}

// The caller holds the session lock.
DailyResetState dailyResetStateForTargetLocked(SessionPart& sessions, std::string_view profile,
                                               std::string_view botName, std::string_view date) {
  DailyResetState out;
  Result<std::vector<SessionRecord>> records = ListSessionRecords(sessions.paths());
  if (!records) {
    out.error = dailyResetError(kUpstreamError, "could not read sessions", false);
    return out;
  }
  std::vector<SessionRecord> pending;
  for (SessionRecord& record : *records) {
    if (record.Profile != profile || record.BotName != botName || record.ScopeType != "profile" ||
        record.ScopeID != profile || !record.DailyReset || record.DailyReset->Date != date) {
      continue;
    }
    if (record.DailyReset->State == "completed") {
      out.completed = true;
      return out;
    }
    if (record.DailyReset->State == "requested" || record.DailyReset->State == "replacing") {
      pending.push_back(std::move(record));
    }
  }
  if (pending.empty()) return out;
  std::stable_sort(pending.begin(), pending.end(), sessionRecordPreferredOver);
  out.pending = true;
  out.record = std::move(pending.front());
  return out;
}

// Carries a pending reset on: a "replacing" one is finished again; a
// "requested" one is left alone while prompted, live and before its
// deadline, prompted again when not yet prompted, and finished with the
// fallback otherwise. The caller holds the session lock.
std::optional<SocketError> continuePendingDailyResetLocked(SessionPart& sessions, const Context& ctx,
                                                           std::string_view timezone, Time instant,
                                                           const managedSessionResetTarget& target,
                                                           const SessionRecord& record) {
  const DailyResetRecord& reset = *record.DailyReset;
  if (reset.State == "replacing") {
    return finishForLoop(sessions, ctx, kDailyResetReplacementRetryReason, false, target, record);
  }

  bool live = false;
  if (record.State == "alive" || record.State == "starting") {
    TmuxLiveness probe = liveTmuxSessionLocked(sessions, record);
    if (probe.error) {
      return finishForLoop(sessions, ctx, kDailyResetTmuxUnhealthyReason, true, target, record);
    }
    live = probe.live;
  }
  if (live && !dailyResetDeadlineExceeded(instant, record)) {
    // Prompted: the agent has until the deadline to confirm.
    if (!reset.PromptedAt.empty()) return std::nullopt;
    DailyResetPrompt prompt = sendDailyResetPromptLocked(sessions, ctx, timezone, instant, target, record, reset);
    if (prompt.tmuxMissing) {
      return finishForLoop(sessions, ctx, kDailyResetTmuxMissingReason, true, target, prompt.record);
    }
    return prompt.error;
  }
  return finishForLoop(sessions, ctx, kDailyResetFallbackReason, true, target, record);
}

// Records a new reset of date on the live record ("requested", deadline the
// instant plus the reset deadline), prepares the log directory (0700) and
// prompts the agent; a tmux session found gone finishes the reset at once.
// UPSTREAM_ERROR "could not resolve daily reset log path", "could not prepare
// daily reset log directory", "could not secure daily reset log directory",
// "could not record daily reset" and the prompt's errors (retryable). The
// caller holds the session lock.
std::optional<SocketError> requestDailyResetLocked(SessionPart& sessions, const Context& ctx,
                                                   std::string_view date, std::string_view timezone,
                                                   const managedSessionResetTarget& target,
                                                   const SessionRecord& live, Time instant) {
  Result<std::string> logPath = dailyResetLogPath(sessions, target.KestruneHome, date, target.Bot);
  if (!logPath) return dailyResetError(kUpstreamError, "could not resolve daily reset log path", true);
  const std::string dir = DirName(*logPath);
  if (Status made = MkdirAll(dir, 0700); !made) {
    return dailyResetError(kUpstreamError, "could not prepare daily reset log directory", true);
  }
  if (Status secured = SetDirModeNoFollow(dir, 0700); !secured) {
    return dailyResetError(kUpstreamError, "could not secure daily reset log directory", true);
  }

  SessionRecord record = live;
  DailyResetRecord reset;
  reset.Date = std::string(date);
  reset.State = "requested";
  reset.Reason = "daily_reset";
  reset.RequestedAt = busTime(instant);
  reset.DeadlineAt = busTime(instant + sessions.dailyResetDeadline());
  reset.LogPath = *logPath;
  record.DailyReset = reset;
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    return dailyResetError(kUpstreamError, "could not record daily reset", true);
  }

  DailyResetPrompt prompt = sendDailyResetPromptLocked(sessions, ctx, timezone, instant, target, record, reset);
  if (prompt.tmuxMissing) {
    return finishForLoop(sessions, ctx, kDailyResetTmuxMissingReason, true, target, prompt.record);
  }
  if (prompt.error) return prompt.error;

  if (structuredLogger* logger = sessions.diagnostics().logger()) {
    SortedJSON data = sessionLogData(record);
    data["date"] = reset.Date;
    data["timezone"] = std::string(timezone);
    data["log_path"] = reset.LogPath;
    logger->info("session.daily_reset_requested", data);
  }
  return std::nullopt;
}

// Types the reset prompt into the record's pane under its nudge lock (taken
// here), waits the submit delay, presses Enter and records prompted_at =
// instant. An ended context stops it without error or record. UPSTREAM_ERROR
// "could not request daily reset handoff", "could not submit daily reset
// handoff", "could not record daily reset handoff". The caller holds the
// session lock.
DailyResetPrompt sendDailyResetPromptLocked(SessionPart& sessions, const Context& ctx,
                                            std::string_view timezone, Time instant,
                                            const managedSessionResetTarget& target,
                                            const SessionRecord& record, const DailyResetRecord& reset) {
  DailyResetPrompt out;
  out.record = record;
  const std::string text = formatDailyResetPrompt(timezone, target.Bot, record, reset);

  dailyResetNudgeLock nudgeLock(sessions.nudgeLocks(), record.SessionName);
  TmuxPromptSend typed = sendTmuxPrompt(sessions.tmux(), ctx, record.PaneTarget, text);
  if (!typed.status) {
    if (typed.status.error().Is(errTmuxSessionNotRunning())) {
      out.tmuxMissing = true;
    } else {
      out.error = dailyResetError(kUpstreamError, "could not request daily reset handoff", true);
    }
    return out;
  }
  if (ctx.Done()) return out;
  if (Status settled = waitForTmuxSubmitSettle(sessions, ctx); !settled) return out;
  if (Status entered = sessions.tmux().SendEnter(ctx, record.PaneTarget); !entered) {
    if (entered.error().Is(errTmuxSessionNotRunning())) {
      out.tmuxMissing = true;
    } else {
      out.error = dailyResetError(kUpstreamError, "could not submit daily reset handoff", true);
    }
    return out;
  }

  SessionRecord prompted = record;
  if (!prompted.DailyReset) prompted.DailyReset = reset;
  prompted.DailyReset->PromptedAt = busTime(instant);
  if (Status written = writeSessionRecordLocked(sessions, prompted); !written) {
    out.error = dailyResetError(kUpstreamError, "could not record daily reset handoff", true);
    return out;
  }
  out.record = std::move(prompted);
  return out;
}

}  // namespace

Result<std::string> dailyResetLogPath(SessionPart& sessions, std::string_view kestruneHome,
                                      std::string_view date, const BotRegistryEntry& bot) {
  const std::string fileName = std::string(date) + ".md";
  if (bot.BrainRef) {
    // Either check failing only leads on to the next way of naming the file.
    Result<std::string> dir = ValidateKestruneBrainProjection(sessions.paths(), bot);
    if (dir && !dir->empty()) return JoinPath(JoinPath(*dir, "logs"), fileName);
    Result<std::string> hint = ResolveKestruneBrainProjectionHint(sessions.paths(), bot);
    if (hint && !hint->empty()) return JoinPath(JoinPath(*hint, "logs"), fileName);
  }
  std::string configured(kestruneHome);
  if (configured.empty()) {
    ReaderMutexLock lock(sessions.profiles().mu());
    configured = sessions.profiles().kestruneHome();
  }
  Result<std::string> home = ResolveKestruneHome(configured);
  if (!home) return Fail(home.error());
  if (home->empty()) return Fail("no kestrune home");
  std::string handleDir = bot.Handle;
  std::replace(handleDir.begin(), handleDir.end(), '.', '_');
  return JoinPath(JoinPath(JoinPath(JoinPath(*home, "logs"), handleDir), bot.Name), fileName);
}

std::string formatDailyResetPrompt(std::string_view timezone, const BotRegistryEntry& bot,
                                   const SessionRecord& record, const DailyResetRecord& reset) {
  const std::string quotedPath = shellQuote(reset.LogPath);
  std::string text = "Daily reset handoff: write a complete Markdown summary of today's work to ";
  text += quotedPath;
  text += ". Include bot handle " + bot.Handle;
  text += ", bot name " + bot.Name;
  text += ", date " + reset.Date;
  text += ", timezone " + std::string(timezone);
  text += ", runtime " + record.Runtime;
  text += ", session id " + record.SessionID;
  text += ", and reset reason " + reset.Reason;
  text += ". After the file is written, run exactly: vantle kestrune session reset --log-path ";
  text += quotedPath;
  return text;
}

}  // namespace vantle::bus
