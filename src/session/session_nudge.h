// Sending one nudge: the one line typed into a managed session's pane to tell
// its runtime that a message waits. Whether the message may be nudged to the
// session at all, the checks of the message, the tmux session and the pane
// just before typing, the attempt and its success recorded in the record's
// last_nudge, the line typed and submitted under the tmux session's nudge
// lock, the spool file brought up to date and, for a cloud message, the
// background publish that its handling has started. One call makes at most
// one attempt; every time here is read from the system clock.
#ifndef VANTLE_SESSION_SESSION_NUDGE_H_
#define VANTLE_SESSION_SESSION_NUDGE_H_

#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "home/session_record.h"
#include "proto/protocol.h"
#include "session/session_part.h"
#include "store/message.h"

namespace vantle::bus {

// Whether message may be nudged to session at now: never while the session
// holds an unexpired claim on another message (heldOther); always when it is
// spool-visible; otherwise only a local message claimed by the session's own
// holder under an unexpired lease. Pure.
bool messageReceivableForSessionNudge(bool heldOther, Time now, const MessageEnvelope& message,
                                      const SessionRecord& session);

// The outcome of sendSessionNudgeLockedWithContext: the record as it stands
// (with the new last_nudge on success), empty with an error.
struct SessionNudgeSend {
  SessionRecord session;
  std::optional<SocketError> error;
};

// Delivers one nudge of message to session: checks, records the attempt,
// types the line, waits the submit delay, presses Enter, records success,
// refreshes the spool file and starts the handling publish of a cloud
// message. Failures are logged as "tmux.nudge_failed" with their stage. A
// context that ends stops it with the record as it is and no error. The
// caller holds the session lock through sessionLock (let go and retaken only
// on the stale bot-task path), not the bus lock or the session's nudge lock.
SessionNudgeSend sendSessionNudgeLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                   const SessionRecord& session,
                                                   const MessageEnvelope& message,
                                                   std::unique_lock<Mutex>& sessionLock);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_SESSION_NUDGE_H_
