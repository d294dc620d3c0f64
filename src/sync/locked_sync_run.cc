/*
 * Opens what a sync run needs under the sync lock and checks the root before any work starts.
 * openLockedSyncRun fills a lockedSyncRun step by step and returns at the first failure.
 * checkRootAndReplay then runs on the open state, and close releases the database before the lock.
 */
#include "sync/locked_sync_run.h"

#include <string>
#include <utility>

#include "sync/projection_writer.h"
#include "sync/root_safety.h"

namespace vantle::sync {

Status checkRootAndReplay(syncState& state, const Config& config, const bus::Paths& paths) {
  const std::string& root = config.Root;
  // Root safety first, then ownership against the config, and only then replay, so unfinished
  // operations are replayed only in a root that passed both checks.
  if (Status safe = ensureSafeRoot(root); !safe) return Fail(safe.error());
  if (Status owned = validateRootOwnership(root, config, paths); !owned) {
    return Fail(owned.error());
  }
  if (Status replayed = replayIncompleteOps(state, root); !replayed) {
    return Fail(replayed.error());
  }
  return Ok();
}

void lockedSyncRun::close() {
  (void)state.Close();
  (void)lock.Close();
}

Result<lockedSyncRun> openLockedSyncRun(const SyncOptions& options, std::shared_ptr<const Clock> clock,
                                        bool makePrivateDirs) {
  lockedSyncRun run;
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  run.paths = std::move(*paths);
  // Taken before the config and credentials are read, so both are read while the lock is held.
  Result<syncLock> lock = acquireSyncLock(run.paths);
  if (!lock) return Fail(lock.error());
  run.lock = std::move(*lock);
  Result<Config> config = readConfig(run.paths);
  if (!config) return Fail(config.error());
  run.config = std::move(*config);
  Result<Credentials> credentials = readCredentials(run.paths);
  if (!credentials) return Fail(credentials.error());
  run.credentials = std::move(*credentials);
  run.client = syncHTTPClientOr(options.HTTPClient, kSyncPassRequestLimit);
  if (makePrivateDirs) {
    if (Status made = ensurePrivateDirs(run.paths); !made) return Fail(made.error());
  }
  Result<syncState> state = openSyncState(run.paths, std::move(clock));
  if (!state) return Fail(state.error());
  run.state = std::move(*state);
  return run;
}

}  // namespace vantle::sync
