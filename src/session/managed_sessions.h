// Managed sessions as the daemon core calls them: ensuring a bot's session
// and launching it (session_launch.h), nudging the head of its ready queue
// (ready_queue_nudge.h), the liveness sync and status (session_status.h),
// stopping (session_stop.h), and the daily reset entry points below. Session
// capabilities are verified against the session records (session_records.h)
// and pinned runtimes re-checked (runtime_verification.h).
//
// The daily reset is not built yet: its loop wakes and does nothing, and
// sessions.reset-complete answers that managed sessions are not available.
#ifndef VANTLE_SESSION_MANAGED_SESSIONS_H_
#define VANTLE_SESSION_MANAGED_SESSIONS_H_

#include <expected>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/ready_queue_nudge.h"
#include "session/runtime_verification.h"
#include "session/session_launch.h"
#include "session/session_part.h"
#include "session/session_records.h"
#include "session/session_status.h"
#include "session/session_stop.h"

namespace vantle::bus {

// The message of the error a session operation that is not built answers.
inline constexpr std::string_view kManagedSessionsUnavailable =
    "managed sessions are not available in this build";

// The caller holds the session lock. True only when the caller's session asked for a
// daily reset; false here, as the daily reset is not built yet.
bool sessionAuthDailyResetPendingLocked(SessionPart& sessions, const SocketRequest& request);

// Wakes every sessions.dailyResetInterval() until ctx ends (a period of 0 or
// less ends the loop at once). A wake does nothing yet. No lock held.
void runManagedSessionDailyResetLoop(SessionPart& sessions, const Context& ctx);

// sessions.reset-complete: answers UPSTREAM_ERROR kManagedSessionsUnavailable.
std::expected<OrderedJSON, SocketError> completeSessionDailyReset(SessionPart& sessions, const Context& ctx,
                                                                  const SocketRequest& request,
                                                                  const SessionResetCompleteParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_MANAGED_SESSIONS_H_
