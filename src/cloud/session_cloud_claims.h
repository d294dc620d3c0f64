// The cloud side of releasing a stale session's claims: what becomes of one
// cloud message that the session's claim holder still holds.
#ifndef VANTLE_CLOUD_SESSION_CLOUD_CLAIMS_H_
#define VANTLE_CLOUD_SESSION_CLOUD_CLAIMS_H_

#include <expected>
#include <string_view>

#include "base/clock.h"
#include "cloud/cloud_part.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// Hands holder's claim on the cloud message back, each step a stage of
// request (the session's release request naming the message): reads the
// private metadata, lists the message's pending journal operations (of its
// claim and notification, or all of the message when the metadata is
// unreadable) and abandons their renews; then, unless an ack or a release
// other than a declined duplicate is pending (the claim is left to it:
// false), quarantines a message whose metadata is unreadable (true), releases
// a claim whose cloud lease has expired at instant at the service with the
// reason "lease_expired" (true when the message is then released with no
// holder and no lease), or requeues it locally under its cloud lease with
// reason (true, and the ready-queue signals of its profile and bot are
// raised). UPSTREAM_ERROR "could not inspect pending notification
// operations", "could not abandon pending notification renew" or "could not
// release expired cloud session claim" (retryable), or a store error
// classified. The caller holds the session lock and the bus lock.
std::expected<bool, SocketError> releaseSessionCloudClaimLocked(CloudPart& cloud,
                                                                const SocketRequest& request,
                                                                std::string_view holder,
                                                                std::string_view reason,
                                                                Time instant,
                                                                const MessageEnvelope& message)
    REQUIRES(cloud.sessions().sessionMu(), cloud.messages().mu());

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_SESSION_CLOUD_CLAIMS_H_
