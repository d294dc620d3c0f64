#include "cloud/cloud_mutations.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cloud/claim_operation.h"
#include "cloud/claim_operation_stages.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_mutation_log.h"
#include "cloud/cloud_mutation_prepare.h"
#include "cloud/cloud_mutation_replay.h"
#include "cloud/notification_client.h"
#include "cloud/stale_kestrune_task.h"
#include "core/message_authority.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "store/cloud_messages.h"

namespace vantle::bus {
namespace {

std::unexpected<SocketError> unavailable() {
  return std::unexpected(SocketError{std::string(kUpstreamError),
                                     std::string(kCloudNotificationOperationsUnavailable), false});
}

Time mutationNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The stale bot-task check every cloud mutation starts with: a stale task
// message is released and quarantined instead of being changed. bus is held
// on entry and on return.
std::optional<SocketError> refuseStaleTaskMutation(CloudPart& cloud,
                                                   std::unique_lock<std::mutex>& bus,
                                                   const SocketRequest& request,
                                                   const messageAuthority& authority,
                                                   const MessageEnvelope& message) {
  staleMutationCheck check = rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
      cloud, mutationNow(), [&bus] { bus.unlock(); }, [&bus] { bus.lock(); }, request, authority,
      message);
  if (check.refused) return check.error;
  return std::nullopt;
}

}  // namespace

std::expected<MessageEnvelope, SocketError> renewCloudMessageLocked(
    CloudPart& cloud, std::unique_lock<std::mutex> bus, Duration, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& message) {
  std::optional<SocketError> refused =
      refuseStaleTaskMutation(cloud, bus, request, authority, message);
  bus = {};  // the bus lock is never held on return
  if (refused) return std::unexpected(std::move(*refused));
  return unavailable();
}

