// Renew, ack and release of a received cloud message: the claim is changed at
// the service through the claim-operation journal and then completed locally.
//
// Ack and release run the whole journaled pipeline. Renew first refuses a
// stale bot-task message (released at the service and quarantined: CONFLICT
// "message state conflict"; release still pending: UPSTREAM_ERROR "message
// operation failed", retryable); this build has nothing more for renew: it
// answers UPSTREAM_ERROR kCloudNotificationOperationsUnavailable (not
// retryable), changes nothing, and keeps the locking contract.
#ifndef VANTLE_CLOUD_CLOUD_MUTATIONS_H_
#define VANTLE_CLOUD_CLOUD_MUTATIONS_H_

#include <expected>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "cloud/cloud_part.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// The caller's authority for a message operation (defined in core/message_authority.h).
struct messageAuthority;

// The message of the error the cloud renew answers in this build.
inline constexpr std::string_view kCloudNotificationOperationsUnavailable =
    "cloud notification operations are not available in this build";

// Renews the caller's claim on the cloud message for lease. The caller has
// released the session lock and hands over the bus lock in `bus` (held); it is
// released before any call to the service and is no longer held on return.
std::expected<MessageEnvelope, SocketError> renewCloudMessageLocked(
    CloudPart& cloud, std::unique_lock<std::mutex> bus, Duration lease,
    const SocketRequest& request, const messageAuthority& authority,
    const MessageEnvelope& message);

// What a cloud mutation takes from the daemon besides the cloud part.
struct cloudMutationServices {
  // The daemon's wall clock, which must outlive the call; null: the system clock.
  const Clock* clock = nullptr;
  // Writes "message.<action>_proxied" for the stored message; unset: nothing.
  std::function<void(std::string_view action, const MessageEnvelope& message)> logMessageProxied;
};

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
    CloudPart& cloud, const cloudMutationServices& services, std::unique_lock<std::mutex> bus,
    std::string_view action, const SocketRequest& request, const messageAuthority& authority,
    const MessageEnvelope& message);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_MUTATIONS_H_
