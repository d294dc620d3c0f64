#include "daemon/message_handlers.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/heap_memory.h"
#include "daemon/authority.h"
#include "store/bus_time.h"
#include "store/claims.h"
#include "cloud/cloud_ingest.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_mutation_prepare.h"
#include "cloud/cloud_mutation_replay.h"
#include "cloud/cloud_mutations.h"
#include "cloud/handling_activity.h"
#include "cloud/stale_kestrune_task.h"
#include "core/notification_target.h"
#include "cloud/cloud_wait.h"
#include "core/diagnostics.h"
#include "store/ids.h"
#include "store/inbox.h"
#include "store/local_insert.h"
#include "core/message_log.h"
#include "session/managed_sessions.h"
#include "core/message_spool.h"
#include "proto/params.h"
#include "session/ready_queue.h"
#include "cloud/ready_queue_heads.h"
#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

std::unexpected<SocketError> refuse(std::string_view code, std::string_view message,
                                    bool retryable) {
  return std::unexpected(SocketError{std::string(code), std::string(message), retryable});
}

// The answer to a store call of request that failed with err. A failure that
// is answered only as "message operation failed" is logged with its cause.
std::unexpected<SocketError> storeFailure(Daemon& d, const SocketRequest& request,
                                          const Error& err) {
  if (isUnexpectedMessageStoreError(err)) logMessageStoreFailed(d.diagnostics, request, err);
  return std::unexpected(classifyMessageStoreError(err));
}

bool isSessionCaller(const SocketRequest& request) {
  return request.Auth && request.Auth->Mode == "session";
}

// The claim holder of a session caller, from its auth: "session:" + session
// id + ":" + generation. Empty for any other caller.
std::string sessionClaimHolder(const SocketRequest& request) {
  if (!isSessionCaller(request)) return std::string();
  return bus::sessionClaimHolder(request.Auth->SessionID.value_or(""),
                                 request.Auth->SessionGeneration.value_or(""));
}

// The renew lease: lease_ttl_ms (a whole number of milliseconds, range-checked
// by parameter validation) when present, else the default.
Duration renewLeaseFromParams(const MessageMutationParams& params) {
  const int64_t millis = params.LeaseTTLMillis.value_or(0);
  if (millis <= 0) return kDefaultRenewLease;
  return std::chrono::milliseconds(millis);
}

// A page whose bodies add up to this much leaves the store's read buffers
// free but still held by the heap: an ordered, limited query keeps every row
// of the page in its sorter until the read ends.
constexpr std::size_t kLargeMessagePageBytes = 16u << 20;

// Hands the heap's free pages back to the system after reading a large page,
// before it is shaped and encoded; does nothing for a page of ordinary size.
void releaseHeapAfterLargePage(const std::vector<MessageEnvelope>& page) {
  std::size_t bytes = 0;
  for (const MessageEnvelope& message : page) bytes += message.Body.Content.size();
  if (bytes >= kLargeMessagePageBytes) ReleaseFreeHeapMemory();
}

// A copy of request named op, so that its locks and stages are reported
// under a diagnosed name of its own.
SocketRequest requestNamed(const SocketRequest& request, std::string_view op) {
  SocketRequest renamed = request;
  renamed.Op = std::string(op);
  return renamed;
}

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

// What the common preflight of receive, renew, ack and release hands on.
struct messagePreflight {
  sessionAuthUnlock unlockSession;  // the session caller's session lock
  messageAuthority authority;
  std::unique_lock<Mutex> bus;       // held
  MessageEnvelope message;           // as the authority's profile sees it
};

// Tells the analysis that the bus lock a preflight handed on in its bus is
// held, under both names it is reached by here (the analysis cannot follow a
// lock from one function to another); called only while it is.
void assertPreflightBusHeld(Daemon& d) ASSERT_CAPABILITY(d.messages.mu())
    ASSERT_CAPABILITY(d.cloud.messages().mu()) {}

