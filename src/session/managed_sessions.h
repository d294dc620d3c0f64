// Managed sessions as the daemon core calls them: ensuring a bot's session
// and launching it (session_launch.h), nudging the head of its ready queue
// (ready_queue_nudge.h), the liveness sync and status (session_status.h),
// stopping (session_stop.h), and the daily reset entry points below (the
// reset itself in daily_reset.h and daily_reset_completion.h). Session
// capabilities are verified against the session records (session_records.h)
// and pinned runtimes re-checked (session_runtime_health.h).
#ifndef VANTLE_SESSION_MANAGED_SESSIONS_H_
#define VANTLE_SESSION_MANAGED_SESSIONS_H_

#include <expected>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/ready_queue_nudge.h"
#include "session/session_launch.h"
#include "session/session_part.h"
#include "session/session_records.h"
#include "session/session_runtime_health.h"
#include "session/session_status.h"
#include "session/session_stop.h"

namespace vantle::bus {

// The caller holds the session lock. True exactly when the request's auth is
// a session's (with session id and generation), its record reads with the
// same generation and its daily reset is "requested"; only the auth is used.
bool sessionAuthDailyResetPendingLocked(SessionPart& sessions, const SocketRequest& request);

// The daily reset loop: sleeps sessions.dailyResetInterval() (read on every
// round; 0 or less ends the loop at once), then runs one pass and logs each
// failure as warn "session.daily_reset_reconcile_failed", until ctx ends. No
// lock held.
void runManagedSessionDailyResetLoop(SessionPart& sessions, const Context& ctx);

// sessions.reset-complete: a session confirms its daily reset handoff, and
// its session is retired and replaced. Own refusals (not retryable):
// FORBIDDEN "kestrune session reset requires managed session auth", "invalid
// session capability", "session profile mismatch", "daily reset log path does
// not match pending reset"; CONFLICT "no daily reset is pending for this
// session", "daily reset log is not ready"; CANCELED "daily reset replacement
// canceled" should ctx end before the replacement is launched (the reset
// stays "replacing" and a repeated call completes it). Errors of the finish
// and the replacement keep their own retryable flag. The dispatcher passes a
// context that never ends. Takes the session lock for the whole operation.
std::expected<OrderedJSON, SocketError> completeSessionDailyReset(SessionPart& sessions, const Context& ctx,
                                                                  const SocketRequest& request,
                                                                  const SessionResetCompleteParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_MANAGED_SESSIONS_H_
