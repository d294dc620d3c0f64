#include "daemon/message_handlers.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/heap_memory.h"
#include "daemon/authority.h"
#include "daemon/message_preflight.h"
#include "store/bus_time.h"
#include "store/claims.h"
#include "cloud/cloud_ingest.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_mutations.h"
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
#include "core/ready_queue_signals.h"
#include "core/timed_stage.h"
#include "runtime/runtime_nudge.h"

namespace vantle::bus {
namespace {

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

// The cloud end of an ack or a release, after the preflight (the bus lock
// handed over in bus): the session lock goes, the journaled mutation runs (it
// releases the bus lock), and on success the spool file is removed and a
// session caller's next message nudged.
std::expected<MessageEnvelope, SocketError> finishCloudMessage(
    Daemon& d, const SocketRequest& request, messagePreflight pre, MutexLock handed,
    std::string_view action) RELEASE(d.messages.mu(), d.cloud.messages().mu()) {
  MutexLock bus(std::move(handed), d.messages.mu(), d.cloud.messages().mu());
  pre.unlockSession();
  std::expected<MessageEnvelope, SocketError> finished = finishCloudMessageLocked(
      d.cloud, std::move(bus), action, request, pre.authority, pre.message);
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
  MutexLock bus = lockDaemonBusForContext(d, ctx);
  if (!holder.empty()) {
    Result<bool> active =
        runMessageStoreStage(
            d.diagnostics, d.messages, "wait.has_active_claim",
            [&](Store& store) { return HasActiveSessionClaim(store, holder, filter.BotName, d.Now()); },
            diagnosed);
    if (!active) return storeFailure(d, request, active.error());
    if (*active) return localWaitOutcome{std::nullopt, true};
  }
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
    // Committed: a main runtime of the recipient's profile and bot waiting on
    // the service's wake socket looks at its queue again. A replay stored
    // nothing, so no queue has anything new.
    if (!stored.Replayed) d.messages.readyQueueSignals().Raise(message.Profile, message.BotName);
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
        // A lease call cut off in a pass that had its full time fails the
        // wait; one in a pass that the wait's own deadline shortened does not.
        const CloudPassBudget passBudget{budget.budget, budget.shortened};
        std::expected<bool, SocketError> pass =
            timeout > Duration::zero()
                ? waitForCloudNotificationWake(
                      d.cloud, ctx, filter->Profile, filter->BotName, profileLevel,
                      normalizedCloudNotificationWaitOperationTimeout(timeout), filter->Kinds,
                      nullptr, passBudget)
                : ingestCloudNotificationWithinBudget(d.cloud, ctx, filter->Profile,
                                                      filter->BotName, profileLevel,
                                                      Duration::zero(), filter->Kinds, passBudget);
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

  std::expected<messageAuthority, SocketError> found =
      messageMutationAuthority(d, request, params.Selector);
  if (!found) return std::unexpected(std::move(found.error()));
  MutexLock bus = lockDaemonBusForSocketRequest(d, request);
  std::expected<messagePreflight, SocketError> pre =
      preflightMessageLocked(d, request, params, std::move(*unlockSession), std::move(*found),
                             "local.receive_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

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
      bus.Unlock();
      if (!quarantined) return storeFailure(d, request, quarantined.error());
      return refuse(kUpstreamError, "could not read notification metadata", true);
    }
    // A bot task whose target has changed is given back and quarantined,
    // talking to the service with no lock held.
    if (pre->message.Kind == "kestrune.task" &&
        !kestruneTaskSummaryMatchesCurrentTarget(d.cloud, messageWaitSummaryFromEnvelope(pre->message))) {
      bus.Unlock();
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
  bus.Unlock();
  if (!claimed) return storeFailure(d, request, claimed.error());

  // Still under a session caller's session lock.
  syncMessageSpoolForDelivery(d, "receive", *claimed);
  logMessageReceived(d.diagnostics, *claimed);
  pre->unlockSession();
  // A main runtime nudged about the message nudges it again should it come
  // back to the queue.
  noteTransientRuntimeMessageReceived(d.runtimes, claimed->Profile, claimed->ID);
  return *claimed;
}

std::expected<MessageEnvelope, SocketError> renewMessage(Daemon& d, const SocketRequest& request,
                                                         const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  const Duration lease = renewLeaseFromParams(params);

  std::expected<messageAuthority, SocketError> found =
      messageMutationAuthority(d, request, params.Selector);
  if (!found) return std::unexpected(std::move(found.error()));
  MutexLock bus = lockDaemonBusForSocketRequest(d, request);
  std::expected<messagePreflight, SocketError> pre =
      preflightMessageLocked(d, request, params, std::move(*unlockSession), std::move(*found),
                             "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    pre->unlockSession();
    return renewCloudMessageLocked(d.cloud, std::move(bus), lease, request, pre->authority,
                                   pre->message);
  }
  if (params.OpID) {
    return refuse(kValidationError, "op_id is only supported for cloud-backed messages", false);
  }

  const messageAuthority& authority = pre->authority;
  Result<MessageEnvelope> renewed =
      runMessageStoreStage(
          d.diagnostics, d.messages, "local.renew_message",
          [&](Store& store) {
            return RenewMessage(store, pre->message, authority.ClaimHolder, lease, d.Now());
          },
          request);
  bus.Unlock();
  if (!renewed) return storeFailure(d, request, renewed.error());
  pre->unlockSession();
  logLeaseRenewed(d.diagnostics, *renewed);
  return *renewed;
}

std::expected<MessageEnvelope, SocketError> ackMessage(Daemon& d, const SocketRequest& request,
                                                       const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));

