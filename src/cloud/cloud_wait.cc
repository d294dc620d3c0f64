#include "cloud/cloud_wait.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "cloud/cloud_ingest.h"
#include "cloud/notification_wake.h"
#include "core/notification_target.h"

namespace vantle::bus {

namespace {

// The pause after a failed cloud wake, or when the client offers none.
constexpr Duration kCloudWakeRetryPause = std::chrono::milliseconds(250);

// The longest single wait for a cloud wake within a cloud pass.
constexpr Duration kCloudWakeWaitMax = std::chrono::milliseconds(250);

}  // namespace

std::expected<bool, SocketError> waitForCloudNotificationWake(
    CloudPart& cloud, const Context& ctx, std::string_view profile, std::string_view botName,
    bool profileLevel, Duration waitTimeout, const std::vector<std::string>& kinds,
    const Context* wakeCtx, std::optional<CloudPassBudget> budget) {
  // Every intake after the pass's first has only what the first left.
  auto ingest = [&]() -> std::expected<bool, SocketError> {
    if (!budget) {
      return ingestCloudNotification(cloud, ctx, profile, botName, profileLevel, waitTimeout,
                                     kinds);
    }
    std::expected<bool, SocketError> ingested = ingestCloudNotificationWithinBudget(
        cloud, ctx, profile, botName, profileLevel, waitTimeout, kinds, *budget);
    budget->shortened = true;
    return ingested;
  };
  for (;;) {
    std::expected<bool, SocketError> ingested = ingest();
    if (!ingested || *ingested) return ingested;
    if (ctx.Done() || !cloud.client()) return false;
    auto* wakes = dynamic_cast<NotificationWakeClient*>(cloud.client());
    if (wakes == nullptr) {
      // A client without wake signals: pause as after a failed wake, so that
      // a waiting owner does not spin on the service.
      (void)ctx.WaitFor(kCloudWakeRetryPause);
      return false;
    }
    CloudNotificationTarget target =
        cloudNotificationTarget(cloud.profiles(), profile, botName, profileLevel);
    if (!target.ok) return false;

    // One wake wait lasts at most kCloudWakeWaitMax of the time left, and
    // ends with wakeCtx when one is given.
    Context waitCtx = wakeCtx != nullptr ? *wakeCtx : ctx;
    CancelFunc cancelWait = [] {};
    if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
      const Duration left = *deadline - Context::Clock::now();
      if (left <= Duration::zero()) return false;
      std::tie(waitCtx, cancelWait) =
          WithTimeout(waitCtx, std::min<Duration>(left, kCloudWakeWaitMax));
    }
    if (waitCtx.Done()) {
      cancelWait();
      return false;
    }
    Result<CloudNotificationWake> wake = wakes->WaitNotificationWake(waitCtx, target.Profile);
    const bool waitEnded = waitCtx.Done();
    cancelWait();
    if (wake) continue;  // something to lease now
    if (ctx.Done() || waitEnded) return false;
    if (wake.error().Is(errNotificationWakeEndedBeforeResponse())) return false;
    if (wake.error().Is(errNotificationWakeAuthRevoked())) {
      return std::unexpected(SocketError{std::string(kAgentAuthRevoked),
                                         "agent credentials were revoked; re-issue credentials to "
                                         "resume",
                                         false});
    }
    // Any other failure: the connection is gone; one more intake pass, then
    // the pause after a failed wake.
    ingested = ingest();
    if (!ingested || *ingested) return ingested;
    if (ctx.Done()) return false;
    (void)ctx.WaitFor(kCloudWakeRetryPause);
    return false;
  }
}

}  // namespace vantle::bus
