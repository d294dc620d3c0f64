#include "service/plugin_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace vantle::service {
namespace {

// The texts that mark a file as left behind by an earlier plugin release.
constexpr std::array<std::string_view, 7> kStalePluginMarkers = {
    "vantle.js",
    "vantle.mjs",
    "subscribe_agents",
    "channel_intro",
    "mcpServers",
    "claude/channel",
    "dangerously-load-development-channels"};
// The kind of every finding.
constexpr char kLegacyClaudePluginCacheKind[] = "legacy_claude_plugin_cache";

// The marketplace and plugin directory names of the two plugins Vantle ships,
// lower-cased.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kKnownPluginDirs = {{
    {"vantle-plugins", "vantle"},
    {"kestrune-labs", "vantle-claude-code-plugin"},
}};

bool isKnownMarketplaceDir(std::string_view name) {
  const std::string lower = ASCIILower(name);
  return std::any_of(kKnownPluginDirs.begin(), kKnownPluginDirs.end(),
                     [&](const auto& known) { return known.first == lower; });
}

void sortUnique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The names in dir, sorted by byte order; the errno error of opening or
// reading it.
Result<std::vector<std::string>> sortedEntryNames(const std::string& dir) {
  return ReadDirectoryNames(dir, {.sorted = true, .noFollow = true, .words = {.read = "readdir"}});
}

// One scan of a cache root: the findings so far.
class PluginCacheScan {
 public:
  explicit PluginCacheScan(const std::string& root) : root_(root) {}

  // Looks at path, found by lstat as st: descends into a directory, skips a
  // link, and considers anything else as a file.
  Status visit(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return walk(path);
    if (S_ISLNK(st.st_mode)) return Ok();
    consider(path);
    return Ok();
  }

  // Visits the entries of the directory dir in name order.
  Status walk(const std::string& dir) {
    Result<std::vector<std::string>> names = sortedEntryNames(dir);
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      const std::string path = JoinPath(dir, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Errno(errno, "lstat", path));
      if (Status s = visit(path, st); !s) return s;
    }
    return Ok();
  }

  // Makes a finding of the file at path when it carries a marker.
  void consider(const std::string& path) {
    std::optional<std::string> rel = RelPath(root_, path);
    if (!rel) return;
    std::vector<std::string> markers = staleMarkersForFile(path);
    if (ASCIILower(*rel).find("claude/channel") != std::string::npos) {
      markers.emplace_back("claude/channel");
      sortUnique(markers);
    }
    if (markers.empty()) return;
    findings_.push_back({path, kLegacyClaudePluginCacheKind, std::move(markers)});
  }

  std::vector<pluginDoctorFinding> take() { return std::move(findings_); }

 private:
  const std::string& root_;
  std::vector<pluginDoctorFinding> findings_;
};

}  // namespace

OrderedJSON ToJSON(const pluginDoctorFinding& finding) {
  OrderedJSON out = OrderedJSON::object();
  out["path"] = finding.path;
  out["kind"] = finding.kind;
  out["markers"] = finding.markers;
  return out;
}

std::string pluginDoctorFixCommand(std::string_view claudeHome) {
  std::string quoted;
  if (claudeHome.empty()) {
    quoted = "''";
  } else {
    quoted = "'";
    for (char c : claudeHome) {
      if (c == '\'') {
        quoted += "'\"'\"'";
      } else {
        quoted += c;
      }
    }
    quoted += "'";
  }
  return "vantle plugin doctor --claude-home " + quoted + " --fix";
}

std::string knownClaudeVantlePluginCacheTarget(std::string_view cacheRoot, std::string_view rel) {
  std::vector<std::string> parts = SplitSlash(rel);
  if (parts.size() < 2) return "";
  const std::string first = ASCIILower(parts[0]);
  const std::string second = ASCIILower(parts[1]);
  for (const auto& [market, plugin] : kKnownPluginDirs) {
    if (first == market && second == plugin) {
      return JoinPath(cacheRoot, parts[0] + "/" + parts[1]);
    }
  }
  return "";
}

std::vector<std::string> staleMarkersForFile(const std::string& path) {
  std::vector<std::string> markers;
  const std::string base = BaseName(path);
  if (base == "vantle.js" || base == "vantle.mjs") markers.push_back(base);

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  // Only regular files are read: a FIFO or device in the cache is judged by
  // its name.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    sortUnique(markers);
    return markers;
  }
  std::string head;
  head.resize(kStaleMarkerScanBytes);
  size_t filled = 0;
  while (filled < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sortUnique(markers);
      return markers;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  head.resize(filled);
  for (std::string_view marker : kStalePluginMarkers) {
    if (marker == base) continue;
    if (head.find(marker) != std::string::npos) markers.emplace_back(marker);
  }
  sortUnique(markers);
  return markers;
}

Result<std::vector<pluginDoctorFinding>> scanClaudePluginCache(const std::string& cacheRoot) {
  struct stat st;
  if (::lstat(cacheRoot.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<pluginDoctorFinding>{};
    return Fail(Error::Errno(errno, "lstat", cacheRoot));
  }
  if (!S_ISDIR(st.st_mode)) return std::vector<pluginDoctorFinding>{};

  // Only the marketplace directories of the two known plugins, and in them
  // only the known plugin directories, are listed: the rest of the cache
  // belongs to other plugins and is neither read nor walked.
  PluginCacheScan scan(cacheRoot);
  Result<std::vector<std::string>> markets = sortedEntryNames(cacheRoot);
  if (!markets) return Fail(markets.error());
  for (const std::string& market : *markets) {
    if (!isKnownMarketplaceDir(market)) continue;
    const std::string marketDir = JoinPath(cacheRoot, market);
    if (::lstat(marketDir.c_str(), &st) != 0) return Fail(Error::Errno(errno, "lstat", marketDir));
    if (!S_ISDIR(st.st_mode)) continue;
    Result<std::vector<std::string>> plugins = sortedEntryNames(marketDir);
    if (!plugins) return Fail(plugins.error());
    for (const std::string& plugin : *plugins) {
      if (knownClaudeVantlePluginCacheTarget(cacheRoot, market + "/" + plugin).empty()) continue;
      const std::string pluginPath = JoinPath(marketDir, plugin);
      if (::lstat(pluginPath.c_str(), &st) != 0) {
        return Fail(Error::Errno(errno, "lstat", pluginPath));
      }
      if (Status s = scan.visit(pluginPath, st); !s) return Fail(s.error());
    }
  }
  return scan.take();
}

std::vector<std::string> staleCacheTargets(std::string_view cacheRoot,
                                           const std::vector<pluginDoctorFinding>& findings) {
  std::vector<std::string> targets;
  for (const pluginDoctorFinding& finding : findings) {
    std::optional<std::string> rel = RelPath(cacheRoot, finding.path);
    if (!rel || rel->starts_with("..") || IsAbsPath(*rel)) continue;
    std::string target = knownClaudeVantlePluginCacheTarget(cacheRoot, *rel);
    if (target.empty()) continue;
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
      targets.push_back(std::move(target));
    }
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

Result<std::vector<std::string>> removeStaleClaudePluginCaches(
    std::string_view cacheRoot, const std::vector<pluginDoctorFinding>& findings) {
  std::vector<std::string> targets = staleCacheTargets(cacheRoot, findings);
  for (const std::string& target : targets) {
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    if (ec) return Fail(Error::Errno(ec.value(), "remove", target));
  }
  return targets;
}

}  // namespace vantle::service
