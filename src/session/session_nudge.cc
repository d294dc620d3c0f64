#include "session/session_nudge.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/timefmt.h"
#include "cloud/cloud_metadata.h"
#include "cloud/handling_activity.h"
#include "cloud/stale_kestrune_task.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "core/message_spool.h"
#include "session/pane_typing.h"
#include "session/session_claims.h"
#include "session/session_log.h"
#include "session/session_primitives.h"
#include "session/session_runtime_health.h"
#include "session/tmux_controller.h"
#include "session/tmux_names.h"
#include "store/bus_time.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

// Nudges read the system clock in UTC, whatever clock the daemon reads.
Time nudgeSystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool nudgeIsCloudMessage(const MessageEnvelope& message) { return message.Source == "vantle"; }

// Reads the private cloud metadata of messageID of profile; an error when it
// cannot be read.
Status readCloudMetadata(SessionPart& sessions, std::string_view profile,
                         std::string_view messageID) {
  Result<PrivateCloudMessageMetadata> metadata =
      ReadPrivateCloudMessageMetadata(profile, messageID, sessions.paths());
  if (!metadata) return Fail(metadata.error());
  return Ok();
}

}  // namespace

bool messageReceivableForSessionNudge(bool heldOther, Time now, const MessageEnvelope& message,
                                      const SessionRecord& session) {
  if (heldOther) return false;
  if (shouldWriteMessageSpool(message, now)) return true;
  return !nudgeIsCloudMessage(message) && message.Delivery.State == "claimed" &&
         message.Delivery.ClaimHolder.has_value() &&
         *message.Delivery.ClaimHolder == sessionClaimHolder(session.SessionID, session.Generation) &&
         !leaseExpired(message.Delivery.LeaseExpiresAt, now);
}

