/*
 * Builds the callback bundles through which the cloud and session parts reach work that spans the
 * daemon. Each lambda captures the daemon by reference and forwards to a free function, passing
 * the part that function needs. The ready-head checks are built fresh on every call, so the
 * ready-queue dispatch and the cloud hook that reads a ready head both apply the same three
 * checks: the metadata read, the missing-metadata quarantine and the bot-task target test.
 * wireDaemonParts fills CloudPartHooks and hands it to the cloud part, then sets the session
 * part's claim release and nudge callbacks. claimingSessionGoneForCloudLease is the session-side
 * test of whether a claim's holder still stands.
 */
#include "daemon/cloud_wiring.h"

#include <utility>

#include "cloud/cloud_ingest.h"
#include "cloud/cloud_metadata.h"
#include "cloud/handling_activity.h"
#include "cloud/session_cloud_claims.h"
#include "cloud/stale_kestrune_task.h"
#include "daemon/claim_abandonment.h"
#include "daemon/log_events.h"
#include "daemon/message_handlers.h"
#include "session/message_spool.h"
#include "session/runtime_verification.h"
#include "session/session_primitives.h"
#include "session/session_records.h"
#include "sync/brain_projection.h"

namespace vantle::bus {

readyHeadCloudChecks cloudReadyHeadChecks(Daemon& d) {
  readyHeadCloudChecks checks;
  // The metadata value is dropped. Only whether the read succeeded reaches the caller, as Ok or as
  // the read's own error.
  checks.readMetadata = [&d](const Context&, const MessageWaitSummary& head) -> Status {
    Result<PrivateCloudMessageMetadata> metadata =
        ReadPrivateCloudMessageMetadata(head.Profile, head.MessageID, d.paths);
    if (!metadata) return Fail(metadata.error());
    return Ok();
  };
  checks.quarantineMissingMetadata = [&d](const Context& ctx, std::string_view profile,
                                          std::string_view messageID, Time now) {
    return quarantineCloudMessageForMissingMetadata(d.cloud, ctx, profile, messageID, now);
  };
  checks.kestruneTaskMatchesCurrentTarget = [&d](const MessageWaitSummary& head) {
    return kestruneTaskSummaryMatchesCurrentTarget(d.cloud, head);
  };
  return checks;
}

readyQueueDispatchCloud cloudReadyQueueDispatch(Daemon& d) {
  readyQueueDispatchCloud cloud;
  cloud.checks = cloudReadyHeadChecks(d);
  cloud.quarantineStaleKestruneTask = [&d](const Context& ctx, std::string_view profile,
                                           std::string_view messageID, Time now) {
    return quarantineCloudMessageForStaleKestruneTaskTarget(d.cloud, ctx, profile, messageID, now);
  };
  return cloud;
}

std::expected<bool, SocketError> claimingSessionGoneForCloudLease(Daemon& d,
                                                                  const MessageEnvelope& message) {
  const std::string sessionID = message.Delivery.SessionID.value_or("");
  Result<SessionRecord> record = ReadSessionRecord(d.paths, sessionID);
  // A failed read counts as "gone" only when the record is confirmed missing. Any other read
  // failure becomes an upstream error rather than a decision.
  if (!record) {
    if (sessionRecordMissing(sessionID, d.paths)) return true;
    return std::unexpected(socketError(kUpstreamError, "could not read session", true));
  }
  // Any identity mismatch returns true without touching the record. For example, a record at
  // generation 4 against a delivery at generation 3 is gone, and so is a delivery that carries no
  // generation at all.
  if (record->State != "alive" || record->Profile != message.Profile ||
      record->BotName != message.BotName || !message.Delivery.SessionGeneration ||
      *message.Delivery.SessionGeneration != record->Generation) {
    return true;
  }
  // Tmux is inspected only after the record's identity matches the message. A tmux session that is
  // not live skips the runtime check and falls through to the stale write.
  TmuxLiveness live = liveTmuxSessionLocked(d.sessions, *record);
  if (live.error) {
    return std::unexpected(socketError(kUpstreamError, "could not inspect tmux session", true));
  }
  if (live.live) {
    SessionRuntimeIssue issue = sessionRuntimeIssueLocked(d.sessions, false, *record);
    if (issue.error) return std::unexpected(*issue.error);
    // An empty reason means the live session has no runtime issue, so it still holds the claim. A
    // non-empty reason falls through to the stale write.
    if (issue.reason.empty()) return false;
  }
  // The record is written back "stale" as it is, not through
  // markSessionStaleLocked: the message's claim is taken over by the lease
  // refresh that follows, and nothing else of the session is released here.
  SessionRecord stale = *record;
  stale.State = "stale";
  if (!writeSessionRecordLocked(d.sessions, stale)) {
    return std::unexpected(socketError(kUpstreamError, "could not mark session stale", true));
  }
  return true;
}

// The lambdas capture d by reference. They stay valid because both receivers, the cloud part and
// the session part, are members of d.
void wireDaemonParts(const std::shared_ptr<Daemon>& shared) {
  Daemon& d = *shared;
  CloudPartHooks hooks;
  hooks.syncSpool = [&d](const Context& ctx, std::string_view action, const MessageEnvelope& message) {
    syncMessageSpoolForDeliveryWithContext(d, ctx, action, message);
  };
  // Unlike brainProjectionRoot below, this check drops the validated folder and reports only
  // success or the validation error.
  hooks.brainProjectionCheck = [](const Paths& paths, const BotRegistryEntry& bot) -> Status {
    Result<std::string> folder = ValidateKestruneBrainProjection(paths, bot);
    if (!folder) return Fail(folder.error());
    return Ok();
  };
  // The hook holds only a weak pointer, because the daemon owns the cloud part that stores it.
  // Once every owner has released the record, the hook returns an empty pointer.
  std::weak_ptr<Daemon> weak = shared;
  hooks.keepAlive = [weak]() -> std::shared_ptr<const void> { return weak.lock(); };
  // The returned lock owns the session mutex, so the caller holds it for as long as it keeps the
  // lock object.
  hooks.lockSession = [&d] { return std::unique_lock<std::mutex>(d.sessions.mu()); };
  // A stale bot-task error is turned into a head that is not ready and carries the stale message's
  // ID, so the cloud side can quarantine it. Every other error is passed on unchanged. On success,
  // the result is ready exactly when a head exists, with an empty ID.
  hooks.readyHeadLocked = [&d](const Context& ctx, Time now, std::string_view profile,
                               std::string_view botName) -> Result<CloudReadyHead> {
    MessageListFilter filter;
    filter.Profile = std::string(profile);
    filter.BotName = std::string(botName);
    Result<std::optional<MessageWaitSummary>> head =
        waitCurrentReadyMessageSummaryLocked(d, ctx, now, filter, cloudReadyHeadChecks(d));
    if (!head) {
      if (const auto* stale = head.error().As<staleKestruneTaskTargetError>()) {
        return CloudReadyHead{false, stale->MessageID};
      }
      return Fail(head.error());
    }
    return CloudReadyHead{head->has_value(), ""};
  };
  hooks.claimingSessionGoneLocked = [&d](const MessageEnvelope& message) {
    return claimingSessionGoneForCloudLease(d, message);
  };
  hooks.writeSpool = [&d](const MessageEnvelope& message) { return WriteMessageSpool(d.paths, message); };
  hooks.brainProjectionRoot = [](const Paths& paths, const BotRegistryEntry& bot) {
    return ValidateKestruneBrainProjection(paths, bot);
  };
  hooks.leaseAcquired = [&d](const MessageEnvelope& message, std::string_view mode) {
    logLeaseAcquired(d, message, mode);
  };
  // The dispatch outcome is reduced to the head's ID and its error, the only two fields the cloud
  // side receives.
  hooks.dispatchReadyHead = [&d](const Context& ctx, std::string_view profile,
                                 std::string_view botName) {
    readyQueueHeadDispatch outcome =
        dispatchReadyQueueHeadWithContext(d, ctx, profile, botName, cloudReadyQueueDispatch(d));
    return CloudHeadDispatch{outcome.headID, outcome.error};
  };
  hooks.claimAbandonmentLocked = [&d](Time now, bool report, bool recover,
                                      const MessageEnvelope& message) {
    return claimAbandonmentReasonLocked(d, now, report, recover, message);
  };
  d.cloud.setHooks(std::move(hooks));

  // The session part's release of a claim is handed straight to the cloud part's release, with the
  // same request, holder, reason and instant.
  d.sessions.setCloudClaimRelease([&d](const SocketRequest& request, std::string_view holder,
                                       std::string_view reason, Time instant,
                                       const MessageEnvelope& message) {
    return releaseSessionCloudClaimLocked(d.cloud, request, holder, reason, instant, message);
  });

  SessionNudgeCloud nudge;
  // This mirrors readMetadata in cloudReadyHeadChecks but takes the profile and message ID
  // directly instead of a head summary.
  nudge.ReadMetadata = [&d](std::string_view profile, std::string_view messageID) -> Status {
    Result<PrivateCloudMessageMetadata> metadata =
        ReadPrivateCloudMessageMetadata(profile, messageID, d.paths);
    if (!metadata) return Fail(metadata.error());
    return Ok();
  };
  nudge.QuarantineMissingMetadata = [&d](const Context& ctx, std::string_view profile,
                                         std::string_view messageID, Time now) {
    return quarantineCloudMessageForMissingMetadata(d.cloud, ctx, profile, messageID, now);
  };
  nudge.KestruneTaskMatchesCurrentTarget = [&d](const MessageWaitSummary& summary) {
    return kestruneTaskSummaryMatchesCurrentTarget(d.cloud, summary);
  };
  nudge.QuarantineStaleKestruneTask = [&d](const Context& ctx, std::string_view profile,
                                           std::string_view messageID, Time now) {
    return quarantineCloudMessageForStaleKestruneTaskTarget(d.cloud, ctx, profile, messageID, now);
  };
  nudge.PublishHandlingStart = [&d](std::string_view profile, std::string_view messageID) {
    publishCloudHandlingStartBestEffortAsync(d.cloud, profile, messageID);
  };
  d.sessions.setNudgeCloud(std::move(nudge));
}

}  // namespace vantle::bus
