/*
 * Stops one selected session while holding the session lock. The steps run in a fixed order: the
 * session is looked up in tmux, the record is written dead, the tmux session is killed, and then
 * its claims are released, the stop is logged and the JSON answer is built. Writing dead before
 * the kill means a failed kill can be undone by writing the previous state back. Claims are
 * released only once tmux no longer runs the session, or never ran it.
 */
#include "session/session_stop.h"

#include <mutex>
#include <string>
#include <vector>

#include "session/session_claims.h"
#include "session/session_log.h"
#include "session/session_primitives.h"
#include "session/session_selector.h"
#include "session/tmux_controller.h"

namespace vantle::bus {
namespace {

// The reason of a stop without one (or with an empty one).
constexpr std::string_view kSessionStoppedReason = "session_stopped";

SocketError stopError(std::string_view message) {
  return SocketError{std::string(kUpstreamError), std::string(message), true};
}

}  // namespace

std::expected<OrderedJSON, SocketError> stopSession(SessionPart& sessions, const Context& ctx,
                                                    const SocketRequest& request,
                                                    const SessionStopParams& params) {
  // Held through selection, every tmux call and the claim release, so no other session operation
  // sees the record halfway between live and dead.
  MutexLock lock(sessions.mu());
  std::expected<SessionRecord, SocketError> target =
      selectSessionForMutation(sessions, request, sessionSelectors(params.Selector, params.SessionID));
  if (!target) return std::unexpected(target.error());
  SessionRecord record = std::move(*target);
  const std::string reason =
      params.Reason && !params.Reason->empty() ? *params.Reason : std::string(kSessionStoppedReason);

  // tmux is asked and commanded on background contexts: a stop that has
  // begun is carried through even when its caller goes away.
  bool exists = false;
  // A record without a tmux session name skips tmux altogether: exists stays false, so nothing is
  // killed, yet the record is still written dead and its claims released.
  if (!record.SessionName.empty()) {
    Result<bool> has = sessions.tmux().HasSession(Context::Background(), record.SessionName);
    if (!has) return std::unexpected(stopError("could not inspect tmux session"));
    exists = *has;
  }

  // Kept both for the write-back when the kill fails and for the "session.dead" log line.
  const std::string previousState = record.State;
  record.State = "dead";
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    return std::unexpected(stopError("could not stop session"));
  }

  bool liveBeforeStop = false;
  if (exists) {
    Status killed = sessions.tmux().KillSession(Context::Background(), record.SessionName);
    if (killed) {
      liveBeforeStop = true;
    } else if (!killed.error().Is(errTmuxSessionNotRunning())) {
      SessionRecord restored = record;
      restored.State = previousState;
      (void)writeSessionRecordLocked(sessions, restored);
      return std::unexpected(stopError("could not stop tmux session"));
    }
  }

  std::expected<std::vector<std::string>, SocketError> released =
      releaseSessionClaimsLocked(sessions, reason, record);
  if (!released) return std::unexpected(released.error());

  // liveBeforeStop is true only when this call's kill succeeded, so the log can tell a session
  // ended here from one that had already gone.
  logSessionDead(sessions.diagnostics(), record, previousState, reason, released->size(), liveBeforeStop);

  OrderedJSON ids = OrderedJSON::array();
  for (const std::string& id : *released) ids.push_back(id);
  OrderedJSON result = OrderedJSON::object();
  result["ok"] = true;
  result["session_id"] = record.SessionID;
  result["state"] = "dead";
  result["released_messages"] = std::move(ids);
  return result;
}

}  // namespace vantle::bus
