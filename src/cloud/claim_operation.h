// The claim-operation journal: one record per cloud renew, ack or release.
#ifndef VANTLE_CLOUD_CLAIM_OPERATION_H_
#define VANTLE_CLOUD_CLAIM_OPERATION_H_

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"

namespace vantle::bus {

// The journal record of one cloud renew, ack or release (the fields the
// daemon core reads; the journal keeps more).
struct CloudNotificationClaimOperation {
  std::string OpID;            // "op_id"
  std::string Operation;       // "renew", "ack" or "release"
  std::string Profile;         // "profile"
  std::string LocalMessageID;  // "local_message_id"
  long long Attempts = 0;      // "attempts"
  long long LeaseTTLMs = 0;    // "lease_ttl_ms"
};

// A pending or done entry read from the journal.
struct ClaimOperationLookup {
  CloudNotificationClaimOperation Operation;
  bool Found = false;
};

// The journal of cloud mutations is not part of this build: each operation
// answers "cloud notification operations are not available in this build".
Result<CloudNotificationClaimOperation> RecordCloudNotificationClaimOperationAttempt(
    const Paths& paths, const CloudNotificationClaimOperation& op, Time now);
Result<ClaimOperationLookup> ReadPendingCloudNotificationClaimOperationWithRetry(const Paths& paths,
                                                                               const std::string& op_id);
Result<ClaimOperationLookup> ReadDoneCloudNotificationClaimOperation(const Paths& paths,
                                                                   const std::string& op_id);
Status CompleteCloudNotificationClaimOperation(const Paths& paths,
                                               const CloudNotificationClaimOperation& op, Time now);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLAIM_OPERATION_H_