  std::expected<messageAuthority, SocketError> found =
      messageMutationAuthority(d, request, params.Selector);
  if (!found) return std::unexpected(std::move(found.error()));
  MutexLock bus = lockDaemonBusForSocketRequest(d, request);
  std::expected<messagePreflight, SocketError> pre =
      preflightMessageLocked(d, request, params, std::move(*unlockSession), std::move(*found),
                             "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return finishCloudMessage(d, request, std::move(*pre), std::move(bus), "ack");
  }
  return finishLocalMessage(
      d, request, params, std::move(*pre), std::move(bus), "local.ack_message", "ack",
      [](Store& store, const MessageEnvelope& current, const std::string& holder, Time now) {
        return AckMessage(store, current, holder, now);
      });
}

std::expected<MessageEnvelope, SocketError> releaseMessage(Daemon& d,
                                                           const SocketRequest& request,
                                                           const MessageMutationParams& params) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  const std::string reason = params.Reason;

  std::expected<messageAuthority, SocketError> found =
      messageMutationAuthority(d, request, params.Selector);
  if (!found) return std::unexpected(std::move(found.error()));
  MutexLock bus = lockDaemonBusForSocketRequest(d, request);
  std::expected<messagePreflight, SocketError> pre =
      preflightMessageLocked(d, request, params, std::move(*unlockSession), std::move(*found),
                             "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return finishCloudMessage(d, request, std::move(*pre), std::move(bus), "release");
  }
  return finishLocalMessage(
      d, request, params, std::move(*pre), std::move(bus), "local.release_message", "release",
      [&](Store& store, const MessageEnvelope& current, const std::string& holder, Time now) {
        Result<MessageEnvelope> released = ReleaseMessage(store, current, holder, reason, now);
        if (released) {
          d.messages.readyQueueSignals().Raise(released->Profile, released->BotName);
        }
        return released;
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
  if (timeout <= Duration::zero()) return {kCloudPassBudgetWithoutTimeout, true, false};
  const Duration left = deadline - now;
  if (left <= kMessageWaitCheckPause) return {Duration::zero(), false, true};
  const Duration budget = left - kMessageWaitCheckPause;
  if (budget < kCloudPassBudgetMax) return {budget, true, true};
  return {kCloudPassBudgetMax, true, false};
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
