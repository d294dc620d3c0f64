// Claude Code's plugin cache as the plugin doctor sees it: the files that
// earlier Vantle plugin releases left in the two plugin directories Vantle
// ships (their local server script, channel and MCP-server settings), and the
// removal of those directories so that the assistant fetches the current
// plugin again. Nothing outside the two directories is read or removed.
#ifndef VANTLE_SERVICE_PLUGIN_CACHE_H_
#define VANTLE_SERVICE_PLUGIN_CACHE_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vantle::service {

// How much of a file's start is searched for markers (2 MiB).
inline constexpr size_t kStaleMarkerScanBytes = 2 * 1024 * 1024;

// One stale file.
struct pluginDoctorFinding {
  std::string path;                  // the file, under the cache root
  std::string kind;                  // "legacy_claude_plugin_cache"
  std::vector<std::string> markers;  // sorted by byte order, each once
};

// {"path","kind","markers"} in that order.
OrderedJSON ToJSON(const pluginDoctorFinding& finding);

// The command line that repairs the configuration directory claudeHome:
// "vantle plugin doctor --claude-home <dir> --fix", the directory quoted for
// a POSIX shell ('' when empty; each ' inside written as '"'"').
std::string pluginDoctorFixCommand(std::string_view claudeHome);

// The known plugin directory that holds the cache-relative path rel: the
// cache root joined with rel's first two components as spelled, when those,
// lower-cased, are "vantle-plugins" then "vantle" or "kestrune-labs" then
// "vantle-claude-code-plugin"; "" otherwise (and for fewer than two).
std::string knownClaudeVantlePluginCacheTarget(std::string_view cacheRoot, std::string_view rel);

// The markers of one file: its base name when that is exactly "vantle.js" or
// "vantle.mjs", and every other marker that occurs, case-sensitively, in the
// first kStaleMarkerScanBytes of its content; sorted, each once. A file that
// cannot be read (or is no regular file) counts by its name alone. Opens
// without following a link and without blocking.
std::vector<std::string> staleMarkersForFile(const std::string& path);

// The findings of the cache under cacheRoot, depth first with the entries of
// each directory in name order, following no symbolic link (a cache root that
// is a link yields nothing). Only the two known plugin directories are
// entered; every non-directory in them with a marker (a path that contains
// "claude/channel" in any case has that marker whatever its content) is a
// finding. A missing cache root gives none; a directory that cannot be read
// ends the scan with its error.
Result<std::vector<pluginDoctorFinding>> scanClaudePluginCache(const std::string& cacheRoot);

// The distinct known plugin directories that hold the findings, sorted.
std::vector<std::string> staleCacheTargets(std::string_view cacheRoot,
                                           const std::vector<pluginDoctorFinding>& findings);

// Removes each directory of staleCacheTargets with everything under it (links
// removed, never followed), in order; the first failure is returned at once.
// Returns the directories.
Result<std::vector<std::string>> removeStaleClaudePluginCaches(
    std::string_view cacheRoot, const std::vector<pluginDoctorFinding>& findings);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_PLUGIN_CACHE_H_
