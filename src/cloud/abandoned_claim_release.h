// The release of an abandoned claim on a cloud message: the claim of a holder
// that will never act on it again (a stale session, an expired lease) is
// journalled as a release and carried out at once at the service, then
// applied locally; a message whose private metadata is gone is quarantined
// instead, without any call to the service.
#ifndef VANTLE_CLOUD_ABANDONED_CLAIM_RELEASE_H_
#define VANTLE_CLOUD_ABANDONED_CLAIM_RELEASE_H_

#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/cloud_part.h"
#include "cloud/repair_action.h"
#include "store/message.h"

namespace vantle::bus {

// Releases message's abandoned claim for reason at now (zero: the current
// time). Private metadata that cannot be read: the message is quarantined,
// nothing is sent or journaled ("release_message" from the delivery state
// before to the one after, reason "private_metadata_unavailable").
// Otherwise a "release" with reason as its release reason is begun in the
// journal for the message's claim holder (a pending one of the same selector
// is resumed) and replayed at once (replayPendingCloudClaimOperationLocked);
// the replay's action is returned, its "pending notification operation
// replayed" reason replaced by reason. Errors: the quarantine, the begin and
// the replay's own. The caller holds the session lock and the bus lock; the
// service is called with both held.
Result<RepairAction> releaseAbandonedCloudClaimLocked(CloudPart& cloud, const Context& ctx,
                                                      std::string_view reason, Time now,
                                                      const MessageEnvelope& message)
    REQUIRES(cloud.sessions().sessionMu(), cloud.messages().mu());

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_ABANDONED_CLAIM_RELEASE_H_
