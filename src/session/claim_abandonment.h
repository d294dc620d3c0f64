// Whether a claimed message is abandoned: its lease has run out, or the
// managed session that holds it is gone, belongs to another bot or
// generation, has lost its capability file, its tmux session or its runtime.
// The answer is a short fixed reason, which becomes the reason of the
// repair's actions, the release reason of a journaled release and the reason
// of a local requeue.
//
// Who asks with which flags:
//   user                                   check   report  recover
//   real repair at daemon start-up         locked  clear   set
//   real repair of messages.repair         locked  set     set
//   dry run of messages.repair             locked  clear   clear  (an error: not abandoned)
//   dry run without a daemon               basic
//   replay of a refused ack or release     locked  set     set
#ifndef VANTLE_SESSION_CLAIM_ABANDONMENT_H_
#define VANTLE_SESSION_CLAIM_ABANDONMENT_H_

#include <expected>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/cloud_sessions.h"
#include "session/session_part.h"
#include "home/paths.h"
#include "home/session_record.h"
#include "session/session_primitives.h"
#include "store/message.h"

namespace vantle::bus {

// The abandonment reason of a claim whose session runs an untrusted runtime.
inline constexpr std::string_view kRuntimeUntrustedAbandonment = "runtime_untrusted";

// The basic check at now, from files only (the session record and its
// capability file under paths): the first of lease_expired (a claimed
// delivery whose lease has passed), then, for a delivery naming a session,
// session_unavailable, session_not_alive, session_bot_mismatch,
// session_generation_mismatch and session_capability_unavailable that holds.
// A delivery naming no session is abandoned only for an expired lease. Never
// fails; takes no lock.
ClaimAbandonment claimAbandonmentReason(Time now, const Paths& paths,
                                        const MessageEnvelope& message);

// The basic check, then for a session claim that it did not find abandoned
// for another reason than session_not_alive: the record is read again (a
// missing file is session_unavailable, any other failure an error); a
// "stale" record of a cloud message is tmux_session_missing, any other state
// but "alive" session_not_alive; then the tmux check (liveTmuxSessionLocked
// when recover is set, inspectLiveTmuxSessionLocked when clear; a missing
// session is tmux_session_missing) and the runtime check without waiting
// (its tmux_session_missing or runtime_untrusted). A failed tmux or runtime
// check is an error carrying its message when report is set, and "not
// abandoned" when clear. The caller holds the session lock and the bus lock;
// tmux is asked with both held.
Result<ClaimAbandonment> claimAbandonmentReasonLocked(SessionPart& sessions, Time now, bool report,
                                                      bool recover, const MessageEnvelope& message);

// The session rows of the cloud intake's adopt decision for message, claimed
// under a live lease by a managed session: true when that session is gone
// (no record), not alive, of another profile, bot or generation, or its tmux
// session or pane is unusable (the record then written back "stale"); false
// when it still holds the claim. The caller holds the session lock and the
// bus lock.
std::expected<bool, SocketError> claimingSessionGoneForCloudLease(SessionPart& sessions,
                                                                  const MessageEnvelope& message);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_CLAIM_ABANDONMENT_H_