// The bot check of the preflight: a session acts only on its own bot's
// messages; the owner, when it named a bot, only on that bot's.
std::optional<SocketError> requireMessageBotScope(const MessageMutationParams& params,
                                                  const messageAuthority& authority,
                                                  const MessageEnvelope& message) {
  if (authority.isSession()) {
    if (message.BotName != authority.BotName) {
      return SocketError{std::string(kForbidden), "message bot does not match session", false};
    }
    return std::nullopt;
  }
  if (params.Selector.Bot && message.BotName != authority.BotName) {
    return SocketError{std::string(kForbidden), "message bot does not match selected bot", false};
  }
  return std::nullopt;
}

// Steps 2 to 5 of the preflight, after the session lock (step 1) is held in
// unlockSession: the authority, the bus lock, the message read as stage and
// the bot check. On an error the bus lock is released; the session lock is
// released when unlockSession goes.
std::expected<messagePreflight, SocketError> preflightMessage(Daemon& d,
                                                              const SocketRequest& request,
                                                              const MessageMutationParams& params,
                                                              sessionAuthUnlock unlockSession,
                                                              std::string_view readStage) {
  std::expected<messageAuthority, SocketError> authority =
      messageMutationAuthority(d, request, params.Selector);
  if (!authority) return std::unexpected(std::move(authority.error()));

  std::unique_lock<Mutex> bus = movableBusLockForSocketRequest(d.messages, request);
  d.messages.mu().AssertHeld();  // handed on in the preflight
  Result<MessageEnvelope> message = getInboxMessageForSocketRequest(
      d.messages, authority->Profile, params.MessageID, readStage, request);
  if (!message) return storeFailure(d, request, message.error());
  if (std::optional<SocketError> refused = requireMessageBotScope(params, *authority, *message)) {
    return std::unexpected(std::move(*refused));
  }
  return messagePreflight{std::move(unlockSession), std::move(*authority), std::move(bus),
                          std::move(*message)};
}

// The spool step of a send, for every stored message in order: read the
// message back as its recipient sees it and write or remove its spool file.
// This is the send's one read of each message in its recipient's view (the
// insert answers without reading back); it stays because the bus lock was
// let go after the insert, so a replayed message may have been received or
// acknowledged since.
std::vector<MessageDispatchError> writeMessageSpoolForSendResult(
    Daemon& d, const std::vector<MessageEnvelope>& messages, const SocketRequest& request) {
  std::vector<MessageDispatchError> errors;
  for (const MessageEnvelope& sent : messages) {
    SocketRequest perMessage = socketRequestWithMessageID(request, sent.ID);
    MutexLock bus = lockBusForSocketRequest(d.messages, perMessage);
    Result<MessageEnvelope> stored = getInboxMessageForSocketRequest(
        d.messages, sent.Profile, sent.ID, "local.send_spool_get_message", perMessage);
    if (!stored) {
      bus.Unlock();
      errors.push_back(
          messageSpoolDispatchError(sent.ID, sent.Profile, "could not read message for spool"));
      continue;
    }
    Status spooled =
        shouldWriteMessageSpool(*stored, d.Now())
            ? runSocketStage(
                  d.diagnostics, "local.send_spool_write", [&] { return WriteMessageSpool(d.paths, *stored); },
                  perMessage)
            : runSocketStage(
                  d.diagnostics, "local.send_spool_remove",
                  [&] { return RemoveMessageSpool(stored->Profile, stored->ID, d.paths); },
                  perMessage);
    bus.Unlock();
    if (!spooled) {
      errors.push_back(
          messageSpoolDispatchError(sent.ID, sent.Profile, "could not write message spool"));
    }
  }
  return errors;
}

