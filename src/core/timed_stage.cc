#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

using std::chrono::steady_clock;

std::unique_lock<std::mutex> timedLock(Daemon& d, std::mutex& mu, std::string_view lockName,
                                       const SocketRequest& request) {
  if (!shouldLogSocketRequest(request.Op)) return std::unique_lock<std::mutex>(mu);
  monotonicTime start = steady_clock::now();
  socketWatchdogStop stop = startSocketLockWaitWatchdog(d, lockName, start, request);
  std::unique_lock<std::mutex> lock(mu);
  stop();
  logSocketLockWait(d, lockName, steady_clock::now() - start, request);
  return lock;
}

Result<MessageEnvelope> lookupInboxMessage(Daemon& d, std::string_view profile,
                                           std::string_view messageID) {
  if (!d.store) return Fail("message store is not open");
  return queryMessageEnvelope(d.store->db(), messageID, profile);
}

}  // namespace

std::unique_lock<std::mutex> lockBusForSocketRequest(Daemon& d, const SocketRequest& request) {
  return timedLock(d, d.busMu, "bus", request);
}

std::unique_lock<std::mutex> lockSessionForSocketRequest(Daemon& d, const SocketRequest& request) {
  return timedLock(d, d.sessionMu, "session", request);
}

std::unique_lock<std::mutex> lockBusForContext(Daemon& d, const Context& ctx) {
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return lockBusForSocketRequest(d, *request);
  }
  return std::unique_lock<std::mutex>(d.busMu);
}

std::unique_lock<std::mutex> lockSessionForContext(Daemon& d, const Context& ctx) {
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return lockSessionForSocketRequest(d, *request);
  }
  return std::unique_lock<std::mutex>(d.sessionMu);
}

socketStageTracker::socketStageTracker(Daemon& d, std::optional<SocketRequest> request,
                                       std::string stage, monotonicTime start,
                                       socketWatchdogStop stop)
    : daemon_(&d),
      request_(std::move(request)),
      stage_(std::move(stage)),
      start_(start),
      stop_(std::move(stop)) {}

socketStageTracker::socketStageTracker(socketStageTracker&& other) noexcept
    : daemon_(other.daemon_),
      request_(std::move(other.request_)),
      stage_(std::move(other.stage_)),
      start_(other.start_),
      stop_(std::move(other.stop_)),
      ended_(std::exchange(other.ended_, true)) {}

socketStageTracker::~socketStageTracker() { end(false, ""); }

void socketStageTracker::done() { end(true, ""); }

void socketStageTracker::failed(std::string_view errorKind) { end(false, errorKind); }

void socketStageTracker::end(bool ok, std::string_view errorKind) {
  if (ended_) return;
  ended_ = true;
  stop_();
  if (!request_) return;
  try {
    logSocketStage(*daemon_, *request_, stage_, steady_clock::now() - start_, ok, errorKind);
  } catch (...) {
    // Logging never fails a stage.
  }
}

socketStageTracker startSocketStage(Daemon& d, std::string_view stage,
                                    const SocketRequest& request) {
  monotonicTime start = steady_clock::now();
  if (!shouldLogSocketRequest(request.Op)) {
    return socketStageTracker(d, std::nullopt, std::string(), start, socketWatchdogStop());
  }
  std::string name(stage);
  socketWatchdogStop stop = armSocketWatchdog(
      d, start + kSlowSocketStageThreshold,
      [request, name, start](structuredLogger& logger) {
        SortedJSON data = socketRequestLogData(request);
        data["stage"] = name;
        data["phase"] = "waiting";
        data["duration_ms"] = durationMillis(steady_clock::now() - start);
        logger.warn("socket.stage_slow", data);
      });
  return socketStageTracker(d, request, std::move(name), start, std::move(stop));
}

void logSocketStage(Daemon& d, const SocketRequest& request, std::string_view stage,
                    Duration duration, bool ok, std::string_view errorKind) {
  if (!shouldLogSocketRequest(request.Op) || !d.logger) return;
  if (ok && duration < kSlowSocketStageThreshold) return;
  SortedJSON data = socketRequestLogData(request);
  data["stage"] = std::string(stage);
  data["phase"] = "complete";
  data["duration_ms"] = durationMillis(duration);
  data["ok"] = ok;
  if (!errorKind.empty()) data["error_kind"] = std::string(errorKind);
  d.logger->warn("socket.stage_slow", data);
}

