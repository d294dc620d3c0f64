// `vantle sync watch [--once]`: one dirty scan of the sync root in the
// foreground, its result printed as JSON. Persistent polling belongs to the
// daemon's sync worker.
#ifndef VANTLE_CMD_SYNC_WATCH_COMMAND_H_
#define VANTLE_CMD_SYNC_WATCH_COMMAND_H_

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/command_env.h"
#include "sync/dirty_scan.h"
#include "sync/state_home.h"

namespace vantle::cmd {

// The dirty scan the command runs; replaceable in tests.
using SyncWatchScan = std::function<Result<sync::RecoveryScanResult>(const Context&,
                                                                     const sync::SyncOptions&)>;

// The text written to standard error when --once is not given.
inline constexpr char kSyncWatchForegroundNote[] =
    "foreground watch currently runs one local recovery scan per invocation; persistent "
    "polling is owned by the daemon";

// Runs `vantle sync watch` with the arguments after `watch`: flags --home and
// --once ("vantle sync watch" flag set); a positional argument fails with
// "sync watch does not accept positional arguments"; without --once the note
// above goes to standard error first; then one scan (Home from --home) and its
// RecoveryScanResult printed.
Status runSyncWatch(CommandEnv& cli, const std::vector<std::string>& args,
                    const SyncWatchScan& scan = sync::RecoverDirtyProjections);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SYNC_WATCH_COMMAND_H_
