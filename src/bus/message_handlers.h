// The daemon's handlers of the message operations: local send, wait, receive,
// renew, ack, release, activity completion, list and sent, and the spool
// follow-up of a delivery change.
//
// Send, receive, renew, ack and release are served. Wait, activity
// completion, list and sent are not yet: they answer UPSTREAM_ERROR
// kLocalMessagesUnavailable (not retryable) and change nothing. The
// signatures are the ones dispatch shapes its answers from.
//
// Every handler runs its store work as named stages under the bus lock, with
// a session caller's session lock taken first (lockSessionAuthIfNeeded).
#ifndef VANTLE_BUS_MESSAGE_HANDLERS_H_
#define VANTLE_BUS_MESSAGE_HANDLERS_H_

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "bus/daemon.h"
#include "bus/message.h"
#include "bus/protocol.h"

namespace vantle::bus {

// The message of the error the operations not yet served answer.
inline constexpr std::string_view kLocalMessagesUnavailable =
    "local messages are not available in this build";

// What messages.send answers with: the send's outbox id, one envelope per
// recipient (sender view) and the dispatch failures reported beside them.
struct sendMessagesResult {
  std::string OutboxID;
  std::vector<MessageEnvelope> Messages;
  std::vector<MessageDispatchError> DispatchErrors;
};

// The lease a receive gives a local message; the caller cannot choose it.
inline constexpr Duration kReceiveLease = std::chrono::seconds(600);
// The lease of a renew without lease_ttl_ms.
inline constexpr Duration kDefaultRenewLease = std::chrono::seconds(600);

// Each handler takes the decoded, authorised request; the caller holds no lock.

// messages.send: stores one local message per recipient in one idempotent
// transaction, refreshes each message's spool file and hands each to its
// recipient's managed session. Only the authority checks, the outbox id and
// the store can fail it; spool and delivery failures come back as dispatch
// errors beside the result.
std::expected<sendMessagesResult, SocketError> sendMessages(Daemon& d,
                                                            const SocketRequest& request);
// messages.wait: the ready head's summary in its JSON form, or nullopt when
// the wait timed out.
std::expected<std::optional<OrderedJSON>, SocketError> waitMessage(Daemon& d,
                                                                   const SocketRequest& request);
// messages.receive: claims the message for the caller under a 600 s lease and
// returns it claimed.
std::expected<MessageEnvelope, SocketError> receiveMessage(Daemon& d, const SocketRequest& request);
// messages.renew: moves the caller's lease to now + lease_ttl_ms (600 s when
// absent) and returns the message.
std::expected<MessageEnvelope, SocketError> renewMessage(Daemon& d, const SocketRequest& request);
// messages.ack: ends the caller's claim as acknowledged; a repeat by the same
// holder answers the acknowledged message again.
std::expected<MessageEnvelope, SocketError> ackMessage(Daemon& d, const SocketRequest& request);
// messages.release: gives the caller's claim back (a local message becomes
// unclaimed again) with the request's reason.
std::expected<MessageEnvelope, SocketError> releaseMessage(Daemon& d, const SocketRequest& request);
// activity.complete: the acknowledged message.
std::expected<MessageEnvelope, SocketError> completeActivity(Daemon& d,
                                                             const SocketRequest& request);
// messages.list: one page of the caller's inbox.
std::expected<std::vector<MessageEnvelope>, SocketError> listMessages(Daemon& d,
                                                                      const SocketRequest& request);
// messages.sent: one page of the messages the caller sent.
std::expected<std::vector<MessageEnvelope>, SocketError> sentMessages(Daemon& d,
                                                                      const SocketRequest& request);

// Brings a message's spool file in line with a delivery change: for the
// actions "receive", "ack" and "release" the file is removed (stage
// "spool.delivery_remove"); for any other action it is rewritten when the
// message is spool-visible now (stage "spool.delivery_write"), else removed.
// Stages are timed only when ctx carries a request. Failures are dropped: a
// spool file never fails a delivery change. The caller holds no bus lock.
void syncMessageSpoolForDeliveryWithContext(Daemon& d, const Context& ctx, std::string_view action,
                                            const MessageEnvelope& message);
// syncMessageSpoolForDeliveryWithContext with a background context.
void syncMessageSpoolForDelivery(Daemon& d, std::string_view action,
                                 const MessageEnvelope& message);

}  // namespace vantle::bus

#endif  // VANTLE_BUS_MESSAGE_HANDLERS_H_
