// The liveness sync of one session record and the sessions.status listing.
// The sync brings a "starting" or "alive" record in line with tmux and its
// pane's runtime: a session whose tmux session, pane or trusted runtime is
// gone becomes stale (its claims released), a starting one whose runtime
// shows becomes alive. The status listing syncs every record it answers.
#ifndef VANTLE_SESSION_SESSION_STATUS_H_
#define VANTLE_SESSION_SESSION_STATUS_H_

#include <expected>
#include <optional>
#include <vector>

#include "base/context.h"
#include "home/session_record.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The record after a liveness check, or its error.
struct SessionLivenessResult {
  SessionRecord session;
  std::optional<SocketError> error;  // unset on success
};

// The caller holds the session lock, not the bus lock. A record neither
// "alive" nor "starting" comes back unchanged. A session whose tmux session
// is gone is marked stale ("tmux_session_missing"), as is one with a runtime
// issue (a starting record's pane watched for up to 2 s); an untrusted
// runtime then answers UPSTREAM_ERROR "could not verify session runtime"
// (retryable). A healthy starting record is written as "alive" (UPSTREAM_ERROR
// "could not update session status", retryable, when that fails). The
// liveness, runtime and marking errors are answered as they come.
SessionLivenessResult syncSessionLivenessLocked(SessionPart& sessions, const Context& ctx,
                                                const SessionRecord& session);

// sessions.status: takes the session lock. A session caller gets its own
// record synced (FORBIDDEN "invalid session capability" when its capability
// fails), or nothing when a selector names another session; the owner every
// record matching the selectors (UPSTREAM_ERROR "could not read sessions"),
// each synced in session id order, the first error answering the request.
std::expected<std::vector<SessionRecord>, SocketError> sessionStatus(SessionPart& sessions, const Context& ctx,
                                                                     const SocketRequest& request,
                                                                     const SessionLookupParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_STATUS_H_
