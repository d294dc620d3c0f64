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
#include "proto/params.h"
#include "proto/protocol.h"

namespace vantle::bus {

// Runs request's operation through its table entry and returns the response:
// the request's id with ok and the shaped result, or the handler's error. A
// request whose parameters were not decoded yet (Decoded unset, as for a
// request built in the daemon) has its Params decoded by the entry's decoder
// first; a failure answers VALIDATION_ERROR with the decoder's text. Holds no
// lock itself; every handler takes its own.
SocketResponse dispatch(Daemon& d, const SocketRequest& request);

// The handlers of the operation table: each runs one operation with its typed
// parameters and shapes the answer (see the table in operations.cc).
SocketResponse healthOperation(Daemon& d, const SocketRequest& request, const HealthParams&);
SocketResponse reloadProfilesOperation(Daemon& d, const SocketRequest& request,
                                       const ReloadProfilesParams& params);
SocketResponse sendOperation(Daemon& d, const SocketRequest& request, const SendParams& params);
SocketResponse waitOperation(Daemon& d, const SocketRequest& request, const WaitParams& params);
SocketResponse receiveOperation(Daemon& d, const SocketRequest& request,
                                const MessageMutationParams& params);
SocketResponse renewOperation(Daemon& d, const SocketRequest& request,
                              const MessageMutationParams& params);
SocketResponse ackOperation(Daemon& d, const SocketRequest& request,
                            const MessageMutationParams& params);
SocketResponse releaseOperation(Daemon& d, const SocketRequest& request,
                                const MessageMutationParams& params);
SocketResponse activityCompleteOperation(Daemon& d, const SocketRequest& request,
                                         const MessageMutationParams& params);
SocketResponse listOperation(Daemon& d, const SocketRequest& request, const ListParams& params);
SocketResponse sentOperation(Daemon& d, const SocketRequest& request, const ListParams& params);
SocketResponse repairOperation(Daemon& d, const SocketRequest& request, const RepairParams& params);
// Always a refusal (registerSession).
SocketResponse sessionRegisterOperation(Daemon& d, const SocketRequest& request,
                                        const SessionRegisterParams&);
SocketResponse sessionStartOperation(Daemon& d, const SocketRequest& request,
                                     const SessionStartParams& params);
SocketResponse sessionStopOperation(Daemon& d, const SocketRequest& request,
                                    const SessionStopParams& params);
SocketResponse sessionResetCompleteOperation(Daemon& d, const SocketRequest& request,
                                             const SessionResetCompleteParams& params);
SocketResponse sessionStatusOperation(Daemon& d, const SocketRequest& request,
                                      const SessionLookupParams& params);
SocketResponse sessionNudgeOperation(Daemon& d, const SocketRequest& request,
                                     const SessionNudgeParams& params);
SocketResponse runtimeStartOperation(Daemon& d, const SocketRequest& request,
                                     const RuntimeStartParams& params);
SocketResponse runtimeStopOperation(Daemon& d, const SocketRequest& request,
                                    const RuntimeStopParams& params);
SocketResponse runtimeStatusOperation(Daemon& d, const SocketRequest& request,
                                      const RuntimeLookupParams& params);
SocketResponse runtimeListOperation(Daemon& d, const SocketRequest& request,
                                    const RuntimeLookupParams& params);

// The health object: every key present, keys in ascending byte order, empty
// lists as []. Reads the schema version under the bus lock (0 when it cannot
// be read), the profile state under the profile read lock and the pollers
// under the poller lock; the caller holds none of them.
OrderedJSON health(Daemon& d);

// The handler of sessions.register: always a refusal, CONFLICT for the owner
// (managed sessions are started with sessions.start), FORBIDDEN otherwise.
SocketError registerSession(Daemon& d, const SocketRequest& request);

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
// Takes the page by value so that a caller done with it can move it in: the
// bodies then move into the result rather than being copied.
OrderedJSON messagePageResultJSON(std::vector<MessageEnvelope> messages, long long limit);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_DISPATCH_H_
