#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/temp_file.h"
#include "base/trusted_path.h"

namespace vantle {

const Error& ErrCapabilityFileUnsafe() {
  static const Error err("capability file unsafe");
  return err;
}

const Error& ErrCapabilityFileTooLarge() {
  static const Error err("capability file too large");
  return err;
}

namespace {

constexpr size_t kMaxCapabilityBytes = 1024;

Error ErrnoError(std::string_view op, std::string_view path) {
  return Error::Errno(errno, op, path);
}

// Creates the temporary file of base in dir (reached through dirfd, or by path
// when dirfd is AT_FDCWD), sets it to mode, writes bytes, syncs it (when sync
// is kSynced) and closes it. On failure the file is closed and removed.
Result<TempFile> WriteTempFile(int dirfd, const std::string& dir, const std::string& base,
                               std::string_view bytes, mode_t mode,
                               FileSync sync = FileSync::kSynced) {
  Result<TempFile> tmp = CreateTempFile(dirfd, dir, base);
  if (!tmp) return Fail(tmp.error());
  TempFileRemover remover(dirfd, tmp->name);
  if (::fchmod(tmp->fd.get(), mode) != 0) return Fail(ErrnoError("chmod", tmp->path));
  if (Status s = WriteAllTo(tmp->fd.get(), bytes, tmp->path); !s) return Fail(s.error());
  if (sync == FileSync::kSynced && ::fsync(tmp->fd.get()) != 0) {
    return Fail(ErrnoError("sync", tmp->path));
  }
  if (Status s = tmp->fd.Close(tmp->path); !s) return Fail(s.error());
  remover.Disarm();
  return tmp;
}

// Creates dir (and parents) at 0700 if missing and sets it to 0700.
Status PrepareDir(const std::string& dir) {
  if (Status s = MkdirAll(dir, 0700); !s) return s;
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(ErrnoError("chmod", dir));
  return Ok();
}

// The last two steps of every form: sync the directory (when sync is
// kSynced), set the target's mode.
Status FinishPlaced(const std::string& dir, const std::string& target, mode_t mode,
                    FileSync sync = FileSync::kSynced) {
  if (sync == FileSync::kSynced) {
    if (Status s = syncDir(dir); !s) return s;
  }
  if (::chmod(target.c_str(), mode) != 0) return Fail(ErrnoError("chmod", target));
  return Ok();
}

Error Refusal(const std::string& detail) {
  return Error::WithDetail(ErrCapabilityFileUnsafe(), detail);
}

// Maps a failed open of name (relative to dirfd) to the error callers see.
// shown is the full path for the not-exist error; who names the element.
Error OpenFailure(int err, int dirfd, const std::string& name, const std::string& shown,
                  const std::string& who, bool directory) {
  if (err == ENOENT) return Error::Errno(ENOENT, "open", shown);
  if (err == ELOOP) return Refusal(who + " must not be a symlink");
  if (directory && err == ENOTDIR) {
    // Linux reports a symbolic link opened with O_DIRECTORY|O_NOFOLLOW as
    // "not a directory"; look at the element itself to tell the cases apart.
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Refusal(who + " must not be a symlink");
    }
  }
  return Refusal("could not open " + who);
}

Status InspectDir(int fd, const std::string& label) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Refusal("could not inspect " + label + " parent directory"));
  if (!S_ISDIR(st.st_mode)) return Fail(Refusal(label + " parent path must be a directory"));
  if (st.st_uid != ::geteuid()) {
    return Fail(Refusal(label + " parent directory must be owned by the current user"));
  }
  if ((st.st_mode & 077) != 0) return Fail(Refusal(label + " parent directory must be private"));
  return Ok();
}

Status InspectFile(int fd, const std::string& label) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Refusal("could not inspect " + label));
  if (!S_ISREG(st.st_mode)) return Fail(Refusal(label + " must be a regular file"));
  if (Status owner = validateCurrentUserOwner(st, label); !owner) {
    return Fail(Error::Pair(ErrCapabilityFileUnsafe(), owner.error()));
  }
  if (st.st_nlink != 1) return Fail(Refusal(label + " must not be hard-linked"));
  if ((st.st_mode & 077) != 0) return Fail(Refusal(label + " must be private"));
  return Ok();
}

// The texts a refusal of OpenDirNoFollow carries.
struct DirRefusals {
  std::string symlink;
  std::string not_dir;
  std::string changed;
};

