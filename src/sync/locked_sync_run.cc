#include "sync/locked_sync_run.h"

#include <utility>

namespace vantle::sync {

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
