/*
 * Takes and releases the exclusive advisory lock on the sync folder's lock file. acquireSyncLock
 * creates the folder and file as needed and blocks until the lock is granted; Close unlocks before
 * closing the descriptor.
 */
#include "sync/sync_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "base/file_lock.h"
#include "base/filepath.h"
#include "base/private_file.h"
#include "sync/local_sync_env.h"

namespace vantle::sync {

Status syncLock::Close() {
  // Once closed, the descriptor is no longer valid, so a second Close returns success.
  if (!fd_.valid()) return Ok();
  (void)UnlockFile(fd_.get(), path_);
  return fd_.Close(path_);
}

std::string syncLockPath(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "lock");
}

Result<syncLock> acquireSyncLock(const bus::Paths& paths) {
  if (Status made = MkdirAll(bus::localSyncDir(paths), 0700); !made) return Fail(made.error());
  const std::string path = syncLockPath(paths);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::Errno(errno, "open", path));
  // On failure fd goes out of scope here, closing the file.
  if (Status locked = LockFileExclusive(fd.get(), path); !locked) return Fail(locked.error());
  return syncLock(std::move(fd), path);
}

}  // namespace vantle::sync
