// The small operations every part of managed sessions that changes or
// inspects a session builds on: the daemon clock, the session-record writer
// and the liveness probe of a session's tmux session.
#ifndef VANTLE_SESSION_SESSION_PRIMITIVES_H_
#define VANTLE_SESSION_SESSION_PRIMITIVES_H_

#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The daemon clock (the replaceable one when set), in UTC.
Time currentTime(const SessionPart& sessions);

// Writes record through the daemon's session-record writer with its paths,
// replacing the previous file. The caller holds the session lock.
Status writeSessionRecordLocked(SessionPart& sessions, const SessionRecord& record);

// Whether a session's tmux session exists, or why that is not known.
struct TmuxLiveness {
  bool live = false;
  std::optional<SocketError> error;  // unset on success
};

// The liveness probe; the caller holds the session lock. A record without a
// session name is not live and tmux is not asked. A malformed session name or
// pane target is VALIDATION_ERROR "invalid tmux session name" / "invalid tmux
// pane target"; otherwise HasSession answers on a background context (its own
// 5 s limit bounds it), a failure being UPSTREAM_ERROR "could not inspect tmux
// session" (retryable). The pane and its runtime are not examined.
TmuxLiveness liveTmuxSessionLocked(SessionPart& sessions, const SessionRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_PRIMITIVES_H_
