// The claim-operation journal and the notification release as timed stages
// of a socket request: each step runs as one stage, so a diagnosed request's
// slow or failed journal and API steps reach the log.
#ifndef VANTLE_CLOUD_CLAIM_OPERATION_STAGES_H_
#define VANTLE_CLOUD_CLAIM_OPERATION_STAGES_H_

#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_part.h"
#include "cloud/notification_client.h"
#include "home/profiles.h"
#include "proto/protocol.h"

namespace vantle::bus {

// Records one more attempt of a pending claim operation as the stage
// "cloud.operation_attempt_record". On any failure: UPSTREAM_ERROR with
// failureMessage, retryable (the journal's own error is not passed on).
// Expects the bus lock held.
std::expected<CloudNotificationClaimOperation, SocketError>
recordCloudNotificationClaimOperationAttempt(CloudPart& cloud, const SocketRequest& request,
                                             const CloudNotificationClaimOperation& op, Time now,
                                             std::string_view failureMessage);
// Reads the pending journal entry opID (with the journal's retry) as stage.
// Expects the bus lock held.
Result<ClaimOperationLookup> readPendingCloudNotificationClaimOperationForSocketRequest(
    CloudPart& cloud, const std::string& opID, std::string_view stage, const SocketRequest& request);
// Reads the done journal entry opID as stage. Expects the bus lock held.
Result<ClaimOperationLookup> readDoneCloudNotificationClaimOperationForSocketRequest(
    CloudPart& cloud, const std::string& opID, std::string_view stage, const SocketRequest& request);
// Moves op from pending to done in the journal as stage. Expects the bus lock held.
Status completeCloudNotificationClaimOperationForSocketRequest(
    CloudPart& cloud, const SocketRequest& request, std::string_view stage,
    const CloudNotificationClaimOperation& op, Time now);
// Releases claimID at the service with opID as idempotency key, as stage, with
// a background context (a cancelled request never cuts it short; the client
// keeps its own time limits). Must not be called under the bus lock. Fails
// without calling anything, with errNotificationClientNotConfigured(), when
// the cloud part has no notification client.
Result<CloudNotificationClaimMutation> releaseNotificationForSocketRequest(
    CloudPart& cloud, const AgentProfile& profile, const SocketRequest& request,
    const std::string& claimID, const std::string& opID, std::string_view stage);
// Releases op's claim at the service as "cloud.remote_release" between the
// cloud mutation's start and remote-end log lines, logging the failure line
// too when it fails. Must not be called under the bus lock.
Result<CloudNotificationClaimMutation> releaseClaimOperationLogged(CloudPart& cloud,
                                                                   const AgentProfile& profile,
                                                                   const SocketRequest& request,
                                                                   const CloudNotificationClaimOperation& op);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLAIM_OPERATION_STAGES_H_
