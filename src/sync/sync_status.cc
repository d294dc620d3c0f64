/*
 * Builds the sync status that callers report and flips the two configuration switches. ReadStatus
 * gathers the configuration, the state database's counts (or file counts when the database will
 * not open), the last-sync stamp and the unsupported-section list, all without a lock.
 * syncStatusJSON turns that result into ordered JSON. SetBackgroundSync and SetLiveSync both go
 * through changeSyncConfig, which does a read-change-write of the configuration while it holds the
 * sync lock.
 */
#include "sync/sync_status.h"

#include <cerrno>

#include "base/json.h"
#include "base/read_file.h"
#include "base/unicode_space.h"
#include "sync/full_pass.h"
#include "sync/placement_metadata.h"
#include "sync/recoveries.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_lock.h"
#include "sync/sync_state.h"

namespace vantle::sync {
namespace {

// The list of texts in sync/unsupported-sections.json; empty when the file is
// missing, unreadable, not a list of texts, or an empty list.
std::vector<std::string> statusUnsupportedSections(const bus::Paths& paths) {
  Result<std::string> data = ReadWholeFile(unsupportedSectionsPath(paths));
  if (!data) return {};
  SortedJSON doc = ParseJSON(*data);
  if (doc.is_discarded() || !doc.is_array()) return {};
  std::vector<std::string> list;
  for (const SortedJSON& item : doc) {
    // One non-string item discards the whole list, so ["a", 1] gives an empty list, not ["a"].
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Reads, changes and writes the configuration under the sync lock, adding 1
// to its generation.
Status changeSyncConfig(const SyncOptions& options, void (*change)(Config&, bool), bool enabled) {
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  Result<syncLock> lock = acquireSyncLock(*paths);
  if (!lock) return Fail(lock.error());
  // The read, change and write run inside a lambda so that the lock below is closed on every path,
  // including a failed read or write; the caller gets the write's status, not the close's.
  Status written = [&]() -> Status {
    Result<Config> config = readConfig(*paths);
    if (!config) return Fail(config.error());
    change(*config, enabled);
    // Every successful switch raises the generation, even one that sets the value already held (1
    // becomes 2). A running live monitor compares the generation it started with, so it cancels
    // its run.
    ++config->ConfigGeneration;
    return writeJSON0600(configPath(*paths), configJSON(*config));
  }();
  (void)lock->Close();
  return written;
}

}  // namespace

OrderedJSON syncStatusJSON(const SyncStatus& status) {
  OrderedJSON out = OrderedJSON::object();
  out["configured"] = status.Configured;
  out["backgroundSync"] = status.BackgroundSync;
  out["manualOnly"] = status.ManualOnly;
  out["home"] = status.Home;
  if (!status.Root.empty()) out["root"] = status.Root;
  if (!status.BaseURL.empty()) out["baseUrl"] = status.BaseURL;
  if (!status.ScopeLabel.empty()) out["scopeLabel"] = status.ScopeLabel;
  if (!status.LastSyncAt.empty()) out["lastSyncAt"] = status.LastSyncAt;
  out["documents"] = status.Documents;
  out["conflicts"] = status.Conflicts;
  if (!status.Unsupported.empty()) out["unsupportedSections"] = status.Unsupported;
  out["syncCapabilityVersion"] = status.SyncCapabilityVersion;
  // A configured home whose configuration has generation 0 also drops this key.
  if (status.ConfigGeneration != 0) out["configGeneration"] = status.ConfigGeneration;
  out["liveSyncEnabled"] = status.LiveSyncEnabled;
  out["reloadRequired"] = status.ReloadRequired;
  return out;
}

Result<SyncStatus> ReadStatus(const SyncOptions& options) {
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  SyncStatus status;
  status.Home = paths->Home;
  Result<Config> config = readConfig(*paths);
  if (!config) {
    // A missing configuration gives the default status: only Home set, manual-only true, counts 0.
    if (config.error().IsErrno(ENOENT)) return status;
    return Fail(config.error());
  }
  status.Configured = true;
  status.BackgroundSync = config->BackgroundSync;
  status.ManualOnly = config->ManualOnly;
  status.Root = config->Root;
  status.BaseURL = config->BaseURL;
  status.ScopeLabel = config->ScopeLabel;
  status.ConfigGeneration = config->ConfigGeneration;
  status.LiveSyncEnabled = config->LiveSyncEnabled;

  if (Result<syncState> state = openSyncState(*paths); state) {
    status.Documents = state->countPlacements();
    // A failed recovery listing counts as 0 conflicts rather than failing the whole status.
    Result<std::vector<recoveryItem>> pending = state->listRecoveries(false);
    status.Conflicts = pending ? static_cast<std::int64_t>(pending->size()) : 0;
    (void)state->Close();
  } else {
    // When the database cannot be opened, documents are counted as placement metadata files and
    // conflicts as markdown files in the recovery directory.
    status.Documents = countMetadataFiles(placementMetadataDir(*paths));
    status.Conflicts = countMarkdownFiles(recoveryDir(*paths));
  }

  if (Result<std::string> last = ReadWholeFile(lastSyncAtPath(*paths)); last) {
    // Surrounding whitespace is trimmed, so a stamp written with a leading space and a trailing
    // newline is reported bare.
    status.LastSyncAt = std::string(TrimUnicodeSpace(*last));
  }
  status.Unsupported = statusUnsupportedSections(*paths);
  return status;
}

Status SetBackgroundSync(const Context& ctx, bool enabled, const SyncOptions& options) {
  return changeSyncConfig(
      options,
      [](Config& config, bool on) {
        config.BackgroundSync = on;
        config.ManualOnly = !on;
      },
      enabled);
}

Status SetLiveSync(const Context& ctx, bool enabled, const SyncOptions& options) {
  return changeSyncConfig(
      options, [](Config& config, bool on) { config.LiveSyncEnabled = on; }, enabled);
}

}  // namespace vantle::sync
