// sessions.stop: the owner, or a session for itself, stops a managed session.
// The record is written dead before its tmux session is killed, so that no
// other operation picks the session again while it goes; its claims are then
// released and "session.dead" logged.
#ifndef VANTLE_SESSION_SESSION_STOP_H_
#define VANTLE_SESSION_SESSION_STOP_H_

#include <expected>

#include "base/context.h"
#include "base/json.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// Stops the session the request selects (selectSessionForMutation) and
// answers {"ok":true,"session_id":...,"state":"dead","released_messages":[...]}.
// Takes the session lock for the whole operation. UPSTREAM_ERROR "could not
// inspect tmux session" (nothing changed), "could not stop session" (the dead
// record not written), "could not stop tmux session" (the kill failed for
// another reason than a session already gone; the previous state written
// back), all retryable; the claim release's error with the record dead.
std::expected<OrderedJSON, SocketError> stopSession(SessionPart& sessions, const Context& ctx,
                                                    const SocketRequest& request,
                                                    const SessionStopParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_STOP_H_