namespace {

SocketError finishFailure(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

Time finishNow(const cloudMutationServices& services) {
  if (services.clock != nullptr) return services.clock->Now();
  return mutationNow();
}

// The bot check of a re-read message: a session acts only on its own bot's
// messages; the owner, when it named a bot, only on that bot's.
std::optional<SocketError> requireFinishedMessageBotScope(const SocketRequest& request,
                                                          const messageAuthority& authority,
                                                          const MessageEnvelope& message) {
  const std::string mode = request.Auth ? request.Auth->Mode : std::string();
  if (mode == "session") {
    if (message.BotName != authority.BotName) {
      return finishFailure(kForbidden, "message bot does not match session", false);
    }
    return std::nullopt;
  }
  if (mode == "owner" && request.Params && request.Params->is_object()) {
    auto bot = request.Params->find("bot");
    if (bot != request.Params->end() && bot->is_string() && message.BotName != authority.BotName) {
      return finishFailure(kForbidden, "message bot does not match selected bot", false);
    }
  }
  return std::nullopt;
}

// The local completion stage of one mutation: every way out that has not
// closed it as done closes it as failed with the kind "incomplete".
class localCompletionStage {
 public:
  localCompletionStage(DiagnosticsPart& diagnostics, const SocketRequest& request)
      : tracker_(startSocketStage(diagnostics, "cloud.local_completion", request)) {}
  ~localCompletionStage() { tracker_.failed("incomplete"); }
  localCompletionStage(const localCompletionStage&) = delete;
  localCompletionStage& operator=(const localCompletionStage&) = delete;
  void done() { tracker_.done(); }

 private:
  socketStageTracker tracker_;
};

// The journal and message steps after a confirmed remote call, with the bus
// lock held again (steps 14 to 16 of the pipeline).
std::expected<MessageEnvelope, SocketError> completeFinishedCloudMessageLocked(
    CloudPart& cloud, const cloudMutationServices& services, std::string_view action,
    const SocketRequest& request, const messageAuthority& authority, std::string_view messageID,
    const CloudNotificationClaimOperation& op, std::chrono::steady_clock::time_point localStart) {
  DiagnosticsPart& diagnostics = cloud.diagnostics();
  localCompletionStage stage(diagnostics, request);
  // Offers text or err as op's failure (kept only while op is pending as it
  // is) and logs it.
  auto recordFailure = [&](const Error& err) {
    (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, err, finishNow(services));
    logCloudMutationFailed(diagnostics, request, op, err);
  };

  Result<MessageEnvelope> current =
      getInboxMessageForSocketRequest(cloud.messages(), authority.Profile, messageID,
                                      "cloud.local_completion.get_message", request);
  if (!current) {
    recordFailure(current.error());
    return std::unexpected(classifyMessageStoreError(current.error()));
  }
  if (std::optional<SocketError> refused =
          requireFinishedMessageBotScope(request, authority, *current)) {
    recordFailure(Error(refused->Message));
    return std::unexpected(std::move(*refused));
  }

  Result<ClaimOperationLookup> pending = readPendingCloudNotificationClaimOperationForSocketRequest(
      cloud, op.OpID, "cloud.local_completion.pending_operation_read", request);
  if (!pending) {
    recordFailure(pending.error());
    return std::unexpected(
        finishFailure(kUpstreamError, "could not inspect notification operation", true));
  }

  if (!pending->Found) {
    // Something else completed or dropped the operation meanwhile.
    Result<ClaimOperationLookup> done = readDoneCloudNotificationClaimOperationForSocketRequest(
        cloud, op.OpID, "cloud.local_completion.done_operation_read", request);
    if (!done) {
      return std::unexpected(
          finishFailure(kUpstreamError, "could not inspect notification operation", true));
    }
    if (done->Found && sameCloudNotificationClaimOperation(done->Operation, op)) {
      Result<PrivateCloudMessageMetadata> metadata = PrivateCloudMessageMetadata{};
      Status read = runSocketStage(
          diagnostics, "cloud.local_completion.replay_metadata_read",
          [&]() -> Status {
            metadata = ReadPrivateCloudMessageMetadata(authority.Profile, messageID, cloud.paths());
            if (!metadata) return Fail(metadata.error());
            return Ok();
          },
          request);
      if (!read) {
        return std::unexpected(
            finishFailure(kUpstreamError, "could not read notification metadata", true));
      }
      std::expected<MessageEnvelope, SocketError> replayed = replayCompletedCloudMessageMutation(
          authority.ClaimHolder, *current, *metadata, done->Operation);
      if (replayed) stage.done();
      return replayed;
    }
    recordFailure(Error("notification operation disappeared before local completion"));
    return std::unexpected(
        finishFailure(kUpstreamError, "notification operation result is uncertain", true));
  }

  if (!sameCloudNotificationClaimOperation(pending->Operation, op)) {
    recordFailure(Error("notification operation changed before local completion"));
    return std::unexpected(finishFailure(kConflict, "notification operation id conflict", false));
  }

  Result<PrivateCloudMessageMetadata> metadata = PrivateCloudMessageMetadata{};
  Status read = runSocketStage(
      diagnostics, "cloud.local_completion.metadata_read",
      [&]() -> Status {
        metadata = ReadPrivateCloudMessageMetadata(authority.Profile, messageID, cloud.paths());
        if (!metadata) return Fail(metadata.error());
        return Ok();
      },
      request);
  if (!read) {
    recordFailure(read.error());
    return std::unexpected(
        finishFailure(kUpstreamError, "could not read notification metadata", true));
  }
  if (metadata->ClaimID != op.ClaimID || metadata->NotificationID != op.NotificationID) {
    recordFailure(Error("notification metadata changed before local completion"));
    return std::unexpected(finishFailure(kConflict, "notification operation id conflict", false));
  }

  const bool ack = action == "ack";
  Result<MessageEnvelope> finished = Fail("message stage did not run");
  Status changed = runSocketStage(
      diagnostics, "cloud.local_completion." + std::string(action) + "_message",
      [&]() -> Status {
        Store* store = cloud.messages().store();
        if (store == nullptr) {
          finished = Fail("message store is not open");
        } else {
          finished = finishCloudClaimedMessage(
              *store, authority.Profile, messageID, authority.ClaimHolder,
              ack ? kDeliveryAcked : kDeliveryReleased, ack ? std::string() : op.ReleaseReason,
              finishNow(services));
        }
        if (!finished) return Fail(finished.error());
        return Ok();
      },
      request);
  if (!changed) {
    recordFailure(changed.error());
    return std::unexpected(classifyMessageStoreError(changed.error()));
  }

  Status completed = completeCloudNotificationClaimOperationForSocketRequest(
      cloud, request, "cloud.local_completion.operation_complete", op, finishNow(services));
  if (!completed) {
    logCloudMutationFailed(diagnostics, request, op, completed.error());
    return std::unexpected(
        finishFailure(kUpstreamError, "could not complete notification operation", true));
  }
  stage.done();
  logCloudMutationLocalComplete(diagnostics, request, op,
                                std::chrono::steady_clock::now() - localStart);
  if (services.logMessageProxied) services.logMessageProxied(action, *finished);
  return std::move(*finished);
}

}  // namespace

std::expected<MessageEnvelope, SocketError> finishCloudMessageLocked(
    CloudPart& cloud, const cloudMutationServices& services, std::unique_lock<std::mutex> bus,
    std::string_view action, const SocketRequest& request, const messageAuthority& authority,
    const MessageEnvelope& given) {
  // The exit guard: `bus` goes with this frame, so the lock is free on every
  // way out; bus.owns_lock() is the held flag.
  const std::string& profile = authority.Profile;
  const std::string& holder = authority.ClaimHolder;
  const std::string messageID = given.ID;
  constexpr Duration kNoLease{0};

  std::expected<std::optional<MessageEnvelope>, SocketError> replayed =
      replayDoneCloudMessageMutationLocked(cloud, profile, holder, action, kNoLease, request,
                                           given);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  if (*replayed) return std::move(**replayed);

  std::expected<ClaimOperationLookup, SocketError> pending =
      pendingCloudMessageMutationLocked(cloud, profile, messageID, action, kNoLease, request);
  if (!pending) return std::unexpected(std::move(pending.error()));

  std::expected<std::optional<MessageEnvelope>, SocketError> recovered =
      recoverLocallyCompletedCloudMutation(cloud, finishNow(services), *pending, holder, request,
                                           given);
  if (!recovered) return std::unexpected(std::move(recovered.error()));
  if (*recovered) return std::move(**recovered);

  MessageEnvelope message = given;
  if (action == "ack" && !pending->Found) {
    staleMutationCheck check = rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
        cloud, finishNow(services), [&bus] { bus.unlock(); },
        [&] { bus = lockBusForSocketRequest(cloud.messages(), request); }, request, authority,
        message);
    if (check.refused) return std::unexpected(std::move(check.error));
    message = std::move(check.message);
  }

