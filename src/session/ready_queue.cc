#include "session/ready_queue.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "cloud/ready_queue_heads.h"
#include "cloud/stale_kestrune_task.h"
#include "core/diagnostics.h"
#include "core/internal_request.h"
#include "core/store_socket_error.h"
#include "store/inbox.h"
#include "session/managed_sessions.h"
#include "home/session_record.h"
#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

// Defined below.
std::optional<SocketError> dispatchLocalBusMessage(SessionPart& sessions, const Context& ctx,
                                                   bool replayed, const MessageEnvelope& message);

// The operation name under which dispatch work is timed and logged.
constexpr std::string_view kDispatchReadyQueueOp = "messages.dispatch_ready_queue";

// The request under which daemon-initiated dispatch work is timed.
SocketRequest internalDispatchSocketRequest(std::string_view profile, std::string_view messageID) {
  return internalCloudReleaseSocketRequest(kDispatchReadyQueueOp, profile, messageID);
}

struct dispatchTarget {
  std::string profile;
  std::string bot;
};

// The head of the ready queue found by step one of a head dispatch.
struct headRead {
  std::optional<MessageWaitSummary> head;
  std::optional<SocketError> error;
};

// Reads the head of profile's and botName's ready queue under busMu. A stale
// bot-task head is quarantined with no lock held and the head read again; a
// head that stays stale after its quarantine ends the read with an error
// rather than looping.
headRead findReadyHead(SessionPart& sessions, const Context& ctx, std::string_view profile,
                       std::string_view botName) {
  MessageListFilter filter;
  filter.Profile = std::string(profile);
  filter.BotName = std::string(botName);
  std::set<std::string> quarantined;
  for (;;) {
    Result<std::optional<MessageWaitSummary>> head;
    {
      MutexLock bus = lockBusForContext(sessions.cloud().messages(), ctx);
      head = waitReadyMessageSummaryForDispatchLocked(sessions.cloud(), ctx, filter);
    }
    if (head) return {std::move(*head), std::nullopt};
    const staleKestruneTaskTargetError* stale = head.error().As<staleKestruneTaskTargetError>();
    if (stale == nullptr) return {std::nullopt, classifyMessageStoreError(head.error())};
    if (!quarantined.insert(stale->MessageID).second) {
      return {std::nullopt, classifyMessageStoreError(Error("stale kestrune task head is still ready"))};
    }
    Result<MessageEnvelope> moved = quarantineCloudMessageForStaleKestruneTaskTarget(
        sessions.cloud(), ctx, stale->Profile, stale->MessageID, sessions.now());
    if (!moved) return {std::nullopt, classifyMessageStoreError(moved.error())};
  }
}

}  // namespace

std::vector<MessageDispatchError> dispatchReadyQueueHeads(SessionPart& sessions,
                                                          const Context& ctx) {
  std::vector<MessageDispatchError> errors;
  if (ctx.Done()) return errors;
  std::vector<dispatchTarget> targets;
  {
    ReaderMutexLock lock(sessions.profiles().mu());
    for (const auto& [name, bot] : sessions.profiles().state().BotRegistry) {
      if (!bot.ManagedSession.Enabled || bot.Handle.empty()) continue;
      targets.push_back(dispatchTarget{bot.Handle, name});
    }
  }
  for (const dispatchTarget& target : targets) {
    if (ctx.Done()) break;
    readyQueueHeadDispatch outcome =
        dispatchReadyQueueHeadWithContext(sessions, ctx, target.profile, target.bot);
    if (outcome.error) {
      errors.push_back(
          messageDispatchErrorFromSocketError(outcome.headID, target.profile, *outcome.error));
    }
  }
  return errors;
}

readyQueueHeadDispatch dispatchReadyQueueHeadWithContext(SessionPart& sessions,
                                                         const Context& parent,
                                                         std::string_view profile,
                                                         std::string_view botName) {
  const Context ctx =
      contextWithDiagnosticSocketRequest(parent, internalDispatchSocketRequest(profile, ""));
  if (ctx.Done()) return {};

  headRead found = findReadyHead(sessions, ctx, profile, botName);
  if (found.error) return {"", found.error};
  if (!found.head) return {};
  readyQueueHeadDispatch outcome{found.head->MessageID, std::nullopt};
  if (ctx.Done()) return outcome;

  // A plain lock: this wait is not one of the request's timed lock waits.
  MutexLock session(sessions.mu());
  if (ctx.Done()) return outcome;

  SessionRecord record;
  ManagedSessionEnsure ensured =
      ensureManagedSessionLockedWithContext(sessions, ctx, profile, botName, &record);
  if (ensured.error) {
    outcome.error = ensured.error;
    return outcome;
  }
  if (!ensured.found || ensured.nudged) return outcome;
  if (ctx.Done()) return outcome;

  if (std::optional<SocketError> untrusted = verifySessionRuntimeTrustLocked(sessions, ctx, record)) {
    outcome.error = untrusted;
    return outcome;
  }
  if (ctx.Done()) return outcome;

  SessionFlagResult nudge = nudgeReadyQueueHeadIfIdleLockedWithContext(sessions, ctx, false, record);
  outcome.error = nudge.error;
  return outcome;
}

std::vector<MessageDispatchError> dispatchLocalBusMessages(
    SessionPart& sessions, const Context& ctx, const std::vector<MessageEnvelope>& messages,
    bool replayed) {
  std::vector<MessageDispatchError> errors;
  for (const MessageEnvelope& message : messages) {
    Context messageCtx = ctx;
    if (const SocketRequest* request = socketRequestFromContext(ctx)) {
      messageCtx = contextWithSocketRequest(ctx, socketRequestWithMessageID(*request, message.ID));
    }
    if (std::optional<SocketError> err =
            dispatchLocalBusMessage(sessions, messageCtx, replayed, message)) {
      errors.push_back(messageDispatchErrorFromSocketError(message.ID, message.Profile, *err));
    }
  }
  return errors;
}

namespace {

// Hands one message of a send to its recipient bot's managed session: under
// sessionMu (timed for ctx's request) ensures the session, checks its runtime
// trust and, unless the session holds an active claim or was just nudged by
// the ensure, nudges its ready-queue head (a replayed send skips a head
// already nudged into the same pane). No session for the bot: nothing to do.
// The caller holds no lock.
std::optional<SocketError> dispatchLocalBusMessage(SessionPart& sessions, const Context& parent,
                                                   bool replayed, const MessageEnvelope& message) {
  const Context ctx = contextWithDiagnosticSocketRequest(
      parent, internalDispatchSocketRequest(message.Profile, message.ID));
  MutexLock session = lockSessionForContext(sessions, ctx);

  SessionRecord record;
  ManagedSessionEnsure ensured =
      ensureManagedSessionLockedWithContext(sessions, ctx, message.Profile, message.BotName, &record);
  if (ensured.error) return ensured.error;
  if (!ensured.found) return std::nullopt;

  if (std::optional<SocketError> untrusted = verifySessionRuntimeTrustLocked(sessions, ctx, record)) {
    return untrusted;
  }

  SessionFlagResult claim = sessionHasActiveClaimLocked(sessions, ctx, record);
  if (claim.error) return claim.error;
  if (claim.value || ensured.nudged) return std::nullopt;

  SessionFlagResult nudge = nudgeReadyQueueHeadLockedWithContext(sessions, ctx, replayed, record);
  return nudge.error;
}

}  // namespace

}  // namespace vantle::bus
