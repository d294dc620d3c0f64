// The claim-operation journal: the durable record of every renew, ack and
// release sent to the notification API for a claimed cloud message. An
// operation is written before its remote call (its op id is the call's
// Idempotency-Key), stays pending until its local side is done, and is then
// archived as done. Files: bus/ops/pending/<op id>.json and
// bus/ops/done/<op id>.json. The journal keeps nothing in memory and takes no
// lock: two changes of one operation must be serialised by their callers.
#ifndef VANTLE_CLOUD_CLAIM_OPERATION_H_
#define VANTLE_CLOUD_CLAIM_OPERATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"

namespace vantle::bus {

// The release reason stored only by the declined-duplicate begin.
inline constexpr std::string_view kDeclinedDuplicateReleaseReason = "duplicate_notification_declined";

// One journal record; fields in file order.
struct CloudNotificationClaimOperation {
  std::string OpID;              // "op_id": "op_" and 20 to 64 id characters; the file's stem
  std::string IdempotencyKey;    // "idempotency_key": always OpID
  std::string Operation;         // "operation": "renew", "ack" or "release"
  std::string Profile;           // "profile": the agent profile handle
  std::string LocalMessageID;    // "local_message_id"
  std::string PrivateMetadataRef;  // "private_metadata_ref": privateCloudMessageRef
  std::string ClaimID;           // "claim_id"
  std::string NotificationID;    // "notification_id"
  std::string ClaimHolder;       // "claim_holder": left out when empty
  std::int64_t LeaseTTLMs = 0;   // "lease_ttl_ms": renew only; left out when 0
  std::string ReleaseReason;     // "release_reason": release only; left out when empty
  std::string CreatedAt;         // "created_at": bus time of the begin
  std::string UpdatedAt;         // "updated_at": bus time of the last change
  std::string State;             // "state": "pending" or "done"
  std::int64_t Attempts = 0;     // "attempts": remote attempts started
  std::string LastError;         // "last_error": left out when empty
};

// A pending or done record read from the journal.
struct ClaimOperationLookup {
  CloudNotificationClaimOperation Operation;
  bool Found = false;
};

// What a begin returns: the record, and whether it was already done.
struct ClaimOperationBegin {
  CloudNotificationClaimOperation Operation;
  bool AlreadyDone = false;
};

// What a caller asks for: the selector fields of an operation (the claim
// holder aside, which only begins and their comparison use).
struct ClaimOperationSelector {
  std::string Operation;
  std::string Profile;
  std::string LocalMessageID;
  std::string ClaimID;
  std::string NotificationID;
  Duration LeaseTTL{0};
  std::string ReleaseReason;
};

// The record as its file holds it (keys in order, empty optional keys left
// out).
OrderedJSON ToJSON(const CloudNotificationClaimOperation& op);

// Begins an operation (see the outcome rules in claim_operation.cc): returns
// the stored pending record when the same operation is pending, the done
// record with AlreadyDone when opID names a done operation of this selector,
// and otherwise writes a new pending record (under opID, or a new op id when
// opID is empty). A zero now is the current time. "invalid notification claim
// operation", "notification claim operation mismatch", or a file error.
Result<ClaimOperationBegin> BeginCloudNotificationClaimOperation(
    const Paths& paths, const ClaimOperationSelector& selector, std::string_view opID, Time now);
// The same on behalf of a local claim holder ("owner:<handle>" or
// "session:<sess id>:<gen id>").
Result<ClaimOperationBegin> BeginCloudNotificationClaimOperationForHolder(
    const Paths& paths, const ClaimOperationSelector& selector, std::string_view claimHolder,
    std::string_view opID, Time now);
// A holder-less release with the reason "duplicate_notification_declined" and
// a new op id unless one is pending.
Result<ClaimOperationBegin> BeginDeclinedDuplicateCloudNotificationReleaseOperation(
    const Paths& paths, std::string_view profile, std::string_view localMessageID,
    std::string_view claimID, std::string_view notificationID, Time now);

// Records a remote attempt on the stored pending record of op (attempts + 1,
// last error cleared) and returns it. "notification claim operation mismatch"
// when no pending record of the same operation exists.
Result<CloudNotificationClaimOperation> RecordCloudNotificationClaimOperationAttempt(
    const Paths& paths, const CloudNotificationClaimOperation& op, Time now);
// Records a failed or uncertain attempt: last_error becomes cause's text when
// it is safe to keep, else "notification operation failed".
Status RecordCloudNotificationClaimOperationFailure(const Paths& paths,
                                                    const CloudNotificationClaimOperation& op,
                                                    const std::optional<Error>& cause, Time now);
// Writes the done record (from the stored pending record of the same
// operation, else from op), then removes the pending file and syncs its
// directory.
Status CompleteCloudNotificationClaimOperation(const Paths& paths,
                                               const CloudNotificationClaimOperation& op, Time now);
// Removes the pending file when it holds the same operation; nothing (no
// error) otherwise. Never writes a done file.
Status AbandonCloudNotificationClaimOperation(const Paths& paths,
                                              const CloudNotificationClaimOperation& op);
// Abandons, in order, every renew of ops; the first error stops it.
Status AbandonPendingCloudNotificationRenewOperations(
    const Paths& paths, const std::vector<CloudNotificationClaimOperation>& ops);

// Reads the pending or done record of opID: not found (no error) when the
// file does not exist; the private read's refusals, decoding and validation
// errors; "notification claim operation mismatch" when the file holds another
// op id or state.
Result<ClaimOperationLookup> ReadPendingCloudNotificationClaimOperation(const Paths& paths,
                                                                       const std::string& opID);
// The pending read, retried after 10, 20, 30, 40 and 50 ms while the file is
// refused as unsafe (the create-only write's brief second link). Sleeps up to
// 150 ms with whatever locks the caller holds.
Result<ClaimOperationLookup> ReadPendingCloudNotificationClaimOperationWithRetry(
    const Paths& paths, const std::string& opID);
Result<ClaimOperationLookup> ReadDoneCloudNotificationClaimOperation(const Paths& paths,
                                                                   const std::string& opID);

// Every pending record, in byte order of the file names; entries whose names
// are not "<op id>.json" are ignored; one bad file fails the listing.
Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperations(
    const Paths& paths);
// The pending records of one local message, leaving out leftovers of
// completed operations (a done record of the same operation exists).
Result<std::vector<CloudNotificationClaimOperation>>
ListPendingCloudNotificationClaimOperationsForLocalMessage(const Paths& paths,
                                                           std::string_view profile,
                                                           std::string_view localMessageID);
// The same, of one claim and notification.
Result<std::vector<CloudNotificationClaimOperation>>
ListPendingCloudNotificationClaimOperationsForMessage(const Paths& paths, std::string_view profile,
                                                      std::string_view localMessageID,
                                                      std::string_view claimID,
                                                      std::string_view notificationID);

// The first pending (or done) record matching selector, by name order; a
// pending match that has a done record of the same operation counts as not
// found. The claim holder is not compared.
Result<ClaimOperationLookup> findPendingCloudNotificationClaimOperation(
    const Paths& paths, const ClaimOperationSelector& selector);
Result<ClaimOperationLookup> findDoneCloudNotificationClaimOperation(
    const Paths& paths, const ClaimOperationSelector& selector);

// Whether stored is the operation a begin of selector and claimHolder asks for.
bool sameCloudNotificationClaimOperationSelector(const CloudNotificationClaimOperation& stored,
                                                 const ClaimOperationSelector& selector,
                                                 std::string_view claimHolder);
// Whether a and b are the same operation (op id, key and the nine selector fields).
bool sameCloudNotificationClaimOperation(const CloudNotificationClaimOperation& a,
                                         const CloudNotificationClaimOperation& b);

// "owner:<handle>" or "session:<sess id>:<gen id>".
bool isLocalClaimHolder(std::string_view claimHolder);
// Whole milliseconds of d, truncated; 0 for zero or negative durations.
std::int64_t durationMilliseconds(Duration d);
// "private/<profile>/<local message id>.json".
std::string privateCloudMessageRef(std::string_view profile, std::string_view localMessageID);
// True for a "release" whose reason is "duplicate_notification_declined".
bool isDeclinedDuplicateReleaseOperation(const CloudNotificationClaimOperation& op);
// True when one of ops is an "ack", or a "release" that is not a declined
// duplicate release: the operation that will end the claim.
bool HasPendingTerminalCloudNotificationClaimOperation(
    const std::vector<CloudNotificationClaimOperation>& ops);

// Removes the leftovers of an interrupted create-only write from the pending
// directory: a ".<op file name>.<n>.tmp" entry is unlinked only when it is a
// regular file with the same device and inode as its "op_*.json" file (the
// second link that keeps that file refused as unsafe); the directory is
// synced after a removal. Nothing else is touched; a missing directory is no
// error. Run once at start-up, before anything reads the journal.
Status SweepPendingCloudNotificationClaimOperationLinks(const Paths& paths);

// True for the name of an operation file of the pending and the done
// directory: "op_<id>.json" with an operation id.
bool isCloudNotificationClaimOperationFileName(std::string_view name);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLAIM_OPERATION_H_
