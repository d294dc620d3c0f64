// Operation dispatch: routes an authorised, validated request to its handler
// and shapes the handler's answer into the response; answers health and the
// refusal of sessions.register itself.
#ifndef VANTLE_DAEMON_DISPATCH_H_
#define VANTLE_DAEMON_DISPATCH_H_

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/daemon.h"
#include "store/message.h"
#include "daemon/message_handlers.h"
#include "proto/protocol.h"

namespace vantle::bus {

// Runs request's operation (Params decoded and checked) and returns the
// response: the request's id with ok and the shaped result, or the handler's
// error. Holds no lock itself; every handler takes its own.
SocketResponse dispatch(Daemon& d, const SocketRequest& request);

// The health object: every key present, keys in ascending byte order, empty
// lists as []. Reads the schema version under the bus lock (0 when it cannot
// be read), the profile state under the profile read lock and the pollers
// under the poller lock; the caller holds none of them.
OrderedJSON health(Daemon& d);

// The handler of sessions.register: always a refusal, CONFLICT for the owner
// (managed sessions are started with sessions.start), FORBIDDEN otherwise.
SocketError registerSession(Daemon& d, const SocketRequest& request);

// The page size asked for by params' "limit": 50 when absent, a whole number
// itself, a fractional one its whole part, any other type 0.
long long limitFromParams(const SortedJSON& params);

// The cursor of a page of messages fetched with limit (below 1 counts as 50):
// the last message's id when the page is full, else nullopt (null on the wire).
std::optional<std::string> nextMessageCursor(const std::vector<MessageEnvelope>& messages,
                                             long long limit);

// The result objects of the message operations, keys in ascending order.
// messages.send: "messages", "outbox_id" and "dispatch_errors" only when not empty.
OrderedJSON sendMessagesResultJSON(const sendMessagesResult& result);
// messages.wait: the summary itself, or {"timeout": true} when there is none.
OrderedJSON waitMessageResultJSON(const std::optional<OrderedJSON>& summary);
// messages.renew: "delivery", "lease_expires_at" (null when none), "message_id".
OrderedJSON renewMessageResultJSON(const MessageEnvelope& message);
// messages.ack, messages.release and activity.complete: "delivery",
// "message_id", "ok" true, "state".
OrderedJSON messageStateResultJSON(const MessageEnvelope& message);
// messages.list and messages.sent: "messages" and "next_cursor" for limit.
OrderedJSON messagePageResultJSON(const std::vector<MessageEnvelope>& messages, long long limit);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_DISPATCH_H_
