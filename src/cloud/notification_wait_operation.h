// The lease-wait journal: before the daemon asks the notification API for a
// lease it records the request as a pending operation, whose op id becomes the
// lease request's Idempotency-Key. While the same request stays pending (same
// profile, bot, kind set, wait timeout, lease time and lease holder, at most
// one hour old) every further ingest reuses it, so a lease call whose answer
// was lost is repeated with the key already used. Files:
//   bus/ops/pending/notification-wait/<profile>[__<bot>][__k_<kinds key>].json
//   bus/ops/done/notification-wait/<op id>.json
// The journal takes no lock; its one caller serialises it per profile.
#ifndef VANTLE_CLOUD_NOTIFICATION_WAIT_OPERATION_H_
#define VANTLE_CLOUD_NOTIFICATION_WAIT_OPERATION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"

namespace vantle::bus {

// One lease-wait operation; fields in file order.
struct CloudNotificationWaitOperation {
  std::string OpID;                // "op_id": the lease request's Idempotency-Key
  std::string Kind;                // "kind": always "notification.wait"
  std::string Profile;             // "profile"
  std::string BotName;             // "bot_name": left out when empty
  std::vector<std::string> Kinds;  // "kinds": canonical; left out when empty
  std::int64_t TimeoutMS = 0;      // "timeout_ms": 0 to 65,000
  std::int64_t LeaseTTLMS = 0;     // "lease_ttl_ms": 1,000 to 3,600,000
  std::string LeaseHolder;         // "lease_holder"
  std::int64_t Attempts = 0;       // "attempts"
  std::string CreatedAt;           // "created_at": bus time
  std::string LastAttempt;         // "last_attempt_at": "" while attempts is 0
};

// The record as its pending file holds it (keys in order).
OrderedJSON ToJSON(const CloudNotificationWaitOperation& op);

// A sorted copy of kinds without duplicates. Pure.
std::vector<std::string> canonicalCloudNotificationKinds(const std::vector<std::string>& kinds);
// "" for no kinds; else the lower-case hex SHA-1 of the canonical kinds
// joined by NUL bytes. Pure.
std::string cloudNotificationWaitKindsPathKey(const std::vector<std::string>& kinds);
// The pending file of profile, bot and kinds, and the done file of opID.
std::string pendingCloudNotificationWaitOperationPath(const Paths& paths, std::string_view profile,
                                                      std::string_view botName,
                                                      const std::vector<std::string>& kinds);
std::string doneCloudNotificationWaitOperationPath(const Paths& paths, std::string_view opID);

// The operation to use for this lease request: the pending one when it is the
// same request and under one hour old, else a new pending one (an older or
// different pending operation is retired into the done directory first, and a
// pending file whose done twin exists is removed). A zero now is the current
// time. Read, write and validation errors are returned.
Result<CloudNotificationWaitOperation> BeginCloudNotificationWaitOperationForBotAndKinds(
    const Paths& paths, std::string_view profile, std::string_view botName,
    const std::vector<std::string>& kinds, Duration waitTimeout, Duration leaseTTL,
    std::string_view leaseHolder, Time now);

// Counts one lease attempt on the stored pending record of op and returns it.
// "notification wait operation mismatch" when op is not the pending one;
// "notification wait operation already completed" when its done twin exists
// (the pending file is then removed).
Result<CloudNotificationWaitOperation> RecordCloudNotificationWaitOperationAttempt(
    const Paths& paths, const CloudNotificationWaitOperation& op, Time now);

// Writes op's done file (completed_at now) and removes its pending file.
Status CompleteCloudNotificationWaitOperation(const Paths& paths,
                                              const CloudNotificationWaitOperation& op, Time now);

// What a read finds.
struct CloudNotificationWaitLookup {
  bool Found = false;
  CloudNotificationWaitOperation Operation;
};

// The pending operation of profile, bot and kinds: not found without a file;
// "notification wait operation mismatch" when it names another profile, bot
// or kind set. The WithRetry form reads up to five times while the private
// open refuses the file as unsafe, pausing 10, 20, 30, 40 and 50 ms.
Result<CloudNotificationWaitLookup> ReadPendingCloudNotificationWaitOperationForBotAndKinds(
    const Paths& paths, std::string_view profile, std::string_view botName,
    const std::vector<std::string>& kinds);
// The done operation of opID (its completed_at checked, not returned).
Result<CloudNotificationWaitLookup> ReadDoneCloudNotificationWaitOperation(const Paths& paths,
                                                                          std::string_view opID);

// Removes the leftovers of an interrupted create-only write from the pending
// lease-wait directory: a hidden ".<name>....tmp" entry is unlinked only when
// it is a regular file with the device and inode of its pending file; the
// directory is synced after a removal. A missing directory is no error. Run at
// start-up before any ingest.
Status SweepPendingCloudNotificationWaitOperationLinks(const Paths& paths);

// The lease-wait folder of the pending directory (ops/pending/
// notification-wait) and of the done directory (ops/done/notification-wait).
std::string pendingCloudNotificationWaitOperationDir(const Paths& paths);
std::string doneCloudNotificationWaitOperationDir(const Paths& paths);
// True for the name of a pending lease-wait file: "<name>.json", not hidden.
bool isPendingCloudNotificationWaitOperationFileName(std::string_view name);
// True for the name of a done lease-wait file: "<op id>.json".
bool isDoneCloudNotificationWaitOperationFileName(std::string_view name);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_NOTIFICATION_WAIT_OPERATION_H_
