// The trees `vantle uninstall` deletes: the Vantle home, the Kestrune home and
// the product's plugin and skill folders. Which paths may be removed at all
// (never the file system root, the user's home, an ancestor of it or a
// top-level directory), the owner and content checks a home must pass, and a
// recursive removal that never follows a symbolic link.
#ifndef VANTLE_SERVICE_UNINSTALL_REMOVAL_H_
#define VANTLE_SERVICE_UNINSTALL_REMOVAL_H_

#include <sys/stat.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/uninstall_result.h"

namespace vantle::service {

// What a tree is, which decides the entries it must hold to be removed.
enum class uninstallTree {
  kVantleHome,    // one of a Vantle home's entries
  kKestruneHome,  // one of a Kestrune home's entries
  kPluginFolder,  // none: the folder's own path names it
};

// The cleaned paths removed so far in one run, shared by its tree removals.
using uninstallRemovedSet = std::set<std::string>;

// path (white space only: "empty path") expanded with ExpandHome and cleaned.
// Refused: "/" ("refusing to remove filesystem root"); the user's home (HOME),
// cleaned or with its links resolved ("refusing to remove user home
// directory"); an ancestor of either ("refusing to remove an ancestor of the
// user home directory"); a directory directly under "/" ("refusing to remove
// top-level directory"). The last three are also tested on path with the
// links of its parent resolved. Tests on HOME are skipped when it is unset.
Result<std::string> cleanUninstallRemovalPath(std::string_view path);

// One tree removal as an action called name: "error" for a refused path
// (path as given); "skipped" "already removed" when removed holds the cleaned
// path; "skipped" "path does not exist"; "error" "refusing to remove path:
// <reason>" when it is not the user's own or, for a home directory, holds
// none of its kind's entries; "error" with a failed removal; else "removed",
// and the cleaned path joins removed.
uninstallAction removeTreeForUninstall(std::string_view name, std::string_view path,
                                       uninstallRemovedSet& removed, uninstallTree kind);

// The plugin and skill folders of this user, in order: the four plugin and
// skill folders under Claude Code's configuration directory (from
// claudeConfigDir, the value of CLAUDE_CONFIG_DIR, else ~/.claude) when it
// resolves, then .openclaw/skills/vantle under HOME when that is set.
std::vector<std::string> pluginRemovalPathsForUninstall(std::string_view claudeConfigDir);

// removeTreeForUninstall("remove_plugin_files", ...) of each plugin folder,
// each action appended to result.
void removePluginFilesForUninstall(uninstallResult& result, uninstallRemovedSet& removed,
                                   std::string_view claudeConfigDir);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UNINSTALL_REMOVAL_H_
