/*
 * Releases a claim whose holder will not act on it again. It reads the message's private metadata,
 * and if that metadata cannot be read it quarantines the message instead. Otherwise it builds a
 * "release" selector from the metadata's claim and notification ids and begins that operation in
 * the journal under the message's claim holder. It then replays the operation at once and passes
 * the replay's action back to the caller.
 */
#include "cloud/abandoned_claim_release.h"

#include <chrono>
#include <string>

#include "cloud/claim_operation.h"
#include "cloud/claim_operation_replay.h"
#include "cloud/cloud_metadata.h"
#include "cloud/stale_kestrune_task.h"

namespace vantle::bus {
namespace {

// A zero Time means "use the clock now", truncated to nanoseconds; any other value is returned
// unchanged.
Time abandonedReleaseNow(Time now) {
  if (now != Time{}) return now;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

Result<RepairAction> releaseAbandonedCloudClaimLocked(CloudPart& cloud, const Context& ctx,
                                                      std::string_view reason, Time nowArg,
                                                      const MessageEnvelope& message) {
  // The time is resolved once, so the quarantine, the begin and the replay all stamp the same
  // instant.
  const Time now = abandonedReleaseNow(nowArg);
  Result<PrivateCloudMessageMetadata> metadata =
      ReadPrivateCloudMessageMetadata(message.Profile, message.ID, cloud.paths());
  if (!metadata) {
    Result<MessageEnvelope> quarantined =
        quarantineCloudMessageForMissingMetadata(cloud, ctx, message.Profile, message.ID, now);
    if (!quarantined) return Fail(quarantined.error());
    return RepairAction{"release_message", message.ID, "", message.Delivery.State,
                        quarantined->Delivery.State, std::string(kPrivateMetadataUnavailableReason)};
  }

  ClaimOperationSelector selector;
  selector.Operation = "release";
  selector.Profile = message.Profile;
  selector.LocalMessageID = message.ID;
  selector.ClaimID = metadata->ClaimID;
  selector.NotificationID = metadata->NotificationID;
  selector.ReleaseReason = std::string(reason);
  Result<ClaimOperationBegin> begun = BeginCloudNotificationClaimOperationForHolder(
      cloud.paths(), selector, message.Delivery.ClaimHolder.value_or(""), "", now);
  if (!begun) return Fail(begun.error());

  Result<RepairAction> action =
      replayPendingCloudClaimOperationLocked(cloud, ctx, now, begun->Operation);
  // Only the replay's generic reason is replaced; any other reason the replay sets, and any
  // failure, passes through unchanged.
  if (action && action->Reason == kReplayedOperationReason) action->Reason = std::string(reason);
  return action;
}

}  // namespace vantle::bus
