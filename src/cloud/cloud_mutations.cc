#include "cloud/cloud_mutations.h"

#include <chrono>
#include <functional>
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
#include "core/message_log.h"
#include "store/cloud_messages.h"

namespace vantle::bus {
namespace {

SocketError mutationFailure(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// The bot check of a re-read message: a session acts only on its own bot's
// messages; the owner, when it named a bot, only on that bot's.
std::optional<SocketError> requireFinishedMessageBotScope(const SocketRequest& request,
                                                          const messageAuthority& authority,
                                                          const MessageEnvelope& message) {
  const std::string mode = request.Auth ? request.Auth->Mode : std::string();
  if (mode == "session") {
    if (message.BotName != authority.BotName) {
      return mutationFailure(kForbidden, "message bot does not match session", false);
    }
    return std::nullopt;
  }
  if (mode == "owner" && request.Params && request.Params->is_object()) {
    auto bot = request.Params->find("bot");
    if (bot != request.Params->end() && bot->is_string() && message.BotName != authority.BotName) {
      return mutationFailure(kForbidden, "message bot does not match selected bot", false);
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

// Reads the message's private metadata as stage.
Result<PrivateCloudMessageMetadata> readMutationMetadata(CloudPart& cloud, std::string_view stage,
                                                         std::string_view profile,
                                                         std::string_view messageID,
                                                         const SocketRequest& request) {
  Result<PrivateCloudMessageMetadata> metadata = PrivateCloudMessageMetadata{};
  Status read = runSocketStage(
      cloud.diagnostics(), stage,
      [&]() -> Status {
        metadata = ReadPrivateCloudMessageMetadata(profile, messageID, cloud.paths());
        if (!metadata) return Fail(metadata.error());
        return Ok();
      },
      request);
  if (!read) return Fail(read.error());
  return metadata;
}

// What the steps before the remote call leave: an answer already (a replay),
// or the attempted journal operation and the profile to call the service with.
struct startedCloudMutation {
  std::optional<MessageEnvelope> answered;
  AgentProfile profile;
  CloudNotificationClaimOperation op;
};

// Steps 2 to 9 of the pipeline for operation with lease (0 for ack and
// release): replay, pending lookup, recovery (never for a renew), the stale
// bot-task check (ack and renew, only when nothing is pending), validation,
// preparation, the attempt record and the start event. bus holds the bus
// lock on entry and on return (the stale check releases and retakes it).
std::expected<startedCloudMutation, SocketError> startCloudMutationLocked(
    CloudPart& cloud, MutexLock& bus, std::string_view operation, Duration lease,
    const SocketRequest& request, const messageAuthority& authority, const MessageEnvelope& given)
    REQUIRES(cloud.messages().mu()) {
  const std::string& profile = authority.Profile;
  const std::string& holder = authority.ClaimHolder;
  const std::string messageID = given.ID;
  const bool renew = operation == "renew";
  startedCloudMutation started;

  std::expected<std::optional<MessageEnvelope>, SocketError> replayed =
      replayDoneCloudMessageMutationLocked(cloud, profile, holder, operation, lease, request,
                                           given);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  if (*replayed) {
    started.answered = std::move(**replayed);
    return started;
  }

  std::expected<ClaimOperationLookup, SocketError> pending =
      pendingCloudMessageMutationLocked(cloud, profile, messageID, operation, lease, request);
  if (!pending) return std::unexpected(std::move(pending.error()));

  if (!renew) {
    std::expected<std::optional<MessageEnvelope>, SocketError> recovered =
        recoverLocallyCompletedCloudMutation(cloud, cloud.now(), *pending, holder,
                                             request, given);
    if (!recovered) return std::unexpected(std::move(recovered.error()));
    if (*recovered) {
      started.answered = std::move(**recovered);
      return started;
    }
  }

  MessageEnvelope message = given;
  if ((renew || operation == "ack") && !pending->Found) {
    staleMutationCheck check = rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
        cloud, cloud.now(), bus, [] {}, request, authority, message);
    if (check.refused) return std::unexpected(std::move(check.error));
    message = std::move(check.message);
  }

  if (Status valid =
          validateCloudMessageMutation(holder, cloud.now(), pending->Found, message);
      !valid) {
    return std::unexpected(classifyMessageStoreError(valid.error()));
  }

  std::expected<preparedCloudMutation, SocketError> prepared = prepareCloudMessageMutationLocked(
      cloud, cloud.now(), profile, messageID, holder, operation, request, lease);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (prepared->AlreadyDone) {
    std::expected<MessageEnvelope, SocketError> done = replayCompletedCloudMessageMutation(
        holder, message, prepared->Metadata, prepared->Operation);
    if (!done) return std::unexpected(std::move(done.error()));
    started.answered = std::move(*done);
    return started;
  }

  std::expected<CloudNotificationClaimOperation, SocketError> attempted =
      recordCloudNotificationClaimOperationAttempt(cloud, request, prepared->Operation,
                                                   cloud.now(),
                                                   "could not prepare notification operation");
  if (!attempted) return std::unexpected(std::move(attempted.error()));
  started.op = std::move(*attempted);
  started.profile = std::move(prepared->Profile);
  logCloudMutationStart(cloud.diagnostics(), request, started.op);
  return started;
}

// Step 11: the remote call of op as stage "cloud.remote_<operation>", with
// no lock held. call gets the client and returns the service's answer. A
// failure is logged and mapped (handleCloudMessageMutationError).
template <typename Reply, typename Call>
std::expected<Reply, SocketError> callCloudMutationRemote(CloudPart& cloud,
                                                          const SocketRequest& request,
                                                          const CloudNotificationClaimOperation& op,
                                                          Call&& call) {
  DiagnosticsPart& diagnostics = cloud.diagnostics();
  const auto remoteStart = std::chrono::steady_clock::now();
  Result<Reply> reply = Reply{};
  (void)runSocketStage(
      diagnostics, "cloud.remote_" + op.Operation,
      [&]() -> Status {
        NotificationClient* client = cloud.client();
        if (client == nullptr) {
          reply = Fail(errNotificationClientNotConfigured());
        } else {
          reply = call(*client);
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
        handleCloudMessageMutationError(cloud, reply.error(), op, cloud.now()));
  }
  logCloudMutationRemoteEnd(diagnostics, request, op, remoteTook, std::nullopt);
  return std::move(*reply);
}

// Step 12: the answer must name op's claim and notification. Otherwise the
// failure ("empty notification <noun> response" when it names nothing,
// "notification <noun> response mismatch" else) is recorded and logged, and
// the caller gets UPSTREAM_ERROR "notification <noun> response mismatch",
// retryable. Runs without the bus lock.
std::optional<SocketError> checkCloudMutationReply(
    CloudPart& cloud, const SocketRequest& request,
    const CloudNotificationClaimOperation& op, std::string_view noun, bool empty,
    std::string_view claimID, std::string_view notificationID) {
  if (!empty && claimID == op.ClaimID && notificationID == op.NotificationID) return std::nullopt;
  const std::string mismatch = "notification " + std::string(noun) + " response mismatch";
  const Error failure(empty ? "empty notification " + std::string(noun) + " response" : mismatch);
  (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, failure,
                                                     cloud.now());
  logCloudMutationFailed(cloud.diagnostics(), request, op, failure);
  return mutationFailure(kUpstreamError, mismatch, true);
}

// The local change of one operation, under the bus lock after the re-read,
// the pending check and the metadata check: gets the message as re-read and
// the metadata just read, and returns the stored message or the answer.
// recordFailure offers an error as the operation's failure and logs it.
using cloudLocalChange = std::function<std::expected<MessageEnvelope, SocketError>(
    const MessageEnvelope& current, PrivateCloudMessageMetadata& metadata,
    const std::function<void(const Error&)>& recordFailure)>;

// What the local completion hands back: the stored message, and whether it
// was changed here (false: a done record of the operation was replayed).
struct completedCloudMutation {
  MessageEnvelope message;
  bool changed = false;
};

// Steps 14 to 16 of the pipeline, with the bus lock held again: the re-read,
// the bot scope, the pending record, the metadata, the local change of
// operation, the journal completion and the local_complete event; or, when
// the pending record is gone, the replay of its done record.
std::expected<completedCloudMutation, SocketError> completeCloudMutationLocked(
    CloudPart& cloud, const SocketRequest& request,
    const messageAuthority& authority, std::string_view messageID,
    const CloudNotificationClaimOperation& op, std::chrono::steady_clock::time_point localStart,
    const cloudLocalChange& change) REQUIRES(cloud.messages().mu()) {
  DiagnosticsPart& diagnostics = cloud.diagnostics();
  localCompletionStage stage(diagnostics, request);
  // Offers err as op's failure (kept only while op is pending as it is) and logs it.
  const std::function<void(const Error&)> recordFailure = [&](const Error& err) {
    (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, err,
                                                       cloud.now());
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
        mutationFailure(kUpstreamError, "could not inspect notification operation", true));
  }

  if (!pending->Found) {
    // Something else completed or dropped the operation meanwhile.
    Result<ClaimOperationLookup> done = readDoneCloudNotificationClaimOperationForSocketRequest(
        cloud, op.OpID, "cloud.local_completion.done_operation_read", request);
    if (!done) {
      return std::unexpected(
          mutationFailure(kUpstreamError, "could not inspect notification operation", true));
    }
    if (done->Found && sameCloudNotificationClaimOperation(done->Operation, op)) {
      Result<PrivateCloudMessageMetadata> metadata =
          readMutationMetadata(cloud, "cloud.local_completion.replay_metadata_read",
                               authority.Profile, messageID, request);
      if (!metadata) {
        return std::unexpected(
            mutationFailure(kUpstreamError, "could not read notification metadata", true));
      }
      std::expected<MessageEnvelope, SocketError> replayed = replayCompletedCloudMessageMutation(
          authority.ClaimHolder, *current, *metadata, done->Operation);
      if (!replayed) return std::unexpected(std::move(replayed.error()));
      stage.done();
      return completedCloudMutation{std::move(*replayed), false};
    }
    recordFailure(Error("notification operation disappeared before local completion"));
    return std::unexpected(
        mutationFailure(kUpstreamError, "notification operation result is uncertain", true));
  }

  if (!sameCloudNotificationClaimOperation(pending->Operation, op)) {
    recordFailure(Error("notification operation changed before local completion"));
    return std::unexpected(mutationFailure(kConflict, "notification operation id conflict", false));
  }

  Result<PrivateCloudMessageMetadata> metadata = readMutationMetadata(
      cloud, "cloud.local_completion.metadata_read", authority.Profile, messageID, request);
  if (!metadata) {
    recordFailure(metadata.error());
    return std::unexpected(
        mutationFailure(kUpstreamError, "could not read notification metadata", true));
  }
  if (metadata->ClaimID != op.ClaimID || metadata->NotificationID != op.NotificationID) {
    recordFailure(Error("notification metadata changed before local completion"));
    return std::unexpected(mutationFailure(kConflict, "notification operation id conflict", false));
  }

  std::expected<MessageEnvelope, SocketError> changed = change(*current, *metadata, recordFailure);
  if (!changed) return std::unexpected(std::move(changed.error()));

  Status completed = completeCloudNotificationClaimOperationForSocketRequest(
      cloud, request, "cloud.local_completion.operation_complete", op, cloud.now());
  if (!completed) {
    logCloudMutationFailed(diagnostics, request, op, completed.error());
    return std::unexpected(
        mutationFailure(kUpstreamError, "could not complete notification operation", true));
  }
  stage.done();
  logCloudMutationLocalComplete(diagnostics, request, op,
                                std::chrono::steady_clock::now() - localStart);
  return completedCloudMutation{std::move(*changed), true};
}

}  // namespace

std::expected<MessageEnvelope, SocketError> renewCloudMessageLocked(
    CloudPart& cloud, MutexLock handed, Duration lease, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& given) {
  // bus goes with this frame, so the lock is free on every way out.
  MutexLock bus(std::move(handed), cloud.messages().mu());
  const std::string messageID = given.ID;
  std::expected<startedCloudMutation, SocketError> started =
      startCloudMutationLocked(cloud, bus, "renew", lease, request, authority, given);
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->answered) return std::move(*started->answered);
  const CloudNotificationClaimOperation& op = started->op;

  bus.Unlock();
  // No deadline of its own: the client's request time limit bounds the call.
  std::expected<CloudNotificationLease, SocketError> granted =
      callCloudMutationRemote<CloudNotificationLease>(
          cloud, request, op, [&](NotificationClient& client) {
            return client.RenewNotification(Context::Background(), started->profile, op.ClaimID,
                                            std::chrono::milliseconds(op.LeaseTTLMs), op.OpID);
          });
  if (!granted) return std::unexpected(std::move(granted.error()));
  const bool empty = granted->ClaimID.empty() && granted->NotificationID.empty() &&
                     granted->LeaseExpiresAt.empty();
  if (std::optional<SocketError> mismatch =
          checkCloudMutationReply(cloud, request, op, "renew", empty, granted->ClaimID,
                                  granted->NotificationID)) {
    return std::unexpected(std::move(*mismatch));
  }

  relockBusForSocketRequest(cloud.messages(), bus, request);
  const auto localStart = std::chrono::steady_clock::now();
  std::expected<completedCloudMutation, SocketError> completed = completeCloudMutationLocked(
      cloud, request, authority, messageID, op, localStart,
      [&](const MessageEnvelope& current, PrivateCloudMessageMetadata& metadata,
          const std::function<void(const Error&)>& recordFailure)
          REQUIRES(cloud.messages().mu()) -> std::expected<MessageEnvelope, SocketError> {
        // The new times come from the service's answer, never from the local clock.
        metadata.LeaseExpiresAt = granted->LeaseExpiresAt;
        if (!granted->ClaimedAt.empty()) metadata.ClaimedAt = granted->ClaimedAt;
        Status written = runSocketStage(
            cloud.diagnostics(), "cloud.local_completion.metadata_write",
            [&]() -> Status { return WritePrivateCloudMessageMetadata(cloud.paths(), metadata); },
            request);
        if (!written) {
          recordFailure(written.error());
          return std::unexpected(
              mutationFailure(kUpstreamError, "could not write notification metadata", true));
        }
        Result<MessageEnvelope> renewed = runMessageStoreStage(
            cloud.diagnostics(), cloud.messages(), "cloud.local_completion.renew_message",
            [&](Store& store) {
              return RenewCloudMessage(store, authority.Profile, current.ID, authority.ClaimHolder,
                                       granted->LeaseExpiresAt, cloud.now());
            },
            request);
        if (!renewed) {
          recordFailure(renewed.error());
          return std::unexpected(classifyMessageStoreError(renewed.error()));
        }
        return std::move(*renewed);
      });
  if (!completed) return std::unexpected(std::move(completed.error()));
  if (completed->changed) logLeaseRenewed(cloud.diagnostics(), completed->message);
  return std::move(completed->message);
}

std::expected<MessageEnvelope, SocketError> finishCloudMessageLocked(
    CloudPart& cloud, MutexLock handed, std::string_view action, const SocketRequest& request,
    const messageAuthority& authority, const MessageEnvelope& given) {
  // bus goes with this frame, so the lock is free on every way out.
  MutexLock bus(std::move(handed), cloud.messages().mu());
  const std::string messageID = given.ID;
  constexpr Duration kNoLease{0};
  std::expected<startedCloudMutation, SocketError> started =
      startCloudMutationLocked(cloud, bus, action, kNoLease, request, authority, given);
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->answered) return std::move(*started->answered);
  const CloudNotificationClaimOperation& op = started->op;
  const bool ack = action == "ack";

  bus.Unlock();
  // No deadline of its own: the client's request time limit bounds the call.
  std::expected<CloudNotificationClaimMutation, SocketError> reply =
      callCloudMutationRemote<CloudNotificationClaimMutation>(
          cloud, request, op, [&](NotificationClient& client) {
            if (ack) {
              return client.AckNotification(Context::Background(), started->profile, op.ClaimID,
                                            op.OpID);
            }
            return client.ReleaseNotification(Context::Background(), started->profile, op.ClaimID,
                                              op.OpID);
          });
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (std::optional<SocketError> mismatch = checkCloudMutationReply(
          cloud, request, op, "claim", false, reply->ClaimID, reply->NotificationID)) {
    return std::unexpected(std::move(*mismatch));
  }

  relockBusForSocketRequest(cloud.messages(), bus, request);
  const auto localStart = std::chrono::steady_clock::now();
  std::expected<completedCloudMutation, SocketError> completed = completeCloudMutationLocked(
      cloud, request, authority, messageID, op, localStart,
      [&](const MessageEnvelope&, PrivateCloudMessageMetadata&,
          const std::function<void(const Error&)>& recordFailure)
          REQUIRES(cloud.messages().mu()) -> std::expected<MessageEnvelope, SocketError> {
        Result<MessageEnvelope> finished = runMessageStoreStage(
            cloud.diagnostics(), cloud.messages(),
            "cloud.local_completion." + std::string(action) + "_message",
            [&](Store& store) {
              return finishCloudClaimedMessage(
                  store, authority.Profile, messageID, authority.ClaimHolder,
                  ack ? kDeliveryAcked : kDeliveryReleased, ack ? std::string() : op.ReleaseReason,
                  cloud.now());
            },
            request);
        if (!finished) {
          recordFailure(finished.error());
          return std::unexpected(classifyMessageStoreError(finished.error()));
        }
        return std::move(*finished);
      });
  if (!completed) return std::unexpected(std::move(completed.error()));
  if (completed->changed) {
    logMessageProxied(cloud.diagnostics(), action, completed->message);
  }
  return std::move(completed->message);
}

}  // namespace vantle::bus
