// What a full pass and a targeted refresh run on: the state home opened
// under the sync lock, held for the whole run.
#ifndef VANTLE_SYNC_LOCKED_SYNC_RUN_H_
#define VANTLE_SYNC_LOCKED_SYNC_RUN_H_

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"
#include "sync/state_home.h"
#include "sync/sync_config.h"
#include "sync/sync_http.h"
#include "sync/sync_lock.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// The paths of the state home, the held sync lock, the configuration, the
// credentials, the HTTP client and the open state database. Move-only.
struct lockedSyncRun {
  bus::Paths paths;
  syncLock lock;
  Config config;
  Credentials credentials;
  std::shared_ptr<const SyncHTTPClient> client;
  syncState state;

  // Closes the database, then lets go of the lock (errors ignored).
  void close();
};

// The start of every run once it is open, before anything in the root
// changes: the root's own checks, its ownership against the configuration,
// and the replay of operations a crash left unfinished.
Status checkRootAndReplay(syncState& state, const Config& config, const bus::Paths& paths);

// Opens a run of options.Home in this order: the paths, the sync lock (waits
// while another holder has it), the configuration, the credentials, the
// client (options.HTTPClient, else one with the pass's request limit), with
// makePrivateDirs the private folders, and the state database stamped by
// clock (null: the system clock). The first failure is returned; what was
// taken by then is let go.
Result<lockedSyncRun> openLockedSyncRun(const SyncOptions& options, std::shared_ptr<const Clock> clock,
                                        bool makePrivateDirs);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_LOCKED_SYNC_RUN_H_
