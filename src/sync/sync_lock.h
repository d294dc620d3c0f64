// The sync lock: an exclusive advisory lock on <state home>/sync/lock that
// serialises every mutating library sync operation across processes (the
// command-line tool and the daemon's sync worker) and across holders in one
// process.
#ifndef VANTLE_SYNC_SYNC_LOCK_H_
#define VANTLE_SYNC_SYNC_LOCK_H_

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "home/paths.h"

namespace vantle::sync {

// The held lock; it owns the open lock file. Destroying it releases the lock
// as Close does (errors ignored).
class syncLock {
 public:
  syncLock() = default;  // an absent lock: Close does nothing
  syncLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  syncLock(syncLock&&) noexcept = default;
  syncLock& operator=(syncLock&&) noexcept = default;

  // Releases the lock (its error ignored) and closes the file, returning the
  // close error; nothing for an absent lock or one already closed.
  Status Close();
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// The lock file of the state home: home/sync/lock.
std::string syncLockPath(const bus::Paths& paths);

// Creates the sync folder if missing (0700; an existing one keeps its mode),
// opens sync/lock afresh for reading and writing with close-on-exec, creating
// it at 0600 if missing (an existing file keeps its mode), and takes an
// exclusive lock on the whole file, waiting as long as it takes. On a lock
// failure the file is closed and the error returned. A holder that acquires
// again before closing waits forever.
Result<syncLock> acquireSyncLock(const bus::Paths& paths);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_SYNC_LOCK_H_