// The local end of an ack or a release, after the preflight: op_id is for
// cloud messages only; the store change runs as stage on the message the
// preflight read (the bus lock has been held since), called as
// change(store, message, claim holder, now); then the session lock goes, the
// spool file is removed and a session caller's next ready message is nudged.
template <typename Change>
std::expected<MessageEnvelope, SocketError> finishLocalMessage(
    Daemon& d, const SocketRequest& request, const MessageMutationParams& params,
    messagePreflight pre, std::string_view stage, std::string_view spoolAction, Change&& change) {
  if (params.OpID) {
    return refuse(kValidationError, "op_id is only supported for cloud-backed messages", false);
  }
  assertPreflightBusHeld(d);
  Result<MessageEnvelope> finished =
      runMessageStoreStage(
          d.diagnostics, d.messages, stage,
          [&](Store& store) { return change(store, pre.message, pre.authority.ClaimHolder, d.Now()); },
          request);
  pre.bus.unlock();
  if (!finished) return storeFailure(d, request, finished.error());
  pre.unlockSession();
  syncMessageSpoolForDelivery(d, spoolAction, *finished);
  (void)nudgeNextReadyForSessionAuthority(d.sessions, Context::Background(), request, pre.authority);
  return *finished;
}

// The cloud end of an ack or a release, after the preflight: the session lock
// goes, the journaled mutation runs (it releases the bus lock), and on success
// the spool file is removed and a session caller's next message nudged.
std::expected<MessageEnvelope, SocketError> finishCloudMessage(Daemon& d,
                                                               const SocketRequest& request,
                                                               messagePreflight pre,
                                                               std::string_view action) {
  pre.unlockSession();
  std::expected<MessageEnvelope, SocketError> finished =
      finishCloudMessageLocked(d.cloud, std::move(pre.bus), action,
                               request, pre.authority, pre.message);
  if (!finished) return finished;
  syncMessageSpoolForDelivery(d, action, *finished);
  (void)nudgeNextReadyForSessionAuthority(d.sessions, Context::Background(), request, pre.authority);
  return finished;
}

// A session caller's unexpired claim or pending daily reset keeps every
// message from it; the head of the queue otherwise, or nothing.
struct localWaitOutcome {
  std::optional<MessageWaitSummary> summary;
  bool blocked = false;
};

// One local check of a wait: the session lock (session callers), the daily
// reset and active-claim tests, and the ready-queue head under the bus lock
// (a cloud head without metadata is quarantined there). A stale bot-task head
// comes back as the head reader's staleKestruneTaskTargetError in *stale.
// holder is the session caller's claim holder, empty for the owner. The
// caller holds no lock; none is held on return.
std::expected<localWaitOutcome, SocketError> waitLocalMessageSummaryOnce(
    Daemon& d, const std::string& holder, const SocketRequest& request,
    const MessageListFilter& filter, std::optional<staleKestruneTaskTargetError>* stale) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  if (isSessionCaller(request) && sessionAuthDailyResetPendingLocked(d.sessions, request)) {
    return localWaitOutcome{std::nullopt, true};
  }

  const SocketRequest diagnosed = shouldLogSocketRequest(request)
                                      ? request
                                      : requestNamed(request, "messages.wait_local_summary");
  const Context ctx = contextWithSocketRequest(Context::Background(), diagnosed);
  MutexLock bus = lockBusForContext(d.messages, ctx);
  if (!holder.empty()) {
    Result<bool> active =
        runMessageStoreStage(
            d.diagnostics, d.messages, "wait.has_active_claim",
            [&](Store& store) { return HasActiveSessionClaim(store, holder, filter.BotName, d.Now()); },
            diagnosed);
    if (!active) return storeFailure(d, request, active.error());
    if (*active) return localWaitOutcome{std::nullopt, true};
  }
  d.cloud.messages().mu().AssertHeld();  // bus, as the cloud part names it
  Result<std::optional<MessageWaitSummary>> head =
      waitCurrentReadyMessageSummaryLocked(d.cloud, ctx, d.Now(), filter);
  bus.Unlock();
  if (!head) {
    if (const staleKestruneTaskTargetError* found = head.error().As<staleKestruneTaskTargetError>()) {
      *stale = *found;
      return localWaitOutcome{};
    }
    return storeFailure(d, request, head.error());
  }
  return localWaitOutcome{std::move(*head), false};
}

