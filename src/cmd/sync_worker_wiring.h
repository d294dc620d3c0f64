// What the daemon's library sync worker calls: the real sync entry points of
// this build, wired into the worker's and the live stream's function values.
#ifndef VANTLE_CMD_SYNC_WORKER_WIRING_H_
#define VANTLE_CMD_SYNC_WORKER_WIRING_H_

#include "sync/sync_worker.h"

namespace vantle::cmd {

// The worker's calls for `vantle bus run`: the real status read, full pass,
// dirty scan and live stream, the stream with the real targeted refresh and
// full pass. System clock and sleeps.
sync::SyncWorkerDeps daemonSyncWorkerDeps();

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SYNC_WORKER_WIRING_H_
