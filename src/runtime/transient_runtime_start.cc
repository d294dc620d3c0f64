#include "runtime/transient_runtime_start.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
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
// runtime is tracked. Move-only: the hold passes from launch to tracking.
class ReservationHold {
 public:
  ReservationHold(RuntimePart& part, const TransientRuntimeRecord& record)
      : part_(&part), profile_(record.Profile), role_(record.Role), runID_(record.RunID) {}
  ReservationHold(ReservationHold&& other) noexcept
      : part_(other.part_),
        profile_(std::move(other.profile_)),
        role_(std::move(other.role_)),
        runID_(std::move(other.runID_)),
        held_(std::exchange(other.held_, false)) {}
  ~ReservationHold() {
    if (held_) removeTransientRuntimeReservation(*part_, profile_, role_, runID_);
  }
  ReservationHold& operator=(ReservationHold&&) = delete;
  // From now on the slot names the tracked runtime.
  void keep() { held_ = false; }

 private:
  RuntimePart* part_;
  std::string profile_, role_, runID_;  // copies: the record is moved into the answer
  bool held_ = true;
};

// Counts the start as in progress for the shutdown to wait for, from before
// its session is made until it returns; counted() is false once the shutdown
// has begun, and then no session may be made. Move-only, as the hold above.
class StartInProgress {
 public:
  explicit StartInProgress(RuntimePart& part) : part_(&part), counted_(part.beginStart()) {}
  StartInProgress(StartInProgress&& other) noexcept
      : part_(other.part_), counted_(std::exchange(other.counted_, false)) {}
  ~StartInProgress() {
    if (counted_) part_->endStart();
  }
  StartInProgress& operator=(StartInProgress&&) = delete;
  bool counted() const { return counted_; }