// One local check of a wait, with every stale bot-task head it meets released
// and quarantined (no lock held) before the check is repeated; a head still
// stale after its quarantine ends the check with an error instead of looping.
// The caller holds no lock; none is held on return.
std::expected<localWaitOutcome, SocketError> waitLocalMessageSummary(
    Daemon& d, const std::string& holder, const SocketRequest& request,
    const MessageListFilter& filter) {
  std::set<std::string> quarantined;
  for (;;) {
    std::optional<staleKestruneTaskTargetError> stale;
    std::expected<localWaitOutcome, SocketError> outcome =
        waitLocalMessageSummaryOnce(d, holder, request, filter, &stale);
    if (!outcome || !stale) return outcome;
    if (!quarantined.insert(stale->MessageID).second) {
      return storeFailure(d, request, Error("stale kestrune task head is still ready"));
    }
    const Context ctx = contextWithSocketRequest(Context::Background(), request);
    Result<MessageEnvelope> moved = quarantineCloudMessageForStaleKestruneTaskTarget(
        d.cloud, ctx, stale->Profile, stale->MessageID, d.Now());
    if (!moved) return storeFailure(d, request, moved.error());
  }
}

// activity.complete of a cloud message, after the preflight (bus lock held
// in pre.bus): acknowledges the caller's claim at the service under one
// operation id and publishes the handling activity "complete" with the
// outcome "no_response" under the same id.
std::expected<MessageEnvelope, SocketError> completeCloudActivity(
    Daemon& d, const SocketRequest& request, const MessageMutationParams& params,
    messagePreflight pre) {
  assertPreflightBusHeld(d);
  // The acknowledgement, the publication and the request's diagnostics share
  // the operation id, so one made here goes into the request.
  SocketRequest withOp = request;
  std::string opID = params.OpID.value_or(std::string());
  if (!params.OpID) {
    Result<std::string> made = GenerateLocalID("op", 0);
    if (!made) {
      pre.bus.unlock();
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
    pre.bus.unlock();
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
    pre.bus.unlock();
    return std::unexpected(std::move(pending.error()));
  }
  const bool ackPending = pending->Found;
  if (!ackPending) {
    staleMutationCheck check = rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
        d.cloud, d.Now(),
        [&pre] {
          pre.bus.unlock();
          pre.unlockSession();
        },
        [&] { pre.bus = movableBusLockForSocketRequest(d.messages, withOp); }, withOp, authority,
        message);
    if (check.refused) {
      pre.bus.unlock();
      return std::unexpected(std::move(check.error));
    }
    pre.message = std::move(check.message);
  }
  if (Status valid = validateCloudMessageMutation(authority.ClaimHolder, d.Now(), ackPending, message);
      !valid) {
    pre.bus.unlock();
    return std::unexpected(classifyMessageStoreError(valid.error()));
  }

  // The acknowledgement works on the message as read again now.
  pre.bus.unlock();
  pre.bus = movableBusLockForSocketRequest(d.messages, withOp);
  Result<MessageEnvelope> current = getInboxMessageForSocketRequest(
      d.messages, authority.Profile, message.ID, "local.preflight_get_message", withOp);
  if (!current) return storeFailure(d, withOp, current.error());
  if (std::optional<SocketError> refused = requireMessageBotScope(params, authority, *current)) {
    return std::unexpected(std::move(*refused));
  }
  pre.unlockSession();

  std::expected<MessageEnvelope, SocketError> acked =
      finishCloudMessageLocked(d.cloud, std::move(pre.bus), "ack",
                               withOp, authority, *current);
  if (!acked) return acked;
  if (std::optional<SocketError> failed = publishCloudActivityCompletion(d, withOp, *acked, opID)) {
    return std::unexpected(std::move(*failed));
  }
  syncMessageSpoolForDelivery(d, "ack", *acked);
  (void)nudgeNextReadyForSessionAuthority(d.sessions, Context::Background(), withOp, authority);
  return acked;
}

}  // namespace

