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

// Releases message's claim for the abandonment reason at now (zero: the
// current time). Unreadable metadata: quarantined ("release_message", the
// delivery state before and after, reason "private_metadata_unavailable").
// Otherwise a "release" with the reason is begun in the journal for the
// message's claim holder (a pending one of the same selector is resumed) and
// replayed: a done twin or a local state that already shows the release
// completes it; a message that cannot safely be released, a missing client or
// profile, an uncertain or mismatching answer, or a failed local change leave
// it pending ("replay_op"); a definite refusal abandons it ("complete_op" to
// "removed"); an accepted release leaves the message "released" with its claim
// columns cleared and reports "complete_op" to "done" with the abandonment
// reason. Errors: the quarantine, the begin, the journal reads and writes
// that must succeed, and a failed read of the message. The caller holds the
// session lock and the bus lock; the service is called with both held.
Result<RepairAction> releaseAbandonedCloudClaimLocked(CloudPart& cloud, const Context& ctx,
                                                      std::string_view reason, Time now,
                                                      const MessageEnvelope& message);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_ABANDONED_CLAIM_RELEASE_H_
