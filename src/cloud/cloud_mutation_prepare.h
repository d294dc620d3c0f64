// The checks and preparation every renew, ack and release of a claimed cloud
// message passes before its remote call, and the mapping of a failed remote
// call to the journal action and the caller's answer.
//
// Calling order in a mutation: validateCloudMessageMutation, then
// prepareCloudMessageMutationLocked; when the prepared operation is already
// done nothing is sent, otherwise an attempt is recorded, the bus lock is
// released, the service is called with the operation's op id as idempotency
// key, and a failed call is answered with handleCloudMessageMutationError.
#ifndef VANTLE_CLOUD_CLOUD_MUTATION_PREPARE_H_
#define VANTLE_CLOUD_CLOUD_MUTATION_PREPARE_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_part.h"
#include "home/profiles.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// The journal selector of a claim operation on the message's claim.
ClaimOperationSelector cloudMutationSelector(std::string_view operation, std::string_view profile,
                                             std::string_view messageID,
                                             const PrivateCloudMessageMetadata& metadata,
                                             Duration leaseTTL, std::string_view releaseReason);

// The request's op id: the "op_id" parameter when it is a non-empty text,
// else "" (absent). Its form was checked with the request.
std::string cloudMutationOpID(const SocketRequest& request);
// The release reason of a mutation: for "release" the "reason" parameter when
// it is a text, else ""; always "" for other operations.
std::string cloudMutationReleaseReason(const SocketRequest& request, std::string_view operation);

// Whether the caller may mutate the cloud message now: it is a cloud message,
// "claimed" by claimHolder (a null holder counting as ""), and either a
// pending journal operation was found for the request or its lease has not
// expired at now. errMessageConflict() otherwise. Pure.
Status validateCloudMessageMutation(std::string_view claimHolder, Time now, bool pendingFound,
                                    const MessageEnvelope& message);

// What a prepared mutation carries to its remote call.
struct preparedCloudMutation {
  AgentProfile Profile;                       // a copy of the loaded agent profile
  bool AlreadyDone = false;                   // the journal holds the operation as done
  PrivateCloudMessageMetadata Metadata;       // the message's private metadata
  CloudNotificationClaimOperation Operation;  // the begun or resumed journal record
};

// Prepares operation ("renew", "ack" or "release") of the cloud message
// messageID of profile for claimHolder: the client and the loaded profile must
// exist (UPSTREAM_ERROR "notification client is not configured" / "notification
// profile is not loaded", retryable); the metadata is read as stage
// "cloud.prepare_metadata_read" (UPSTREAM_ERROR "could not read notification
// metadata", retryable); another terminal operation in progress is refused
// (rejectConflictingTerminalCloudMutation); then the journal operation is
// begun or resumed for the holder under the request's op id as stage
// "cloud.operation_prepare" (any failure, or ids that differ from the
// metadata: CONFLICT "notification operation id conflict"). Nothing is
// written before that begin. The caller holds the bus lock.
std::expected<preparedCloudMutation, SocketError> prepareCloudMessageMutationLocked(
    CloudPart& cloud, Time now, std::string_view profile, std::string_view messageID,
    std::string_view claimHolder, std::string_view operation, const SocketRequest& request,
    Duration leaseTTL);

// The terminal-operation preflight of an ack or a release (a renew passes):
// lists, as stage "cloud.terminal_operation_preflight", the pending operations
// of the message's claim and notification (UPSTREAM_ERROR "could not inspect
// pending notification operations", retryable) and refuses the request with
// CONFLICT "terminal notification operation already in progress" when a
// pending ack or release (pending renews and declined-duplicate releases
// aside) is not this very request: another selector or claim holder, or
// another op id when the request names one. The caller holds the bus lock.
std::optional<SocketError> rejectConflictingTerminalCloudMutation(
    CloudPart& cloud, std::string_view profile, std::string_view messageID,
    std::string_view claimHolder, std::string_view operation, const SocketRequest& request,
    const PrivateCloudMessageMetadata& metadata, Duration leaseTTL, std::string_view releaseReason,
    std::string_view opID);

// The answer to a failed remote call of op, and its journal action: an error
// that is or wraps one of the client's two uncertain sentinels keeps op
// pending with the error as its last error (UPSTREAM_ERROR "notification
// operation result is uncertain", retryable); any other drops op without a
// done record and is answered by its HTTP status (400 VALIDATION_ERROR, 401
// and 403 FORBIDDEN, 404 NOT_FOUND, 409 CONFLICT, else UPSTREAM_ERROR), none
// retryable. The outcome of the journal write does not change the answer.
// Called without the bus lock; touches only op's journal files.
SocketError handleCloudMessageMutationError(CloudPart& cloud, const Error& err,
                                            const CloudNotificationClaimOperation& op, Time now);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_MUTATION_PREPARE_H_