Result<MessageEnvelope> getInboxMessageForSocketRequest(Daemon& d, std::string_view profile,
                                                        std::string_view messageID,
                                                        std::string_view stage,
                                                        const SocketRequest& request) {
  socketStageTracker tracker = startSocketStage(d, stage, request);
  Result<MessageEnvelope> envelope = lookupInboxMessage(d, profile, messageID);
  if (envelope) {
    tracker.done();
  } else {
    tracker.failed("store_error");
  }
  return envelope;
}

Result<MessageEnvelope> getInboxMessageForContext(Daemon& d, const Context& ctx,
                                                  std::string_view profile,
                                                  std::string_view messageID,
                                                  std::string_view stage) {
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return getInboxMessageForSocketRequest(d, profile, messageID, stage, *request);
  }
  return lookupInboxMessage(d, profile, messageID);
}

std::expected<CloudNotificationClaimOperation, SocketError>
recordCloudNotificationClaimOperationAttempt(Daemon& d, const SocketRequest& request,
                                             const CloudNotificationClaimOperation& op, Time now,
                                             std::string_view failureMessage) {
  CloudNotificationClaimOperation updated;
  Status recorded = runSocketStage(
      d, "cloud.operation_attempt_record",
      [&]() -> Status {
        Result<CloudNotificationClaimOperation> result =
            RecordCloudNotificationClaimOperationAttempt(d.paths, op, now);
        if (!result) return Fail(result.error());
        updated = std::move(*result);
        return Ok();
      },
      request);
  if (!recorded) {
    return std::unexpected(
        SocketError{std::string(kUpstreamError), std::string(failureMessage), true});
  }
  return updated;
}

Result<ClaimOperationLookup> readPendingCloudNotificationClaimOperationForSocketRequest(
    Daemon& d, const std::string& opID, std::string_view stage, const SocketRequest& request) {
  Result<ClaimOperationLookup> lookup = ClaimOperationLookup{};
  (void)runSocketStage(
      d, stage,
      [&]() -> Status {
        lookup = ReadPendingCloudNotificationClaimOperationWithRetry(d.paths, opID);
        if (!lookup) return Fail(lookup.error());
        return Ok();
      },
      request);
  return lookup;
}

Result<ClaimOperationLookup> readDoneCloudNotificationClaimOperationForSocketRequest(
    Daemon& d, const std::string& opID, std::string_view stage, const SocketRequest& request) {
  Result<ClaimOperationLookup> lookup = ClaimOperationLookup{};
  (void)runSocketStage(
      d, stage,
      [&]() -> Status {
        lookup = ReadDoneCloudNotificationClaimOperation(d.paths, opID);
        if (!lookup) return Fail(lookup.error());
        return Ok();
      },
      request);
  return lookup;
}

Status completeCloudNotificationClaimOperationForSocketRequest(
    Daemon& d, const SocketRequest& request, std::string_view stage,
    const CloudNotificationClaimOperation& op, Time now) {
  return runSocketStage(
      d, stage, [&]() { return CompleteCloudNotificationClaimOperation(d.paths, op, now); },
      request);
}

Result<CloudNotificationClaimMutation> releaseNotificationForSocketRequest(
    Daemon& d, const AgentProfile& profile, const SocketRequest& request,
    const std::string& claimID, const std::string& opID, std::string_view stage) {
  Result<CloudNotificationClaimMutation> reply = CloudNotificationClaimMutation{};
  (void)runSocketStage(
      d, stage,
      [&]() -> Status {
        if (!d.notificationClient) {
          reply = Fail("notification client is not configured");
        } else {
          reply = d.notificationClient->ReleaseNotification(Context::Background(), profile,
                                                            claimID, opID);
        }
        if (!reply) return Fail(reply.error());
        return Ok();
      },
      request);
  return reply;
}

}  // namespace vantle::bus
