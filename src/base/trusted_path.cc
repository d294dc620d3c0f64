#include "base/trusted_path.h"

#include <unistd.h>

#include <vector>

#include "base/filepath.h"
#include "base/secret.h"

namespace vantle {
namespace {

constexpr mode_t kGroupWritable = 0020;
constexpr mode_t kWorldWritable = 0002;
static_assert(kAnyWritable == (kGroupWritable | kWorldWritable));
constexpr mode_t kAnyExecute = 0111;

// True when path has a ".." element. Lexical cleaning removes such an element
// together with the one before it, but the kernel resolves ".." after following
// that element when it is a link, so the directory walked would not be the one
// later used. The validators refuse such paths rather than vouch for the wrong
// directory.
bool hasDotDotElement(std::string_view path) {
  for (const std::string& element : SplitSlash(path)) {
    if (element == "..") return true;
  }
  return false;
}

// The shape every validator demands before it looks at the file system.
Status checkShape(std::string_view path, std::string_view label) {
  if (!isSafeAbsoluteLocalPath(path) || hasDotDotElement(path)) {
    return Fail("invalid " + std::string(label));
  }
  return Ok();
}

// lstat that reports any failure (missing, denied, loop, ...) as false.
bool lstatPath(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

Status failWith(std::string_view label, std::string_view phrase) {
  return Fail(std::string(label) + std::string(phrase));
}

// Walks from the parent of path up to and including "/": each must be a real
// directory with a trusted owner whose mode is safe (" parent" messages).
Status validateAncestorWalk(std::string_view path, std::string_view label,
                            bool allow_group_writable) {
  std::string parent_label = std::string(label) + " parent";
  std::string dir = DirName(path);
  for (;;) {
    struct stat st;
    if (!lstatPath(dir, &st)) return failWith(parent_label, " must exist");
    if (S_ISLNK(st.st_mode)) return failWith(parent_label, " must not be a symlink");
    if (!S_ISDIR(st.st_mode)) return failWith(parent_label, " must be a directory");
    if (auto owned = validateTrustedPathOwner(st, parent_label); !owned) return owned;
    if (isUnsafeTrustedDirMode(dir, st, /*allow_bin_dirs=*/false, allow_group_writable)) {
      return failWith(parent_label, " must not be group- or world-writable");
    }
    std::string next = DirName(dir);
    if (next == dir) return Ok();
    dir = std::move(next);
  }
}

}  // namespace

bool isSafeAbsoluteLocalPath(std::string_view text) {
  if (text.empty() || text.size() > 4096 || text[0] != '/') return false;
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return !containsSecretValue(text);
}

Status validateCurrentUserOwner(const struct stat& st, std::string_view label) {
  if (st.st_uid != geteuid()) return Fail(std::string(label) + " must be owned by the current user");
  return Ok();
}

Status validateTrustedPathOwner(const struct stat& st, std::string_view label) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return Fail(std::string(label) + " must be owned by root or the current user");
  }
  return Ok();
}

// Unsafe, in order: world-writable without the sticky bit (a sticky 1777
// directory such as /tmp is safe); then group-writable, unless the caller
// allows group-writable directories and the path is an allowed package-manager
// directory.
bool isUnsafeTrustedDirMode(std::string_view path, const struct stat& st, bool allow_bin_dirs,
                            bool allow_group_writable) {
  if ((st.st_mode & kWorldWritable) != 0) return (st.st_mode & S_ISVTX) == 0;
  if ((st.st_mode & kGroupWritable) == 0) return false;
  if (!allow_group_writable) return true;
  return !isAllowedGroupWritableHomebrewDirForGOOS(path, allow_bin_dirs, CurrentGOOS());
}

bool isAllowedGroupWritableHomebrewDirForGOOS(std::string_view path, bool allow_bin_dirs,
                                              std::string_view goos) {
  const std::string clean = CleanPath(path);
  if (clean == "/opt/homebrew/Cellar" || clean == "/usr/local/Cellar") return true;
  if (goos == "darwin" && (clean == "/opt/homebrew/lib" || clean == "/usr/local/lib")) return true;
  if (allow_bin_dirs && (clean == "/opt/homebrew/bin" || clean == "/usr/local/bin")) return true;
  return false;
}

