// An owner's message wait's cloud pass: the notification intake, and while
// it finds nothing, a wait on the service's wake signal followed by another
// intake.
#ifndef VANTLE_CLOUD_CLOUD_WAIT_H_
#define VANTLE_CLOUD_CLOUD_WAIT_H_

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "cloud/cloud_ingest.h"
#include "cloud/cloud_part.h"
#include "proto/protocol.h"

namespace vantle::bus {

// One cloud pass of a wait with a timeout: an intake pass; then, with a
// client that offers wake signals and a resolvable target, a wake wait of at
// most 250 ms of what ctx leaves, and after a wake another intake pass.
// True when a notification was taken in. Given budget, the time a message
// wait gave this pass (ctx's deadline is its end), the intake passes are
// that wait's (ingestCloudNotificationWithinBudget), every one after the
// first with a shortened budget: only a lease call that had the pass's full
// time fails the pass when the deadline cuts it off; without budget they are
// plain intake passes. Without a notification client:
// false at once; without wake signals, after a 250 ms pause. Revoked agent
// credentials (the wake socket's close 4431) answer AGENT_AUTH_REVOKED; any
// other wake failure gives one more intake pass and a 250 ms pause. When
// wakeCtx is given (a context derived from ctx), the wake waits run on it:
// its end cuts a wake wait short, never an intake pass, and the pass then
// answers false. The caller holds no lock.
std::expected<bool, SocketError> waitForCloudNotificationWake(
    CloudPart& cloud, const Context& ctx, std::string_view profile, std::string_view botName,
    bool profileLevel, Duration waitTimeout, const std::vector<std::string>& kinds,
    const Context* wakeCtx = nullptr, std::optional<CloudPassBudget> budget = std::nullopt);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_WAIT_H_
