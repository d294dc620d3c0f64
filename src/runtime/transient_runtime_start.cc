#include "runtime/transient_runtime_start.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/trusted_executable.h"
#include "core/notification_target.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_start_journal.h"
#include "runtime/runtime_table.h"
#include "runtime/runtime_task.h"
#include "runtime/runtime_waits.h"
#include "runtime/transient_runtime.h"
#include "runtime/transient_runtime_command.h"
#include "runtime/transient_runtime_health.h"
#include "runtime/transient_runtime_launch.h"
#include "runtime/vantle_command_shim.h"
#include "session/pane_typing.h"
#include "store/bus_time.h"
#include "store/ids.h"
#include "sync/local_sync_env.h"

namespace vantle::bus {
namespace {

std::unexpected<SocketError> startFailure(std::string_view code, std::string message,
                                          bool retryable) {
  return std::unexpected(SocketError{std::string(code), std::move(message), retryable});
}

std::unexpected<SocketError> alreadyActive() {
  return startFailure(kConflict, "runtime is already active for profile", false);
}

std::unexpected<SocketError> endedByShutdown() {
  return startFailure(kUpstreamError, "runtime start ended by daemon shutdown", true);
}

// Gives a main slot's reservation up on every way out of a start until the
// runtime is tracked.
class ReservationHold {
 public:
  ReservationHold(RuntimePart& part, const TransientRuntimeRecord& record)
      : part_(part), profile_(record.Profile), role_(record.Role), runID_(record.RunID) {}
  ~ReservationHold() {
    if (held_) removeTransientRuntimeReservation(part_, profile_, role_, runID_);
  }
  ReservationHold(const ReservationHold&) = delete;
  ReservationHold& operator=(const ReservationHold&) = delete;
  // From now on the slot names the tracked runtime.
  void keep() { held_ = false; }

 private:
  RuntimePart& part_;
  const std::string profile_, role_, runID_;  // copies: the record is moved into the answer
  bool held_ = true;
};

// Counts the start as in progress for the shutdown to wait for, from before
// its session is made until it returns; counted() is false once the shutdown
// has begun, and then no session may be made.
class StartInProgress {
 public:
  explicit StartInProgress(RuntimePart& part) : part_(part), counted_(part.beginStart()) {}
  ~StartInProgress() {
    if (counted_) part_.endStart();
  }
  StartInProgress(const StartInProgress&) = delete;
  StartInProgress& operator=(const StartInProgress&) = delete;
  bool counted() const { return counted_; }

 private:
  RuntimePart& part_;
  const bool counted_;
};

// Removes the start's journal entry once its session is gone or its row is
// stored. A failure is only warned: the next daemon start meets the entry.
void forgetStart(RuntimePart& part, const TransientRuntimeRecord& record) {
  if (Status removed = forgetTransientRuntimeStart(part.paths(), record.RunID); !removed) {
    SortedJSON data = transientRuntimeLogData(record);
    data["error"] = removed.error().message();
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.start_entry_remove_failed", data);
  }
}

// Kills the session of a start that fails after it may have been made; the
// journal entry goes once the session is gone, else it stays for the next
// daemon start to end the session.
void endStartedSession(RuntimePart& part, const TransientRuntimeRecord& record) {
  Status killed = part.tmux().KillSession(Context::Background(), record.SessionName);
  if (killed || killed.error().Is(errTmuxSessionNotRunning())) forgetStart(part, record);
}

// The answer of a start whose runtime ended before it could be attached.
TransientRuntimeStart exitedBeforeAttach(RuntimePart& part, TransientRuntimeRecord record) {
  forgetStart(part, record);
  record.State = std::string(kTransientRuntimeStateExited);
  logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.exited_before_attach",
                           transientRuntimeLogData(record));
  return TransientRuntimeStart{std::move(record), false};
}

// True when tmux says the session no longer exists. A runtime that ends at
// once takes its private tmux server with it, and a question asked while
// that server shuts down can fail otherwise ("server exited unexpectedly"):
// such a failure is confirmed with has-session before it fails the start.
bool sessionEnded(TmuxController& tmux, const std::string& session) {
  Result<bool> running = tmux.HasSession(Context::Background(), session);
  return running && !*running;
}

// Step 6: the profile's tracked main runtime, returned unless it is gone.
// nullopt when the start goes on.
std::optional<std::expected<TransientRuntimeStart, SocketError>> existingMainRuntime(
    RuntimePart& part, std::string_view profile) {
  std::shared_ptr<TransientRuntime> active = activeMainTransientRuntime(part, profile);
  if (!active) return std::nullopt;
  std::optional<SocketError> failed =
      verifyTransientRuntime(part.tmux(), Context::Background(), *active);
  if (!failed || failed->Code != kConflict) {
    return TransientRuntimeStart{active->record, true};
  }
  if (!clearInactiveTransientRuntime(part, profile) && activeMainTransientRuntime(part, profile)) {
    return alreadyActive();
  }
  return std::nullopt;
}

// Step 14: the main slot, tried once more after a gone runtime was cleared.
bool reserveSlot(RuntimePart& part, const TransientRuntimeRecord& record) {
  if (reserveTransientRuntime(part, record.Profile, record.Role, record.RunID)) return true;
  if (!clearInactiveTransientRuntime(part, record.Profile) &&
      activeMainTransientRuntime(part, record.Profile)) {
    return false;
  }
  return reserveTransientRuntime(part, record.Profile, record.Role, record.RunID);
}

}  // namespace