 private:
  RuntimePart* part_;
  bool counted_;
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

// A step's outcome: what the next step works on, the start's answer already
// (an existing or exited runtime), or the start's error.
template <typename Next>
using StartStep = std::expected<std::variant<Next, TransientRuntimeStart>, SocketError>;

// A start resolved: the record of the runtime to launch and the profile's
// cloud target, which the startup instruction names.
struct ResolvedStart {
  TransientRuntimeRecord record;
  CloudNotificationTarget target;
};

// A runtime that shows in its pane and whose screen has settled, with the
// main slot reserved and the start counted in progress until it returns.
// Members end in reverse order: the count before the reservation.
struct LaunchedStart {
  TransientRuntimeRecord record;
  std::set<std::string> expectedNames;
  ReservationHold reservation;
  StartInProgress inProgress;
};

// The profile's tracked main runtime, returned unless it is gone. nullopt
// when the start goes on.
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

// The main slot, tried once more after a gone runtime was cleared.
bool reserveSlot(RuntimePart& part, const TransientRuntimeRecord& record) {
  if (reserveTransientRuntime(part, record.Profile, record.Role, record.RunID)) return true;
  if (!clearInactiveTransientRuntime(part, record.Profile) &&
      activeMainTransientRuntime(part, record.Profile)) {
    return false;
  }
  return reserveTransientRuntime(part, record.Profile, record.Role, record.RunID);
}

// Resolves the start: the role, the caller's profile scope, the command, the
// working directory and the profile with its bot; then, for a main start,
// the tracked main runtime as the answer; else the trusted binary, the
// refreshed shim, a new run id, the log directory and the session name,
// gathered into the record. Nothing is reserved or made yet.
StartStep<ResolvedStart> resolveStart(RuntimePart& part, const SocketRequest& request,
                                      const RuntimeStartParams& params) {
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

  Result<std::string> cwd = resolveTrustedTmuxLaunchDir(params.Cwd, "runtime working directory");
  if (!cwd) return startFailure(kValidationError, "invalid runtime working directory", false);
  CloudNotificationTarget target = cloudNotificationTarget(part.profiles(), profile, "", true);
  if (!target.ok || target.Profile.Handle != profile || target.Bot.Handle != profile) {
    return startFailure(kNotFound, "profile is not loaded", false);
  }

  if (role == kTransientRuntimeRoleMain) {
    if (auto existing = existingMainRuntime(part, profile)) {
      if (!*existing) return std::unexpected(std::move(existing->error()));
      return std::move(**existing);
    }
  }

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
  return ResolvedStart{std::move(record), std::move(target)};
}

// Launches the runtime of record and waits for it: the main slot reserved,
// the start counted in progress (none after the shutdown began) and its
// journal entry written, the session created, its pane found, the runtime
// waited for in the foreground and its screen settled (a wait the shutdown
// cuts short). A start that the shutdown meets from the count on ends its
// session. A runtime whose session ended meanwhile is the "exited" answer.
StartStep<LaunchedStart> launchAndWait(RuntimePart& part, TransientRuntimeRecord record) {
  if (!reserveSlot(part, record)) return alreadyActive();
  ReservationHold reservation(part, record);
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
      return exitedBeforeAttach(part, std::move(record));
    }
    endStartedSession(part, record);
    return startFailure(kUpstreamError, "could not resolve tmux pane target", true);
  }
  record.PaneTarget = *pane;

  std::set<std::string> expectedNames = expectedTransientRuntimeCommandNames(record);
  if (std::optional<SocketError> unstarted =
          waitForTransientRuntime(tmux, expectedNames, part.timings().startWait, record)) {
    if (unstarted->Code == kConflict || sessionEnded(tmux, record.SessionName)) {
      return exitedBeforeAttach(part, std::move(record));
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
  return LaunchedStart{std::move(record), std::move(expectedNames), std::move(reservation),
                       std::move(inProgress)};
}

// Stores and tracks a launched runtime: its startup instruction (a failure
// only reported), its row (from then on the row speaks for the runtime, not
// the journal entry), and its tracking with its background task. After the
// shutdown began nothing is tracked: the row and the session stay for the
// next daemon to adopt, and the reservation is given up.
std::expected<TransientRuntimeStart, SocketError> storeAndTrack(
    RuntimePart& part, LaunchedStart launched, const CloudNotificationTarget& target) {
  TransientRuntimeRecord& record = launched.record;
  if (std::optional<SocketError> untold = sendTmuxStartupInstruction(
          part.sessions(), Context::Background(), record.SessionName, record.PaneTarget,
          target.Profile.BaseURL, record.Profile, target.Bot)) {
    SortedJSON data = transientRuntimeLogData(record);
    data["error_code"] = untold->Code;
    logTransientRuntimeEvent(part.diagnostics(), "warn", "runtime.startup_instruction_failed",
                             data);
  }

  record.State = std::string(kTransientRuntimeStateAlive);
  if (Status stored = putStoredTransientRuntime(part, record); !stored) {
    endStartedSession(part, record);
    return startFailure(kUpstreamError, "could not persist runtime", true);
  }
  forgetStart(part, record);

  if (trackTransientRuntime(part, record, std::move(launched.expectedNames))) {
    launched.reservation.keep();
  }
  logTransientRuntimeEvent(part.diagnostics(), "info", "runtime.started",
                           transientRuntimeLogData(record));
  return TransientRuntimeStart{std::move(record), false};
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
    RuntimePart& part, const SocketRequest& request, const RuntimeStartParams& params) {
  StartStep<ResolvedStart> resolved = resolveStart(part, request, params);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto* answer = std::get_if<TransientRuntimeStart>(&*resolved)) return std::move(*answer);
  ResolvedStart& start = std::get<ResolvedStart>(*resolved);

  StartStep<LaunchedStart> launched = launchAndWait(part, std::move(start.record));
  if (!launched) return std::unexpected(std::move(launched.error()));
  if (auto* answer = std::get_if<TransientRuntimeStart>(&*launched)) return std::move(*answer);
  return storeAndTrack(part, std::get<LaunchedStart>(std::move(*launched)), start.target);
}

}  // namespace vantle::bus
