/*
 * Builds the environment entries that tell an agent runtime about library sync, reading
 * sync/config.json, sync/live-status.json and the docs manifest and index under the sync root
 * afresh on each call. localSyncRuntimeEnv drives it: it decodes the config, cleans and vets the
 * root, and asks localSyncLiveStatusOK whether freshness is live. It then checks the docs folder
 * with localSyncAgentDocsMarkerOK plus a regular-file test on the index. localSyncOrientationPaths
 * parses those same entries rather than reading the files again, so both views agree. A failure at
 * any step yields fewer entries or none, never an error.
 */
#include "sync/local_sync_env.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/timefmt.h"
#include "base/trusted_path.h"
#include "sync/agent_docs.h"
#include "sync/root_safety.h"

namespace vantle::bus {

namespace {

constexpr std::string_view kDocsFolder = sync::kLocalAgentDocsFolder;
constexpr std::string_view kDocsManifest = sync::kLocalAgentDocsManifestName;
constexpr std::string_view kDocsIndex = sync::kPublicAgentDocIndex.File;
// A status older than 120 s counts as stale; with the 30 s skew below, the accepted window for
// updated_at is now-120 s through now+30 s, both ends inclusive.
constexpr auto kLiveStatusMaxAge = std::chrono::seconds(120);
constexpr auto kLiveStatusMaxSkew = std::chrono::seconds(30);

// Parses data as a JSON object; nothing for anything else.
std::optional<SortedJSON> ParseObject(std::string_view data) {
  SortedJSON doc = ParseJSON(data);
  // is_discarded marks bytes that did not parse, such as a truncated file; arrays, strings and
  // numbers that do parse are turned away by is_object.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// True when path, links followed, is a regular file.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  // stat rather than lstat, so a symlink to a regular file passes; a missing path, a directory or
  // a device fails.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string localSyncDir(const Paths& paths) { return JoinPath(paths.Home, "sync"); }

Result<localSyncRuntimeConfig> decodeLocalSyncRuntimeConfig(std::string_view data) {
  std::optional<SortedJSON> doc = ParseObject(data);
  localSyncRuntimeConfig config;
  // A key of the wrong type fails the whole decode, while a key that is absent leaves its default
  // (empty string or false), so a config holding only root still decodes.
  if (!doc || !ReadJSONField(*doc, "root", config.Root) ||
      !ReadJSONField(*doc, "key_id", config.KeyID) ||
      !ReadJSONField(*doc, "background_sync", config.BackgroundSync) ||
      !ReadJSONField(*doc, "live_sync_enabled", config.LiveSyncEnabled)) {
    return Fail("invalid local sync config");
  }
  return config;
}

Result<localSyncLiveStatus> decodeLocalSyncLiveStatus(std::string_view data) {
  std::optional<SortedJSON> doc = ParseObject(data);
  localSyncLiveStatus status;
  if (!doc || !ReadJSONField(*doc, "state", status.State) ||
      !ReadJSONField(*doc, "root", status.Root) || !ReadJSONField(*doc, "key_id", status.KeyID) ||
      !ReadJSONField(*doc, "updated_at", status.UpdatedAt)) {
    return Fail("invalid local sync live status");
  }
  return status;
}

bool localSyncLiveStatusOK(std::string_view sync_root, std::string_view key_id, Time now,
                           const Paths& paths) {
  Result<std::string> data = ReadWholeFile(JoinPath(localSyncDir(paths), "live-status.json"));
  if (!data) return false;
  Result<localSyncLiveStatus> status = decodeLocalSyncLiveStatus(*data);
  if (!status) return false;
  if (status->State != "connected") return false;
  // Only the stored root is cleaned here, so a status root of /x/Docs/ matches a sync_root of
  // /x/Docs; callers pass sync_root already cleaned.
  if (CleanPath(status->Root) != sync_root) return false;
  // A key id mismatch only counts when both sides name one: an empty key_id argument or a status
  // without key_id skips the check.
  if (!key_id.empty() && !status->KeyID.empty() && status->KeyID != key_id) return false;
  Result<Time> updated = ParseRFC3339(status->UpdatedAt);
  if (!updated) return false;
  // Compared as instants, never as a difference, which could overflow for a
  // time centuries away.
  return *updated <= now + kLiveStatusMaxSkew && *updated >= now - kLiveStatusMaxAge;
}

bool localSyncAgentDocsMarkerOK(const std::string& path) {
  // Checked before the read so that a device in place of the manifest is
  // never read; the outcome is the same as checking after it.
  if (!IsRegularFile(path)) return false;
  Result<std::string> data = ReadWholeFile(path);
  if (!data) return false;
  std::optional<SortedJSON> doc = ParseObject(*data);
  std::string managed_by;
  std::string kind;
  if (!doc || !ReadJSONField(*doc, "managed_by", managed_by) ||
      !ReadJSONField(*doc, "kind", kind)) {
    return false;
  }
  return managed_by == sync::kManagedBy && kind == sync::kLocalAgentDocsKind;
}

std::vector<std::string> localSyncRuntimeEnv(const Paths& paths, const Clock& clock) {
  // A missing or unreadable config means local sync is off: no entries at all.
  Result<std::string> data = ReadWholeFile(JoinPath(localSyncDir(paths), "config.json"));
  if (!data) return {};
  Result<localSyncRuntimeConfig> config = decodeLocalSyncRuntimeConfig(*data);
  // A root made only of spaces or tabs is treated as unset.
  if (!config || TrimASCIISpace(config->Root).empty()) return {};
  const std::string sync_root = CleanPath(config->Root);
  // The root goes into the environment of runtimes: only a safe absolute path
  // (no line breaks, no credential-like text) is passed on.
  if (!isSafeAbsoluteLocalPath(sync_root)) return {};

  std::string freshness = "periodic";
  // Live needs all three: background sync, live sync enabled, and a fresh connected status for
  // this root and key; lacking any one gives periodic.
  if (config->BackgroundSync && config->LiveSyncEnabled &&
      localSyncLiveStatusOK(sync_root, config->KeyID, clock.Now(), paths)) {
    freshness = "live";
  }
  std::vector<std::string> entries = {
      "VANTLE_LOCAL_SYNC=1",
      "VANTLE_LOCAL_SYNC_ROOT=" + sync_root,
      "VANTLE_LOCAL_SYNC_MODE=read-only-projection",
      "VANTLE_LOCAL_SYNC_FRESHNESS=" + freshness,
  };
  // Built from the cleaned root, so a config root of /x/Docs/ yields /x/Docs followed by the docs
  // folder.
  const std::string docs_root = JoinPath(sync_root, kDocsFolder);
  // The manifest must carry the right markers and the index must be a regular file; failing either
  // drops only the docs entry, and the four sync entries remain.
  if (localSyncAgentDocsMarkerOK(JoinPath(docs_root, kDocsManifest)) &&
      IsRegularFile(JoinPath(docs_root, kDocsIndex))) {
    entries.push_back("VANTLE_LOCAL_DOCS_ROOT=" + docs_root);
  }
  return entries;
}

localSyncOrientation localSyncOrientationPaths(const Paths& paths, const Clock& clock) {
  localSyncOrientation out;
  for (const std::string& entry : localSyncRuntimeEnv(paths, clock)) {
    // Split at the first '=', so a value containing '=' stays whole; other names are skipped, and
    // an empty entry list leaves both fields empty.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (name == "VANTLE_LOCAL_DOCS_ROOT") {
      out.DocsRoot = std::move(value);
    } else if (name == "VANTLE_LOCAL_SYNC_ROOT") {
      out.SyncRoot = std::move(value);
    }
  }
  return out;
}

}  // namespace vantle::bus