std::expected<sendMessagesResult, SocketError> sendMessages(Daemon& d,
                                                            const SocketRequest& request,
                                                            const SendParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));

  std::expected<messageAuthority, SocketError> sender = resolveSenderAuthority(d, request, params.FromBot);
  if (!sender) return std::unexpected(std::move(sender.error()));

  std::expected<std::vector<LocalMessageRecipient>, SocketError> recipients =
      resolveRecipients(d, params.To);
  if (!recipients) return std::unexpected(std::move(recipients.error()));

  LocalMessageSendRequest insert;
  insert.SenderProfile = sender->Profile;
  insert.SenderBot = sender->BotName;
  insert.Recipients = std::move(*recipients);
  insert.BodyFormat = "markdown";
  insert.BodyContent = params.BodyContent;
  insert.Refs = params.Refs.is_object() ? params.Refs : SortedJSON::object();
  if (!params.ThreadID.empty()) insert.ThreadID = params.ThreadID;
  insert.IdempotencyKey = params.IdempotencyKey;
  if (insert.IdempotencyKey.empty()) {
    // Every send gets an outbox row, so a key is made when none was given.
    Result<std::string> key = GenerateLocalID("op", 0);
    if (!key) return refuse(kUpstreamError, "could not allocate outbox id", true);
    insert.IdempotencyKey = std::move(*key);
  }

  LocalMessageSendResult stored;
  {
    MutexLock bus = lockBusForSocketRequest(d.messages, request);
    Store* store = d.messages.store();
    Status ran = runSocketStage(
        d.diagnostics, "local.send_messages",
        [&]() -> Status {
          if (!store) return Fail("message store is not open");
          insert.CreatedAt = d.Now();
          Result<LocalMessageSendResult> result = InsertLocalMessages(*store, insert);
          if (!result) return Fail(result.error());
          stored = std::move(*result);
          return Ok();
        },
        request);
    if (!ran) return storeFailure(d, request, ran.error());
  }

  for (const MessageEnvelope& message : stored.Messages) {
    logLocalBusWrite(d.diagnostics, message, stored.OutboxID, sender->Profile, sender->BotName,
                     stored.Replayed);
  }
  // Spooling and delivery run without the session lock: delivery takes it
  // again, message by message.
  (*unlockSession)();

  sendMessagesResult result;
  result.OutboxID = stored.OutboxID;
  result.Messages = stored.Messages;
  result.DispatchErrors = writeMessageSpoolForSendResult(d, stored.Messages, request);
  Context ctx = contextWithSocketRequest(Context::Background(), request);
  for (MessageDispatchError& err :
       dispatchLocalBusMessages(d.sessions, ctx, stored.Messages, stored.Replayed)) {
    result.DispatchErrors.push_back(std::move(err));
  }
  return result;
}

