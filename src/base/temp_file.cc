/*
 * Creates hidden temporary files beside a target, writes whole buffers to descriptors, and removes
 * temporary files a crash left in a directory. Names take the form ".<target>.<digits>.tmp".
 * CreateTempFile makes them, and tempFileTarget parses them back, so the two sweeps act only on
 * names of that shape and hand the target to the caller's ownsTarget filter. Both sweeps list the
 * directory without following links, act through the returned directory descriptor, and sync it
 * only after removing something. SweepLinkedTempFiles removes a name only when it is the same file
 * as its target; RemoveLeftoverTempFiles removes any regular file so named.
 */
#include "base/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/random.h"

namespace vantle {
namespace {

// Temporary names are 32 random bits; a collision this many times in a row
// means something other than chance is at work.
constexpr int kTempNameAttempts = 100;

// The target of a temporary name ".<target>.<digits>.tmp"; nothing for any
// other name.
std::optional<std::string> tempFileTarget(std::string_view name) {
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(".tmp")) return std::nullopt;
  // middle drops the leading dot and the ".tmp" suffix: ".a.json.123.tmp" gives "a.json.123",
  // which splits at its last dot into target "a.json" and number "123".
  const std::string_view middle = name.substr(1, name.size() - 1 - 4);
  const std::size_t dot = middle.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view target = middle.substr(0, dot);
  const std::string_view number = middle.substr(dot + 1);
  // An empty target or number, or a non-digit, rejects the name: ".a.json..tmp", "..1.tmp" and
  // ".a.json.12x.tmp" are not recognised.
  if (target.empty() || number.empty() ||
      !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(target);
}

}  // namespace

Result<TempFile> CreateTempFile(int dirfd, const std::string& dir, const std::string& base) {
  TempFile tmp;
  // Each attempt draws a fresh number. EEXIST and EINTR retry, any other errno fails at once, and
  // the loop stops after kTempNameAttempts tries.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTempNameAttempts) {
      return Fail(Error("could not create a temporary file in " + dir +
                        ": every name tried was taken"));
    }
    Result<std::string> random = RandomBytes(4);
    if (!random) return Fail(random.error());
    uint32_t number = 0;
    // The four random bytes are read as an unsigned 32-bit number, so the digits range from 0 to
    // 4294967295.
    std::memcpy(&number, random->data(), sizeof(number));
    const std::string leaf = "." + base + "." + std::to_string(number) + ".tmp";
    tmp.path = JoinPath(dir, leaf);
    // With AT_FDCWD, openat resolves the name against the working directory, so the full path has
    // to serve as the name.
    tmp.name = dirfd == AT_FDCWD ? tmp.path : leaf;
    // O_EXCL makes the open fail on a name that already exists rather than open another writer's
    // file.
    int f = ::openat(dirfd, tmp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      tmp.fd.reset(f);
      return tmp;
    }
    if (errno == EEXIST || errno == EINTR) continue;
    return Fail(Error::Errno(errno, "open", tmp.path));
  }
}

void TempFileRemover::RemoveNow() {
  // Errors from unlinkat are ignored; clearing name_ makes a second call, or the destructor, do
  // nothing.
  if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
  name_.clear();
}

Status WriteAllTo(int fd, std::string_view bytes, std::string_view path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "write", path));
    }
    // A write that accepts zero bytes would loop forever, so it is reported as EIO.
    if (n == 0) return Fail(Error::Errno(EIO, "write", path));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status SweepLinkedTempFiles(const std::string& dir,
                            const std::function<bool(std::string_view target)>& ownsTarget) {
  Result<std::pair<UniqueFd, std::vector<std::string>>> listed = ListDirectoryNoFollow(dir);
  if (!listed) return Fail(listed.error());
  const UniqueFd& dirFd = listed->first;
  // An empty descriptor with no error stands for a missing directory, which leaves nothing to
  // sweep.
  if (!dirFd) return Ok();
  bool removed = false;
  for (const std::string& name : listed->second) {
    std::optional<std::string> target = tempFileTarget(name);
    if (!target || !ownsTarget(*target)) continue;
    struct stat tmpInfo {};
    struct stat targetInfo {};
    if (::fstatat(dirFd.get(), name.c_str(), &tmpInfo, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (::fstatat(dirFd.get(), target->c_str(), &targetInfo, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Same device and inode means the temporary name is a second hard link to the target, so
    // removing it leaves the data reachable under the target.
    if (!S_ISREG(tmpInfo.st_mode) || !S_ISREG(targetInfo.st_mode) ||
        tmpInfo.st_dev != targetInfo.st_dev || tmpInfo.st_ino != targetInfo.st_ino) {
      continue;
    }
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) {
      // ENOENT means the name vanished after the listing, which is nothing to report.
      if (errno == ENOENT) continue;
      return Fail(Error::Errno(errno, "remove", JoinPath(dir, name)));
    }
    removed = true;
  }
  // Syncing the directory makes the removals durable.
  if (removed && ::fsync(dirFd.get()) != 0) return Fail(Error::Errno(errno, "sync", dir));
  return Ok();
}

Result<int> RemoveLeftoverTempFiles(
    const std::string& dir, const std::function<bool(std::string_view target)>& ownsTarget) {
  Result<std::pair<UniqueFd, std::vector<std::string>>> listed = ListDirectoryNoFollow(dir);
  if (!listed) return Fail(listed.error());
  const UniqueFd& dirFd = listed->first;
  if (!dirFd) return 0;
  int removed = 0;
  for (const std::string& name : listed->second) {
    std::optional<std::string> target = tempFileTarget(name);
    if (!target || !ownsTarget(*target)) continue;
    struct stat info {};
    if (::fstatat(dirFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // With AT_SYMLINK_NOFOLLOW a link reports itself, so links and directories under a temporary
    // name are skipped here.
    if (!S_ISREG(info.st_mode)) continue;
    // unlinkat never follows a link, should one have taken the name since.
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::Errno(errno, "remove", JoinPath(dir, name)));
    }
    ++removed;
  }
  if (removed > 0 && ::fsync(dirFd.get()) != 0) return Fail(Error::Errno(errno, "sync", dir));
  return removed;
}

}  // namespace vantle