  if (Status valid =
          validateCloudMessageMutation(holder, finishNow(services), pending->Found, message);
      !valid) {
    return std::unexpected(classifyMessageStoreError(valid.error()));
  }

  std::expected<preparedCloudMutation, SocketError> prepared = prepareCloudMessageMutationLocked(
      cloud, finishNow(services), profile, messageID, holder, action, request, kNoLease);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->AlreadyDone) {
    return replayCompletedCloudMessageMutation(holder, message, prepared->Metadata,
                                               prepared->Operation);
  }

  std::expected<CloudNotificationClaimOperation, SocketError> attempted =
      recordCloudNotificationClaimOperationAttempt(cloud, request, prepared->Operation,
                                                   finishNow(services),
                                                   "could not prepare notification operation");
  if (!attempted) return std::unexpected(std::move(attempted.error()));
  const CloudNotificationClaimOperation op = std::move(*attempted);
  DiagnosticsPart& diagnostics = cloud.diagnostics();
  logCloudMutationStart(diagnostics, request, op);

  bus.unlock();
  // No deadline of its own: the client's request time limit bounds the call.
  const auto remoteStart = std::chrono::steady_clock::now();
  Result<CloudNotificationClaimMutation> reply = CloudNotificationClaimMutation{};
  (void)runSocketStage(
      diagnostics, "cloud.remote_" + std::string(action),
      [&]() -> Status {
        NotificationClient* client = cloud.client();
        if (client == nullptr) {
          reply = Fail(errNotificationClientNotConfigured());
        } else if (action == "ack") {
          reply = client->AckNotification(Context::Background(), prepared->Profile, op.ClaimID,
                                          op.OpID);
        } else {
          reply = client->ReleaseNotification(Context::Background(), prepared->Profile, op.ClaimID,
                                              op.OpID);
        }
        if (!reply) return Fail(reply.error());
        return Ok();
      },
      request);
  const Duration remoteTook = std::chrono::steady_clock::now() - remoteStart;
  if (!reply) {
    logCloudMutationRemoteEnd(diagnostics, request, op, remoteTook, reply.error());
    logCloudMutationFailed(diagnostics, request, op, reply.error());
    return std::unexpected(
        handleCloudMessageMutationError(cloud, reply.error(), op, finishNow(services)));
  }
  logCloudMutationRemoteEnd(diagnostics, request, op, remoteTook, std::nullopt);

  if (reply->ClaimID != op.ClaimID || reply->NotificationID != op.NotificationID) {
    const Error mismatch("notification claim response mismatch");
    (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, mismatch,
                                                       finishNow(services));
    logCloudMutationFailed(diagnostics, request, op, mismatch);
    return std::unexpected(
        finishFailure(kUpstreamError, "notification claim response mismatch", true));
  }

  bus = lockBusForSocketRequest(cloud.messages(), request);
  return completeFinishedCloudMessageLocked(cloud, services, action, request, authority, messageID,
                                            op, std::chrono::steady_clock::now());
}

}  // namespace vantle::bus