std::expected<std::optional<OrderedJSON>, SocketError> waitMessage(Daemon& d,
                                                                   const SocketRequest& request,
                                                                   const WaitParams& params) {
  // A wait allows no limit or cursor: the default page from the start.
  std::expected<MessageListFilter, SocketError> filter =
      messageListFilter(d, request, params.Selector, kDefaultMessagePageSize, std::string());
  if (!filter) return std::unexpected(std::move(filter.error()));
  filter->Kinds = params.Kinds;
  const std::string holder = sessionClaimHolder(request);
  const bool owner = request.Auth && request.Auth->Mode == "owner";
  const Duration timeout =
      std::chrono::milliseconds(std::max<int64_t>(0, params.TimeoutMillis));
  const monotonicTime deadline = std::chrono::steady_clock::now() + timeout;

  // A summary answers the wait; the owner's hit also dispatches that queue's
  // head, whatever comes of it.
  auto hit = [&](const MessageWaitSummary& summary) -> std::optional<OrderedJSON> {
    if (owner) {
      (void)dispatchReadyQueueHeadWithContext(d.sessions, Context::Background(), summary.Profile,
                                              summary.BotName);
    }
    return messageWaitSummaryJSON(summary);
  };

  for (;;) {
    std::expected<localWaitOutcome, SocketError> local =
        waitLocalMessageSummary(d, holder, request, *filter);
    if (!local) return std::unexpected(std::move(local.error()));
    if (local->summary) return hit(*local->summary);

    if (!local->blocked && owner && shouldIngestCloudMessageKinds(filter->Kinds)) {
      cloudNotificationWaitBudget budget =
          cloudNotificationWaitContextTimeout(timeout, deadline, std::chrono::steady_clock::now());
      if (budget.run) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), budget.budget);
        const bool profileLevel = filter->BotName.empty();
        std::expected<bool, SocketError> pass =
            timeout > Duration::zero()
                ? waitForCloudNotificationWake(
                      d.cloud, ctx, filter->Profile, filter->BotName, profileLevel,
                      normalizedCloudNotificationWaitOperationTimeout(timeout), filter->Kinds)
                : ingestCloudNotification(d.cloud, ctx, filter->Profile, filter->BotName, profileLevel,
                                          Duration::zero(), filter->Kinds);
        cancel();
        if (!pass) return std::unexpected(std::move(pass.error()));
        local = waitLocalMessageSummary(d, holder, request, *filter);
        if (!local) return std::unexpected(std::move(local.error()));
        if (local->summary) return hit(*local->summary);
      }
    }

    if (timeout <= Duration::zero()) return std::nullopt;
    const monotonicTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // A client that has hung up gets no answer worth waiting for: the wait
    // ends now rather than holding its connection for the whole timeout.
    if (request.PeerGone && request.PeerGone()) return std::nullopt;
    // No lock is held while pausing; a daemon shutting down ends the wait
    // with nothing rather than keeping the connection for the whole timeout.
    const Duration pause = std::min<Duration>(kMessageWaitCheckPause, deadline - now);
    if (d.shutdownCtx.WaitFor(pause)) return std::nullopt;
  }
}

std::expected<MessageEnvelope, SocketError> receiveMessage(Daemon& d,
                                                           const SocketRequest& request,
                                                           const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  if (isSessionCaller(request) && sessionAuthDailyResetPendingLocked(d.sessions, request)) {
    return refuse(kConflict, "session is resetting", false);
  }

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, params, std::move(*unlockSession), "local.receive_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));
  assertPreflightBusHeld(d);

  const Time now = d.Now();
  if (pre->message.Source == kSourceVantle) {
    // Only a cloud message waiting under the daemon's live cloud lease can be
    // received, and not twice, also not by its own holder.
    if (pre->message.Delivery.State != kDeliveryUnclaimed ||
        leaseExpired(pre->message.Delivery.LeaseExpiresAt, now)) {
      return refuse(kConflict, "message state conflict", false);
    }
    // Its private metadata must still be readable: without it the message
    // can never be acknowledged at the service, so it leaves the queue.
    Result<PrivateCloudMessageMetadata> metadata = PrivateCloudMessageMetadata{};
    (void)runSocketStage(
        d.diagnostics, "cloud.receive_metadata_read",
        [&]() -> Status {
          metadata = ReadPrivateCloudMessageMetadata(pre->authority.Profile, pre->message.ID, d.paths);
          if (!metadata) return Fail(metadata.error());
          return Ok();
        },
        request);
    if (!metadata) {
      const Context ctx = contextWithSocketRequest(Context::Background(), request);
      Result<MessageEnvelope> quarantined = quarantineCloudMessageForMissingMetadata(
          d.cloud, ctx, pre->authority.Profile, pre->message.ID, now);
      pre->bus.unlock();
      if (!quarantined) return storeFailure(d, request, quarantined.error());
      return refuse(kUpstreamError, "could not read notification metadata", true);
    }
    // A bot task whose target has changed is given back and quarantined,
    // talking to the service with no lock held.
    if (pre->message.Kind == "kestrune.task" &&
        !kestruneTaskSummaryMatchesCurrentTarget(d.cloud, messageWaitSummaryFromEnvelope(pre->message))) {
      pre->bus.unlock();
      pre->unlockSession();
      const Context ctx = contextWithSocketRequest(Context::Background(), request);
      Result<MessageEnvelope> quarantined = quarantineCloudMessageForStaleKestruneTaskTarget(
          d.cloud, ctx, pre->authority.Profile, pre->message.ID, now);
      if (!quarantined) return storeFailure(d, request, quarantined.error());
      return refuse(kConflict, "message state conflict", false);
    }
  }

  const messageAuthority& authority = pre->authority;
  Result<MessageEnvelope> claimed =
      runMessageStoreStage(
          d.diagnostics, d.messages, "local.receive_claim_message",
          [&](Store& store) {
            // The bus lock has been held since the preflight read the message.
            return ClaimMessage(store, pre->message, authority.ClaimHolder,
                                authority.Session ? &*authority.Session : nullptr,
                                authority.ScopeType, authority.ScopeID, authority.Generation,
                                kReceiveLease, now);
          },
          request);
  pre->bus.unlock();
  if (!claimed) return storeFailure(d, request, claimed.error());

  // Still under a session caller's session lock.
  syncMessageSpoolForDelivery(d, "receive", *claimed);
  logMessageReceived(d.diagnostics, *claimed);
  return *claimed;
}

