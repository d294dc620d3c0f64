/*
 * Wraps flock for exclusive lock and unlock, retrying on EINTR and turning any other failure into
 * an errno-carrying error that names the path.
 */
#include "base/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace vantle {

Status LockFileExclusive(int fd, std::string_view path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::Errno(errno, "lock", path));
  }
  return Ok();
}

Status UnlockFile(int fd, std::string_view path) {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return Fail(Error::Errno(errno, "unlock", path));
  }
  return Ok();
}

}  // namespace vantle
