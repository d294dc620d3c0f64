// Managed sessions as the daemon core calls them: ensuring a bot's session,
// nudging the head of its ready queue, verifying a session's capability, and
// the sessions.* socket handlers.
//
// This build cannot launch managed sessions yet: a bot whose managed session
// is enabled gets an UPSTREAM_ERROR and the socket handlers answer that
// sessions are not available. Bots without a managed session are served
// exactly as they will be once sessions launch: no session, no error. Session
// capabilities are verified against the session records (session_records.h)
// and pinned runtimes re-checked (runtime_verification.h).
#ifndef VANTLE_SESSION_MANAGED_SESSIONS_H_
#define VANTLE_SESSION_MANAGED_SESSIONS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "session/session_part.h"
#include "home/paths.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "home/session_record.h"
#include "session/runtime_verification.h"
#include "session/session_records.h"

namespace vantle::bus {

// The caller's authority for a message operation (defined in core/message_authority.h).
struct messageAuthority;

// The message of the error every session operation answers in this build.
inline constexpr std::string_view kManagedSessionsUnavailable =
    "managed sessions are not available in this build";

// The outcome of ensureManagedSessionLockedWithContext.
struct ManagedSessionEnsure {
  bool found = false;                // a session record was written to *out
  bool nudged = false;               // the session's ready-queue head was nudged
  std::optional<SocketError> error;  // unset on success
};

// Ensures the managed session of botName acting as profile; the caller holds
// the session lock (the profile lock is taken for reading). A cancelled context gives
// nothing; a bot that is not a registry bot of that handle NOT_FOUND "bot
// profile is not loaded"; a bot whose managed session is disabled nothing. An
// enabled one answers UPSTREAM_ERROR kManagedSessionsUnavailable here. out may
// be null; it is written only when found.
ManagedSessionEnsure ensureManagedSessionLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                           std::string_view profile,
                                                           std::string_view botName,
                                                           SessionRecord* out);

// A flag answered by a session operation, or its error.
struct SessionFlagResult {
  bool value = false;
  std::optional<SocketError> error;  // unset on success
};

// Whether the session's claim holder holds an unexpired claim on a message of
// the session's bot; the caller holds the session lock, the bus lock is taken here. Store
// failures answer NOT_FOUND "message not found", CONFLICT "message state
// conflict" or UPSTREAM_ERROR "message operation failed" (retryable).
SessionFlagResult sessionHasActiveClaimLocked(SessionPart& sessions, const Context& ctx,
                                              const SessionRecord& session);

// Nudges the head of the session's ready queue; the caller holds the session lock. A
// cancelled context gives not nudged; otherwise this build answers
// UPSTREAM_ERROR kManagedSessionsUnavailable (no pane can be typed into).
SessionFlagResult nudgeReadyQueueHeadLockedWithContext(SessionPart& sessions, const Context& ctx, bool skip,
                                                       const SessionRecord& session);

// As nudgeReadyQueueHeadLockedWithContext, but not while the session holds an
// active claim. The caller holds the session lock.
SessionFlagResult nudgeReadyQueueHeadIfIdleLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                             bool skip,
                                                             const SessionRecord& session);

// Nudges the next ready message of a session caller's own session; the caller
// holds no lock. Does nothing when the caller's session record cannot be read,
// which is always the case in this build.
std::optional<SocketError> nudgeNextReadyForSessionAuthority(SessionPart& sessions, const Context& ctx,
                                                             const SocketRequest& request,
                                                             const messageAuthority& authority);

// The record after a liveness check, or its error.
struct SessionLivenessResult {
  SessionRecord session;
  std::optional<SocketError> error;  // unset on success
};

// The caller holds the session lock. A record neither "alive" nor "starting" comes
// back unchanged; a live one cannot be checked in this build and answers
// UPSTREAM_ERROR kManagedSessionsUnavailable.
SessionLivenessResult syncSessionLivenessLocked(SessionPart& sessions, const Context& ctx,
                                                const SessionRecord& session);

// The caller holds the session lock. True only when the caller's session asked for a
// daily reset; false here, as no session record can be read.
bool sessionAuthDailyResetPendingLocked(SessionPart& sessions, const SocketRequest& request);

// Wakes every sessions.dailyResetInterval() until ctx ends (a period of 0 or
// less ends the loop at once). A daily reset
// pass needs session records, which this build never writes, so a wake does
// nothing. No lock held.
void runManagedSessionDailyResetLoop(SessionPart& sessions, const Context& ctx);

// The sessions.* socket handlers, given the decoded request and its typed
// parameters; each answers
// UPSTREAM_ERROR kManagedSessionsUnavailable in this build.
std::expected<SessionRecord, SocketError> startSession(SessionPart& sessions, const Context& ctx,
                                                       const SocketRequest& request,
    const SessionStartParams& params);
std::expected<OrderedJSON, SocketError> stopSession(SessionPart& sessions, const Context& ctx,
                                                    const SocketRequest& request,
    const SessionStopParams& params);
std::expected<OrderedJSON, SocketError> completeSessionDailyReset(SessionPart& sessions, const Context& ctx,
                                                                  const SocketRequest& request,
    const SessionResetCompleteParams& params);
std::expected<OrderedJSON, SocketError> nudgeSession(SessionPart& sessions, const Context& ctx,
                                                     const SocketRequest& request,
    const SessionNudgeParams& params);
std::expected<std::vector<SessionRecord>, SocketError> sessionStatus(SessionPart& sessions, const Context& ctx,
                                                                     const SocketRequest& request,
    const SessionLookupParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_MANAGED_SESSIONS_H_
