// Giving back a fresh cloud lease the ingest will not turn into a local
// message: the declined release (a notification already known whose claim
// stays, an unwanted kind or bot, a stale task, a failed conversion) and the
// stale release (the target changed, or the caller was cancelled, between
// the lease and the local part). Both journal a "release" with the reason
// "duplicate_notification_declined" in the claim-operation journal before the
// call, so a release whose answer was lost is replayed with its op id.
#ifndef VANTLE_CLOUD_LEASE_RELEASE_H_
#define VANTLE_CLOUD_LEASE_RELEASE_H_

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "cloud/cloud_part.h"
#include "cloud/notification_client.h"
#include "home/profiles.h"
#include "proto/protocol.h"

namespace vantle::bus {

// Releases lease (only its claim id is used) with agent's credentials,
// journalled for profile under localMessageID (a pending release of the same
// message, claim and notification is resumed with its op id). Success when
// released, when the outcome is uncertain (left pending) or the service
// answered 404 or 409; else UPSTREAM_ERROR, retryable: "notification client
// is not configured", "could not prepare duplicate notification release",
// "could not release duplicate notification lease", "notification duplicate
// release response mismatch" (left pending) or "could not complete duplicate
// notification release". The caller holds neither the session lock, the bus
// lock nor the profile lock.
std::optional<SocketError> releaseDeclinedCloudNotificationLease(
    CloudPart& cloud, std::string_view profile, std::string_view localMessageID,
    std::string_view notificationID, const AgentProfile& agent, const CloudNotificationLease& lease,
    Time now);

// The same for a lease whose target changed: the claim id must have the claim
// id form ("invalid notification lease" before anything is journalled), and a
// fresh local message id is journalled every time. Texts name a "stale
// notification release"; logs "notification.stale_target_released" on
// success and warns "notification.stale_target_release_failed" on a definite
// failure or a mismatching reply. Locks as above.
std::optional<SocketError> releaseStaleCloudNotificationLease(CloudPart& cloud,
                                                              std::string_view profile,
                                                              std::string_view notificationID,
                                                              Time now, const AgentProfile& agent,
                                                              const CloudNotificationLease& lease);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_LEASE_RELEASE_H_
