#include "daemon/cloud_wiring.h"

#include <utility>

#include "cloud/cloud_metadata.h"
#include "cloud/handling_activity.h"
#include "cloud/session_cloud_claims.h"
#include "cloud/stale_kestrune_task.h"
#include "daemon/message_handlers.h"
#include "sync/brain_projection.h"

namespace vantle::bus {

readyHeadCloudChecks cloudReadyHeadChecks(Daemon& d) {
  readyHeadCloudChecks checks;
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

void wireDaemonParts(const std::shared_ptr<Daemon>& shared) {
  Daemon& d = *shared;
  CloudPartHooks hooks;
  hooks.syncSpool = [&d](const Context& ctx, std::string_view action, const MessageEnvelope& message) {
    syncMessageSpoolForDeliveryWithContext(d, ctx, action, message);
  };
  hooks.brainProjectionCheck = [](const Paths& paths, const BotRegistryEntry& bot) -> Status {
    Result<std::string> folder = ValidateKestruneBrainProjection(paths, bot);
    if (!folder) return Fail(folder.error());
    return Ok();
  };
  std::weak_ptr<Daemon> weak = shared;
  hooks.keepAlive = [weak]() -> std::shared_ptr<const void> { return weak.lock(); };
  d.cloud.setHooks(std::move(hooks));

  d.sessions.setCloudClaimRelease([&d](const SocketRequest& request, std::string_view holder,
                                       std::string_view reason, Time instant,
                                       const MessageEnvelope& message) {
    return releaseSessionCloudClaimLocked(d.cloud, request, holder, reason, instant, message);
  });

  SessionNudgeCloud nudge;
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
