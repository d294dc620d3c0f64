// Renew, ack and release of a received cloud message: the claim is changed at
// the service through the claim-operation journal and then completed locally.
//
// Renew, ack and release run one staged pipeline: replay of a completed
// operation, the pending lookup, recovery (ack and release only), the stale
// bot-task check, validation, preparation and the attempt record under the
// bus lock; the remote call and its answer check without it; then, under the
// bus lock again, the local change and the journal completion.
#ifndef VANTLE_CLOUD_CLOUD_MUTATIONS_H_
#define VANTLE_CLOUD_CLOUD_MUTATIONS_H_

#include <expected>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "cloud/cloud_part.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// The caller's authority for a message operation (defined in core/message_authority.h).
struct messageAuthority;

// Renews the caller's claim on the cloud message at the service for lease
// (journalled in whole milliseconds; the journal is searched only for this
// lease time) and then locally. A completed renew is replayed only by the
// request's op_id; a pending one with the same lease time is resumed (also
// after the local lease ran out); otherwise the stale bot-task check runs and
// an expired local lease is CONFLICT "message state conflict". The new expiry
// comes only from the service's answer: under the bus lock again the private
// metadata takes its lease_expires_at (and claimed_at, when sent), then the
// local lease (RenewCloudMessage), then the journal entry is completed;
// "notification.cloud_mutation.local_complete" and then "lease.renewed" are
// logged. An answer naming another claim is UPSTREAM_ERROR "notification
// renew response mismatch" and a metadata write failure UPSTREAM_ERROR "could
// not write notification metadata" (both retryable, the operation pending).
// The caller has released the session lock and hands over the bus lock in
// `bus` (held); it is released around the remote call and inside the stale
// bot-task check, and is not held on any return.
std::expected<MessageEnvelope, SocketError> renewCloudMessageLocked(
    CloudPart& cloud, MutexLock bus, Duration lease, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& message)
    RELEASE(cloud.messages().mu());

// Ends the caller's claim on the cloud message with action "ack" or "release"
// at the service and then locally, through the claim-operation journal (the
// request's op_id and, for a release, its reason are used): a completed
// operation is replayed from the journal and the message; a pending one is
// resumed under its op id, or completed when the message already shows it;
// otherwise the message is validated, the operation prepared and attempted,
// the service called with the bus lock released, the answer checked, and
// under the bus lock again the message re-read and changed and the journal
// entry completed. An uncertain outcome leaves the operation pending
// (UPSTREAM_ERROR "notification operation result is uncertain", retryable).
// The caller has released the session lock and hands over the bus lock in
// `bus` (held); it is released around the remote call and inside the stale
// bot-task check, and is not held on any return.
std::expected<MessageEnvelope, SocketError> finishCloudMessageLocked(
    CloudPart& cloud, MutexLock bus, std::string_view action, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& message)
    RELEASE(cloud.messages().mu());

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_MUTATIONS_H_
