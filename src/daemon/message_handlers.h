// The daemon's handlers of the message operations: local send, wait, receive,
// renew, ack, release, list and sent, and the spool follow-up of a delivery
// change (activity completion has its own file, daemon/activity_handlers.h).
//
// The signatures are the ones dispatch shapes its answers from. Local
// messages change in the store alone; cloud messages also go through the
// notification intake and the cloud mutations. An owner's wait runs cloud
// passes between its local checks, which lease a notification from the
// service into the store (waiting on the wake socket when the client offers
// one). Receiving a cloud message needs the daemon's live lease on it and its
// private metadata (a message without it is quarantined); a bot task whose
// target changed is given back and quarantined. Renew, ack and release of a
// cloud message reach the service through the claim-operation journal.
//
// Every handler runs its store work as named stages under the bus lock, with
// a session caller's session lock taken first (lockSessionAuthIfNeeded).
#ifndef VANTLE_DAEMON_MESSAGE_HANDLERS_H_
#define VANTLE_DAEMON_MESSAGE_HANDLERS_H_

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "daemon/daemon.h"
#include "core/diagnostics.h"
#include "store/message.h"
#include "proto/params.h"
#include "proto/protocol.h"

namespace vantle::bus {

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

// The pause between two local checks of a wait (shorter when less is left).
inline constexpr Duration kMessageWaitCheckPause = std::chrono::milliseconds(100);
// The budget of a wait's cloud pass when the wait has no timeout.
inline constexpr Duration kCloudPassBudgetWithoutTimeout = std::chrono::milliseconds(250);
// The largest budget of a wait's cloud pass.
inline constexpr Duration kCloudPassBudgetMax = std::chrono::seconds(1);
// The largest wait timeout handed to the cloud intake.
inline constexpr Duration kCloudWaitOperationTimeoutMax = std::chrono::seconds(65);

// The budget of one cloud pass of a wait, whether a pass may run at all, and
// whether the wait's deadline made the budget shorter than a full pass's.
struct cloudNotificationWaitBudget {
  Duration budget{};
  bool run = false;
  bool shortened = false;
};

// Each handler takes the decoded, authorised request and its typed parameters
// (which it reads instead of the request's params); the caller holds no lock.

// messages.send: stores one local message per recipient in one idempotent
// transaction, refreshes each message's spool file and hands each to its
// recipient's managed session. Only the authority checks, the outbox id and
// the store can fail it; spool and delivery failures come back as dispatch
// errors beside the result.
std::expected<sendMessagesResult, SocketError> sendMessages(Daemon& d,
                                                            const SocketRequest& request,
    const SendParams& params);
// messages.wait: the ready head's summary in its JSON form, or nullopt when
// timeout_ms passed (at once for 0) with nothing ready. Checks the local queue
// every 100 ms with no lock held in between; a session caller holding an
// unexpired claim or with its daily reset pending sees nothing. An owner's
// hit also dispatches that queue's head; an owner waiting for any kind or for
// "kestrune.task" runs a cloud pass after each empty check; a pass whose own
// time ran out during its lease call finds nothing, while any other failure
// of the pass is the answer. Ends early with
// nullopt, between checks, once request.PeerGone (when set) reports that the
// client has hung up.
std::expected<std::optional<OrderedJSON>, SocketError> waitMessage(Daemon& d,
                                                                   const SocketRequest& request,
    const WaitParams& params);
// messages.receive: claims the message for the caller under a 600 s lease and
// returns it claimed.
std::expected<MessageEnvelope, SocketError> receiveMessage(Daemon& d, const SocketRequest& request,
    const MessageMutationParams& params);
// messages.renew: moves the caller's lease to now + lease_ttl_ms (600 s when
// absent) and returns the message.
std::expected<MessageEnvelope, SocketError> renewMessage(Daemon& d, const SocketRequest& request,
    const MessageMutationParams& params);
// messages.ack: ends the caller's claim as acknowledged; a repeat by the same
// holder answers the acknowledged message again.
std::expected<MessageEnvelope, SocketError> ackMessage(Daemon& d, const SocketRequest& request,
    const MessageMutationParams& params);
// messages.release: gives the caller's claim back (a local message becomes
// unclaimed again) with the request's reason.
std::expected<MessageEnvelope, SocketError> releaseMessage(Daemon& d, const SocketRequest& request,
    const MessageMutationParams& params);
// messages.list: one page of the caller's inbox (state, limit and cursor
// from the params; a session caller sees only its own live claims). Changes
// nothing; the page is one snapshot, read without the bus lock.
std::expected<std::vector<MessageEnvelope>, SocketError> listMessages(Daemon& d,
                                                                      const SocketRequest& request,
    const ListParams& params);
// messages.sent: one page of the local messages the caller's profile sent,
// each with the delivery state "sent". Changes nothing; the page is one
// snapshot, read without the bus lock.
std::expected<std::vector<MessageEnvelope>, SocketError> sentMessages(Daemon& d,
                                                                      const SocketRequest& request,
    const ListParams& params);

// The budget of a cloud pass: 250 ms without a timeout; with one, the time
// left before deadline less 100 ms, at most 1 s (shortened when that is less
// than 1 s), and no pass when 100 ms or less are left.
cloudNotificationWaitBudget cloudNotificationWaitContextTimeout(Duration timeout,
                                                                monotonicTime deadline,
                                                                monotonicTime now);
// The wait timeout handed to the cloud intake: timeout capped at 65 s; zero
// without a timeout.
Duration normalizedCloudNotificationWaitOperationTimeout(Duration timeout);
// Whether a wait for kinds may pull cloud work: no kinds, or "kestrune.task"
// among them.
bool shouldIngestCloudMessageKinds(const std::vector<std::string>& kinds);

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

#endif  // VANTLE_DAEMON_MESSAGE_HANDLERS_H_
