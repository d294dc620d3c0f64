// The daemon's sync worker: three background tasks that keep the library
// mirror fresh while the daemon runs (a full pass at once and then 30 s after
// each ends, a dirty scan 2 s after each ends, and the live event stream with
// a monitor of the sync configuration). Every cycle reads the sync status
// afresh, so switches and logins made by `vantle sync` in another process
// take effect without a restart. The tasks share no memory with the daemon
// or with each other; only the run context stops them, and nobody awaits
// them.
#ifndef VANTLE_SYNC_SYNC_WORKER_H_
#define VANTLE_SYNC_SYNC_WORKER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "home/paths.h"
#include "sync/dirty_scan.h"
#include "sync/live_files.h"
#include "sync/live_sync.h"
#include "sync/state_home.h"
#include "sync/sync_status.h"

namespace vantle::sync {

// Between the end of one periodic pass and the start of the next.
inline constexpr std::chrono::seconds kSyncWorkerPassInterval{30};
// The first live reconnect delay, and what it returns to.
inline constexpr std::chrono::seconds kLiveReconnectMin{2};
// The longest live reconnect delay.
inline constexpr std::chrono::seconds kLiveReconnectMax{60};
// A live run at least this long resets the reconnect delay.
inline constexpr std::chrono::seconds kLiveHealthyRun{60};
// The wait while live sync is off or the status cannot be read.
inline constexpr std::chrono::seconds kLiveIdleWait{30};

// What the worker calls out to, each given a SyncOptions with only Home set.
struct SyncWorkerDeps {
  // The sync status (takes no lock); the worker acts on Configured,
  // BackgroundSync, LiveSyncEnabled and ConfigGeneration.
  std::function<Result<SyncStatus>(const SyncOptions& options)> ReadStatus;
  // One full pass.
  FullPassFunc FullPass;
  // One dirty scan of the projections.
  std::function<Result<RecoveryScanResult>(const Context& ctx, const SyncOptions& options)>
      ScanDirty;
  // One run of the live event stream; it always ends with an error.
  std::function<LiveRunEnd(const Context& ctx, const SyncOptions& options)> RunLive;
  // Log stamps and live run lengths; null: system clock.
  std::shared_ptr<const Clock> ClockSource;
  // Every wait of the tasks; empty: sleepWithContext.
  SleepFunc Sleep;
  // Process-wide settings, set once at start: the dirty-scan interval (2 s,
  // logged in whole milliseconds) and the interval of the live
  // configuration check (5 s).
  Duration ScanInterval = std::chrono::seconds(2);
  Duration ConfigCheckInterval = std::chrono::seconds(5);
};

// Starts one task on a thread nobody joins (production) or one a test keeps.
using SyncWorkerSpawn = std::function<void(std::function<void()> task)>;

// Starts the live task, the dirty-scan task and the periodic-pass task, in
// this order, each with its own copy of paths and deps, on detached threads,
// and returns at once. Only ctx stops them.
void startSyncWorker(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& deps);
// The same with the threads started by spawn.
void startSyncWorkerWith(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& deps,
                         const SyncWorkerSpawn& spawn);

// The periodic task: a cycle at once, then 30 s after each cycle ends, until ctx ends.
void runSyncPassWorker(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& deps);
// One periodic cycle: status ("sync.status_failed"), then with background
// sync on a full pass ("sync.once_failed" / "sync.once_complete").
void runSyncWorkerOnce(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& deps);
// The dirty-scan loop: a scan every ScanInterval after the last one ended.
void runSyncFileWatchWorker(const Context& ctx, const bus::Paths& paths,
                            const SyncWorkerDeps& deps);
// The live loop: runs the stream while sync, background and live sync are
// on, reconnecting with a delay of 2 s doubling to 60 s; returns when ctx ends.
void runSyncLiveWorker(const Context& ctx, const bus::Paths& paths, const SyncWorkerDeps& deps);

// Starts the configuration monitor of one live run: every ConfigCheckInterval
// it reads the status and cancels the live context (cancel) unless sync,
// background and live sync are on and the generation is still generation.
// Returns its stop function, which cancels the live context and waits until
// the monitor has ended.
std::function<void()> monitorLiveSyncConfig(const Context& liveCtx, std::int64_t generation,
                                            CancelFunc cancel, const bus::Paths& paths,
                                            const SyncWorkerDeps& deps);

// Appends one sync log line to vantled.jsonl in paths.Logs, as
// writeSyncRuntimeLog does; never reports a failure.
void writeSyncWorkerLog(std::string_view level, std::string_view msg, const SyncLogData& data,
                        const bus::Paths& paths, const Clock& clock);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_SYNC_WORKER_H_
