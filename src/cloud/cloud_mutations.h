// Renew, ack and release of a received cloud message: the claim is changed at
// the service through the claim-operation journal and then completed locally.
//
// Both first refuse a stale bot-task message (released at the service and
// quarantined: CONFLICT "message state conflict"; release still pending:
// UPSTREAM_ERROR "message operation failed", retryable). This build has no
// cloud notification operations beyond that: both mutations then answer
// UPSTREAM_ERROR kCloudNotificationOperationsUnavailable (not retryable),
// change nothing, and keep the locking contract of the real ones.
#ifndef VANTLE_CLOUD_CLOUD_MUTATIONS_H_
#define VANTLE_CLOUD_CLOUD_MUTATIONS_H_

#include <expected>
#include <mutex>
#include <string_view>

#include "base/duration.h"
#include "cloud/cloud_part.h"
#include "store/message.h"
#include "proto/protocol.h"

namespace vantle::bus {

// The caller's authority for a message operation (defined in core/message_authority.h).
struct messageAuthority;

// The message of the error both cloud mutations answer in this build.
inline constexpr std::string_view kCloudNotificationOperationsUnavailable =
    "cloud notification operations are not available in this build";

// Renews the caller's claim on the cloud message for lease. The caller has
// released the session lock and hands over the bus lock in `bus` (held); it is
// released before any call to the service and is no longer held on return.
std::expected<MessageEnvelope, SocketError> renewCloudMessageLocked(
    CloudPart& cloud, std::unique_lock<std::mutex> bus, Duration lease, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& message);

// Ends the caller's claim on the cloud message with action "ack" or "release"
// (the request's op_id and, for a release, its reason are used). Locks as
// renewCloudMessageLocked: `bus` is held on entry and released on return.
std::expected<MessageEnvelope, SocketError> finishCloudMessageLocked(
    CloudPart& cloud, std::unique_lock<std::mutex> bus, std::string_view action,
    const SocketRequest& request, const messageAuthority& authority,
    const MessageEnvelope& message);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_MUTATIONS_H_
