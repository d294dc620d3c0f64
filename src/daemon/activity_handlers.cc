#include "daemon/activity_handlers.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/cloud_mutation_prepare.h"
#include "cloud/cloud_mutation_replay.h"
#include "cloud/cloud_mutations.h"
#include "cloud/handling_activity.h"
#include "cloud/stale_kestrune_task.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "daemon/authority.h"
#include "daemon/message_handlers.h"
#include "daemon/message_preflight.h"
#include "session/ready_queue_nudge.h"
#include "store/claims.h"
#include "store/ids.h"

namespace vantle::bus {
namespace {

// Publishes the handling activity "complete" with the outcome "no_response"
// for the cloud message under opID, the operation id of its acknowledgement,
// on a background context that carries the request. Any failure is
// UPSTREAM_ERROR "could not publish handling completion", retryable. Called
// with no lock held.
std::optional<SocketError> publishCloudActivityCompletion(Daemon& d, const SocketRequest& request,
                                                          const MessageEnvelope& message,
                                                          std::string_view opID) {
  const Context ctx = contextWithSocketRequest(Context::Background(), request);
  Status published = publishCloudMessageHandlingActivity(d.cloud, ctx, message.Profile, message.ID,
                                                         "complete", "no_response", opID);
  if (published) return std::nullopt;
  return SocketError{std::string(kUpstreamError), "could not publish handling completion", true};
}

// activity.complete of a cloud message, after the preflight (the bus lock
// handed over in bus): acknowledges the caller's claim at the service under
// one operation id and publishes the handling activity "complete" with the
// outcome "no_response" under the same id.
std::expected<MessageEnvelope, SocketError> completeCloudActivity(
    Daemon& d, const SocketRequest& request, const MessageMutationParams& params,
    messagePreflight pre, MutexLock handed) RELEASE(d.messages.mu(), d.cloud.messages().mu()) {
  MutexLock bus(std::move(handed), d.messages.mu(), d.cloud.messages().mu());
  // The acknowledgement, the publication and the request's diagnostics share
  // the operation id, so one made here goes into the request.
  SocketRequest withOp = request;
  std::string opID = params.OpID.value_or(std::string());
  if (!params.OpID) {
    Result<std::string> made = GenerateLocalID("op", 0);
    if (!made) {
      bus.Unlock();
      return refuse(kUpstreamError, "could not allocate notification ack operation", true);
    }
    opID = std::move(*made);
    if (!withOp.Params || !withOp.Params->is_object()) withOp.Params = SortedJSON::object();
    (*withOp.Params)["op_id"] = opID;
  }

  const MessageEnvelope& message = pre.message;
  const messageAuthority& authority = pre.authority;
  if (message.Delivery.State == kDeliveryAcked &&
      message.Delivery.ClaimHolder == authority.ClaimHolder) {
    // Already acknowledged by this caller: only the publication is repeated.
    bus.Unlock();
    pre.unlockSession();
    if (std::optional<SocketError> failed =
            publishCloudActivityCompletion(d, withOp, message, opID)) {
      return std::unexpected(std::move(*failed));
    }
    syncMessageSpoolForDelivery(d, "ack", message);
    (void)nudgeNextReadyForSessionAuthority(d.sessions, Context::Background(), withOp, authority);
    return message;
  }

  // An acknowledgement pending in the journal (a retry of an uncertain one)
  // is resumed even when the local lease has run out meanwhile.
  std::expected<ClaimOperationLookup, SocketError> pending = pendingCloudMessageMutationLocked(
      d.cloud, authority.Profile, message.ID, "ack", Duration::zero(), withOp);
  if (!pending) {
    bus.Unlock();
    return std::unexpected(std::move(pending.error()));
  }
  const bool ackPending = pending->Found;
  if (!ackPending) {
    staleMutationCheck check = rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
        d.cloud, d.Now(), bus, [&pre] { pre.unlockSession(); }, withOp, authority, message);
    if (check.refused) {
      bus.Unlock();
      return std::unexpected(std::move(check.error));
    }
    pre.message = std::move(check.message);
  }
  if (Status valid = validateCloudMessageMutation(authority.ClaimHolder, d.Now(), ackPending, message);
      !valid) {
    bus.Unlock();
    return std::unexpected(classifyMessageStoreError(valid.error()));
  }

  // The acknowledgement works on the message as read again now.
  bus.Unlock();
  relockDaemonBusForSocketRequest(d, bus, withOp);
  Result<MessageEnvelope> current = getInboxMessageForSocketRequest(
      d.messages, authority.Profile, message.ID, "local.preflight_get_message", withOp);
  if (!current) return storeFailure(d, withOp, current.error());
  if (std::optional<SocketError> refused = requireMessageBotScope(params, authority, *current)) {
    return std::unexpected(std::move(*refused));
  }
  pre.unlockSession();

  std::expected<MessageEnvelope, SocketError> acked =
      finishCloudMessageLocked(d.cloud, std::move(bus), "ack", withOp, authority, *current);
  if (!acked) return acked;
  if (std::optional<SocketError> failed = publishCloudActivityCompletion(d, withOp, *acked, opID)) {
    return std::unexpected(std::move(*failed));
  }
  syncMessageSpoolForDelivery(d, "ack", *acked);
  (void)nudgeNextReadyForSessionAuthority(d.sessions, Context::Background(), withOp, authority);
  return acked;
}

}  // namespace

std::expected<MessageEnvelope, SocketError> completeActivity(Daemon& d,
                                                             const SocketRequest& request,
                                                             const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  const std::string mode = request.Auth ? request.Auth->Mode : std::string();
  if (mode != "session" && mode != "owner") {
    return refuse(kForbidden, "activity complete requires a managed session or runtime profile",
                  false);
  }

  std::expected<messageAuthority, SocketError> found =
      messageMutationAuthority(d, request, params.Selector);
  if (!found) return std::unexpected(std::move(found.error()));
  MutexLock bus = lockDaemonBusForSocketRequest(d, request);
  std::expected<messagePreflight, SocketError> pre =
      preflightMessageLocked(d, request, params, std::move(*unlockSession), std::move(*found),
                             "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return completeCloudActivity(d, request, params, std::move(*pre), std::move(bus));
  }
  return finishLocalMessage(
      d, request, params, std::move(*pre), std::move(bus), "local.activity_ack_message", "ack",
      [](Store& store, const MessageEnvelope& current, const std::string& holder, Time now) {
        return AckMessage(store, current, holder, now);
      });
}

}  // namespace vantle::bus
