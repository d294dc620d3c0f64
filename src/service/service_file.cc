/*
 * Writes a file atomically into a directory tree it creates as needed. makeServiceDirs walks up
 * from the target's directory to the first existing ancestor, then makes the missing directories
 * top-down. writeServiceFile stages the bytes in a temporary sibling, which a TempFileRemover
 * deletes unless the rename succeeds. Modes are set with chmod after creation, so the umask does
 * not narrow them.
 */
#include "service/service_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/temp_file.h"

namespace vantle::service {
namespace {

constexpr mode_t kServiceDirMode = 0755;
constexpr mode_t kServiceFileMode = 0644;

// Creates dir and its missing parents, setting each one made here to 0755.
Status makeServiceDirs(const std::string& dir) {
  // Collected deepest first and created in reverse, so each parent exists before its child; for
  // a/b/c with only a present, missing is {a/b/c, a/b}.
  std::vector<std::string> missing;
  for (std::string cur = dir;;) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Error::Errno(ENOTDIR, "mkdir", cur));
      break;
    }
    if (errno != ENOENT) return Fail(Error::Errno(errno, "stat", cur));
    missing.push_back(cur);
    std::string parent = DirName(cur);
    // DirName of a root gives back the same path, which ends the walk when no ancestor exists.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kServiceDirMode) != 0) {
      // Made meanwhile by someone else: theirs, and left as it is.
      struct stat st;
      if (errno == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(Error::Errno(errno, "mkdir", *it));
    }
    // mkdir's mode is masked by the umask, so under umask 077 it would leave 0700; chmod sets 0755
    // regardless.
    if (::chmod(it->c_str(), kServiceDirMode) != 0) return Fail(Error::Errno(errno, "chmod", *it));
  }
  return Ok();
}

}  // namespace

Status writeServiceFile(std::string_view path, std::string_view bytes) {
  const std::string target(path);
  const std::string dir = DirName(target);
  if (Status made = makeServiceDirs(dir); !made) return made;

  Result<TempFile> tmp = CreateTempFile(AT_FDCWD, dir, BaseName(target));
  if (!tmp) return Fail(tmp.error());
  // Removes the staged file on every early return below; it is disarmed only after the rename has
  // moved the file to the target name.
  TempFileRemover remover(AT_FDCWD, tmp->name);
  if (::fchmod(tmp->fd.get(), kServiceFileMode) != 0) {
    return Fail(Error::Errno(errno, "chmod", tmp->path));
  }
  if (Status written = WriteAllTo(tmp->fd.get(), bytes, tmp->path); !written) return written;
  // Syncing before the rename means the target name only ever points at bytes already flushed.
  if (::fsync(tmp->fd.get()) != 0) return Fail(Error::Errno(errno, "sync", tmp->path));
  if (Status closed = tmp->fd.Close(tmp->path); !closed) return closed;
  if (::rename(tmp->name.c_str(), target.c_str()) != 0) {
    return Fail(Error::Errno(errno, "rename", tmp->path + " " + target));
  }
  remover.Disarm();
  if (::chmod(target.c_str(), kServiceFileMode) != 0) {
    return Fail(Error::Errno(errno, "chmod", target));
  }
  return Ok();
}

}  // namespace vantle::service
