// The bus repair: it settles what crashes, lost answers and dead sessions
// leave behind, in two passes in a fixed order. First every pending operation
// of the claim-operation journal is replayed; then every claimed message
// whose claim is abandoned is released or requeued (a message whose pending
// operation still needs a replay is left alone). Each step is reported as one
// RepairAction, in the order taken. The first error ends the run; nothing
// done before it is undone.
//
// Three entries: the reconciliation at daemon start-up, the messages.repair
// operation (a real run or a dry run), and the dry run without a daemon on a
// store the caller opened. The daemon's runs hold the session lock and then
// the bus lock for the whole run, the calls to the service included.
#ifndef VANTLE_DAEMON_REPAIR_H_
#define VANTLE_DAEMON_REPAIR_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/repair_action.h"
#include "daemon/daemon.h"
#include "daemon/repair_inspect.h"
#include "home/paths.h"
#include "store/message.h"
#include "store/store.h"

namespace vantle::bus {

// The step with its keys in field order.
OrderedJSON ToJSON(const RepairAction& action);
// A JSON array of steps; [] when empty.
OrderedJSON repairActionsJSON(const std::vector<RepairAction>& actions);

// The start-up reconciliation: the real run at the current time, without
// filter and with the report flag clear, as stage "repair.startup_reconcile"
// of the internal request "repair.startup", holding the session lock and then
// the bus lock for the whole run. The caller holds neither.
Result<std::vector<RepairAction>> reconcileStartup(Daemon& d, const Context& ctx);

// The requested repair, narrowed by messageID and opID when not empty:
// with dryRun the daemon's dry run (stage "repair.inspect"), else the real
// run with the report flag set (stage "repair.reconcile"). Holds the session
// lock and then the bus lock for the whole run, the dry run too. The caller
// holds neither.
Result<std::vector<RepairAction>> repairBus(Daemon& d, const Context& ctx, bool dryRun,
                                            std::string_view messageID, std::string_view opID);

// The real run at now: every pending operation filter matches is replayed
// (replayPendingCloudClaimOperationLocked), then the claimed-message pass
// runs with the messages whose replay stayed "replay_op" blocked (declined
// duplicate releases block nothing). report as for claimAbandonmentReasonLocked.
// The caller holds the session lock and the bus lock, under the daemon's
// names and the cloud part's.
Result<std::vector<RepairAction>> reconcileLocked(Daemon& d, const Context& ctx, Time now,
                                                  bool report, const RepairFilter& filter)
    REQUIRES(d.sessions.mu(), d.messages.mu(), d.cloud.sessions().sessionMu(),
             d.cloud.messages().mu());

// The claimed-message pass of the real run: for every claimed message that
// filter matches (none with an op id) and blocked does not hold, the locked
// abandonment check (recover set) and then, for an abandoned claim: a cloud
// claim with a local-requeue reason has its session record marked stale and
// is requeued locally under its cloud lease; any other cloud claim goes to
// releaseAbandonedCloudClaimLocked; a local claim is requeued (its session
// record marked stale first for a local-requeue reason). Each requeue raises
// the ready-queue signals of its profile and bot. The caller holds the session lock and
// the bus lock, under the daemon's names and the cloud part's.
Result<std::vector<RepairAction>> reconcileClaimedMessagesLocked(
    Daemon& d, const Context& ctx, Time now, const std::set<std::string>& blocked, bool report,
    const RepairFilter& filter) REQUIRES(d.sessions.mu(), d.messages.mu(),
                                         d.cloud.sessions().sessionMu(), d.cloud.messages().mu());

// The daemon's dry run at now: the shared dry run with the locked
// abandonment check, report and recover clear (a failed check: not
// abandoned). Writes nothing. The caller holds the session lock and the bus
// lock.
Result<std::vector<RepairAction>> inspectRepairLocked(Daemon& d, const Context& ctx, Time now,
                                                      const RepairFilter& filter)
    REQUIRES(d.sessions.mu(), d.messages.mu());

// Marks the session record of message's delivery "stale" when the delivery
// names a session whose record can be read and is not stale yet; the write's
// error is returned. Without a session or a readable record nothing happens.
// The caller holds the session lock.
Status markDeliverySessionRecordStaleLocked(Daemon& d, const MessageEnvelope& message);

// The dry run behind `vantle bus repair --dry-run`, on a store the caller
// opened without the daemon, narrowed by messageID and opID when not empty:
// the shared dry run with the basic abandonment check (files only) at the
// time taken after the pending operations were inspected. Writes nothing
// and takes no daemon lock; the list is empty when there is nothing to do.
Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const Context& ctx, Store& store,
                                                            std::string_view messageID,
                                                            std::string_view opID,
                                                            const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_REPAIR_H_
