// The replay of one pending operation of the claim-operation journal by the
// bus repair: it decides whether the operation is already done, cannot be
// replayed, or must go to the service again; when it must, it is sent with
// its own op id as idempotency key, the local message is changed and the
// journal record completed or kept. What was done is reported as one
// RepairAction.
//
// Unlike the socket mutations, the replay holds the session lock and then the
// bus lock for its whole run, the call to the service included, and reads no
// HTTP status: an error is either one of the client's two uncertainty errors
// (the operation stays pending) or definitive (the operation is dropped).
#ifndef VANTLE_CLOUD_CLAIM_OPERATION_REPLAY_H_
#define VANTLE_CLOUD_CLAIM_OPERATION_REPLAY_H_

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_part.h"
#include "cloud/repair_action.h"
#include "home/profiles.h"
#include "store/message.h"

namespace vantle::bus {

// The reasons of replay outcomes that other parts of the repair compare.
inline constexpr std::string_view kReplayedOperationReason = "pending notification operation replayed";

// An action about op: its local message id, op id and state ("pending") as
// message, operation and from state.
RepairAction claimOperationRepairAction(const CloudNotificationClaimOperation& op,
                                        std::string_view action, std::string_view toState,
                                        std::string_view reason);

// What the local message says about replaying op (steps A7 to A10): an
// action that ends the replay ("replay_op" for a holder mismatch or a local
// state that cannot safely be replayed; "complete_op" to "done" when the
// message already shows the result, which the caller must then complete in
// the journal), or nullopt when the operation may be sent. Pure.
std::optional<RepairAction> claimOperationLocalReplayCheck(const CloudNotificationClaimOperation& op,
                                                           const MessageEnvelope& message);

// Replays the pending operation op at now and reports what became of it.
// After a definitive refusal of an ack or a release whose message was a
// claimed cloud message with a holder, the claim is asked about through the
// cloud part's abandonment hook (report and recover set): an abandoned claim
// is released locally when its lease has expired ("release_message") or
// requeued locally under its cloud lease ("requeue_message", which raises
// the ready-queue signals of its profile and bot). Errors (the
// action is then empty): reading the done record, the journal writes that
// must succeed, reading the message (a missing message is an outcome), the
// abandonment check and its store changes, and an unknown operation. The
// caller holds the session lock and the bus lock; the service is called with
// both held and ctx unchanged.
Result<RepairAction> replayPendingCloudClaimOperationLocked(
    CloudPart& cloud, const Context& ctx, Time now, const CloudNotificationClaimOperation& op)
    REQUIRES(cloud.sessions().sessionMu(), cloud.messages().mu());

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLAIM_OPERATION_REPLAY_H_
