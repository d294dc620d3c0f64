/*
 * Turns a program name or path into the real path of an executable after a chain of checks, and
 * builds the ordered directory list used to look programs up. A resolution checks the text, looks
 * a bare name up in PATH, requires an absolute path, lstats and checks the unresolved path,
 * follows every link with realpath, then checks and returns the final target. The search variants
 * first try caller-given or assembled directories, in which the first existing entry decides. The
 * runtime-command functions accept only two fixed base names.
 */
#include "base/trusted_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/filepath.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/trusted_path.h"

namespace vantle {
namespace {

// These labels are the words used in error messages, for example "invalid runtime binary".
constexpr std::string_view kRuntimeBinaryLabel = "runtime binary";
constexpr std::string_view kSearchDirLabel = "runtime PATH directory";

// Step one of both resolutions: a text that could name nothing safely.
Status checkExecutableText(std::string_view text, std::string_view label) {
  // The three-byte view includes the NUL byte, so empty text and text containing CR, LF or NUL are
  // all refused.
  if (text.empty() || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      containsSecretValue(text)) {
    return Fail("invalid " + std::string(label));
  }
  return Ok();
}

// The path with every link followed, or the system's error.
Result<std::string> followLinks(const std::string& path) {
  // realpath with a caller buffer needs PATH_MAX bytes.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(Error::Errno(errno, "realpath", path));
  return std::string(buf);
}

// An unset HOME gives an empty text, which later makes the search list leave out the home
// directories.
std::string envHome() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

}  // namespace

Result<std::string> resolveTrustedExecutable(std::string_view pathOrName, std::string_view label) {
  if (Status ok = checkExecutableText(pathOrName, label); !ok) return Fail(ok.error());
  std::string path(pathOrName);
  // A name without a slash is looked up in PATH; an unset PATH is passed on as an empty one.
  if (path.find('/') == std::string::npos) {
    const char* searchPath = std::getenv("PATH");
    Result<std::string> found = LookPath(path, searchPath == nullptr ? "" : searchPath);
    if (!found) return Fail(found.error());
    path = *found;
  } else if (!IsAbsPath(path)) {
    return Fail(std::string(label) + " must be absolute");
  }
  if (!isSafeAbsoluteLocalPath(path)) return Fail("invalid " + std::string(label));
  const std::string clean = CleanPath(path);
  struct stat st;
  // lstat, not stat, so that a symlink itself is examined before any link is followed.
  if (::lstat(clean.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(std::string(label) + " must exist");
    return Fail(Error::Errno(errno, "lstat", clean));
  }
  if (Status ok = validateTrustedExecutableReferencePath(clean, st, label); !ok) {
    return Fail(ok.error());
  }
  // The followed target, not the cleaned path, is what is checked and then returned.
  Result<std::string> target = followLinks(clean);
  if (!target) return Fail(target.error());
  if (Status ok = validateTrustedExecutablePath(*target, label); !ok) return Fail(ok.error());
  return *target;
}

Result<std::string> resolveTrustedExecutableWithSearch(std::string_view nameOrPath,
                                                       std::string_view label,
                                                       const std::vector<std::string>& dirs) {
  if (Status ok = checkExecutableText(nameOrPath, label); !ok) return Fail(ok.error());
  if (nameOrPath.find('/') == std::string_view::npos) {
    for (const std::string& dir : dirs) {
      const std::string candidate = JoinPath(dir, nameOrPath);
      struct stat st;
      // The first directory holding an entry by that name decides, even if later checks reject it:
      // no later directory is tried. A missing entry moves on, and any other lstat error stops the
      // search.
      if (::lstat(candidate.c_str(), &st) == 0) return resolveTrustedExecutable(candidate, label);
      if (errno != ENOENT) return Fail(Error::Errno(errno, "lstat", candidate));
    }
  }
  // Texts containing a slash, and names found in none of the directories, fall through to the
  // PATH-based resolution.
  return resolveTrustedExecutable(nameOrPath, label);
}

std::vector<std::string> trustedExecutableSearchDirsForHome(
    std::string_view runtimePath, const std::vector<std::string>& extraDirs,
    std::string_view userHome) {
  // The order of candidates sets the priority: extra directories first, then the runtime binary's
  // directory, then the fixed directories, then those under the home directory.
  std::vector<std::string> candidates = extraDirs;
  if (!runtimePath.empty()) candidates.push_back(DirName(runtimePath));
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin",
                            "/sbin"}) {
    candidates.emplace_back(fixed);
  }
  if (!userHome.empty()) {
    candidates.push_back(JoinPath(JoinPath(userHome, ".local"), "bin"));
    candidates.push_back(JoinPath(userHome, "bin"));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    std::string clean = CleanPath(candidate);
    // A candidate that cleans to "." is relative and is skipped.
    if (clean == ".") continue;
    // Remembered before the check: a directory that failed once is not
    // looked at again.
    if (!seen.insert(clean).second) continue;
    if (!validateTrustedSearchPathDir(clean, kSearchDirLabel)) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

std::vector<std::string> trustedExecutableSearchDirs(std::string_view runtimePath,
                                                     const std::vector<std::string>& extraDirs) {
  // Reads HOME at each call.
  return trustedExecutableSearchDirsForHome(runtimePath, extraDirs, envHome());
}

std::string trustedRuntimeSearchPath(std::string_view runtimePath,
                                     const std::vector<std::string>& extraDirs) {
  std::string joined;
  // Joined with ':' in search order; the result is empty when no directory passes.
  for (const std::string& dir : trustedExecutableSearchDirs(runtimePath, extraDirs)) {
    if (!joined.empty()) joined += ':';
    joined += dir;
  }
  return joined;
}

Result<std::string> resolveTrustedTmuxLaunchDir(std::string_view dir, std::string_view label) {
  // The parent is checked before the directory itself. The directory must be present, not a
  // symlink, a directory, owned by the current user and not group- or world-writable; only then is
  // it followed and the result checked.
  if (!isSafeAbsoluteLocalPath(dir)) return Fail("invalid " + std::string(label));
  const std::string clean = CleanPath(dir);
  if (Status ok = validateTrustedOriginalPathDir(DirName(clean), std::string(label) + " parent");
      !ok) {
    return Fail(ok.error());
  }
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(std::string(label) + " must exist");
    return Fail(Error::Errno(errno, "lstat", clean));
  }
  // The st from lstat describes the link itself, which is why a symlink can be detected here.
  if (S_ISLNK(st.st_mode)) return Fail(std::string(label) + " must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return Fail(std::string(label) + " must be a directory");
  if (Status ok = validateCurrentUserOwner(st, label); !ok) return Fail(ok.error());
  if ((st.st_mode & kAnyWritable) != 0) {
    return Fail(std::string(label) + " must not be group- or world-writable");
  }
  Result<std::string> followed = followLinks(clean);
  if (!followed) return Fail(followed.error());
  if (Status ok = validateTrustedLaunchDirPath(*followed, label); !ok) return Fail(ok.error());
  return *followed;
}

// A relative executable path is joined to the working directory at call time, so the result
// depends on where the process currently is.
Result<std::string> vantleExecutablePath() {
  Result<std::string> path = CurrentExecutablePath();
  if (!path) return Fail(path.error());
  if (path->empty()) return Fail("empty path");
  if (!IsAbsPath(*path)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::Errno(errno, "getcwd"));
    return CleanPath(JoinPath(cwd, *path));
  }
  return CleanPath(*path);
}

// Exact match only: no suffix, path or case variation is accepted.
bool isManagedSessionRuntime(std::string_view name) { return name == "claude" || name == "codex"; }

Result<ResolvedRuntimeCommand> resolveRuntimeCommandPath(std::string_view commandPath) {
  if (!isSafeAbsoluteLocalPath(commandPath)) return Fail("invalid runtime binary");
  const std::string clean = CleanPath(commandPath);
  // The base name is checked on the cleaned path, before any link is followed. The result keeps
  // both the cleaned path and the followed executable.
  if (!isManagedSessionRuntime(BaseName(clean))) return Fail("invalid runtime binary");
  Result<std::string> executable = resolveTrustedExecutable(clean, kRuntimeBinaryLabel);
  if (!executable) return Fail(executable.error());
  return ResolvedRuntimeCommand{clean, *executable};
}

std::optional<Result<ResolvedRuntimeCommand>> resolveRuntimeCommandFromTrustedSearch(
    std::string_view name) {
  // Searches only the fixed and home directories, with no runtime directory and no extras.
  for (const std::string& dir : trustedExecutableSearchDirs("", {})) {
    const std::string candidate = JoinPath(dir, name);
    struct stat st;
    // The first directory with an entry decides. nullopt means no directory has the name, while an
    // error means one did and something failed.
    if (::lstat(candidate.c_str(), &st) == 0) return resolveRuntimeCommandPath(candidate);
    if (errno != ENOENT) {
      return Result<ResolvedRuntimeCommand>(Fail(Error::Errno(errno, "lstat", candidate)));
    }
  }
  return std::nullopt;
}

}  // namespace vantle
