/*
 * Runs the health check of a tracked runtime as a chain of steps, where the first failing step
 * decides the socket error. runtimeGone gives a non-retryable CONFLICT and runtimeUnchecked a
 * retryable UPSTREAM_ERROR. A foreign foreground command gives a retryable PANE_BUSY. The pane's
 * session is checked first, then trust in both recorded paths, and only then is tmux asked for the
 * pane's command.
 */
#include "runtime/transient_runtime_health.h"

#include "base/trusted_executable.h"
#include "session/tmux_names.h"

namespace vantle::bus {
namespace {

SocketError runtimeGone(std::string_view message) { return socketError(kConflict, message, false); }
SocketError runtimeUnchecked(std::string_view message) {
  return socketError(kUpstreamError, message, true);
}

// Steps 2 and 3: the pane belongs to the runtime's session.
std::optional<SocketError> verifyRuntimePaneSession(TmuxController& tmux, const Context& ctx,
                                                    const TransientRuntimeRecord& record) {
  // A session:window.pane target names its session, so a mismatch is decided locally, and a match
  // passes without any tmux call.
  if (auto [session, named] = TmuxPaneTargetSession(record.PaneTarget); named) {
    if (session != record.SessionName) return runtimeGone("runtime pane is not in runtime session");
    return std::nullopt;
  }
  // A pane id carries no session, so tmux must confirm that the session runs and that the pane is
  // in it.
  Result<bool> running = tmux.HasSession(ctx, record.SessionName);
  if (!running) return runtimeUnchecked("could not inspect tmux runtime");
  if (!*running) return runtimeGone("runtime session is not running");
  Result<bool> belongs = tmux.PaneBelongsToSession(ctx, record.SessionName, record.PaneTarget);
  if (!belongs) {
    // The session vanishing between the two tmux calls is reported as the pane being gone, not as
    // an inspection failure.
    if (belongs.error().Is(errTmuxSessionNotRunning())) {
      return runtimeGone("runtime pane is not running");
    }
    return runtimeUnchecked("could not inspect tmux pane session");
  }
  if (!*belongs) return runtimeGone("runtime pane is not in runtime session");
  return std::nullopt;
}

}  // namespace

std::optional<SocketError> verifyTransientRuntime(TmuxController& tmux, const Context& ctx,
                                                  const TransientRuntime& runtime) {
  const TransientRuntimeRecord& record = runtime.record;
  if (record.PaneTarget.empty()) return runtimeGone("runtime pane is not available");
  if (std::optional<SocketError> pane = verifyRuntimePaneSession(tmux, ctx, record)) return pane;
  Result<std::string> binary = resolveTrustedExecutable(record.RuntimePath, "runtime binary");
  // The binary must resolve to exactly its recorded path. A loosened mode fails here, and so does
  // a recorded path that is itself a link.
  if (!binary || *binary != record.RuntimePath) {
    return runtimeUnchecked("could not verify runtime binary");
  }
  Result<std::string> command =
      resolveTrustedExecutable(record.RuntimeCommandPath, "runtime command");
  // The command path must still lead to the same file recorded at start. If it is relinked to
  // another trusted file or removed, the check fails.
  if (!command || *command != record.RuntimePath) {
    return runtimeUnchecked("could not verify runtime command");
  }
  Result<std::string> current = tmux.PaneCurrentCommand(ctx, record.PaneTarget);
  if (!current) {
    if (current.error().Is(errTmuxSessionNotRunning())) {
      return runtimeGone("runtime session is not running");
    }
    return runtimeUnchecked("could not inspect tmux pane command");
  }
  // Any expected name counts as the runtime being in the foreground, whether it is the link's name
  // or the script interpreter's.
  if (runtime.expectedNames.contains(*current)) return std::nullopt;
  return socketError(kPaneBusy, "runtime pane is busy", true);
}

}  // namespace vantle::bus
