// The one view of library sync (whether it is set up, where it writes, its
// switches, how much is mirrored, how many local edits wait) and the two
// switches of the sync configuration: background sync and live sync.
#ifndef VANTLE_SYNC_SYNC_STATUS_H_
#define VANTLE_SYNC_SYNC_STATUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "sync/state_home.h"

namespace vantle::sync {

// The capability version every status reports.
inline constexpr std::int64_t kSyncCapabilityVersion = 3;

// The library sync status; JSON keys in this order. (Named SyncStatus because
// Status is the program's result type.)
struct SyncStatus {
  bool Configured = false;      // "configured": sync/config.json was read
  bool BackgroundSync = false;  // "backgroundSync"
  bool ManualOnly = true;       // "manualOnly": true when unconfigured
  std::string Home;             // "home": the resolved Vantle home
  std::string Root;             // "root", left out when empty
  std::string BaseURL;          // "baseUrl", left out when empty
  std::string ScopeLabel;       // "scopeLabel", left out when empty
  std::string LastSyncAt;       // "lastSyncAt", left out when empty
  std::int64_t Documents = 0;   // "documents": placement rows
  std::int64_t Conflicts = 0;   // "conflicts": pending recoveries
  std::vector<std::string> Unsupported;  // "unsupportedSections", left out when empty
  std::int64_t SyncCapabilityVersion = kSyncCapabilityVersion;  // "syncCapabilityVersion"
  std::int64_t ConfigGeneration = 0;  // "configGeneration", left out when 0
  bool LiveSyncEnabled = false;       // "liveSyncEnabled"
  bool ReloadRequired = false;        // "reloadRequired": always false
};

// The status as JSON with its keys in the order above and the omissions
// noted there.
OrderedJSON syncStatusJSON(const SyncStatus& status);

// Reads the status of options.Home without taking the sync lock. A missing
// configuration gives the unconfigured status; another configuration read
// error is returned. Documents and conflicts come from the state database,
// or, when it cannot be opened, from the counts of placement metadata files
// and recovery copies; the last sync time and unsupported sections are left
// out when their files are missing or unreadable.
Result<SyncStatus> ReadStatus(const SyncOptions& options);

// Under the sync lock: reads the configuration (a missing one fails with the
// not-exist error and nothing is written), sets background_sync to enabled
// and manual_only to its opposite, adds 1 to config_generation and writes the
// file whole. Only options.Home is used.
Status SetBackgroundSync(const Context& ctx, bool enabled, const SyncOptions& options);
// The same for live_sync_enabled; the other switches stay.
Status SetLiveSync(const Context& ctx, bool enabled, const SyncOptions& options);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_SYNC_STATUS_H_
