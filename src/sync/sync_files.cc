/*
 * Implements the sync file helpers: JSON reads that share one parse path, private JSON writes and
 * small path and text utilities. A write either replaces the file through a temporary file and a
 * rename, or keeps it when its bytes already match. Writes go from writeJSON0600As to
 * atomicWriteFile or atomicWriteFileIfChanged. The latter first asks keepIfUnchanged, which reads
 * the current file through readOwnFileSized with the exact expected size, so only a regular,
 * singly linked file of the user's own is ever compared or has its mode changed in place.
 */
#include "sync/sync_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"
#include "sync/root_safety.h"

namespace vantle::sync {
namespace {

// Every decode failure has the shape "decode PATH: detail", which callers and tests match on.
Error syncFilesDecodeError(const std::string& path, std::string_view detail) {
  return Error("decode " + path + ": " + std::string(detail));
}

// One reader for both JSON flavours. The if constexpr picks the ordered parser only for
// OrderedJSON, so fixed records keep their key order. A read error is returned untouched, so
// IsErrno(ENOENT) still works for callers.
template <typename J>
Result<J> readJSONAs(const std::string& path, bool object) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data) return Fail(data.error());
  J doc;
  if constexpr (std::is_same_v<J, OrderedJSON>) {
    doc = ParseOrderedJSON(*data);
  } else {
    doc = ParseJSON(*data);
  }
  // is_discarded marks a parse that failed without throwing; the object check runs only when the
  // caller asked for an object.
  if (doc.is_discarded()) return Fail(syncFilesDecodeError(path, "invalid JSON"));
  if (object && !doc.is_object()) return Fail(syncFilesDecodeError(path, "not a JSON object"));
  return doc;
}

template <typename J>
Status writeJSON0600As(const std::string& path, const J& value, bool ifChanged) {
  if (Status made = MkdirAll(DirName(path), 0700); !made) return made;
  // A two-space indent and one trailing newline make a given value always encode to the same
  // bytes, which writeJSON0600IfChanged relies on to recognise an unchanged file.
  const std::string data = EncodeJSON(value, 2) + "\n";
  return ifChanged ? atomicWriteFileIfChanged(path, data, 0600) : atomicWriteFile(path, data, 0600);
}

int countFilesWithSuffix(const std::string& dir, std::string_view suffix) {
  Result<std::vector<std::string>> names = ReadDirectoryNames(dir, {.skipFolders = true});
  // A folder that cannot be listed counts as 0. Matching uses a case-sensitive ends_with, so
  // "c.JSON" and "d.json.bak" are not counted.
  if (!names) return 0;
  return static_cast<int>(std::ranges::count_if(
      *names, [&](const std::string& name) { return name.ends_with(suffix); }));
}

}  // namespace

Result<SortedJSON> readJSON(const std::string& path) { return readJSONAs<SortedJSON>(path, false); }

Result<SortedJSON> readJSONObject(const std::string& path) {
  return readJSONAs<SortedJSON>(path, true);
}

Result<OrderedJSON> readOrderedJSONObject(const std::string& path) {
  return readJSONAs<OrderedJSON>(path, true);
}

Status writeJSON0600(const std::string& path, const OrderedJSON& value) {
  return writeJSON0600As(path, value, false);
}

Status writeJSON0600(const std::string& path, const SortedJSON& value) {
  return writeJSON0600As(path, value, false);
}

Status writeJSON0600IfChanged(const std::string& path, const OrderedJSON& value) {
  return writeJSON0600As(path, value, true);
}

Status writeJSON0600IfChanged(const std::string& path, const SortedJSON& value) {
  return writeJSON0600As(path, value, true);
}

Status writeFileInPlace(const std::string& path, std::string_view data) {
  // O_TRUNC rewrites the existing inode, so a present file keeps its mode; 0600 applies only when
  // the file is created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::Errno(errno, "open", path));
  if (Status written = WriteAllTo(fd.get(), data, path); !written) return written;
  // release hands the descriptor over so that it is closed exactly once, here, where a close error
  // can be reported.
  if (::close(fd.release()) != 0) return Fail(Error::Errno(errno, "close", path));
  return Ok();
}

Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  if (Status made = MkdirAll(dir, 0700); !made) return made;
  // The temporary file is created beside the target, so the rename stays within one folder.
  Result<TempFile> tmp = CreateTempFile(AT_FDCWD, dir, BaseName(path));
  if (!tmp) return Fail(tmp.error());
  // Until Disarm, leaving through any failure below removes the temporary file.
  TempFileRemover remover(AT_FDCWD, tmp->name);
  if (Status written = WriteAllTo(tmp->fd.get(), data, tmp->path); !written) return written;
  // The mode is set on the descriptor before the rename, so the target appears with the requested
  // mode rather than the temporary file's.
  if (::fchmod(tmp->fd.get(), mode) != 0) return Fail(Error::Errno(errno, "chmod", tmp->path));
  if (Status closed = tmp->fd.Close(tmp->path); !closed) return closed;
  if (::rename(tmp->name.c_str(), path.c_str()) != 0) {
    return Fail(Error::Errno(errno, "rename", tmp->path + " " + path));
  }
  // After a successful rename the temporary name no longer exists, so its removal is disarmed.
  remover.Disarm();
  // The mode is set once more by path after the rename; a failure here is reported even though the
  // new data is already in place.
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::Errno(errno, "chmod", path));
  return Ok();
}

