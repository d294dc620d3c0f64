#include "cmd/sync_worker_wiring.h"

#include "sync/full_pass.h"
#include "sync/live_sync.h"

namespace vantle::cmd {

sync::SyncWorkerDeps daemonSyncWorkerDeps() {
  sync::SyncWorkerDeps deps;
  deps.ReadStatus = [](const sync::SyncOptions&) -> Result<sync::SyncWorkerStatus> {
    return Fail("library sync status is not available in this build");
  };
  deps.FullPass = sync::Once;
  deps.ScanDirty = [](const Context&,
                      const sync::SyncOptions&) -> Result<sync::SyncWorkerScanCounts> {
    return Fail("library sync scan is not available in this build");
  };
  deps.RunLive = [](const Context& ctx, const sync::SyncOptions& options) {
    sync::LiveSyncDeps live;
    live.Refresh = [](const Context&, const sync::SyncOptions&,
                      const sync::LiveEvent&) -> Result<sync::LiveRefreshOutcome> {
      return Fail("library sync refresh is not available in this build");
    };
    live.FullPass = sync::Once;
    return sync::RunLiveSync(ctx, options, live);
  };
  return deps;
}

}  // namespace vantle::cmd