std::optional<SocketError> requireProfileScopedOwnerAuth(const SocketRequest& request,
                                                         std::string_view profile) {
  if (!request.Auth || request.Auth->Mode != "owner" || !request.Auth->Profile ||
      request.Auth->Profile->empty()) {
    return SocketError{std::string(kForbidden), "operation requires profile-scoped owner auth",
                       false};
  }
  if (*request.Auth->Profile != profile) {
    return SocketError{std::string(kForbidden), "owner profile does not match requested profile",
                       false};
  }
  return std::nullopt;
}

std::expected<TransientRuntimeStart, SocketError> startTransientRuntime(
    RuntimePart& part, const Context& /*ctx*/, const SocketRequest& request,
    const RuntimeStartParams& params) {
  // 1-3. The profile, the role, the caller and the command.
  const std::string& profile = params.Profile;
  const std::string role(params.Role && *params.Role == kTransientRuntimeRoleTask
                             ? kTransientRuntimeRoleTask
                             : kTransientRuntimeRoleMain);
  if (std::optional<SocketError> refused = requireProfileScopedOwnerAuth(request, profile)) {
    return std::unexpected(std::move(*refused));
  }
  const std::vector<std::string>& command = params.RuntimeCommand;
  if (command.empty()) return startFailure(kValidationError, "invalid runtime command", false);
  const std::string commandPath = params.RuntimeCommandPath.value_or("");

  // 4-5. The working directory, the profile and its bot.
  Result<std::string> cwd = resolveTrustedTmuxLaunchDir(params.Cwd, "runtime working directory");
  if (!cwd) return startFailure(kValidationError, "invalid runtime working directory", false);
  CloudNotificationTarget target = cloudNotificationTarget(part.profiles(), profile, "", true);
  if (!target.ok || target.Profile.Handle != profile || target.Bot.Handle != profile) {
    return startFailure(kNotFound, "profile is not loaded", false);
  }

  // 6. The main runtime the profile already has.
  if (role == kTransientRuntimeRoleMain) {
    if (auto existing = existingMainRuntime(part, profile)) return std::move(*existing);
  }

  // 7-12. The binary, the shim, the run id, the log, the session name.
  Result<TransientRuntimeCommand> resolved =
      resolveTransientRuntimeCommandWithPath(command, commandPath);
  if (!resolved) {
    return startFailure(kUpstreamError,
                        "could not trust runtime binary: " + resolved.error().message(), true);
  }
  Result<std::string> shim =
      prepareTransientRuntimeVantleCommand(part.paths(), part.sessions().vantleExecutablePath());
  if (!shim) {
    return startFailure(kUpstreamError,
                        "could not prepare vantle command: " + shim.error().message(), true);
  }
  Result<std::string> runID = GenerateLocalID("sess", 0);
  if (!runID) return startFailure(kUpstreamError, "could not allocate runtime id", true);
  Result<std::string> outputLog = transientRuntimeOutputLogPath(*runID, part.paths());
  if (!outputLog) return startFailure(kUpstreamError, "could not prepare runtime output log", true);
  Result<std::string> sessionName = transientRuntimeSessionName(profile, *runID);
  if (!sessionName) {
    return startFailure(kValidationError, "could not build tmux session name", false);
  }

  // 13. The record.
  TransientRuntimeRecord record;
  record.RunID = *runID;
  record.Profile = profile;
  record.Role = role;
  record.BotName = target.Bot.Name;
  record.SessionName = *sessionName;
  record.Runtime = command.front();
  record.RuntimeCommand = command;
  record.RuntimeCommandPath = resolved->commandPath;
  record.VantleCommandPath = *shim;
  record.OutputLogPath = *outputLog;
  record.RuntimePath = resolved->runtimePath;
  record.CWD = *cwd;
  record.Env = localSyncRuntimeEnv(part.paths(), part.clock());
  record.StartedAt = busTime(part.now());

  // 14. The main slot, held until the runtime is tracked.
  if (!reserveSlot(part, record)) return alreadyActive();
  ReservationHold reservation(part, record);

  // 15-17. The journal entry, the session and its pane. A start that the
  // shutdown meets from here on ends its session; none begins after it.
  StartInProgress inProgress(part);
  if (!inProgress.counted()) return endedByShutdown();
  const Context background = Context::Background();
  TmuxController& tmux = part.tmux();
  TmuxNewSessionOptions session{.SessionName = record.SessionName,
                                .WorkingDir = record.CWD,
                                .VantleHome = part.paths().Home,
                                .KestruneHome = part.paths().Home,
                                .Command = transientRuntimeLaunchCommand(record),
                                .OutputPipeCommand = transientRuntimeOutputPipeCommand(
                                    record.OutputLogPath, record.VantleCommandPath)};
  if (Status recorded = recordTransientRuntimeStart(part.paths(), record); !recorded) {
    return startFailure(kUpstreamError, "could not launch tmux runtime", true);
  }
  if (Status launched = tmux.NewSession(background, session); !launched) {
    endStartedSession(part, record);
    return startFailure(kUpstreamError, "could not launch tmux runtime", true);
  }
  Result<std::string> pane = tmux.PaneTarget(background, record.SessionName);
  if (!pane) {
    if (pane.error().Is(errTmuxSessionNotRunning()) || sessionEnded(tmux, record.SessionName)) {
      return exitedBeforeAttach(part, record);
    }
    endStartedSession(part, record);
    return startFailure(kUpstreamError, "could not resolve tmux pane target", true);
  }
  record.PaneTarget = *pane;

  // 18-19. The runtime in the foreground, and its screen settled (a wait
  // the shutdown cuts short).
  std::set<std::string> expectedNames = expectedTransientRuntimeCommandNames(record);
  if (std::optional<SocketError> unstarted =
          waitForTransientRuntime(tmux, expectedNames, part.timings().startWait, record)) {
    if (unstarted->Code == kConflict || sessionEnded(tmux, record.SessionName)) {
      return exitedBeforeAttach(part, record);
    }
    endStartedSession(part, record);
    return std::unexpected(std::move(*unstarted));
  }
  waitForTransientRuntimeStartupInput(tmux, part.startContext(), record, part.timings().settle);
  if (part.stopping()) {
    endStartedSession(part, record);
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.start_ended_by_shutdown",
                             transientRuntimeLogData(record));
    return endedByShutdown();
  }

  // 20. The startup instruction; a failure is only reported.
  if (std::optional<SocketError> untold = sendTmuxStartupInstruction(
          part.sessions(), background, record.SessionName, record.PaneTarget,
          target.Profile.BaseURL, profile, target.Bot)) {
    SortedJSON data = transientRuntimeLogData(record);
    data["error_code"] = untold->Code;
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.startup_instruction_failed",
                             data);
  }

  // 21. The row; from then on the row speaks for the runtime, not the entry.
  record.State = std::string(kTransientRuntimeStateAlive);
  if (Status stored = putStoredTransientRuntime(part, record); !stored) {
    endStartedSession(part, record);
    return startFailure(kUpstreamError, "could not persist runtime", true);
  }
  forgetStart(part, record);

  // 22-23. Tracked with its background task. After shutdown began nothing
  // is tracked: the row and the session stay for the next daemon to adopt,
  // and a reservation made meanwhile is given up.
  if (trackTransientRuntime(part, record, std::move(expectedNames))) reservation.keep();
  logTransientRuntimeEvent(part.diagnostics(), "info", "runtime.started",
                           transientRuntimeLogData(record));
  return TransientRuntimeStart{std::move(record), false};
}

}  // namespace vantle::bus