namespace {

// Reads messageID of the session's profile again and checks it: NOT_FOUND
// "message not found" (or another classified store error), FORBIDDEN
// "message bot does not match session", CONFLICT "message is not receivable
// by session" (its spool file synced as "nudge_skip"), UPSTREAM_ERROR "could
// not read notification metadata" (retryable; the message quarantined),
// CONFLICT "kestrune task target is stale" (the message quarantined after
// both locks were let go; sessionLock is taken again before returning).
// The caller holds the session lock through sessionLock, not the bus lock.
std::expected<MessageEnvelope, SocketError> currentReceivableMessageForSessionNudge(
    SessionPart& sessions, const Context& ctx, std::string_view messageID,
    const SessionRecord& session, std::unique_lock<Mutex>& sessionLock) {
  MutexLock bus = lockBusForContext(sessions.messages(), sessions.cloud().messages(), ctx);
  Result<MessageEnvelope> read = getInboxMessageForContext(
      sessions.messages(), ctx, session.Profile, messageID, "nudge.current_get_message");
  if (!read) {
    bus.Unlock();
    return std::unexpected(classifyMessageStoreError(read.error()));
  }
  MessageEnvelope message = std::move(*read);
  if (message.Profile != session.Profile || message.BotName != session.BotName) {
    bus.Unlock();
    return std::unexpected(
        SocketError{std::string(kForbidden), "message bot does not match session", false});
  }

  const Time now = nudgeSystemNow();
  if (!messageReceivableForSessionNudge(false, now, message, session)) {
    bus.Unlock();
    syncMessageSpoolForDeliveryAt(sessions.diagnostics(), Context::Background(), sessions.paths(),
                                  sessions.now(), "nudge_skip", message);
    return std::unexpected(
        SocketError{std::string(kConflict), "message is not receivable by session", false});
  }
  if (!nudgeIsCloudMessage(message)) return message;

  Status metadata = runSocketStageForContext(
      sessions.diagnostics(), ctx, "nudge.current_metadata_read",
      [&] { return readCloudMetadata(sessions, session.Profile, message.ID); });
  if (!metadata) {
    Result<MessageEnvelope> quarantined = quarantineCloudMessageForMissingMetadata(
        sessions.cloud(), ctx, session.Profile, message.ID, now);
    bus.Unlock();
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
    return std::unexpected(SocketError{std::string(kUpstreamError),
                                       "could not read notification metadata", true});
  }

  if (message.Kind == "kestrune.task") {
    MessageWaitSummary summary{.MessageID = message.ID, .Profile = message.Profile,
                               .BotName = message.BotName, .Kind = message.Kind,
                               .Source = message.Source, .Refs = message.Refs};
    if (!kestruneTaskSummaryMatchesCurrentTarget(sessions.cloud(), summary)) {
      bus.Unlock();
      sessionLock.unlock();
      Result<MessageEnvelope> quarantined = quarantineCloudMessageForStaleKestruneTaskTarget(
          sessions.cloud(), ctx, session.Profile, message.ID, now);
      sessionLock = movableSessionLockForContext(sessions, ctx);
      if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
      return std::unexpected(
          SocketError{std::string(kConflict), "kestrune task target is stale", false});
    }
  }
  return message;
}

// Records session's last nudge in the spool file of messageID when the
// message is still receivable (and, for a cloud message, its metadata
// readable), else removes the file. Takes the bus lock; failures are ignored.
// The caller holds the session lock.
void refreshMessageSpoolNudgeAfterSend(SessionPart& sessions, const Context& ctx,
                                       std::string_view messageID, const SessionRecord& session) {
  MutexLock bus = lockBusForContext(sessions.messages(), ctx);
  Result<MessageEnvelope> read = getInboxMessageForContext(
      sessions.messages(), ctx, session.Profile, messageID, "nudge.refresh_spool_get_message");
  if (!read || read->Profile != session.Profile || read->BotName != session.BotName) return;
  const MessageEnvelope& message = *read;
  auto remove = [&] {
    (void)runSocketStageForContext(sessions.diagnostics(), ctx, "nudge.refresh_spool_remove", [&] {
      return RemoveMessageSpool(message.Profile, message.ID, sessions.paths());
    });
  };
  if (!messageReceivableForSessionNudge(false, nudgeSystemNow(), message, session)) {
    remove();
    return;
  }
  if (nudgeIsCloudMessage(message)) {
    Status metadata = runSocketStageForContext(
        sessions.diagnostics(), ctx, "nudge.refresh_spool_metadata_read",
        [&]() -> Status { return readCloudMetadata(sessions, session.Profile, message.ID); });
    if (!metadata) {
      remove();
      return;
    }
  }
  (void)runSocketStageForContext(sessions.diagnostics(), ctx, "nudge.refresh_spool_update", [&] {
    return UpdateMessageSpoolNudge(sessions.paths(), session, message);
  });
}

}  // namespace

