#include "bus/message_handlers.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "bus/authority.h"
#include "bus/bus_time.h"
#include "bus/claims.h"
#include "bus/cloud_mutations.h"
#include "bus/diagnostics.h"
#include "bus/ids.h"
#include "bus/inbox.h"
#include "bus/local_insert.h"
#include "bus/log_events.h"
#include "bus/managed_sessions.h"
#include "bus/message_spool.h"
#include "bus/ready_queue.h"
#include "bus/timed_stage.h"

namespace vantle::bus {
namespace {

std::unexpected<SocketError> unavailable() {
  return std::unexpected(
      SocketError{std::string(kUpstreamError), std::string(kLocalMessagesUnavailable), false});
}

std::unexpected<SocketError> refuse(std::string_view code, std::string_view message,
                                    bool retryable) {
  return std::unexpected(SocketError{std::string(code), std::string(message), retryable});
}

std::unexpected<SocketError> storeFailure(const Error& err) {
  return std::unexpected(classifyMessageStoreError(err));
}

const SortedJSON& paramsOf(const SocketRequest& request) {
  static const SortedJSON kNoParams = SortedJSON::object();
  return request.Params && request.Params->is_object() ? *request.Params : kNoParams;
}

// The value under key, or nullptr when params has no such key.
const SortedJSON* paramValue(const SocketRequest& request, const char* key) {
  const SortedJSON& params = paramsOf(request);
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The text parameter under key; empty when absent or of another type.
std::string stringParam(const SocketRequest& request, const char* key) {
  const SortedJSON* value = paramValue(request, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool isSessionCaller(const SocketRequest& request) {
  return request.Auth && request.Auth->Mode == "session";
}

// The renew lease: lease_ttl_ms (a whole number of milliseconds, range-checked
// by parameter validation) when present, else the default.
Duration renewLeaseFromParams(const SocketRequest& request) {
  const SortedJSON* value = paramValue(request, "lease_ttl_ms");
  if (value == nullptr || !value->is_number()) return kDefaultRenewLease;
  int64_t millis =
      value->is_number_float() ? static_cast<int64_t>(value->get<double>()) : value->get<int64_t>();
  if (millis <= 0) return kDefaultRenewLease;
  return std::chrono::milliseconds(millis);
}

// Runs fn, which returns a Result<MessageEnvelope>, as stage of request and
// hands its result back. Expects the bus lock held.
template <typename F>
Result<MessageEnvelope> runMessageStage(Daemon& d, std::string_view stage,
                                        const SocketRequest& request, F&& fn) {
  Result<MessageEnvelope> out = Fail("message stage did not run");
  Status ran = runSocketStage(
      d, stage,
      [&]() -> Status {
        if (!d.store) return Fail("message store is not open");
        out = std::forward<F>(fn)(*d.store);
        if (!out) return Fail(out.error());
        return Ok();
      },
      request);
  if (!ran) return Fail(ran.error());
  return out;
}

// What the common preflight of receive, renew, ack and release hands on.
struct messagePreflight {
  sessionAuthUnlock unlockSession;  // the session caller's session lock
  messageAuthority authority;
  std::unique_lock<std::mutex> bus;  // held
  MessageEnvelope message;           // as the authority's profile sees it
};

// The bot check of the preflight: a session acts only on its own bot's
// messages; the owner, when it named a bot, only on that bot's.
std::optional<SocketError> requireMessageBotScope(const SocketRequest& request,
                                                  const messageAuthority& authority,
                                                  const MessageEnvelope& message) {
  if (authority.isSession()) {
    if (message.BotName != authority.BotName) {
      return SocketError{std::string(kForbidden), "message bot does not match session", false};
    }
    return std::nullopt;
  }
  const SortedJSON* bot = paramValue(request, "bot");
  if (bot != nullptr && bot->is_string() && message.BotName != authority.BotName) {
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
                                                              sessionAuthUnlock unlockSession,
                                                              std::string_view readStage) {
  std::expected<messageAuthority, SocketError> authority = messageMutationAuthority(d, request);
  if (!authority) return std::unexpected(std::move(authority.error()));

  std::unique_lock<std::mutex> bus = lockBusForSocketRequest(d, request);
  Result<MessageEnvelope> message = getInboxMessageForSocketRequest(
      d, authority->Profile, stringParam(request, "message_id"), readStage, request);
  if (!message) return storeFailure(message.error());
  if (std::optional<SocketError> refused = requireMessageBotScope(request, *authority, *message)) {
    return std::unexpected(std::move(*refused));
  }
  return messagePreflight{std::move(unlockSession), std::move(*authority), std::move(bus),
                          std::move(*message)};
}

// The spool step of a send, for every stored message in order: read the
// message back as its recipient sees it and write or remove its spool file.
std::vector<MessageDispatchError> writeMessageSpoolForSendResult(
    Daemon& d, const std::vector<MessageEnvelope>& messages, const SocketRequest& request) {
  std::vector<MessageDispatchError> errors;
  for (const MessageEnvelope& sent : messages) {
    SocketRequest perMessage = socketRequestWithMessageID(request, sent.ID);
    std::unique_lock<std::mutex> bus = lockBusForSocketRequest(d, perMessage);
    Result<MessageEnvelope> stored = getInboxMessageForSocketRequest(
        d, sent.Profile, sent.ID, "local.send_spool_get_message", perMessage);
    if (!stored) {
      bus.unlock();
      errors.push_back(
          messageSpoolDispatchError(sent.ID, sent.Profile, "could not read message for spool"));
      continue;
    }
    Status spooled =
        shouldWriteMessageSpool(*stored, d.Now())
            ? runSocketStage(
                  d, "local.send_spool_write", [&] { return WriteMessageSpool(d.paths, *stored); },
                  perMessage)
            : runSocketStage(
                  d, "local.send_spool_remove",
                  [&] { return RemoveMessageSpool(stored->Profile, stored->ID, d.paths); },
                  perMessage);
    bus.unlock();
    if (!spooled) {
      errors.push_back(
          messageSpoolDispatchError(sent.ID, sent.Profile, "could not write message spool"));
    }
  }
  return errors;
}

// The local end of an ack or a release, after the preflight: op_id is for
// cloud messages only; the store change runs as stage; then the session lock
// goes, the spool file is removed and a session caller's next ready message
// is nudged.
template <typename Change>
std::expected<MessageEnvelope, SocketError> finishLocalMessage(
    Daemon& d, const SocketRequest& request, messagePreflight pre, std::string_view stage,
    std::string_view spoolAction, Change&& change) {
  if (paramValue(request, "op_id") != nullptr) {
    return refuse(kValidationError, "op_id is only supported for cloud-backed messages", false);
  }
  Result<MessageEnvelope> finished =
      runMessageStage(d, stage, request, [&](Store& store) { return change(store, d.Now()); });
  pre.bus.unlock();
  if (!finished) return storeFailure(finished.error());
  pre.unlockSession();
  syncMessageSpoolForDelivery(d, spoolAction, *finished);
  (void)nudgeNextReadyForSessionAuthority(d, Context::Background(), request, pre.authority);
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
      finishCloudMessageLocked(d, std::move(pre.bus), action, request, pre.authority, pre.message);
  if (!finished) return finished;
  syncMessageSpoolForDelivery(d, action, *finished);
  (void)nudgeNextReadyForSessionAuthority(d, Context::Background(), request, pre.authority);
  return finished;
}

}  // namespace

std::expected<sendMessagesResult, SocketError> sendMessages(Daemon& d,
                                                            const SocketRequest& request) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));

  std::expected<messageAuthority, SocketError> sender = resolveSenderAuthority(d, request);
  if (!sender) return std::unexpected(std::move(sender.error()));

  const SortedJSON* to = paramValue(request, "to");
  std::expected<std::vector<LocalMessageRecipient>, SocketError> recipients =
      resolveRecipients(d, to != nullptr ? *to : SortedJSON::array());
  if (!recipients) return std::unexpected(std::move(recipients.error()));

  LocalMessageSendRequest insert;
  insert.SenderProfile = sender->Profile;
  insert.SenderBot = sender->BotName;
  insert.Recipients = std::move(*recipients);
  insert.BodyFormat = "markdown";
  if (const SortedJSON* body = paramValue(request, "body"); body != nullptr && body->is_object()) {
    auto content = body->find("content");
    if (content != body->end() && content->is_string()) {
      insert.BodyContent = content->get<std::string>();
    }
  }
  if (const SortedJSON* refs = paramValue(request, "refs"); refs != nullptr && refs->is_object()) {
    insert.Refs = *refs;
  } else {
    insert.Refs = SortedJSON::object();
  }
  if (std::string thread = stringParam(request, "thread_id"); !thread.empty()) {
    insert.ThreadID = std::move(thread);
  }
  insert.IdempotencyKey = stringParam(request, "idempotency_key");
  if (insert.IdempotencyKey.empty()) {
    // Every send gets an outbox row, so a key is made when none was given.
    Result<std::string> key = GenerateLocalID("op", 0);
    if (!key) return refuse(kUpstreamError, "could not allocate outbox id", true);
    insert.IdempotencyKey = std::move(*key);
  }

  LocalMessageSendResult stored;
  {
    std::unique_lock<std::mutex> bus = lockBusForSocketRequest(d, request);
    Status ran = runSocketStage(
        d, "local.send_messages",
        [&]() -> Status {
          if (!d.store) return Fail("message store is not open");
          insert.CreatedAt = d.Now();
          Result<LocalMessageSendResult> result = InsertLocalMessages(*d.store, insert);
          if (!result) return Fail(result.error());
          stored = std::move(*result);
          return Ok();
        },
        request);
    if (!ran) return storeFailure(ran.error());
  }

  for (const MessageEnvelope& message : stored.Messages) {
    logLocalBusWrite(d, message, stored.OutboxID, sender->Profile, sender->BotName,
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
       dispatchLocalBusMessages(d, ctx, stored.Messages, stored.Replayed)) {
    result.DispatchErrors.push_back(std::move(err));
  }
  return result;
}

std::expected<std::optional<OrderedJSON>, SocketError> waitMessage(Daemon&, const SocketRequest&) {
  return unavailable();
}

std::expected<MessageEnvelope, SocketError> receiveMessage(Daemon& d,
                                                           const SocketRequest& request) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  if (isSessionCaller(request) && sessionAuthDailyResetPendingLocked(d, request)) {
    return refuse(kConflict, "session is resetting", false);
  }

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, std::move(*unlockSession), "local.receive_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  const Time now = d.Now();
  if (pre->message.Source == kSourceVantle) {
    // Only a cloud message waiting under the daemon's live cloud lease can be
    // received, and not twice, also not by its own holder.
    if (pre->message.Delivery.State != kDeliveryUnclaimed ||
        leaseExpired(pre->message.Delivery.LeaseExpiresAt, now)) {
      return refuse(kConflict, "message state conflict", false);
    }
    // A cloud message is received only after its private metadata and its
    // bot-task target are checked; this build has no cloud intake to do that,
    // so it is left as it is.
    return refuse(kUpstreamError, kCloudNotificationOperationsUnavailable, false);
  }

  const messageAuthority& authority = pre->authority;
  Result<MessageEnvelope> claimed =
      runMessageStage(d, "local.receive_claim_message", request, [&](Store& store) {
        return ClaimMessage(store, authority.Profile, pre->message.ID, authority.ClaimHolder,
                            authority.Session ? &*authority.Session : nullptr, authority.ScopeType,
                            authority.ScopeID, authority.Generation, kReceiveLease, now);
      });
  pre->bus.unlock();
  if (!claimed) return storeFailure(claimed.error());

  // Still under a session caller's session lock.
  syncMessageSpoolForDelivery(d, "receive", *claimed);
  logMessageReceived(d, *claimed);
  return *claimed;
}

std::expected<MessageEnvelope, SocketError> renewMessage(Daemon& d, const SocketRequest& request) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  const Duration lease = renewLeaseFromParams(request);

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, std::move(*unlockSession), "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    pre->unlockSession();
    return renewCloudMessageLocked(d, std::move(pre->bus), lease, request, pre->authority,
                                   pre->message);
  }
  if (paramValue(request, "op_id") != nullptr) {
    return refuse(kValidationError, "op_id is only supported for cloud-backed messages", false);
  }

