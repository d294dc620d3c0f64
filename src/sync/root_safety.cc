/*
 * Guards library sync's file access by reading file metadata with lstat, so a symbolic link is
 * judged as itself and never as what it points to. ensureSafeRoot creates a missing root, then
 * checks the root's own type, permission bits and owner. validateRootOwnership reads the marker
 * JSON in the root and passes it to validateRootMarker, which compares the stored hashes with
 * hashes of the current config and state home. validateManagedPath first decides lexically whether
 * a target lies strictly below the root. It then walks from the root through each folder in
 * between and ends at the target, stopping at the first refusal. No state is kept between calls.
 */
#include "sync/root_safety.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "sync/sync_files.h"

namespace vantle::sync {
namespace {

// Wraps lstat so that a failure carries errno, which lets callers single out ENOENT; when path is
// a symbolic link, st describes the link itself.
Status rootSafetyLstat(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno(errno, "lstat", path));
  return Ok();
}

// Group-write and other-write bits; a folder with either one lets another account add, rename or
// delete entries in it. For example, 0775 has S_IWGRP set and is refused, while 0755 passes.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

}  // namespace

std::string rootMarkerPath(std::string_view root) { return JoinPath(root, kRootMarkerName); }

Status ensureSafeRoot(std::string_view root_arg) {
  const std::string root = CleanPath(root_arg);
  struct stat st;
  Status looked = rootSafetyLstat(root, st);
  // Only a missing root is created; any other lstat failure falls through and is returned
  // unchanged below.
  if (!looked && looked.error().IsErrno(ENOENT)) {
    if (Status made = MkdirAll(root, 0755); !made) return made;
    // Looks again after creating, so the checks below apply to what now exists on disk.
    looked = rootSafetyLstat(root, st);
  }
  if (!looked) return looked;
  // Checked before S_ISDIR because lstat reports the link's own type; a link to a folder would
  // otherwise fail with the less precise "not a directory".
  if (S_ISLNK(st.st_mode)) return Fail("sync root refuses symlink: " + root);
  if (!S_ISDIR(st.st_mode)) return Fail("sync root is not a directory: " + root);
  if ((st.st_mode & kOthersWrite) != 0) return Fail("sync root is group/world writable: " + root);
  if (!fileOwnedByCurrentUser(st)) return Fail("sync root is owned by another user: " + root);
  return Ok();
}

Status validateRootOwnership(std::string_view root, const Config& config,
                             const bus::Paths& paths) {
  Result<SortedJSON> marker = readJSONObject(rootMarkerPath(root));
  if (!marker) {
    // A root with no marker is accepted; other read or decode errors are returned as they are.
    if (marker.error().IsErrno(ENOENT)) return Ok();
    return Fail(marker.error());
  }
  std::string managed_by;
  auto it = marker->find("managed_by");
  // A missing or non-text managed_by leaves managed_by empty, so it cannot equal kManagedBy and
  // the root is refused.
  if (it != marker->end() && it->is_string()) managed_by = it->get<std::string>();
  if (managed_by != kManagedBy) {
    return Fail("sync root marker exists but is not managed by vantle sync");
  }
  return validateRootMarker(*marker, config, paths);
}

Status validateRootMarker(const SortedJSON& marker, const Config& config,
                          const bus::Paths& paths) {
  // Each expected value is a SHA-256 hex digest, so the marker holds only hashes of the server
  // URL, the account id and the state home path. The array order decides which key is reported
  // when several differ.
  const std::pair<const char*, std::string> expected[] = {
      {"base_url_hash", Sha256Hex(config.BaseURL)},
      {"human_id_hash", Sha256Hex(config.HumanID)},
      {"state_home_id", Sha256Hex(paths.Home)},
  };
  for (const auto& [key, want] : expected) {
    auto it = marker.find(key);
    // Missing or non-text values are skipped, so a marker that carries fewer keys is still
    // accepted.
    if (it == marker.end() || !it->is_string()) continue;
    const std::string& got = it->get_ref<const std::string&>();
    // An empty stored value also passes; only a non-empty value that differs fails.
    if (!got.empty() && got != want) {
      return Fail("sync root belongs to a different account, server, or VANTLE_HOME (" +
                  std::string(key) + " mismatch)");
    }
  }
  return Ok();
}

