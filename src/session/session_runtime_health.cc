/*
 * Checks whether a session's tmux pane runs the runtime its record names. The expected command
 * names are the base names of the record's command, pinned command path and runtime path, plus
 * names runtimeScriptCommandNames gives for the runtime path, each kept only if
 * isSafePaneCommandName allows it; the pane's current command must be one of them. The Locked
 * functions take the SessionPart, query its tmux controller and, when the runtime cannot be
 * trusted or the tmux session is gone, mark the session stale through markSessionStaleLocked.
 * Nudge verification checks once, sessionRuntimeIssueLocked can poll for up to two seconds, and
 * startup waiting polls until its limit or cancellation.
 */
#include "session/session_runtime_health.h"

#include <chrono>
#include <thread>

#include "base/filepath.h"
#include "core/runtime_command_names.h"
#include "session/runtime_command.h"
#include "session/session_claims.h"
#include "session/tmux_controller.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kRuntimeNotRunningReason = "runtime_not_running";

constexpr std::chrono::milliseconds kRuntimePollPause{50};
// With the 50 ms pause, a waiting issue check polls about 40 times before giving up.
constexpr std::chrono::seconds kRuntimeIssueWait{2};

SocketError verificationError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// A conflict, not retryable: the record has no pane to look at.
SocketError paneNotAvailable() {
  return verificationError(kConflict, "session pane is not available", false);
}
// Retryable: tmux could not report the pane's command.
SocketError paneCommandUninspectable() {
  return verificationError(kUpstreamError, "could not inspect tmux pane command", true);
}
SocketError runtimeUnverifiable() {
  return verificationError(kUpstreamError, "could not verify session runtime", true);
}

// Names refused by isSafePaneCommandName are never added, so they can never match a pane.
void addExpectedName(std::set<std::string>& names, std::string name) {
  if (isSafePaneCommandName(name)) names.insert(std::move(name));
}

}  // namespace

// Example: command {"claude", ...}, command path "/usr/bin/claude" and runtime path
// "/opt/c/claude-2" give {"claude", "claude-2"} plus any script names; the set removes duplicates.
std::set<std::string> expectedSessionRuntimeCommandNames(const SessionRecord& record) {
  std::set<std::string> names;
  if (!record.RuntimeCommand.empty() && !record.RuntimeCommand.front().empty()) {
    addExpectedName(names, BaseName(record.RuntimeCommand.front()));
  }
  if (!record.RuntimeCommandPath.empty()) addExpectedName(names, BaseName(record.RuntimeCommandPath));
  if (!record.RuntimePath.empty()) {
    addExpectedName(names, BaseName(record.RuntimePath));
    for (std::string& name : runtimeScriptCommandNames(record.RuntimePath)) {
      addExpectedName(names, std::move(name));
    }
  }
  return names;
}

bool sessionPaneRunsExpectedRuntime(std::string_view paneCommand, const SessionRecord& record) {
  // An empty pane command never matches.
  if (paneCommand.empty()) return false;
  return expectedSessionRuntimeCommandNames(record).contains(std::string(paneCommand));
}

std::optional<SocketError> verifySessionRuntimeTrustLocked(SessionPart& sessions, const Context& ctx,
                                                           const SessionRecord& record) {
  // A runtime command that resolves is trusted; otherwise the session is marked stale, and a
  // failure to mark it is returned instead of the retryable error.
  if (resolveRuntimeCommandExecutable(record)) return std::nullopt;
  if (auto marked = markSessionStaleLocked(sessions, kRuntimeUntrustedReason, record); !marked) {
    return marked.error();
  }
  return runtimeUnverifiable();
}

std::optional<SocketError> verifySessionRuntimeForNudgeLocked(SessionPart& sessions,
                                                              const Context& ctx,
                                                              const SessionRecord& record) {
  // Checked before trust, so a session without a pane is never marked stale here.
  if (record.PaneTarget.empty()) return paneNotAvailable();
  if (std::optional<SocketError> untrusted = verifySessionRuntimeTrustLocked(sessions, ctx, record)) {
    return untrusted;
  }
  Result<std::string> command =
      sessions.tmux().PaneCurrentCommand(Context::Background(), record.PaneTarget);
  if (!command) {
    // Tmux errors other than a missing session are retryable; a missing session marks the record
    // stale and is a conflict.
    if (!command.error().Is(errTmuxSessionNotRunning())) return paneCommandUninspectable();
    if (auto marked = markSessionStaleLocked(sessions, kTmuxSessionMissingReason, record); !marked) {
      return marked.error();
    }
    return verificationError(kConflict, "session is not running", false);
  }
  if (sessionPaneRunsExpectedRuntime(*command, record)) return std::nullopt;
  // The pane runs some other command, so a nudge would go to it instead of the runtime.
  return verificationError(kConflict, "session pane is busy", false);
}

SessionRuntimeIssue sessionRuntimeIssueLocked(SessionPart& sessions, bool wait,
                                              const SessionRecord& record) {
  // An issue is a reason, an error, or neither; an empty result means no issue was found.
  if (record.PaneTarget.empty()) return {std::string(kTmuxSessionMissingReason), std::nullopt};
  if (!resolveRuntimeCommandExecutable(record)) {
    return {std::string(kRuntimeUntrustedReason), std::nullopt};
  }
  const auto deadline = std::chrono::steady_clock::now() + kRuntimeIssueWait;
  for (;;) {
    Result<std::string> command =
        sessions.tmux().PaneCurrentCommand(Context::Background(), record.PaneTarget);
    if (!command) {
      if (command.error().Is(errTmuxSessionNotRunning())) {
        return {std::string(kTmuxSessionMissingReason), std::nullopt};
      }
      // No reason, only the retryable error, when tmux could not be asked.
      return {"", paneCommandUninspectable()};
    }
    if (sessionPaneRunsExpectedRuntime(*command, record)) return {};
    // Without waiting, a pane running some other command is not reported as an issue.
    if (!wait) return {};
    // Only with waiting, after the two seconds, is a runtime that never showed reported.
    if (std::chrono::steady_clock::now() >= deadline) {
      return {std::string(kRuntimeNotRunningReason), std::nullopt};
    }
    std::this_thread::sleep_for(kRuntimePollPause);
  }
}

std::optional<SocketError> waitForSessionRuntimeLockedWithContext(SessionPart& sessions,
                                                                  const Context& ctx,
                                                                  Duration limit,
                                                                  const SessionRecord& record) {
  if (record.PaneTarget.empty()) return paneNotAvailable();
  // Unlike the nudge check, an untrusted runtime here is not marked stale.
  if (!resolveRuntimeCommandExecutable(record)) return runtimeUnverifiable();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls until the runtime shows, tmux fails, the deadline passes or the context ends.
  while (!ctx.Done()) {
    Result<std::string> command = sessions.tmux().PaneCurrentCommand(ctx, record.PaneTarget);
    // While the pane's process execs the runtime, tmux can read its command
    // as empty for a moment: that is a runtime not showing yet, not a tmux
    // that cannot be asked.
    if (!command && !command.error().Is(errTmuxPaneCommandInvalid())) {
      return paneCommandUninspectable();
    }
    if (command && sessionPaneRunsExpectedRuntime(*command, record)) return std::nullopt;
    // Retryable: the runtime did not show within the limit.
    if (std::chrono::steady_clock::now() >= deadline) {
      return verificationError(kUpstreamError, "session runtime did not start", true);
    }
    ctx.WaitFor(kRuntimePollPause);
  }
  // Reached only when the context ended first; a conflict, not retryable.
  return verificationError(kConflict, "session startup canceled", false);
}

}  // namespace vantle::bus
