// Whether a managed session's pane may be typed into and whether the session
// is still usable: its pinned runtime must still be the trusted file it was,
// and the pane's foreground command, as tmux names it, must be the runtime.
// Every check asks tmux afresh and re-reads the runtime; nothing is cached.
#ifndef VANTLE_SESSION_SESSION_RUNTIME_HEALTH_H_
#define VANTLE_SESSION_SESSION_RUNTIME_HEALTH_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The reasons a session's runtime is not healthy; callers mark the session
// stale with them.
inline constexpr std::string_view kTmuxSessionMissingReason = "tmux_session_missing";
inline constexpr std::string_view kRuntimeUntrustedReason = "runtime_untrusted";

// The pane command names of a healthy session: the last path elements of
// runtime_command's first word, runtime_command_path and runtime_path, and
// the names runtime_path's script starts; only safe pane command names.
std::set<std::string> expectedSessionRuntimeCommandNames(const SessionRecord& record);

// True when paneCommand is not empty and one of the record's expected names.
bool sessionPaneRunsExpectedRuntime(std::string_view paneCommand, const SessionRecord& record);

// The pinned-runtime check: none while the pinned runtime still resolves to
// its trusted file; otherwise the session is marked stale
// ("runtime_untrusted") and the marking's error, else UPSTREAM_ERROR "could
// not verify session runtime" (retryable), answered. The caller holds the
// session lock.
std::optional<SocketError> verifySessionRuntimeTrustLocked(SessionPart& sessions, const Context& ctx,
                                                           const SessionRecord& record);

// The check before a nudge: CONFLICT "session pane is not available" without
// a pane; the pinned-runtime check; then the pane's command (asked on a
// background context): a gone session is marked stale
// ("tmux_session_missing") and answers the marking's error or CONFLICT
// "session is not running"; another failure UPSTREAM_ERROR "could not inspect
// tmux pane command" (retryable); a command that is not the runtime CONFLICT
// "session pane is busy". The caller holds the session lock.
std::optional<SocketError> verifySessionRuntimeForNudgeLocked(SessionPart& sessions,
                                                              const Context& ctx,
                                                              const SessionRecord& record);

// A session's runtime issue: a reason ("" for healthy) or an error.
struct SessionRuntimeIssue {
  std::string reason;
  std::optional<SocketError> error;  // UPSTREAM_ERROR "could not inspect tmux pane command"
};

// "tmux_session_missing" without a pane or when tmux says the session is
// gone; "runtime_untrusted" when the pinned runtime fails its check; healthy
// when the pane shows the runtime. Otherwise, with wait false, healthy too
// (a pane showing another command is still a usable session); with wait true
// the pane is asked again every 50 ms for 2 s, then "runtime_not_running".
// The pauses ignore cancellation and tmux is asked on a background context.
// Nothing is marked. The caller holds the session lock (for up to 2 s).
SessionRuntimeIssue sessionRuntimeIssueLocked(SessionPart& sessions, bool wait,
                                              const SessionRecord& record);

// Waits up to limit for a new session's pane to show its runtime, asking
// tmux with ctx every 50 ms: CONFLICT "session pane is not available",
// UPSTREAM_ERROR "could not verify session runtime", "could not inspect tmux
// pane command" or "session runtime did not start" (retryable), CONFLICT
// "session startup canceled" once ctx has ended; none when the runtime shows.
// Nothing is marked. The caller holds the session lock.
std::optional<SocketError> waitForSessionRuntimeLockedWithContext(SessionPart& sessions,
                                                                  const Context& ctx,
                                                                  Duration limit,
                                                                  const SessionRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_RUNTIME_HEALTH_H_
