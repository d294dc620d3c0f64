#include "service/uninstall_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"
#include "home/paths.h"
#include "service/claude_home.h"
#include "service/owner_check.h"

namespace vantle::service {
namespace {

// Entries of which at least one shows that a directory is a Vantle home.
constexpr std::array<std::string_view, 8> kVantleHomeMarkers = {
    "bus", "agents", "logs", "sync", "diagnostics", ".secrets", "daemon.sock", "daemon.pid"};
// Entries of which at least one shows that a directory is a Kestrune home.
constexpr std::array<std::string_view, 2> kKestruneHomeMarkers = {"registry.json",
                                                                  ".registry.lock"};
// The plugin and skill folders, each under the configuration directory.
constexpr std::array<std::string_view, 4> kClaudePluginFolders = {
    "skills/vantle", "plugins/cache/vantle-plugins/vantle",
    "plugins/cache/kestrune-labs/vantle-claude-code-plugin",
    "plugins/cache/kestrune-labs/kestrune-claude-code-plugin"};
// The skill folder under the user's home.
constexpr std::string_view kOpenClawSkillFolder = ".openclaw/skills/vantle";

// path with every link resolved; nullopt when that fails (a missing path).
std::optional<std::string> resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The user's home as given and with its links resolved; none when HOME is
// unset, the second none when it cannot be resolved.
std::vector<std::string> userHomeForms() {
  std::vector<std::string> forms;
  Result<std::string> home = bus::UserHomeDir();
  if (!home) return forms;
  forms.push_back(CleanPath(*home));
  if (std::optional<std::string> real = resolvedPath(*home); real && *real != forms.front()) {
    forms.push_back(*real);
  }
  return forms;
}

// The user's home, an ancestor of it or a top-level directory: why path may
// not be removed, or "" when it may.
std::string protectedPathReason(const std::string& path, const std::vector<std::string>& homes) {
  for (const std::string& home : homes) {
    if (path == home) return "refusing to remove user home directory";
  }
  for (const std::string& home : homes) {
    if (uninstallPathContains(path, home)) {
      return "refusing to remove an ancestor of the user home directory";
    }
  }
  if (path == "/") return "refusing to remove filesystem root";
  if (DirName(path) == "/") return "refusing to remove top-level directory";
  return "";
}

// Whether dir holds one of names, each looked at without following a link.
template <size_t N>
bool holdsAnyEntry(const std::string& dir, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    struct stat st;
    if (::lstat(JoinPath(dir, name).c_str(), &st) == 0) return true;
  }
  return false;
}

// Why a directory at path is not the home kind says; "" when it is.
std::string missingMarkersReason(uninstallTree kind, const std::string& path) {
  switch (kind) {
    case uninstallTree::kVantleHome:
      if (holdsAnyEntry(path, kVantleHomeMarkers)) return "";
      return "it holds none of bus, agents, logs, sync, diagnostics, .secrets, daemon.sock or "
             "daemon.pid, so it does not look like a Vantle home; remove it by hand if it is one";
    case uninstallTree::kKestruneHome:
      if (holdsAnyEntry(path, kKestruneHomeMarkers)) return "";
      return "it holds neither registry.json nor .registry.lock, so it does not look like a "
             "Kestrune home; remove it by hand if it is one";
    case uninstallTree::kPluginFolder:
      return "";
  }
  return "";
}

// Empties the directory open at dir (named display in errors): each entry is
// looked at without following a link; directories are opened the same way,
// emptied and removed, everything else is unlinked.
Status removeDirectoryEntries(int dir, const std::string& display) {
  Result<std::vector<DirEntry>> entries = ListDirectoryAt(
      dir, display, {.words = {.duplicate = "dup", .stream = "fdopendir", .read = "readdir"}});
  if (!entries) return Fail(entries.error());

  for (const DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    const std::string child = JoinPath(display, name);
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::Errno(errno, "lstat", child));
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) {
        if (Status emptied = removeDirectoryEntries(sub.get(), child); !emptied) return emptied;
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return Fail(Error::Errno(errno, "unlinkat", child));
        }
        continue;
      }
      // Replaced by a link or a file since it was looked at: unlink that.
      if (errno != ELOOP && errno != ENOTDIR) {
        if (errno == ENOENT) continue;
        return Fail(Error::Errno(errno, "open", child));
      }
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::Errno(errno, "unlinkat", child));
    }
  }
  return Ok();
}

