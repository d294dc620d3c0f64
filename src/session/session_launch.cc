#include "session/session_launch.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/trusted_executable.h"
#include "core/diagnostics.h"
#include "core/notification_target.h"
#include "session/pane_typing.h"
#include "session/ready_queue_nudge.h"
#include "session/runtime_command.h"
#include "session/session_log.h"
#include "session/session_primitives.h"
#include "session/session_reconcile.h"
#include "session/session_records.h"
#include "session/session_runtime_health.h"
#include "session/tmux_names.h"
#include "store/ids.h"
#include "sync/brain_projection.h"

namespace vantle::bus {
namespace {

// How long a new session's runtime has to show in its pane.
constexpr Duration kLaunchRuntimeWait = std::chrono::seconds(2);

SocketError launchError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// Kills a launched session's tmux session on a background context, so that
// it goes even when the launch's context has ended; its error is ignored.
void killLaunchedSession(SessionPart& sessions, const SessionRecord& record) {
  if (record.SessionName.empty()) return;
  (void)sessions.tmux().KillSession(Context::Background(), record.SessionName);
}

// True for the record of a launch that failed before its session became
// alive. A session becomes alive only once its pane is known, and a failed
// launch stores its dead record without a pane, so a dead record with no
// pane, never nudged and never reset, is one; a session that was alive and
// ended (stopped, retired by its daily reset) keeps its pane.
bool neverAliveLaunchRecord(const SessionRecord& record) {
  return record.State == "dead" && record.PaneTarget.empty() && !record.LastNudge.MessageID &&
         !record.LastNudge.AttemptedAt && !record.DailyReset;
}

// Removes the records (and capability files) of the earlier failed launches
// of kept's bot and scope, kept being the newest: a bot whose launch keeps
// failing keeps one such record instead of one per attempt. Such a launch
// holds no claim, and its tmux session was killed when it failed after tmux
// started. One that pinned its runtime, and so may have come to start tmux,
// is killed once more all the same (a tmux start that failed may have left
// one behind), as its record is the last that names it. Failures only leave
// a record for the next launch to remove. The caller holds the session lock.
void removeEarlierFailedLaunchesLocked(SessionPart& sessions, const SessionRecord& kept) {
  Result<std::vector<SessionRecord>> records = ListSessionRecords(sessions.paths());
  if (!records) return;
  for (const SessionRecord& record : *records) {
    if (record.SessionID == kept.SessionID || record.Profile != kept.Profile ||
        record.BotName != kept.BotName || record.ScopeType != kept.ScopeType ||
        record.ScopeID != kept.ScopeID || !neverAliveLaunchRecord(record)) {
      continue;
    }
    if (!record.RuntimePath.empty()) killLaunchedSession(sessions, record);
    (void)RemoveSessionRecord(sessions.paths(), record);
  }
}

// Writes record as dead, without the pane its killed tmux session had, and
// removes the bot's earlier failed launches; record itself keeps its pane for
// the log line. A failed write only records a failure, so it is ignored, and
// then nothing is removed.
void markLaunchDead(SessionPart& sessions, SessionRecord& record) {
  record.State = "dead";
  SessionRecord stored = record;
  stored.PaneTarget.clear();
  if (Status written = writeSessionRecordLocked(sessions, stored); !written) return;
  removeEarlierFailedLaunchesLocked(sessions, stored);
}

// A launch's error with the text "session.dead" gives for it: the error's
// message, followed by what caused it when there is a cause.
struct launchFailure {
  SocketError error;
  std::string text;
};

launchFailure failedLaunch(std::string_view code, std::string_view message, bool retryable,
                           const Error& cause) {
  return {launchError(code, message, retryable), std::string(message) + ": " + cause.message()};
}

// Types the startup instruction into a new session's pane; a failure or a
// profile that is not loaded is only logged.
void sendLaunchStartupInstruction(SessionPart& sessions, const Context& ctx, const SessionRecord& record) {
  CloudNotificationTarget target =
      cloudNotificationTarget(sessions.profiles(), record.Profile, record.BotName, true);
  if (!target.ok) {
    logStartupProfileNotLoaded(sessions.diagnostics(), record);
    return;
  }
  std::optional<SocketError> sent =
      sendTmuxStartupInstruction(sessions, ctx, record.SessionName, record.PaneTarget,
                                 target.Profile.BaseURL, target.Profile.Handle, target.Bot);
  if (sent) logStartupInstructionFailed(sessions.diagnostics(), record, sent);
}

// The registry bot botName bound to profile, copied under the profile read
// lock: NOT_FOUND "bot profile is not loaded" when there is none.
std::expected<ManagedSessionBot, SocketError> managedSessionBot(SessionPart& sessions,
                                                                std::string_view profile,
                                                                std::string_view botName) {
  ManagedSessionBot out;
  {
    ReaderMutexLock lock(sessions.profiles().mu());
    const ProfileState& state = sessions.profiles().state();
    auto it = state.BotRegistry.find(std::string(botName));
    if (it == state.BotRegistry.end() || it->second.Handle != profile) {
      return std::unexpected(launchError(kNotFound, "bot profile is not loaded", false));
    }
    out.Bot = it->second;
    out.KestruneHome = state.KestruneHome;
  }
  out.Enabled = out.Bot.ManagedSession.Enabled;
  return out;
}

}  // namespace

std::expected<ManagedSessionBot, SocketError> sessionBot(SessionPart& sessions, std::string_view profile,
                                                         std::string_view botName) {
  std::expected<ManagedSessionBot, SocketError> bot = managedSessionBot(sessions, profile, botName);
  if (bot && !bot->Enabled) {
    return std::unexpected(launchError(kConflict, "bot is not configured for managed sessions", false));
  }
  return bot;
}

namespace {

// The directory a session's pane starts in: the bot's validated brain
// projection when the bot has a brain_ref, else the record's Kestrune home,
// else the Vantle home. Takes the profile read lock to copy the bot.
std::string managedSessionWorkingDir(SessionPart& sessions, const SessionRecord& record) {
  const std::string fallback = record.KestruneHome.empty() ? sessions.paths().Home : record.KestruneHome;
  std::optional<BotRegistryEntry> bot;
  {
    ReaderMutexLock lock(sessions.profiles().mu());
    const ProfileState& state = sessions.profiles().state();
    auto it = state.BotRegistry.find(record.BotName);
    if (it != state.BotRegistry.end()) bot = it->second;
  }
  if (!bot || bot->Handle != record.Profile || !bot->BrainRef) return fallback;
  Result<std::string> dir = ValidateKestruneBrainProjection(sessions.paths(), *bot);
  if (!dir || dir->empty()) return fallback;
  return *dir;
}

// Pins record's runtime (written, and kept in record, when its pinned paths
// change) and starts its tmux session running session-exec of the trusted
// vantle program. VALIDATION_ERROR "invalid tmux session name", "invalid
// session launcher"; UPSTREAM_ERROR "could not trust runtime binary", "could
// not prepare session runtime", "could not resolve vantle binary", "could not
// trust vantle binary", "could not launch tmux session" (retryable); each
// failure with its cause for the log. An ended context leaves record as it
// is, before anything is done, and is no failure. The caller holds the
// session lock.
std::optional<launchFailure> launchTmuxSessionLockedWithContext(SessionPart& sessions,
                                                                const Context& ctx,
                                                                SessionRecord& record) {
  if (!validateTmuxSessionName(record.SessionName)) {
    SocketError invalid = launchError(kValidationError, "invalid tmux session name", false);
    return launchFailure{invalid, invalid.Message};
  }
  if (ctx.Done()) return std::nullopt;

  Result<ResolvedRuntimeCommand> runtime = resolveRuntimeCommandReference(record);
  if (!runtime) {
    return failedLaunch(kUpstreamError, "could not trust runtime binary", true, runtime.error());
  }
  if (record.RuntimePath != runtime->executable ||
      record.RuntimeCommandPath != runtime->commandPath) {
    SessionRecord pinned = record;
    pinned.RuntimePath = runtime->executable;
    pinned.RuntimeCommandPath = runtime->commandPath;
    if (Status written = writeSessionRecordLocked(sessions, pinned); !written) {
      return failedLaunch(kUpstreamError, "could not prepare session runtime", true,
                          written.error());
    }
    record = std::move(pinned);
  }

  Result<std::string> program = sessions.vantleExecutablePath()
                                    ? sessions.vantleExecutablePath()()
                                    : Result<std::string>(Fail("no vantle executable path"));
  if (!program) {
    return failedLaunch(kUpstreamError, "could not resolve vantle binary", true, program.error());
  }
  Result<std::string> trusted = resolveTrustedExecutable(*program, "vantle binary");
  if (!trusted) {
    return failedLaunch(kUpstreamError, "could not trust vantle binary", true, trusted.error());
  }

  Result<std::string> command = sessionExecCommand(*trusted, record.SessionID, record.Generation);
  if (!command) {
    return failedLaunch(kValidationError, "invalid session launcher", false, command.error());
  }

  TmuxNewSessionOptions options;
  options.SessionName = record.SessionName;
  options.WorkingDir = managedSessionWorkingDir(sessions, record);
  options.VantleHome = sessions.paths().Home;
  options.KestruneHome = record.KestruneHome;
  options.Command = *command;
  if (Status created = sessions.tmux().NewSession(ctx, options); !created) {
    return failedLaunch(kUpstreamError, "could not launch tmux session", true, created.error());
  }
  return std::nullopt;
}

}  // namespace

std::expected<SessionRecord, SocketError> createAndLaunchSessionLockedWithContext(
    SessionPart& sessions, const Context& ctx, std::string_view profile, std::string_view botName,
    std::string_view scopeType, std::string_view scopeID, const BotRegistryEntry& bot,
    std::string_view kestruneHome, bool restarted) {
  if (ctx.Done()) return SessionRecord{};

  Result<std::string> sessionID = GenerateLocalID("sess", 0);
  if (!sessionID) return std::unexpected(launchError(kUpstreamError, "could not allocate session id", true));
  Result<std::string> generation = GenerateLocalID("gen", 0);
  if (!generation) {
    return std::unexpected(launchError(kUpstreamError, "could not allocate session generation", true));
  }
  Result<std::string> sessionName = tmuxSessionName(botName, *sessionID);
  if (!sessionName) {
    return std::unexpected(launchError(kValidationError, "could not build tmux session name", false));
  }

  SessionRegistration registration;
  registration.Profile = std::string(profile);
  registration.BotName = std::string(botName);
  registration.ScopeType = std::string(scopeType);
  registration.ScopeID = std::string(scopeID);
  registration.SessionID = *sessionID;
  registration.Generation = *generation;
  registration.KestruneHome = std::string(kestruneHome);
  registration.SessionName = *sessionName;
  registration.Runtime = bot.ManagedSession.Runtime;
  registration.State = "starting";
  registration.CreatedAt = currentTime(sessions);
  Result<SessionRecord> registered = RegisterSession(sessions.paths(), registration);
  if (!registered) {
    if (registered.error().Is(errInvalidSession())) {
      return std::unexpected(launchError(kValidationError, "could not register session", false));
    }
    return std::unexpected(launchError(kUpstreamError, "could not register session", true));
  }
  SessionRecord record = std::move(*registered);

  if (ctx.Done()) {
    markLaunchDead(sessions, record);
    return SessionRecord{};
  }

  if (std::optional<launchFailure> failed =
          launchTmuxSessionLockedWithContext(sessions, ctx, record)) {
    markLaunchDead(sessions, record);
    logSessionDead(sessions.diagnostics(), record, "starting", "launch_failed", 0, false,
                   failed->text);
    return std::unexpected(failed->error);
  }

  // From here on a tmux session may exist: every way out without an alive
  // record kills it.
  if (ctx.Done()) {
    killLaunchedSession(sessions, record);
    markLaunchDead(sessions, record);
    return SessionRecord{};
  }

  Result<std::string> pane = sessions.tmux().PaneTarget(ctx, record.SessionName);
  if (!pane) {
    killLaunchedSession(sessions, record);
    markLaunchDead(sessions, record);
    launchFailure failed =
        failedLaunch(kUpstreamError, "could not resolve tmux pane target", true, pane.error());
    logSessionDead(sessions.diagnostics(), record, "starting", "pane_target_unavailable", 0, false,
                   failed.text);
    return std::unexpected(failed.error);
  }
  record.PaneTarget = *pane;
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    killLaunchedSession(sessions, record);
    return std::unexpected(launchError(kUpstreamError, "could not record session pane target", true));
  }

