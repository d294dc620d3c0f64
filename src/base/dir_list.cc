/*
 * Lists a directory through a DIR stream built on a descriptor. That descriptor is either opened
 * from a path or duplicated from one the caller owns. Entries are read one by one, their kinds are
 * filled in by fstatat where the directory gives none, and folders are filtered out and the result
 * sorted as the options ask. Every failure becomes an errno error whose leading word comes from
 * options.words.
 */
#include "base/dir_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vantle {
namespace {

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A stream over fd, which it takes over (closed here when the stream cannot
// be made).
Result<DirStream> streamOver(int fd, const std::string& dir, const DirListOptions& options) {
  // On success the stream owns fd, and closedir will close it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    return Fail(Error::Errno(err, options.words.stream, dir));
  }
  return DirStream(d, ::closedir);
}

// Every entry of d but "." and "..", as options say.
Result<std::vector<DirEntry>> readEntries(DIR* d, const std::string& dir,
                                          const DirListOptions& options) {
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) return Fail(Error::Errno(errno, options.words.read, dir));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry listed{std::string(name), entry->d_type, 0};
    // The fstatat is relative to the stream's own descriptor, so it looks at the entry in this
    // directory even if the path now names another.
    if (listed.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        listed.type = static_cast<unsigned char>(IFTODT(st.st_mode));
      } else {
        listed.typeErrno = errno;
      }
    }
    // Filtering comes after the kind is resolved, and a link to a folder has DT_LNK, so it is
    // kept.
    if (options.skipFolders && listed.type == DT_DIR) continue;
    entries.push_back(std::move(listed));
  }
  if (options.sorted) {
    // std::string comparison is by byte value, so "A.txt" sorts before "b.txt" and ".hidden" comes
    // first.
    std::ranges::sort(entries, {}, &DirEntry::name);
  }
  return entries;
}

// The names of entries, taken out of them.
std::vector<std::string> namesOf(std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirEntry& entry : entries) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace

Result<std::vector<DirEntry>> ListDirectory(const std::string& dir, const DirListOptions& options) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.noFollow ? O_NOFOLLOW : 0);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) {
    // Only a missing path counts as empty; a path that is not a directory still fails.
    if (errno == ENOENT && options.missingIsEmpty) return std::vector<DirEntry>{};
    return Fail(Error::Errno(errno, options.words.open, dir));
  }
  Result<DirStream> d = streamOver(fd, dir, options);
  if (!d) return Fail(d.error());
  return readEntries(d->get(), dir, options);
}

Result<std::vector<DirEntry>> ListDirectoryAt(int dirFd, const std::string& dir,
                                              const DirListOptions& options) {
  // A duplicate lets closedir close its own descriptor and leave the caller's open.
  const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno(errno, options.words.duplicate, dir));
  Result<DirStream> d = streamOver(fd, dir, options);
  if (!d) return Fail(d.error());
  // The duplicate shares its read position with dirFd: start at the top
  // whatever was read through either before.
  ::rewinddir(d->get());
  return readEntries(d->get(), dir, options);
}

Result<std::vector<std::string>> ReadDirectoryNames(const std::string& dir,
                                                    const DirListOptions& options) {
  Result<std::vector<DirEntry>> entries = ListDirectory(dir, options);
  if (!entries) return Fail(entries.error());
  return namesOf(*entries);
}

Result<std::pair<UniqueFd, std::vector<std::string>>> ListDirectoryNoFollow(
    const std::string& dir) {
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) {
    // A missing directory gives a default pair: an empty UniqueFd and no names.
    if (errno == ENOENT) return std::pair<UniqueFd, std::vector<std::string>>{};
    return Fail(Error::Errno(errno, "open", dir));
  }
  // Listing goes through the descriptor just opened without following links, so the names come
  // from the directory that is returned.
  Result<std::vector<DirEntry>> entries = ListDirectoryAt(dirFd.get(), dir);
  if (!entries) return Fail(entries.error());
  return std::pair<UniqueFd, std::vector<std::string>>{std::move(dirFd), namesOf(*entries)};
}

}  // namespace vantle