std::expected<MessageEnvelope, SocketError> renewMessage(Daemon& d, const SocketRequest& request,
                                                         const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  const Duration lease = renewLeaseFromParams(params);

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, params, std::move(*unlockSession),
                       "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    pre->unlockSession();
    return renewCloudMessageLocked(d.cloud, std::move(pre->bus),
                                   lease, request, pre->authority, pre->message);
  }
  if (params.OpID) {
    return refuse(kValidationError, "op_id is only supported for cloud-backed messages", false);
  }

  assertPreflightBusHeld(d);
  const messageAuthority& authority = pre->authority;
  Result<MessageEnvelope> renewed =
      runMessageStoreStage(
          d.diagnostics, d.messages, "local.renew_message",
          [&](Store& store) {
            return RenewMessage(store, pre->message, authority.ClaimHolder, lease, d.Now());
          },
          request);
  pre->bus.unlock();
  if (!renewed) return storeFailure(d, request, renewed.error());
  pre->unlockSession();
  logLeaseRenewed(d.diagnostics, *renewed);
  return *renewed;
}

std::expected<MessageEnvelope, SocketError> ackMessage(Daemon& d, const SocketRequest& request,
                                                       const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, params, std::move(*unlockSession),
                       "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return finishCloudMessage(d, request, std::move(*pre), "ack");
  }
  return finishLocalMessage(d, request, params, std::move(*pre), "local.ack_message", "ack",
                            [](Store& store, const MessageEnvelope& current,
                               const std::string& holder, Time now) {
                              return AckMessage(store, current, holder, now);
                            });
}

std::expected<MessageEnvelope, SocketError> releaseMessage(Daemon& d,
                                                           const SocketRequest& request,
                                                           const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  const std::string reason = params.Reason;

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, params, std::move(*unlockSession),
                       "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return finishCloudMessage(d, request, std::move(*pre), "release");
  }
  return finishLocalMessage(d, request, params, std::move(*pre), "local.release_message",
                            "release",
                            [&](Store& store, const MessageEnvelope& current,
                                const std::string& holder, Time now) {
                              return ReleaseMessage(store, current, holder, reason, now);
                            });
}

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

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, params, std::move(*unlockSession),
                       "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return completeCloudActivity(d, request, params, std::move(*pre));
  }
  return finishLocalMessage(d, request, params, std::move(*pre), "local.activity_ack_message",
                            "ack",
                            [](Store& store, const MessageEnvelope& current,
                               const std::string& holder, Time now) {
                              return AckMessage(store, current, holder, now);
                            });
}

