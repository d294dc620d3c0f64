/*
 * Builds the daemon sync worker's dependencies from the real sync functions. The live-run lambda
 * creates a fresh LiveSyncDeps on each call, wiring in the targeted projection refresh and the
 * same full pass.
 */
#include "cmd/sync_worker_wiring.h"

#include "sync/dirty_scan.h"
#include "sync/full_pass.h"
#include "sync/live_sync.h"
#include "sync/projection_refresh.h"

namespace vantle::cmd {

sync::SyncWorkerDeps daemonSyncWorkerDeps() {
  sync::SyncWorkerDeps deps;
  deps.ReadStatus = sync::ReadStatus;
  deps.FullPass = sync::Once;
  deps.ScanDirty = sync::RecoverDirtyProjections;
  deps.RunLive = [](const Context& ctx, const sync::SyncOptions& options) {
    sync::LiveSyncDeps live;
    live.Refresh = sync::RefreshProjection;
    live.FullPass = sync::Once;
    return sync::RunLiveSync(ctx, options, live);
  };
  return deps;
}

}  // namespace vantle::cmd
