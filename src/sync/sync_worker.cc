/*
 * Runs the daemon's three sync loops, each driven only by its context and the injected deps. Every
 * loop rereads the status through deps.ReadStatus each cycle and acts only while sync is
 * configured with background sync on; the live loop also needs live sync on. The periodic loop
 * calls FullPass and the watch loop calls ScanDirty. The live loop calls RunLive under a child
 * context that monitorLiveSyncConfig cancels when the configuration changes, and backs off between
 * reconnects. Errors are logged and never end a loop; only a finished context or a false return
 * from Sleep does.
 */
#include "sync/sync_worker.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/detached_thread.h"
#include "base/sleep_context.h"

namespace vantle::sync {
namespace {

// The deps with their defaults filled in.
SyncWorkerDeps workerDepsWithDefaults(SyncWorkerDeps deps) {
  // Filling is idempotent, so tasks started with already-filled deps can safely call it again.
  if (!deps.ClockSource) deps.ClockSource = std::make_shared<const SystemClock>();
  if (!deps.Sleep) deps.Sleep = sleepWithContext;
  return deps;
}

SyncOptions workerOptions(const bus::Paths& paths) {
  SyncOptions options;
  options.Home = paths.Home;
  return options;
}

std::int64_t wholeMillis(Duration d) {
  // Truncates toward zero; the 2 s scan interval logs as 2000.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool liveWanted(const SyncStatus& status) {
  return status.Configured && status.BackgroundSync && status.LiveSyncEnabled;
}

}  // namespace

void writeSyncWorkerLog(std::string_view level, std::string_view msg, const SyncLogData& data,
                        const bus::Paths& paths, const Clock& clock) {
  writeSyncRuntimeLog(level, msg, data, paths, clock);
}

// Fills defaults itself so it can be called directly as well as from the periodic loop.
void runSyncWorkerOnce(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& given) {
  const SyncWorkerDeps deps = workerDepsWithDefaults(given);
  const SyncOptions options = workerOptions(paths);
  Result<SyncStatus> status = deps.ReadStatus(options);
  if (!status) {
    writeSyncWorkerLog("warn", "sync.status_failed", {{"error", status.error().message()}}, paths,
                       *deps.ClockSource);
    return;
  }
  // Unconfigured or background-off homes end the cycle without logging anything.
  if (!status->Configured || !status->BackgroundSync) return;
  Result<OnceResult> pass = deps.FullPass(ctx, options);
  if (!pass) {
    writeSyncWorkerLog("error", "sync.once_failed", {{"error", pass.error().message()}}, paths,
                       *deps.ClockSource);
    return;
  }
  writeSyncWorkerLog("info", "sync.once_complete",
                     {{"snapshot_id", pass->SnapshotID},
                      {"documents_written", pass->DocumentsWritten},
                      {"documents_removed", pass->DocumentsRemoved},
                      {"recoveries_preserved", pass->RecoveriesPreserved}},
                     paths, *deps.ClockSource);
}

void runSyncPassWorker(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& given) {
  const SyncWorkerDeps deps = workerDepsWithDefaults(given);
  // A zero first delay runs the first pass at once; later passes start 30 s after the previous one
  // ended, because the sleep follows the pass.
  Duration delay = Duration::zero();
  while (deps.Sleep(ctx, delay)) {
    runSyncWorkerOnce(ctx, paths, deps);
    delay = kSyncWorkerPassInterval;
  }
}

void runSyncFileWatchWorker(const Context& ctx, const bus::Paths& paths,
                            const SyncWorkerDeps& given) {
  const SyncWorkerDeps deps = workerDepsWithDefaults(given);
  const SyncOptions options = workerOptions(paths);
  // Here the sleep comes first, so the first scan waits one ScanInterval after start.
  while (deps.Sleep(ctx, deps.ScanInterval)) {
    Result<SyncStatus> status = deps.ReadStatus(options);
    if (!status) {
      writeSyncWorkerLog("warn", "sync.watch.status_failed", {{"error", status.error().message()}},
                         paths, *deps.ClockSource);
      continue;
    }
    if (!status->Configured || !status->BackgroundSync) continue;
    Result<RecoveryScanResult> scan = deps.ScanDirty(ctx, options);
    if (!scan) {
      writeSyncWorkerLog("warn", "sync.watch.recovery_failed", {{"error", scan.error().message()}},
                         paths, *deps.ClockSource);
      continue;
    }
    // Only scans that refreshed or preserved something are logged, so quiet cycles leave no log
    // line.
    if (scan->ProjectionRefreshes > 0 || scan->SnapshotRefreshes > 0 ||
        scan->RecoveriesPreserved > 0) {
      writeSyncWorkerLog("info", "sync.watch.recovery_complete",
                         {{"checked", scan->Checked},
                          {"projection_refreshes", scan->ProjectionRefreshes},
                          {"snapshot_refreshes", scan->SnapshotRefreshes},
                          {"recoveries_preserved", scan->RecoveriesPreserved},
                          {"not_modified", scan->NotModified},
                          {"scan_interval_millisecs", wholeMillis(deps.ScanInterval)}},
                         paths, *deps.ClockSource);
    }
  }
}

std::function<void()> monitorLiveSyncConfig(const Context& liveCtx, std::int64_t generation,
                                            CancelFunc cancel, const bus::Paths& paths,
                                            const SyncWorkerDeps& given) {
  const SyncWorkerDeps deps = workerDepsWithDefaults(given);
  // The thread captures copies of the context, generation, cancel, paths and deps, so it does not
  // depend on the caller's frame. The thread is held by a shared pointer so the returned stop
  // function can join it.
  auto thread = std::make_shared<std::thread>([liveCtx, generation, cancel, paths, deps] {
    const SyncOptions options = workerOptions(paths);
    while (deps.Sleep(liveCtx, deps.ConfigCheckInterval)) {
      Result<SyncStatus> status = deps.ReadStatus(options);
      // A generation change (any switch call raises it), live sync being turned off, or a failed
      // read all cancel the live run.
      if (status && liveWanted(*status) && status->ConfigGeneration == generation) continue;
      // A failed read counts as a change.
      cancel();
      return;
    }
  });
  // Cancelling before joining ends the monitor's wait on liveCtx (with a Sleep that wakes on
  // cancellation), so the join does not sit out a full check interval.
  return [thread, cancel] {
    cancel();
    if (thread->joinable()) thread->join();
  };
}

void runSyncLiveWorker(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& given) {
  const SyncWorkerDeps deps = workerDepsWithDefaults(given);
  const SyncOptions options = workerOptions(paths);
  Duration delay = kLiveReconnectMin;
  while (!ctx.Done()) {
    Result<SyncStatus> status = deps.ReadStatus(options);
    if (!status) {
      writeSyncWorkerLog("warn", "sync.live.status_failed", {{"error", status.error().message()}},
                         paths, *deps.ClockSource);
      if (!deps.Sleep(ctx, kLiveIdleWait)) return;
      continue;
    }
    if (!liveWanted(*status)) {
      if (!deps.Sleep(ctx, kLiveIdleWait)) return;
      continue;
    }

    const Time started = deps.ClockSource->Now();
    auto [liveCtx, cancelLive] = WithCancel(ctx);
    std::function<void()> stopMonitor =
        monitorLiveSyncConfig(liveCtx, status->ConfigGeneration, cancelLive, paths, deps);
    LiveRunEnd run = deps.RunLive(liveCtx, options);
    // Joining the monitor before the next cycle means at most one monitor runs for each live loop.
    stopMonitor();
    cancelLive();

    // A run lasting at least 60 s, or one that handled any event, resets the delay to 2 s before
    // the delay is used below.
    if (deps.ClockSource->Now() - started >= kLiveHealthyRun || run.Counts.Any()) {
      delay = kLiveReconnectMin;
    }
    // A cancelled run, from a configuration change or the end of ctx, reconnects at once without
    // logging or sleeping; the loop condition stops it if ctx itself ended.
    if (run.Err.Is(ErrContextCanceled())) {
      delay = kLiveReconnectMin;
      continue;
    }
    writeSyncWorkerLog("warn", "sync.live.disconnected",
                       {{"error", run.Err.message()},
                        {"reconnect_after_ms", wholeMillis(delay)},
                        {"events_processed", run.Counts.EventsProcessed},
                        {"projection_refreshes", run.Counts.ProjectionRefreshes},
                        {"snapshot_refreshes", run.Counts.SnapshotRefreshes},
                        {"not_modified", run.Counts.NotModified}},
                       paths, *deps.ClockSource);
    if (!deps.Sleep(ctx, delay)) return;
    // The delay doubles after each logged disconnect: 2, 4, 8, 16, 32, then 64 capped to 60.
    delay = std::min<Duration>(delay * 2, kLiveReconnectMax);
  }
}

void startSyncWorkerWith(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& deps,
                         const SyncWorkerSpawn& spawn) {
  const SyncWorkerDeps filled = workerDepsWithDefaults(deps);
  // Each lambda copies ctx, paths and the filled deps, so the tasks share no deps object.
  spawn([ctx, paths, filled] { runSyncLiveWorker(ctx, paths, filled); });
  spawn([ctx, paths, filled] { runSyncFileWatchWorker(ctx, paths, filled); });
  spawn([ctx, paths, filled] { runSyncPassWorker(ctx, paths, filled); });
}

void startSyncWorker(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& deps) {
  startSyncWorkerWith(ctx, paths, deps, [](std::function<void()> task) {
    // A task that cannot start is lost like any other failure of the worker;
    // the daemon goes on without it.
    (void)StartDetachedThread(std::move(task));
  });
}

}  // namespace vantle::sync
