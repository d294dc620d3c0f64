// What an agent runtime is told about library sync: where the read-only
// projections lie, that they are read-only, how fresh they are, and where the
// local agent docs are. Everything is read from the library sync files at the
// moment of the call; nothing is written, kept or locked.
#ifndef VANTLE_SYNC_LOCAL_SYNC_ENV_H_
#define VANTLE_SYNC_LOCAL_SYNC_ENV_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"

namespace vantle::bus {

// What is read of sync/config.json; other keys are ignored.
struct localSyncRuntimeConfig {
  std::string Root;              // "root": the sync root
  std::string KeyID;             // "key_id", may be absent
  bool BackgroundSync = false;   // "background_sync"
  bool LiveSyncEnabled = false;  // "live_sync_enabled"
};

// What is read of sync/live-status.json; other keys are ignored.
struct localSyncLiveStatus {
  std::string State;      // "state": "connected" while the live stream is up
  std::string Root;       // "root": the sync root the stream serves
  std::string KeyID;      // "key_id", may be absent
  std::string UpdatedAt;  // "updated_at": RFC 3339
};

// The docs root and the sync root given to a bot session's orientation; each
// empty when absent.
struct localSyncOrientation {
  std::string DocsRoot;
  std::string SyncRoot;
};

// The library sync directory of a Vantle home: home/sync.
std::string localSyncDir(const Paths& paths);

// Decodes sync/config.json bytes; a non-object or a value of the wrong type
// for a read key fails. A null value counts as absent.
Result<localSyncRuntimeConfig> decodeLocalSyncRuntimeConfig(std::string_view data);
// Decodes sync/live-status.json bytes under the same rules.
Result<localSyncLiveStatus> decodeLocalSyncLiveStatus(std::string_view data);

// The "NAME=value" entries for a runtime's environment, in their fixed order:
// none unless local sync is configured with a safe absolute root; then
// VANTLE_LOCAL_SYNC, VANTLE_LOCAL_SYNC_ROOT, VANTLE_LOCAL_SYNC_MODE,
// VANTLE_LOCAL_SYNC_FRESHNESS (live judged at clock.Now()) and, when the docs
// folder is in place, VANTLE_LOCAL_DOCS_ROOT. Never fails.
std::vector<std::string> localSyncRuntimeEnv(const Paths& paths, const Clock& clock);

// The docs root and sync root taken out of localSyncRuntimeEnv's entries.
localSyncOrientation localSyncOrientationPaths(const Paths& paths, const Clock& clock);

// True when live-status.json says the stream is connected for sync_root (clean)
// with a compatible key id and was updated at most 120 s before now and at
// most 30 s after it.
bool localSyncLiveStatusOK(std::string_view sync_root, std::string_view key_id, Time now,
                           const Paths& paths);

// True when the docs manifest at path (links followed) is a regular file
// marked as managed by library sync and of the local agent docs kind.
bool localSyncAgentDocsMarkerOK(const std::string& path);

}  // namespace vantle::bus

#endif  // VANTLE_SYNC_LOCAL_SYNC_ENV_H_
