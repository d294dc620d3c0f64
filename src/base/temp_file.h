// The hidden temporary file beside a target that every atomic replace of the
// program writes first: ".<name>.<random>.tmp", created exclusively.
#ifndef VANTLE_BASE_TEMP_FILE_H_
#define VANTLE_BASE_TEMP_FILE_H_

#include <fcntl.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vantle {

// One freshly created temporary file, open for reading and writing.
struct TempFile {
  UniqueFd fd;
  std::string name;  // relative to the dirfd it was made in (the full path for AT_FDCWD)
  std::string path;  // the full path, for messages
};

// Creates "." + base + "." + a random decimal number + ".tmp" in dir (reached
// through dirfd, or by path when dirfd is AT_FDCWD) with O_EXCL, close-on-exec
// and mode 0600 (before the umask), drawing a new number while the name is
// taken. A failed open is an errno error "open PATH: ...".
Result<TempFile> CreateTempFile(int dirfd, const std::string& dir, const std::string& base);

// Removes a temporary file (name relative to dirfd) when it goes out of scope,
// unless disarmed.
class TempFileRemover {
 public:
  TempFileRemover(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  ~TempFileRemover() { RemoveNow(); }
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;
  // Removes the file now; the destructor does nothing afterwards.
  void RemoveNow();
  // Leaves the file in place (it has been renamed away).
  void Disarm() { name_.clear(); }

 private:
  int dirfd_;
  std::string name_;
};

// Writes all of bytes to fd, retrying interrupted and short writes; an errno
// error "write PATH: ..." on failure.
Status WriteAllTo(int fd, std::string_view bytes, std::string_view path);

}  // namespace vantle

namespace vantle {

// Removes from dir every leftover temporary name ".<target>.<n>.tmp" of a
// create-only write (the temporary file hard-linked to its target, then
// unlinked) that a crash left behind: only when ownsTarget accepts the
// target's name and both names are the same regular file. Nothing else is
// touched. Syncs dir when anything was removed; a missing dir is no error.
Status SweepLinkedTempFiles(const std::string& dir,
                            const std::function<bool(std::string_view target)>& ownsTarget);

// Removes from dir every regular file named as a temporary file
// ".<target>.<n>.tmp" whose target ownsTarget accepts, linked or not: what a
// write cut short by a crash left behind. Only for a directory that no writer
// uses meanwhile, since a write in progress would lose its file. dir itself
// must not be a link; no link in it is followed or removed, and no other name
// or kind of file is touched. Syncs dir when anything was removed; a missing
// dir is no error. How many files were removed.
Result<int> RemoveLeftoverTempFiles(const std::string& dir,
                                    const std::function<bool(std::string_view target)>& ownsTarget);

}  // namespace vantle

#endif  // VANTLE_BASE_TEMP_FILE_H_