bool pathWithinRoot(std::string_view root, std::string_view path) {
  // Both sides are cleaned first, so "/r//" against "/r/a/b.md" compares "/r" with "/r/a/b.md". A
  // RelPath that yields no value counts as outside.
  std::optional<std::string> rel = RelPath(CleanPath(root), CleanPath(path));
  if (!rel) return false;
  // "." is the root itself, and ".." or anything starting with "../" climbs above it. "..x" does
  // not start with "../", so it stays inside. An absolute result is refused too.
  if (*rel == "." || *rel == ".." || rel->starts_with("../") || IsAbsPath(*rel)) return false;
  return true;
}

Status validateManagedPath(std::string_view root_arg, std::string_view target_arg) {
  const std::string root = CleanPath(root_arg);
  const std::string target = CleanPath(target_arg);
  // The lexical check comes first, so a target outside the root causes no filesystem access.
  if (!pathWithinRoot(root, target)) return Fail("managed path escapes sync root: " + target);
  // The root itself is checked as an ancestor, so a root that is a symlink is refused even when
  // everything below it is fine.
  if (Status s = validateExistingPathComponent(root, true); !s) return s;
  // rel holds a value here because pathWithinRoot already got one from RelPath on the same cleaned
  // paths.
  std::optional<std::string> rel = RelPath(root, target);
  std::vector<std::string> elements = SplitSlash(*rel);
  elements.pop_back();  // the target, checked last
  std::string walked = root;
  for (const std::string& element : elements) {
    // Empty and "." elements add no depth, and skipping them keeps walked a real folder path.
    if (element.empty() || element == ".") continue;
    // Example: with root /r and target /r/A/B/c.md, the walk checks /r/A and then /r/A/B as
    // ancestors, and the final call checks /r/A/B/c.md as the target.
    walked = JoinPath(walked, element);
    // A missing ancestor passes, so a path whose folders are still to be made validates, and every
    // deeper element is also missing and passes.
    if (Status s = validateExistingPathComponent(walked, true); !s) return s;
  }
  return validateExistingPathComponent(target, false);
}

Status validateExistingPathComponent(std::string_view path_arg, bool isAncestor) {
  const std::string path(path_arg);
  struct stat st;
  if (Status looked = rootSafetyLstat(path, st); !looked) {
    // A missing element passes, since the caller may be about to create it.
    if (looked.error().IsErrno(ENOENT)) return Ok();
    return looked;
  }
  // Links are refused for ancestors and targets alike.
  if (S_ISLNK(st.st_mode)) return Fail("managed path refuses symlink: " + path);
  if (isAncestor) {
    // Ancestors are checked for type and write bits only; their owner is not compared, unlike the
    // root in ensureSafeRoot.
    if (!S_ISDIR(st.st_mode)) return Fail("managed path ancestor is not a directory: " + path);
    if ((st.st_mode & kOthersWrite) != 0) {
      return Fail("managed path ancestor is group/world writable: " + path);
    }
    return Ok();
  }
  if (!S_ISREG(st.st_mode)) return Fail("managed path target is not a regular file: " + path);
  // A second hard link means the same file can be reached by another name, possibly outside the
  // root, and a write here would change it there too.
  if (!fileHasSingleLink(st)) return Fail("managed path target has multiple hard links: " + path);
  if (!fileOwnedByCurrentUser(st)) {
    return Fail("managed path target is owned by another user: " + path);
  }
  return Ok();
}

// Compares with the effective uid, so the result follows the identity the process currently acts
// as.
bool fileOwnedByCurrentUser(const struct stat& info) { return info.st_uid == ::geteuid(); }

bool fileHasSingleLink(const struct stat& info) { return info.st_nlink == 1; }

}  // namespace vantle::sync
