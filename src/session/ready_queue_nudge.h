// Nudging the head of a bot's ready queue. A managed session is told about
// its messages one at a time: whenever a bot's session may have nothing to do
// (a message arrived, the session finished one, it was started or replaced),
// the head of its ready queue is nudged, and while the session holds an
// unexpired claim on a message of its bot (or a daily reset is pending) the
// idle-checked triggers nudge nothing. Also sessions.nudge, with which the
// owner or a session asks for a nudge about a named message.
//
// Every entry point runs under the session lock (held by the caller unless
// named otherwise); the bus lock is taken only around each store read. Every
// current time here is the system clock's. The end of a context is never an
// error: the nudge stops and reports that nothing was nudged.
#ifndef VANTLE_SESSION_READY_QUEUE_NUDGE_H_
#define VANTLE_SESSION_READY_QUEUE_NUDGE_H_

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "home/session_record.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "session/session_part.h"

namespace vantle::bus {

// The caller's authority for a message operation (defined in core/message_authority.h).
struct messageAuthority;

// A flag answered by a session operation, or its error.
struct SessionFlagResult {
  bool value = false;
  std::optional<SocketError> error;  // unset on success
};

// True when the record's daily reset has been requested and not yet begun
// its replacement (daily_reset.state "requested").
bool dailyResetPending(const SessionRecord& session);

// Whether the session's claim holder holds an unexpired claim on a message of
// the session's bot; the caller holds the session lock, the bus lock is taken
// here (stage "nudge.has_active_claim"). Store failures answer NOT_FOUND
// "message not found", CONFLICT "message state conflict" or UPSTREAM_ERROR
// "message operation failed" (retryable).
SessionFlagResult sessionHasActiveClaimLocked(SessionPart& sessions, const Context& ctx,
                                              const SessionRecord& session);

// Nudges the head of the session's ready queue, without an idle check; true
// when a nudge was delivered, or, with replayed, found already delivered into
// the session's current pane. A stale bot-task head is quarantined with the
// session lock let go (and retaken) and the next head tried while the re-read
// record stays usable. Nothing with a pending daily reset or an ended
// context. The caller holds the session lock (sessions.mu()), not the bus lock.
SessionFlagResult nudgeReadyQueueHeadLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                       bool replayed, const SessionRecord& session);

// As nudgeReadyQueueHeadLockedWithContext, but nothing while the session
// holds an active claim or its daily reset is pending.
SessionFlagResult nudgeReadyQueueHeadIfIdleLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                             bool replayed,
                                                             const SessionRecord& session);

// After a reconciliation that released releasedIDs: the idle-checked head
// nudge when any were released, else nothing.
SessionFlagResult nudgeStaleReadyMessagesLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                           const SessionRecord& session,
                                                           const std::vector<std::string>& releasedIDs);

// After a session caller's own ack, release or activity completion: the
// idle-checked head nudge of its session, when that is still alive with the
// authority's generation and no daily reset is pending. Nothing for the
// owner or an unreadable record. Takes the session lock; the caller holds
// no lock and ignores the answer.
std::optional<SocketError> nudgeNextReadyForSessionAuthority(SessionPart& sessions, const Context& ctx,
                                                             const SocketRequest& request,
                                                             const messageAuthority& authority);

// sessions.nudge: nudges the selected session about params.MessageID and
// answers ok, message_id, session_id, attempted_at and, once set,
// succeeded_at. CONFLICT "session is not alive", "session is resetting",
// "message is not receivable by session"; FORBIDDEN "message bot does not
// match session"; the selection's, the store's and the delivery's errors.
// Takes the session lock for the whole operation.
std::expected<OrderedJSON, SocketError> nudgeSession(SessionPart& sessions, const Context& ctx,
                                                     const SocketRequest& request,
                                                     const SessionNudgeParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_READY_QUEUE_NUDGE_H_