// Looks at dir without following a symbolic link and opens it the same way,
// making sure the directory opened is the one looked at. An lstat or open
// error is returned unchanged; a link, a non-directory or a swap in between
// fails with the matching text of refusals. before receives the status.
Result<UniqueFd> OpenDirNoFollow(const std::string& dir, const DirRefusals& refusals,
                                 struct stat& before) {
  if (::lstat(dir.c_str(), &before) != 0) return Fail(ErrnoError("lstat", dir));
  if (S_ISLNK(before.st_mode)) return Fail(refusals.symlink);
  if (!S_ISDIR(before.st_mode)) return Fail(refusals.not_dir);
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) return Fail(ErrnoError("open", dir));
  struct stat pinned;
  if (::fstat(dirfd.get(), &pinned) != 0) return Fail(ErrnoError("stat", dir));
  if (pinned.st_dev != before.st_dev || pinned.st_ino != before.st_ino) {
    return Fail(refusals.changed);
  }
  return dirfd;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Status MkdirAll(std::string_view path_view, mode_t perm) {
  std::string path(path_view);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Errno(ENOTDIR, "mkdir", path));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = MkdirAll(parent, perm); !s) return s;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Errno(err, "mkdir", path));
  }
  return Ok();
}

Status SetDirModeNoFollow(std::string_view dir_view, mode_t mode) {
  const std::string dir(dir_view);
  const DirRefusals refusals{"directory must not be a symlink: " + dir,
                             "path is not a directory: " + dir,
                             "directory changed while setting its mode: " + dir};
  struct stat before;
  Result<UniqueFd> dirfd = OpenDirNoFollow(dir, refusals, before);
  if (!dirfd && dirfd.error().IsErrno(EACCES)) {
    // A directory without read permission for its owner (mode 0300, say)
    // cannot be opened read-only; its mode is set without following a link.
    if (::fchmodat(AT_FDCWD, dir.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return Ok();
    if (errno == EOPNOTSUPP) return Fail(refusals.changed);  // a link swapped in
    return Fail(ErrnoError("chmod", dir));
  }
  if (!dirfd) return Fail(dirfd.error());
  if (::fchmod(dirfd->get(), mode) != 0) return Fail(ErrnoError("chmod", dir));
  return Ok();
}

Status WritePrivateFileAtomic(std::string_view path, std::string_view bytes, mode_t mode,
                              FileSync sync) {
  const std::string target(path);
  const std::string dir = DirName(target);
  if (Status s = PrepareDir(dir); !s) return s;
  Result<TempFile> tmp = WriteTempFile(AT_FDCWD, dir, BaseName(target), bytes, mode, sync);
  if (!tmp) return Fail(tmp.error());
  TempFileRemover remover(AT_FDCWD, tmp->name);
  if (::rename(tmp->name.c_str(), target.c_str()) != 0) {
    return Fail(ErrnoError("rename", tmp->path + " " + target));
  }
  remover.Disarm();
  return FinishPlaced(dir, target, mode, sync);
}

Status WritePrivateFileAtomicExistingDir(std::string_view path, std::string_view bytes,
                                         mode_t mode) {
  return WritePrivateFileAtomicExistingDirWithHook(path, bytes, mode, nullptr);
}

Status WritePrivateFileAtomicExistingDirWithHook(
    std::string_view path, std::string_view bytes, mode_t mode,
    const std::function<void(const std::string& dir)>& before_recheck) {
  const std::string target(path);
  const std::string dir = DirName(target);
  const std::string base = BaseName(target);
  // The temporary file is made, renamed and (on failure) removed through a
  // descriptor of the directory that was looked at, so a directory swapped
  // meanwhile can neither receive the file nor keep a stray temporary file.
  static const DirRefusals kTargetRefusals{"target directory must not be a symlink",
                                           "target path is not a directory",
                                           "target directory changed before write"};
  struct stat before;
  Result<UniqueFd> opened = OpenDirNoFollow(dir, kTargetRefusals, before);
  if (!opened) return Fail(opened.error());
  UniqueFd dirfd = std::move(*opened);

  Result<TempFile> tmp = WriteTempFile(dirfd.get(), dir, base, bytes, mode);
  if (!tmp) return Fail(tmp.error());
  TempFileRemover remover(dirfd.get(), tmp->name);
  if (before_recheck) before_recheck(dir);

  struct stat after;
  if (::lstat(dir.c_str(), &after) != 0) return Fail(ErrnoError("lstat", dir));
  if (S_ISLNK(after.st_mode) || !S_ISDIR(after.st_mode) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    return Fail("target directory changed before write");
  }
  if (::renameat(dirfd.get(), tmp->name.c_str(), dirfd.get(), base.c_str()) != 0) {
    return Fail(ErrnoError("rename", tmp->path + " " + target));
  }
  remover.Disarm();
  if (::fsync(dirfd.get()) != 0) return Fail(ErrnoError("sync", dir));
  if (::fchmodat(dirfd.get(), base.c_str(), mode, 0) != 0) {
    return Fail(ErrnoError("chmod", target));
  }
  return Ok();
}

Status WritePrivateFileAtomicNoReplace(std::string_view path, std::string_view bytes,
                                       mode_t mode) {
  const std::string target(path);
  const std::string dir = DirName(target);
  if (Status s = PrepareDir(dir); !s) return s;
  Result<TempFile> tmp = WriteTempFile(AT_FDCWD, dir, BaseName(target), bytes, mode);
  if (!tmp) return Fail(tmp.error());
  TempFileRemover remover(AT_FDCWD, tmp->name);
  int rc;
  do {
    rc = ::link(tmp->name.c_str(), target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EEXIST) return Fail(Error::Errno(EEXIST, "link", target));
    return Fail(ErrnoError("link", tmp->path + " " + target));
  }
  // Drop the temporary name at once: until it is gone the target has two
  // links, and the private open refuses it.
  remover.RemoveNow();
  return FinishPlaced(dir, target, mode);
}

Status syncDir(std::string_view dir_view) {
  const std::string dir(dir_view);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open", dir));
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", dir));
  return Ok();
}

Result<std::string> ReadCapabilityFromReader(int fd) {
  std::string buf(kMaxCapabilityBytes + 1, '\0');
  size_t total = 0;
  while (total < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + total, buf.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", ""));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total > kMaxCapabilityBytes) return Fail(ErrCapabilityFileTooLarge());
  std::string_view text(buf.data(), total);
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

Result<UniqueFd> OpenPrivateFile(std::string_view home_view, std::string_view path_view,
                                 std::string_view label_view) {
  const std::string home = CleanPath(home_view);
  const std::string path = CleanPath(path_view);
  const std::string label(label_view);
  const std::string dir_label = label + " parent directory";

  std::optional<std::string> rel = RelPath(home, path);
  if (!rel || *rel == ".." || rel->starts_with("../") || IsAbsPath(*rel)) {
    return Fail(Refusal(label + " must live under selected home"));
  }
  std::vector<std::string> elements = SplitSlash(*rel);
  const std::string file = elements.back();
  elements.pop_back();

  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open(home.c_str(), kDirFlags));
  if (!dir) return Fail(OpenFailure(errno, AT_FDCWD, home, home, dir_label, true));
  if (Status s = InspectDir(dir.get(), label); !s) return Fail(s.error());

  std::string walked = home;
  for (const std::string& element : elements) {
    if (element.empty() || element == ".") continue;
    walked = JoinPath(walked, element);
    UniqueFd next(::openat(dir.get(), element.c_str(), kDirFlags));
    if (!next) return Fail(OpenFailure(errno, dir.get(), element, walked, dir_label, true));
    if (Status s = InspectDir(next.get(), label); !s) return Fail(s.error());
    dir = std::move(next);
  }

  UniqueFd fd(::openat(dir.get(), file.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Fail(OpenFailure(errno, dir.get(), file, path, label, false));
  if (Status s = InspectFile(fd.get(), label); !s) return Fail(s.error());
  return fd;
}

Status RefuseForeignHome(std::string_view home_view, std::string_view label_view) {
  const std::string home = CleanPath(home_view);
  const std::string dir_label = std::string(label_view) + " parent directory";
  UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    struct stat st;
    const bool link = err == ELOOP || (err == ENOTDIR && ::lstat(home.c_str(), &st) == 0 &&
                                       S_ISLNK(st.st_mode));
    if (link) return Fail(Refusal(dir_label + " must not be a symlink"));
    return Ok();  // missing, or an error the caller's own steps report
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return Ok();
  if (st.st_uid != ::geteuid()) {
    return Fail(Refusal(dir_label + " must be owned by the current user"));
  }
  return Ok();
}

Result<std::string> ReadPrivateCapability(std::string_view home, std::string_view path,
                                          std::string_view label) {
  Result<UniqueFd> fd = OpenPrivateFile(home, path, label);
  if (!fd) return Fail(fd.error());
  return ReadCapabilityFromReader(fd->get());
}

Status RemoveFileIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno(errno, "remove", path));
  }
  return Ok();
}

}  // namespace vantle