  const messageAuthority& authority = pre->authority;
  Result<MessageEnvelope> renewed =
      runMessageStage(d, "local.renew_message", request, [&](Store& store) {
        return RenewMessage(store, authority.Profile, pre->message.ID, authority.ClaimHolder, lease,
                            d.Now());
      });
  pre->bus.unlock();
  if (!renewed) return storeFailure(renewed.error());
  pre->unlockSession();
  logLeaseRenewed(d, *renewed);
  return *renewed;
}

std::expected<MessageEnvelope, SocketError> ackMessage(Daemon& d, const SocketRequest& request) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, std::move(*unlockSession), "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return finishCloudMessage(d, request, std::move(*pre), "ack");
  }
  const std::string profile = pre->authority.Profile;
  const std::string holder = pre->authority.ClaimHolder;
  const std::string messageID = pre->message.ID;
  return finishLocalMessage(
      d, request, std::move(*pre), "local.ack_message", "ack",
      [&](Store& store, Time now) { return AckMessage(store, profile, messageID, holder, now); });
}

std::expected<MessageEnvelope, SocketError> releaseMessage(Daemon& d,
                                                           const SocketRequest& request) {
  std::expected<sessionAuthUnlock, SocketError> unlockSession = lockSessionAuthIfNeeded(d, request);
  if (!unlockSession) return std::unexpected(std::move(unlockSession.error()));
  const std::string reason = stringParam(request, "reason");

  std::expected<messagePreflight, SocketError> pre =
      preflightMessage(d, request, std::move(*unlockSession), "local.preflight_get_message");
  if (!pre) return std::unexpected(std::move(pre.error()));

  if (pre->message.Source == kSourceVantle) {
    return finishCloudMessage(d, request, std::move(*pre), "release");
  }
  const std::string profile = pre->authority.Profile;
  const std::string holder = pre->authority.ClaimHolder;
  const std::string messageID = pre->message.ID;
  return finishLocalMessage(d, request, std::move(*pre), "local.release_message", "release",
                            [&](Store& store, Time now) {
                              return ReleaseMessage(store, profile, messageID, holder, reason, now);
                            });
}