namespace {

// The file at path as readOwnFile opens it, read whole when its size is
// between minSize and maxSize; at most maxSize + 1 bytes are read, so that a
// file that grows meanwhile is seen without reading what it grew by.
std::optional<ownFileContent> readOwnFileSized(const std::string& path, size_t minSize,
                                               size_t maxSize) {
  ownFileContent file;
  // O_NOFOLLOW refuses a link at path, and O_NONBLOCK keeps a FIFO from blocking the open.
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) return std::nullopt;
  // The checks run on the opened descriptor rather than the path, so the file checked is the very
  // file that is read.
  if (::fstat(file.fd.get(), &file.info) != 0 || !S_ISREG(file.info.st_mode) ||
      !fileHasSingleLink(file.info) || !fileOwnedByCurrentUser(file.info)) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uintmax_t>(file.info.st_size);
  // Example: readOwnFile(p, 5) on a 4- or 6-byte file returns nullopt here before anything is
  // read, and so does readOwnFileUpTo(p, 4) on a 5-byte file.
  if (file.info.st_size < 0 || size < minSize || size > maxSize) return std::nullopt;
  // A file that changed size while it was read is no match.
  std::string data(static_cast<size_t>(size) + 1, '\0');
  // The buffer holds size + 1 bytes. A file that grew fills it and ends with got == size + 1,
  // while one that shrank hits end of file early; both fail the size check below.
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.fd.get(), data.data() + got, data.size() - got);
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != static_cast<size_t>(size)) return std::nullopt;
  data.resize(got);
  file.data = std::move(data);
  return file;
}

}  // namespace

std::optional<ownFileContent> readOwnFile(const std::string& path, size_t expectedSize) {
  // An exact size: the minimum and the maximum are both expectedSize.
  return readOwnFileSized(path, expectedSize, expectedSize);
}

std::optional<ownFileContent> readOwnFileUpTo(const std::string& path, size_t maxSize) {
  return readOwnFileSized(path, 0, maxSize);
}

Result<bool> keepIfUnchanged(const std::string& path, std::string_view data, mode_t mode) {
  // The current file is read only when its size equals data.size(), so a large file at path is
  // never read.
  std::optional<ownFileContent> file = readOwnFile(path, data.size());
  if (!file || file->data != data) return false;
  // Only the permission bits are compared. fchmod acts through the open descriptor, so the file
  // whose bytes were compared is the one whose mode changes.
  if ((file->info.st_mode & 07777) != mode && ::fchmod(file->fd.get(), mode) != 0) {
    return Fail(Error::Errno(errno, "chmod", path));
  }
  return true;
}

Status atomicWriteFileIfChanged(const std::string& path, std::string_view data, mode_t mode) {
  Result<bool> kept = keepIfUnchanged(path, data, mode);
  // A chmod failure from keepIfUnchanged is returned without writing; any mismatch falls through
  // to a full replace.
  if (!kept) return Fail(kept.error());
  if (*kept) return Ok();
  return atomicWriteFile(path, data, mode);
}

int countMetadataFiles(const std::string& dir) { return countFilesWithSuffix(dir, ".json"); }

int countMarkdownFiles(const std::string& dir) { return countFilesWithSuffix(dir, ".md"); }

// Eight hex digits are the first 32 bits of the digest; for example, "abc" gives "ba7816bf".
std::string shortStableSuffix(std::string_view text) { return Sha256Hex(text).substr(0, 8); }

std::string_view pathExtension(std::string_view path) {
  // The scan runs backwards, so only the last dot counts: "x/y.tar.gz" gives ".gz".
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string jsonEscape(std::string_view text) {
  // The text is encoded as a JSON string and the two enclosing quotes are cut off, so the escaping
  // matches EncodeJSON exactly.
  std::string quoted = EncodeJSON(OrderedJSON(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace vantle::sync