namespace {

// Runs read (returning Result<T> of a Store) as stage of request on one of
// the store's read-only connections, inside one read transaction: one
// snapshot of the store, read without the bus lock while sends and deliveries
// go on. Expects no lock held.
template <typename T, typename F>
Result<T> runSnapshotStage(Daemon& d, std::string_view stage, const SocketRequest& request,
                           F&& read) {
  return runSocketStage(
      d.diagnostics, stage, [&] { return d.messages.readers().Read<T>(std::forward<F>(read)); },
      request);
}

}  // namespace

std::expected<std::vector<MessageEnvelope>, SocketError> listMessages(
    Daemon& d, const SocketRequest& request, const ListParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));

  std::expected<MessageListFilter, SocketError> filter =
      messageListFilter(d, request, params.Selector, params.Limit, params.Cursor);
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (params.State) filter->State = *params.State;
  if (isSessionCaller(request)) {
    // A session sees only what it holds now, whatever state it asked for.
    filter->ClaimHolder = sessionClaimHolder(request);
    filter->State = std::string(kDeliveryClaimed);
    filter->ActiveLeaseOnly = true;
  }

  const SocketRequest named = requestNamed(request, "messages.list_inbox");
  Result<std::vector<MessageEnvelope>> page = runSnapshotStage<std::vector<MessageEnvelope>>(
      d, "local.list_inbox_messages", named,
      [&](Store& store) { return ListInboxMessages(store, *filter, d.Now()); });
  if (!page) return storeFailure(d, request, page.error());
  releaseHeapAfterLargePage(*page);
  return std::move(*page);
}

std::expected<std::vector<MessageEnvelope>, SocketError> sentMessages(
    Daemon& d, const SocketRequest& request, const ListParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));

  std::expected<messageAuthority, SocketError> authority = messageListAuthority(d, request, params.Selector);
  if (!authority) return std::unexpected(std::move(authority.error()));
  // Absent: the default page; another type counts as 0, which the store
  // also reads as the default.
  const int64_t limit = params.Limit;
  const std::string& cursor = params.Cursor;

  const SocketRequest named = requestNamed(request, "messages.list_sent");
  Result<std::vector<MessageEnvelope>> page = runSnapshotStage<std::vector<MessageEnvelope>>(
      d, "local.list_sent_messages", named,
      [&](Store& store) { return ListSentMessages(store, authority->Profile, limit, cursor); });
  if (!page) return storeFailure(d, request, page.error());
  releaseHeapAfterLargePage(*page);
  return std::move(*page);
}

cloudNotificationWaitBudget cloudNotificationWaitContextTimeout(Duration timeout,
                                                                monotonicTime deadline,
                                                                monotonicTime now) {
  if (timeout <= Duration::zero()) return {kCloudPassBudgetWithoutTimeout, true};
  const Duration left = deadline - now;
  if (left <= kMessageWaitCheckPause) return {Duration::zero(), false};
  return {std::min<Duration>(left - kMessageWaitCheckPause, kCloudPassBudgetMax), true};
}

Duration normalizedCloudNotificationWaitOperationTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) return Duration::zero();
  return std::min<Duration>(timeout, kCloudWaitOperationTimeoutMax);
}

bool shouldIngestCloudMessageKinds(const std::vector<std::string>& kinds) {
  return kinds.empty() || std::ranges::find(kinds, "kestrune.task") != kinds.end();
}

void syncMessageSpoolForDeliveryWithContext(Daemon& d, const Context& ctx, std::string_view action,
                                            const MessageEnvelope& message) {
  syncMessageSpoolForDeliveryAt(d.diagnostics, ctx, d.paths, d.Now(), action, message);
}

void syncMessageSpoolForDelivery(Daemon& d, std::string_view action,
                                 const MessageEnvelope& message) {
  syncMessageSpoolForDeliveryWithContext(d, Context::Background(), action, message);
}

}  // namespace vantle::bus