  if (std::optional<SocketError> waited =
          waitForSessionRuntimeLockedWithContext(sessions, ctx, kLaunchRuntimeWait, record)) {
    killLaunchedSession(sessions, record);
    markLaunchDead(sessions, record);
    logSessionDead(sessions.diagnostics(), record, "starting", "runtime_start_failed", 0, true,
                   waited->Message);
    return std::unexpected(*waited);
  }

  sendLaunchStartupInstruction(sessions, ctx, record);

  record.State = "alive";
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    killLaunchedSession(sessions, record);
    return std::unexpected(launchError(kUpstreamError, "could not activate session", true));
  }
  logSessionStarted(sessions.diagnostics(), record, restarted);
  return record;
}

std::expected<SessionRecord, SocketError> createAndLaunchSessionLocked(
    SessionPart& sessions, std::string_view profile, std::string_view botName,
    std::string_view scopeType, std::string_view scopeID, const BotRegistryEntry& bot,
    std::string_view kestruneHome, bool restarted) {
  return createAndLaunchSessionLockedWithContext(sessions, Context::Background(), profile, botName,
                                                 scopeType, scopeID, bot, kestruneHome, restarted);
}

ManagedSessionEnsure ensureManagedSessionLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                           std::string_view profile,
                                                           std::string_view botName,
                                                           SessionRecord* out) {
  if (ctx.Done()) return {};
  std::expected<ManagedSessionBot, SocketError> bot = managedSessionBot(sessions, profile, botName);
  if (!bot) return {false, false, false, bot.error()};
  if (!bot->Enabled) return {};

  ScopeReconciliation reconciled =
      reconcileLiveSessionForScopeLocked(sessions, profile, botName, "profile", profile);
  if (reconciled.error) return {false, false, false, reconciled.error};

  auto found = [out](const SessionRecord& record, bool nudged) {
    if (out != nullptr) *out = record;
    return ManagedSessionEnsure{true, true, nudged, std::nullopt};
  };

  if (reconciled.found) {
    if (dailyResetPending(reconciled.live) || ctx.Done()) return found(reconciled.live, false);
    SessionFlagResult nudge =
        nudgeStaleReadyMessagesLockedWithContext(sessions, ctx, reconciled.live, reconciled.released);
    if (nudge.error) return {false, false, false, nudge.error};
    return found(reconciled.live, nudge.value);
  }

  // No live session: the caller must not use a record that was never made.
  if (ctx.Done()) return {true, false, false, std::nullopt};
  std::expected<SessionRecord, SocketError> launched = createAndLaunchSessionLockedWithContext(
      sessions, ctx, profile, botName, "profile", profile, bot->Bot, bot->KestruneHome, reconciled.restarted);
  if (!launched) return {false, false, false, launched.error()};
  if (launched->SessionID.empty()) return {true, false, false, std::nullopt};
  if (ctx.Done()) return found(*launched, false);
  SessionFlagResult nudge = nudgeReadyQueueHeadLockedWithContext(sessions, ctx, false, *launched);
  if (nudge.error) return {false, false, false, nudge.error};
  return found(*launched, nudge.value);
}

