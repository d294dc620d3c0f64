/*
 * Thin helpers over the session part: the clock reading, record writes through whichever writer is
 * installed, and a tmux liveness probe that validates names before asking tmux.
 */
#include "session/session_primitives.h"

#include <string>

#include "base/context.h"
#include "session/tmux_names.h"

namespace vantle::bus {

Time currentTime(const SessionPart& sessions) {
  // Time is a system-clock reading: UTC, with no monotonic part to drop.
  return sessions.now();
}

Status writeSessionRecordLocked(SessionPart& sessions, const SessionRecord& record) {
  return sessions.recordWriter()(sessions.paths(), record);
}

TmuxLiveness liveTmuxSessionLocked(SessionPart& sessions, const SessionRecord& record) {
  // With no name there is nothing to probe, so the result is not live and carries no error.
  if (record.SessionName.empty()) return {};
  if (!validateTmuxSessionName(record.SessionName)) {
    return {false, SocketError{std::string(kValidationError), "invalid tmux session name", false}};
  }
  // An empty pane target is allowed; only a present one must be well formed.
  if (!record.PaneTarget.empty() && !validateTmuxPaneTarget(record.PaneTarget)) {
    return {false, SocketError{std::string(kValidationError), "invalid tmux pane target", false}};
  }
  Result<bool> exists = sessions.tmux().HasSession(Context::Background(), record.SessionName);
  if (!exists) {
    return {false,
            SocketError{std::string(kUpstreamError), "could not inspect tmux session", true}};
  }
  return {*exists, std::nullopt};
}

}  // namespace vantle::bus
