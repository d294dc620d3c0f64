// The bus repair: the reconciliation at start-up and the repair asked for with
// messages.repair.
//
// In this build the claim-operation journal holds no operations (cloud
// mutations are not available) and no managed session can hold a claim, so
// both passes find nothing to repair and return an empty list.
#ifndef VANTLE_DAEMON_REPAIR_H_
#define VANTLE_DAEMON_REPAIR_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/repair_action.h"
#include "daemon/daemon.h"
#include "home/paths.h"
#include "store/store.h"

namespace vantle::bus {

// The step with its keys in field order.
OrderedJSON ToJSON(const RepairAction& action);
// A JSON array of steps; [] when empty.
OrderedJSON repairActionsJSON(const std::vector<RepairAction>& actions);

// The start-up reconciliation: holds sessionMu and then busMu for the whole
// pass. The caller holds neither.
Result<std::vector<RepairAction>> reconcileStartup(Daemon& d, const Context& ctx);

// The requested repair (a dry run only inspects); messageID and opID narrow it
// when not empty. Holds sessionMu and then busMu for the whole pass. The
// caller holds neither.
Result<std::vector<RepairAction>> repairBus(Daemon& d, const Context& ctx, bool dryRun,
                                            std::string_view messageID, std::string_view opID);

// The read-only inspection behind `vantle bus repair --dry-run`, run on a store
// the caller opened without the daemon: the pending cloud claim operations and
// the claimed messages the repair would act on, narrowed by messageID and opID
// when not empty. Never writes; the list is never absent (empty when there is
// nothing to do). No daemon lock is involved.
Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const Context& ctx, Store& store,
                                                            std::string_view messageID,
                                                            std::string_view opID,
                                                            const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_REPAIR_H_