// Removes the tree at path, whose own status (not following a final link) is
// seen: a symbolic link or other non-directory is unlinked itself; a
// directory is emptied entry by entry through descriptors that never follow a
// link, then removed. "path changed while being removed" when path is no
// longer the file seen. Fails at the first entry that cannot be removed.
Status removeTreeWithoutFollowingLinks(const std::string& path, const struct stat& seen) {
  const std::string parentPath = DirName(path);
  const std::string base = BaseName(path);
  UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return Fail(Error::Errno(errno, "open", parentPath));
  struct stat now;
  if (::fstatat(parent.get(), base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::Errno(errno, "lstat", path));
  }
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino ||
      (now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    return Fail("path changed while being removed");
  }
  if (!S_ISDIR(now.st_mode)) {
    if (::unlinkat(parent.get(), base.c_str(), 0) != 0) {
      return Fail(Error::Errno(errno, "unlinkat", path));
    }
    return Ok();
  }
  UniqueFd dir(
      ::openat(parent.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Fail(Error::Errno(errno, "open", path));
  struct stat opened;
  if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    return Fail("path changed while being removed");
  }
  if (Status emptied = removeDirectoryEntries(dir.get(), path); !emptied) return emptied;
  if (::unlinkat(parent.get(), base.c_str(), AT_REMOVEDIR) != 0) {
    return Fail(Error::Errno(errno, "unlinkat", path));
  }
  return Ok();
}

}  // namespace

Result<std::string> cleanUninstallRemovalPath(std::string_view path) {
  if (TrimUnicodeSpace(path).empty()) return Fail("empty path");
  Result<std::string> cleaned = bus::expandHome(path);
  if (!cleaned) return Fail(cleaned.error());
  if (*cleaned == "/") return Fail("refusing to remove filesystem root");
  const std::vector<std::string> homes = userHomeForms();
  if (std::string reason = protectedPathReason(*cleaned, homes); !reason.empty()) {
    return Fail(reason);
  }
  // The same tests on the place the path reaches through links on the way.
  if (std::optional<std::string> parent = resolvedPath(DirName(*cleaned))) {
    const std::string reached = JoinPath(*parent, BaseName(*cleaned));
    if (std::string reason = protectedPathReason(reached, homes); !reason.empty()) {
      return Fail(reason);
    }
  }
  return *cleaned;
}

uninstallAction removeTreeForUninstall(std::string_view name, std::string_view path,
                                       uninstallRemovedSet& removed, uninstallTree kind) {
  uninstallAction action;
  action.Name = name;
  Result<std::string> cleaned = cleanUninstallRemovalPath(path);
  if (!cleaned) {
    action.StatusWord = kUninstallError;
    action.Path = path;
    action.Error = cleaned.error().message();
    return action;
  }
  action.Path = *cleaned;
  if (removed.contains(*cleaned)) {
    action.StatusWord = kUninstallSkipped;
    action.Message = "already removed";
    return action;
  }
  struct stat st;
  if (::lstat(cleaned->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      action.StatusWord = kUninstallSkipped;
      action.Message = "path does not exist";
      return action;
    }
    action.StatusWord = kUninstallError;
    action.Error = Error::Errno(errno, "lstat", *cleaned).message();
    return action;
  }
  if (Status owner = validateOwnerIsCurrentUser(&st); !owner) {
    action.StatusWord = kUninstallError;
    action.Error = "refusing to remove path: " + owner.error().message();
    return action;
  }
  // A link is removed itself, which leaves what it points at alone; a home
  // directory is removed only when it holds what such a home holds.
  if (!S_ISLNK(st.st_mode)) {
    std::string reason = S_ISDIR(st.st_mode) || kind == uninstallTree::kPluginFolder
                             ? missingMarkersReason(kind, *cleaned)
                             : std::string("it is not a directory");
    if (!reason.empty()) {
      action.StatusWord = kUninstallError;
      action.Error = "refusing to remove path: " + reason;
      return action;
    }
  }
  if (Status gone = removeTreeWithoutFollowingLinks(*cleaned, st); !gone) {
    action.StatusWord = kUninstallError;
    action.Error = gone.error().message();
    return action;
  }
  removed.insert(*cleaned);
  action.StatusWord = kUninstallRemoved;
  return action;
}

std::vector<std::string> pluginRemovalPathsForUninstall(std::string_view claudeConfigDir) {
  std::vector<std::string> paths;
  if (Result<std::string> claudeHome = resolveClaudeHome("", claudeConfigDir)) {
    for (std::string_view folder : kClaudePluginFolders) {
      paths.push_back(JoinPath(*claudeHome, folder));
    }
  }
  if (Result<std::string> home = bus::UserHomeDir()) {
    paths.push_back(JoinPath(*home, kOpenClawSkillFolder));
  }
  return paths;
}

void removePluginFilesForUninstall(uninstallResult& result, uninstallRemovedSet& removed,
                                   std::string_view claudeConfigDir) {
  for (const std::string& path : pluginRemovalPathsForUninstall(claudeConfigDir)) {
    appendUninstallAction(result, removeTreeForUninstall("remove_plugin_files", path, removed,
                                                         uninstallTree::kPluginFolder));
  }
}

}  // namespace vantle::service
