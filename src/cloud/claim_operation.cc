#include "cloud/claim_operation.h"

namespace vantle::bus {
namespace {

Error NotAvailable() { return Error("cloud notification operations are not available in this build"); }

}  // namespace

Result<CloudNotificationClaimOperation> RecordCloudNotificationClaimOperationAttempt(
    const Paths&, const CloudNotificationClaimOperation&, Time) {
  return Fail(NotAvailable());
}

Result<ClaimOperationLookup> ReadPendingCloudNotificationClaimOperationWithRetry(const Paths&,
                                                                               const std::string&) {
  return Fail(NotAvailable());
}

Result<ClaimOperationLookup> ReadDoneCloudNotificationClaimOperation(const Paths&, const std::string&) {
  return Fail(NotAvailable());
}

Status CompleteCloudNotificationClaimOperation(const Paths&, const CloudNotificationClaimOperation&,
                                               Time) {
  return Fail(NotAvailable());
}

}  // namespace vantle::bus
