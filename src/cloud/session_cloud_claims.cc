/*
 * Decides what becomes of one cloud message that a stale session still holds when that session's
 * claims are released. It reads the message's private metadata and its pending claim-journal
 * operations, and abandons pending renews. Then it either leaves the claim to a pending terminal
 * operation, quarantines a message whose metadata is unreadable, releases an expired lease at the
 * service, or requeues the message locally. Each step runs as a named diagnostic stage of the
 * caller's request, under session and bus locks the caller already holds.
 */
#include "cloud/session_cloud_claims.h"

#include <string>
#include <utility>
#include <vector>

#include "cloud/abandoned_claim_release.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/stale_kestrune_task.h"
#include "core/diagnostics.h"
#include "core/ready_queue_signals.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "store/bus_time.h"
#include "store/cloud_messages.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kLeaseExpiredReason = "lease_expired";

// Every journal or release failure in this file becomes UPSTREAM_ERROR with its third field set to
// true, so the session release can be tried again.
std::unexpected<SocketError> retryableUpstream(std::string_view message) {
  return std::unexpected(SocketError{std::string(kUpstreamError), std::string(message), true});
}

}  // namespace

std::expected<bool, SocketError> releaseSessionCloudClaimLocked(CloudPart& cloud,
                                                                const SocketRequest& request,
                                                                std::string_view holder,
                                                                std::string_view reason,
                                                                Time instant,
                                                                const MessageEnvelope& message) {
  const Paths& paths = cloud.paths();
  Result<PrivateCloudMessageMetadata> metadata = runSocketStage(
      cloud.diagnostics(), "session.release_claims.metadata_read",
      [&] { return ReadPrivateCloudMessageMetadata(message.Profile, message.ID, paths); }, request);

  // A failed metadata read does not stop the function. The listing then falls back to every
  // pending operation of the local message, so the journal is still inspected.
  Result<std::vector<CloudNotificationClaimOperation>> pending = runSocketStage(
      cloud.diagnostics(), "session.release_claims.pending_ops_read",
      [&] {
        return metadata ? ListPendingCloudNotificationClaimOperationsForMessage(
                              paths, message.Profile, message.ID, metadata->ClaimID,
                              metadata->NotificationID)
                        : ListPendingCloudNotificationClaimOperationsForLocalMessage(
                              paths, message.Profile, message.ID);
      },
      request);
  if (!pending) return retryableUpstream("could not inspect pending notification operations");

  for (const CloudNotificationClaimOperation& op : *pending) {
    // Only renews are abandoned; acks and releases stay pending in the journal.
    if (op.Operation != "renew") continue;
    Status abandoned = runSocketStage(
        cloud.diagnostics(), "session.release_claims.abandon_renew",
        [&] { return AbandonCloudNotificationClaimOperation(paths, op); }, request);
    // The loop stops at the first abandon that fails, leaving any later renews in the list
    // pending.
    if (!abandoned) return retryableUpstream("could not abandon pending notification renew");
  }
  // This uses the list read before the abandons. A pending terminal operation decides the claim's
  // outcome, so the message is left as it is and false is returned.
  if (HasPendingTerminalCloudNotificationClaimOperation(*pending)) return false;

  // Quarantine runs under a fresh background context that carries request.
  if (!metadata) {
    const Context ctx = contextWithSocketRequest(Context::Background(), request);
    Result<MessageEnvelope> quarantined =
        quarantineCloudMessageForMissingMetadata(cloud, ctx, message.Profile, message.ID, instant);
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
    return true;
  }

  if (leaseExpired(message.Delivery.LeaseExpiresAt, instant)) {
    // A stage of its own rather than runSocketStage: the release needs the
    // caller's locks, which the analysis cannot see inside a stage's callable.
    socketStageTracker stage = startSocketStage(
        cloud.diagnostics(), "session.release_claims.expired_cloud_release", request);
    Result<RepairAction> released = releaseAbandonedCloudClaimLocked(
        cloud, Context::Background(), kLeaseExpiredReason, instant, message);
    if (!released) {
      stage.failed("store_error");
      return retryableUpstream("could not release expired cloud session claim");
    }
    stage.done();
    // The release result alone does not decide the answer. The message is read again, and a
    // release that left the delivery in any other state gives false.
    Result<MessageEnvelope> current = runMessageStoreStage(
        cloud.diagnostics(), cloud.messages(), "session.release_claims.refetch_message",
        [&](Store& store) { return GetInboxMessage(store, message.Profile, message.ID); }, request);
    if (!current) return std::unexpected(classifyMessageStoreError(current.error()));
    const MessageDelivery& delivery = current->Delivery;
    return delivery.State == kDeliveryReleased && !delivery.ClaimHolder && !delivery.LeaseExpiresAt;
  }

  // The lease is still live at instant, so the message goes back to the local queue under holder
  // and reason.
  Result<MessageEnvelope> requeued = runMessageStoreStage(
      cloud.diagnostics(), cloud.messages(), "session.release_claims.requeue_cloud_message",
      [&](Store& store) {
        return RequeueCloudMessageLocally(store, message.Profile, message.ID, holder, reason,
                                          instant);
      },
      request);
  if (!requeued) return std::unexpected(classifyMessageStoreError(requeued.error()));
  // The signal is raised only after a successful requeue, so waiters for this profile and bot are
  // woken only when the requeue took effect.
  cloud.messages().readyQueueSignals().Raise(message.Profile, message.BotName);
  return true;
}

}  // namespace vantle::bus
