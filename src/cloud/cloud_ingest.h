// The cloud notification intake: one pass leases at most one cloud
// notification of a profile from the notification API, under a journalled
// lease request (notification_wait_operation.h), and then, holding the
// session lock, the bus lock and the profile read lock, stores it as a new
// cloud message, refreshes the local message that already stands for it, or
// gives the lease back (lease_release.h).
//
// Passes of one profile never overlap: the profile's cloud-wait token
// serialises its poller and its owners' waits. Lock order: the cloud-wait
// token, the session lock, the bus lock, the profile read lock. No local lock
// is held during a call to the notification API.
#ifndef VANTLE_CLOUD_CLOUD_INGEST_H_
#define VANTLE_CLOUD_CLOUD_INGEST_H_

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_part.h"
#include "cloud/notification_client.h"
#include "home/paths.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// Leases at most one cloud notification for profile and botName (empty with
// profileLevel true when no bot is named) whose kind is among kinds (empty:
// any), recording waitTimeout in the lease request (it is not sent). ctx
// bounds the wait for the token and the lease call; its cancellation after the
// lease (not a passed deadline) releases the lease as stale. True when a new
// message was stored or a known one refreshed. Without a notification client,
// an unresolvable target, the token not taken, ctx ended or something already
// waiting locally: false and no error. Errors are UPSTREAM_ERROR (retryable)
// with the intake's texts, the store's mapped errors, or the releases'. Called
// with no lock held.
std::expected<bool, SocketError> ingestCloudNotification(CloudPart& cloud, const Context& ctx,
                                                         std::string_view profile,
                                                         std::string_view botName,
                                                         bool profileLevel, Duration waitTimeout,
                                                         const std::vector<std::string>& kinds);

// The time a message wait gives one of its cloud passes: the pass ends at
// its context's deadline, budget after it began.
struct CloudPassBudget {
  Duration budget{};  // the pass's time
  // The intake has less than a full pass's time: the wait's own deadline
  // shortened the pass, or an earlier intake of the same pass used part of it.
  bool shortened = false;
};

// The same pass as one of a message wait's cloud passes, whose time is ctx's
// deadline (budget). A lease call that this deadline cuts off is logged
// (warn "notification.lease_cut"). It fails the pass with "notification
// lease timed out" only when it had the pass's full time: the budget was not
// shortened and the profile's cloud-wait token was free when asked for.
// Otherwise the time went to the wait's own ends (its deadline, an earlier
// intake of the pass, another intake of the profile ahead of this one): the
// pass ends empty (false, no error), its lease-wait operation left pending
// so that the next pass asks again with the same idempotency key. Any other
// lease call that ended before its response (a cancelled caller, the
// client's own limit) is "notification lease timed out", and other failures
// are the plain intake's. Called with no lock held.
std::expected<bool, SocketError> ingestCloudNotificationWithinBudget(
    CloudPart& cloud, const Context& ctx, std::string_view profile, std::string_view botName,
    bool profileLevel, Duration waitTimeout, const std::vector<std::string>& kinds,
    const CloudPassBudget& budget);

// Takes profile's cloud-wait token (its one-slot queue created on first use),
// waiting until it is free or ctx ends. The first value puts the token back
// (does nothing when not taken); the second says whether it was taken. When
// heldByAnother is given, it is set to whether another held the token when
// it was asked for.
std::pair<std::function<void()>, bool> lockCloudNotificationWait(CloudPart& cloud,
                                                                 const Context& ctx,
                                                                 std::string_view profile,
                                                                 bool* heldByAnother = nullptr);

// The adopt decision for the stored message of a known notification at now.
struct CloudLeaseAdoption {
  bool requeue = false;  // drop the local claim and make the message unclaimed
  bool adopt = false;    // the message takes the new lease
};
// The caller holds the session lock and the bus lock.
std::expected<CloudLeaseAdoption, SocketError> shouldAdoptCloudNotificationLease(
    CloudPart& cloud, Time now, const MessageEnvelope& message)
    REQUIRES(cloud.sessions().sessionMu(), cloud.messages().mu());

// Whether a lease that message will not take goes back to the service: false
// only for the very claim the message holds (source "vantle", claimed, lease
// live at now, readable metadata with the new lease's claim id). Pure.
bool shouldReleaseDeclinedCloudNotificationLease(bool metadataReadable, Time now,
                                                 const MessageEnvelope& message,
                                                 const PrivateCloudMessageMetadata& metadata,
                                                 const CloudNotificationLease& lease);

// True only when sessionID has the session id form and its record file does
// not exist in the sessions directory; any other failure gives false.
bool sessionRecordMissing(std::string_view sessionID, const Paths& paths);

// True when kinds is empty or holds kind exactly. Pure.
bool cloudMessageKindAllowedByFilter(std::string_view kind, const std::vector<std::string>& kinds);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_INGEST_H_
