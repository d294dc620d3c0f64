// Resuming and replaying interrupted cloud mutations. A client that sent a
// renew, ack or release may not learn its outcome, so before a mutation
// prepares anything new it asks, in this order: has this very operation
// completed (answer from the local message, send nothing)? is a journal
// operation pending that this request resumes? has that pending ack or
// release already reached the local message (complete its journal entry and
// answer)? Only when all three come back empty does the request go on.
//
// A journal record is "made for" a request when its operation, profile,
// local message id, metadata reference, claim and notification ids (those of
// the message's private metadata), lease time and release reason equal the
// request's. The exact rule compares the release reasons byte for byte; the
// lenient rule lets a release without a reason take a pending release of any
// reason but "duplicate_notification_declined". Claim holders are compared
// only by replayCompletedCloudMessageMutation and the journal begin.
//
// Every operation here runs with the caller holding the bus lock (and no
// session lock); the only journal write is the completion of a recovery.
#ifndef VANTLE_CLOUD_CLOUD_MUTATION_REPLAY_H_
#define VANTLE_CLOUD_CLOUD_MUTATION_REPLAY_H_

#include <expected>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_part.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// Whether record is made for the request of operation on the message of
// profile and messageID whose metadata is given, with leaseTTL and
// releaseReason: under the exact rule, or the lenient one when lenient. Pure.
bool cloudClaimOperationMadeForRequest(const CloudNotificationClaimOperation& record,
                                       std::string_view operation, std::string_view profile,
                                       std::string_view messageID,
                                       const PrivateCloudMessageMetadata& metadata,
                                       Duration leaseTTL, std::string_view releaseReason,
                                       bool lenient);

// Answers a request whose operation has already completed: reads the
// message's metadata first, for every request, as stage
// "cloud.replay_metadata_read" (UPSTREAM_ERROR "could not read notification
// metadata", retryable); then, as stage "cloud.replay_done_operation_read",
// with an op id the done record of that id (unreadable, or not made for the
// request under the exact rule, or not shown by the message: CONFLICT
// "notification operation id conflict"), without one, for ack and release
// only, the first done record made for the request under the lenient rule (a
// failed search: UPSTREAM_ERROR "could not inspect notification operation",
// retryable; a record the message does not show is no answer). The message
// to answer with, or nullopt when there is nothing to replay. The caller
// holds the bus lock.
std::expected<std::optional<MessageEnvelope>, SocketError> replayDoneCloudMessageMutationLocked(
    CloudPart& cloud, std::string_view profile, std::string_view claimHolder,
    std::string_view operation, Duration leaseTTL, const SocketRequest& request,
    const MessageEnvelope& message);

// The pending journal operation this request resumes: reads the metadata as
// stage "cloud.pending_metadata_read" (UPSTREAM_ERROR "could not read
// notification metadata", retryable), then as stage
// "cloud.pending_operation_read" the pending record of the request's op id,
// or without one the first pending record made for the request under the
// lenient rule. A failed read or search, or a record not made for the
// request (exact rule with an op id): CONFLICT "notification operation id
// conflict". Found false when nothing is pending. The caller holds the bus lock.
std::expected<ClaimOperationLookup, SocketError> pendingCloudMessageMutationLocked(
    CloudPart& cloud, std::string_view profile, std::string_view messageID,
    std::string_view operation, Duration leaseTTL, const SocketRequest& request);

// Completes a pending ack or release (pending, as pendingCloudMessageMutationLocked
// found it) whose result the message already shows: reads the record's
// metadata as stage "cloud.recover_metadata_read" (UPSTREAM_ERROR "could not
// read notification metadata", retryable) and, when the message shows the
// result, moves the record to done as stage "cloud.recover_local_complete" at
// now (UPSTREAM_ERROR "could not complete notification operation",
// retryable) and answers with the message. nullopt for nothing pending, a
// renew, or a result the message does not show. No remote call. The caller
// holds the bus lock.
std::expected<std::optional<MessageEnvelope>, SocketError> recoverLocallyCompletedCloudMutation(
    CloudPart& cloud, Time now, const ClaimOperationLookup& pending, std::string_view claimHolder,
    const SocketRequest& request, const MessageEnvelope& message);

// Whether message, with its metadata, shows the completed record for
// claimHolder: the same cloud message, profile, claim and notification, a
// record holder that is empty or the caller, and a delivery that shows the
// result ("ack": acked by the caller; "renew": claimed by the caller with a
// lease; "release": released or unclaimed with every claim field null). The
// message unchanged, or CONFLICT "notification operation id conflict". Pure.
std::expected<MessageEnvelope, SocketError> replayCompletedCloudMessageMutation(
    std::string_view claimHolder, const MessageEnvelope& message,
    const PrivateCloudMessageMetadata& metadata, const CloudNotificationClaimOperation& record);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_MUTATION_REPLAY_H_