std::expected<MessageEnvelope, SocketError> completeActivity(Daemon&, const SocketRequest&) {
  return unavailable();
}

std::expected<std::vector<MessageEnvelope>, SocketError> listMessages(Daemon&,
                                                                      const SocketRequest&) {
  return unavailable();
}

std::expected<std::vector<MessageEnvelope>, SocketError> sentMessages(Daemon&,
                                                                      const SocketRequest&) {
  return unavailable();
}

void syncMessageSpoolForDeliveryWithContext(Daemon& d, const Context& ctx, std::string_view action,
                                            const MessageEnvelope& message) {
  auto remove = [&] { return RemoveMessageSpool(message.Profile, message.ID, d.paths); };
  if (action == "receive" || action == "ack" || action == "release" ||
      !shouldWriteMessageSpool(message, d.Now())) {
    (void)runSocketStageForContext(d, ctx, "spool.delivery_remove", remove);
    return;
  }
  (void)runSocketStageForContext(d, ctx, "spool.delivery_write",
                                 [&] { return WriteMessageSpool(d.paths, message); });
}

void syncMessageSpoolForDelivery(Daemon& d, std::string_view action,
                                 const MessageEnvelope& message) {
  syncMessageSpoolForDeliveryWithContext(d, Context::Background(), action, message);
}

}  // namespace vantle::bus