Status validateTrustedExecutablePath(std::string_view path, std::string_view label) {
  if (auto shaped = checkShape(path, label); !shaped) return shaped;
  struct stat st;
  if (!lstatPath(std::string(path), &st)) return failWith(label, " must exist");
  if (S_ISLNK(st.st_mode)) return failWith(label, " must not be a symlink");
  if (!S_ISREG(st.st_mode)) return failWith(label, " must be a regular file");
  if ((st.st_mode & kAnyExecute) == 0) return failWith(label, " must be executable");
  if (auto owned = validateTrustedPathOwner(st, label); !owned) return owned;
  if ((st.st_mode & kAnyWritable) != 0) {
    return failWith(label, " must not be group- or world-writable");
  }
  return validateAncestorWalk(path, label, /*allow_group_writable=*/true);
}

Status validateTrustedExecutableReferencePath(std::string_view path, const struct stat& st,
                                              std::string_view label) {
  if (auto shaped = checkShape(path, label); !shaped) return shaped;
  if (auto parent = validateTrustedOriginalPathDir(DirName(path), std::string(label) + " parent");
      !parent) {
    return parent;
  }
  if (S_ISLNK(st.st_mode)) return validateTrustedPathOwner(st, std::string(label) + " symlink");
  return Ok();
}

Status validateTrustedOriginalPathDir(std::string_view dir, std::string_view label) {
  if (auto shaped = checkShape(dir, label); !shaped) return shaped;
  // Built from dir up to "/", then checked from "/" down, so the failure
  // reported is the one nearest the root.
  std::vector<std::string> components;
  std::string current = CleanPath(dir);
  for (;;) {
    components.push_back(current);
    std::string next = DirName(current);
    if (next == current) break;
    current = std::move(next);
  }
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    struct stat st;
    if (!lstatPath(*it, &st)) return failWith(label, " must exist");
    if (S_ISLNK(st.st_mode)) {
      // The link as named needs a trusted owner; its target is not examined.
      if (auto owned = validateTrustedPathOwner(st, label); !owned) return owned;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return failWith(label, " must be a directory");
    if (auto owned = validateTrustedPathOwner(st, label); !owned) return owned;
    if (isUnsafeTrustedDirMode(*it, st, /*allow_bin_dirs=*/true, /*allow_group_writable=*/true)) {
      return failWith(label, " must not be group- or world-writable");
    }
  }
  return Ok();
}

Status validateTrustedLaunchDirPath(std::string_view dir, std::string_view label) {
  if (auto shaped = checkShape(dir, label); !shaped) return shaped;
  const std::string clean = CleanPath(dir);
  struct stat st;
  if (!lstatPath(clean, &st)) return failWith(label, " must exist");
  if (S_ISLNK(st.st_mode)) return failWith(label, " must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return failWith(label, " must be a directory");
  if (auto owned = validateCurrentUserOwner(st, label); !owned) return owned;
  if ((st.st_mode & kAnyWritable) != 0) {
    return failWith(label, " must not be group- or world-writable");
  }
  return validateAncestorWalk(clean, label, /*allow_group_writable=*/false);
}

Status validateTrustedSearchPathDir(std::string_view dir, std::string_view label) {
  if (auto shaped = checkShape(dir, label); !shaped) return shaped;
  std::string current = CleanPath(dir);
  for (;;) {
    struct stat st;
    if (!lstatPath(current, &st)) return failWith(label, " must exist");
    if (S_ISLNK(st.st_mode)) return failWith(label, " must not be a symlink");
    if (!S_ISDIR(st.st_mode)) return failWith(label, " must be a directory");
    if (auto owned = validateTrustedPathOwner(st, label); !owned) return owned;
    if (isUnsafeTrustedDirMode(current, st, /*allow_bin_dirs=*/true,
                               /*allow_group_writable=*/true)) {
      return failWith(label, " must not be group- or world-writable");
    }
    std::string next = DirName(current);
    if (next == current) return Ok();
    current = std::move(next);
  }
}

std::string_view CurrentGOOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace vantle