SessionNudgeSend sendSessionNudgeLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                   const SessionRecord& session,
                                                   const MessageEnvelope& passed,
                                                   std::unique_lock<Mutex>& sessionLock) {
  const std::string messageID = passed.ID;
  SessionRecord record = session;
  auto fail = [&](std::string_view stage, SocketError err) {
    logNudgeFailed(sessions.diagnostics(), record, messageID, stage, err.Code);
    return SessionNudgeSend{{}, std::move(err)};
  };
  // A gone tmux session found while typing: marked stale, then CONFLICT.
  auto gone = [&](std::string_view stage) {
    std::expected<std::vector<std::string>, SocketError> marked =
        markSessionStaleLocked(sessions, kTmuxSessionMissingReason, record);
    if (!marked) return fail(stage, std::move(marked.error()));
    return fail(stage, SocketError{std::string(kConflict), "session is not running", false});
  };

  // 1-2. An ended context, then the preflight of the record.
  if (ctx.Done()) return {record, std::nullopt};
  if (record.State != "alive") {
    return fail("preflight", SocketError{std::string(kConflict), "session is not alive", false});
  }
  if (record.DailyReset && record.DailyReset->State == "requested") {
    return fail("preflight", SocketError{std::string(kConflict), "session is resetting", false});
  }
  if (messageID.empty()) {
    return {{}, SocketError{std::string(kValidationError), "invalid message id", false}};
  }

  // 3. The message as it is now.
  std::expected<MessageEnvelope, SocketError> current =
      currentReceivableMessageForSessionNudge(sessions, ctx, messageID, record, sessionLock);
  if (!current) return fail("preflight", std::move(current.error()));

  // 4-5. The tmux session and the pane's runtime.
  TmuxLiveness liveness = liveTmuxSessionLocked(sessions, record);
  if (liveness.error) return fail("liveness", std::move(*liveness.error));
  if (!liveness.live) return gone("liveness");
  if (std::optional<SocketError> refused = verifySessionRuntimeForNudgeLocked(sessions, ctx, record)) {
    return fail("runtime", std::move(*refused));
  }

  // 6. Once more just before typing; this read decides the publish.
  current = currentReceivableMessageForSessionNudge(sessions, ctx, messageID, record, sessionLock);
  if (!current) return fail("pre_send", std::move(current.error()));
  const MessageEnvelope message = std::move(*current);

  // 7-8. The line, and the attempt recorded before anything is typed.
  Result<std::string> line = formatTmuxNudge(record.BotName, messageID);
  if (!line) {
    return fail("format", SocketError{std::string(kValidationError), "invalid nudge text", false});
  }
  record.LastNudge = LastNudgeRecord{.MessageID = messageID, .PaneTarget = record.PaneTarget,
                                     .AttemptedAt = FormatBusTime(nudgeSystemNow()),
                                     .SucceededAt = std::nullopt};
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    return fail("record_attempt",
                SocketError{std::string(kUpstreamError), "could not record nudge", true});
  }
  if (ctx.Done()) return {record, std::nullopt};
  logNudgeAttempted(sessions.diagnostics(), record, messageID);

  // 11-15. Typed, settled and submitted under the tmux session's nudge lock,
  // which is held until this call returns.
  SessionNudgeLockHold nudgeLock(sessions.nudgeLocks(), record.SessionName);
  TmuxPromptSend typed = sendTmuxPrompt(sessions.tmux(), ctx, record.PaneTarget, *line);
  if (!typed.status) {
    if (typed.status.error().Is(errTmuxSessionNotRunning())) return gone(typed.stage);
    return fail(typed.stage,
                SocketError{std::string(kUpstreamError), "could not nudge tmux session", true});
  }
  if (ctx.Done()) return {record, std::nullopt};
  if (Status settled = waitForTmuxSubmitSettle(sessions, ctx); !settled || ctx.Done()) {
    return {record, std::nullopt};
  }
  if (Status entered = sessions.tmux().SendEnter(ctx, record.PaneTarget);
      !entered) {
    if (entered.error().Is(errTmuxSessionNotRunning())) return gone("send_enter");
    return fail("send_enter",
                SocketError{std::string(kUpstreamError), "could not submit tmux nudge", true});
  }

  // 16-20. Success recorded, the spool file refreshed, the publish started.
  record.LastNudge.SucceededAt = FormatBusTime(nudgeSystemNow());
  if (Status written = writeSessionRecordLocked(sessions, record); !written) {
    return fail("record_success",
                SocketError{std::string(kUpstreamError), "could not record nudge", true});
  }
  refreshMessageSpoolNudgeAfterSend(sessions, ctx, messageID, record);
  logNudgeSucceeded(sessions.diagnostics(), record, messageID);
  if (nudgeIsCloudMessage(message)) {
    publishCloudHandlingStartBestEffortAsync(sessions.cloud(), record.Profile, messageID);
  }
  return {record, std::nullopt};
}

}  // namespace vantle::bus
