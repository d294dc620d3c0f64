// Dispatch of ready queues: making sure a bot's managed session exists, is
// live and runs a trusted runtime, then nudging the head of the bot's ready
// queue into the session's pane unless the session is busy with a claimed
// message. Dispatch runs at start-up for every bot with managed sessions,
// after every send (once per stored message), for a notification poller after
// each intake and for an owner's wait that found a message. It never fails its
// caller: each failure becomes one MessageDispatchError, and a cancelled
// context is no failure.
//
// Lock order: sessionMu before busMu. The bus lock is held only around store
// reads (inside the callees) and never across tmux work or a service call.
#ifndef VANTLE_SESSION_READY_QUEUE_H_
#define VANTLE_SESSION_READY_QUEUE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "session/session_part.h"
#include "store/message.h"
#include "proto/protocol.h"

namespace vantle::bus {

// The outcome of one head dispatch.
struct readyQueueHeadDispatch {
  std::string headID;                // the head found; empty when none was
  std::optional<SocketError> error;  // unset on success and on cancellation
};

// Dispatches the head of every registry bot's ready queue whose managed
// session is enabled and whose handle is not empty (targets copied under the
// profile read lock, which is released before any dispatch); stops when ctx
// ends. Returns one error per failed target (the head found, the target's
// profile); an empty list when ctx is already done. The caller holds no lock.
std::vector<MessageDispatchError> dispatchReadyQueueHeads(SessionPart& sessions, const Context& ctx);

// Dispatches the head of profile's and botName's ready queue: reads the head
// under busMu ("nudge.ready_summary"; a stale bot-task head is quarantined
// with no lock held and the head read again), then under sessionMu ensures the
// bot's managed session, checks its runtime trust and nudges the head when the
// session is idle. Work is timed as "messages.dispatch_ready_queue" unless ctx
// already carries a diagnosed request. The caller holds no lock.
readyQueueHeadDispatch dispatchReadyQueueHeadWithContext(SessionPart& sessions, const Context& ctx,
                                                         std::string_view profile,
                                                         std::string_view botName);

// Hands every message of one send to its recipient's managed session, in
// order; a request ctx carries is given each message's message_id for the
// logs. Returns one error per failed message (its id and recipient profile),
// in message order. The caller holds no lock.
std::vector<MessageDispatchError> dispatchLocalBusMessages(
    SessionPart& sessions, const Context& ctx, const std::vector<MessageEnvelope>& messages, bool replayed);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_READY_QUEUE_H_