std::expected<SessionRecord, SocketError> startSession(SessionPart& sessions, const Context& ctx,
                                                       const SocketRequest& request,
                                                       const SessionStartParams& params,
                                                       std::string_view profile, std::string_view botName) {
  std::string scopeType = "profile";
  std::string scopeID(profile);
  if (params.ScopeType && !params.ScopeType->empty()) {
    scopeType = *params.ScopeType;
    scopeID = params.ScopeID.value_or("");
  }

  std::expected<ManagedSessionBot, SocketError> bot = sessionBot(sessions, profile, botName);
  if (!bot) return std::unexpected(bot.error());
  const std::string& configured = bot->Bot.ManagedSession.Runtime;
  if (params.ExpectedRuntime && !params.ExpectedRuntime->empty() && *params.ExpectedRuntime != configured) {
    return std::unexpected(launchError(
        kConflict, "managed session for " + std::string(profile) + " uses runtime " + GoQuote(configured),
        false));
  }

  MutexLock lock(sessions.mu());
  SocketRequest nudgeRequest;
  nudgeRequest.ID = request.ID;
  nudgeRequest.Op = "sessions.start_nudge";
  nudgeRequest.Auth = request.Auth;
  nudgeRequest.authPresent = request.authPresent;
  nudgeRequest.Params = request.Params;
  const Context nudgeCtx = contextWithSocketRequest(Context::Background(), std::move(nudgeRequest));

  ScopeReconciliation reconciled =
      reconcileLiveSessionForScopeLocked(sessions, profile, botName, scopeType, scopeID);
  if (reconciled.error) return std::unexpected(*reconciled.error);

  if (reconciled.found) {
    if (dailyResetPending(reconciled.live)) return reconciled.live;
    SessionFlagResult nudge =
        nudgeStaleReadyMessagesLockedWithContext(sessions, nudgeCtx, reconciled.live, reconciled.released);
    if (nudge.error) return std::unexpected(*nudge.error);
    return reconciled.live;
  }

  std::expected<SessionRecord, SocketError> launched = createAndLaunchSessionLocked(
      sessions, profile, botName, scopeType, scopeID, bot->Bot, bot->KestruneHome, reconciled.restarted);
  if (!launched) return std::unexpected(launched.error());
  SessionFlagResult nudge = nudgeReadyQueueHeadIfIdleLockedWithContext(sessions, nudgeCtx, false, *launched);
  if (nudge.error) return std::unexpected(*nudge.error);
  return launched;
}

}  // namespace vantle::bus
