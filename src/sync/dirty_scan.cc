/*
 * Restores placements whose local projection needs repair. It reads the configuration, then lists
 * the placements and counts pending recoveries on one opening of the state database, which is
 * closed before any refresh. Damaged placements are collapsed to one entry per slug, keeping the
 * highest revision. Each slug is refreshed through RefreshProjectionWithClock, with OnceWithClock
 * run instead when the refresh asks for a full pass. Finally the state is reopened to count how
 * many recoveries were added.
 */
#include "sync/dirty_scan.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "sync/full_pass.h"
#include "sync/live_files.h"
#include "sync/projection_refresh.h"
#include "sync/sync_config.h"
#include "sync/sync_state.h"

namespace vantle::sync {
namespace {

// The number of pending recoveries; 0 when they cannot be listed.
std::int64_t scanPendingRecoveries(syncState& state) {
  // A listing error is counted as 0 rather than failing the scan.
  Result<std::vector<recoveryItem>> pending = state.listRecoveries(false);
  return pending ? static_cast<std::int64_t>(pending->size()) : 0;
}

// One slug to refresh: the revision of the damaged placement that won it.
struct dirtySlug {
  std::string Slug;
  std::int64_t Revision = 0;
};

}  // namespace

// OrderedJSON keeps keys in insertion order, which fixes the order of the five keys in the encoded
// text.
OrderedJSON recoveryScanResultJSON(const RecoveryScanResult& result) {
  OrderedJSON out = OrderedJSON::object();
  out["checked"] = result.Checked;
  out["projectionRefreshes"] = result.ProjectionRefreshes;
  out["snapshotRefreshes"] = result.SnapshotRefreshes;
  out["recoveriesPreserved"] = result.RecoveriesPreserved;
  out["notModified"] = result.NotModified;
  return out;
}

Result<RecoveryScanResult> RecoverDirtyProjections(const Context& ctx,
                                                   const SyncOptions& options) {
  // A null clock is passed through to the refreshes and passes.
  return RecoverDirtyProjectionsWithClock(ctx, options, nullptr);
}

Result<RecoveryScanResult> RecoverDirtyProjectionsWithClock(const Context& ctx,
                                                            const SyncOptions& options,
                                                            std::shared_ptr<const Clock> clock) {
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  Result<Config> config = readConfig(*paths);
  if (!config) return Fail(config.error());

  std::vector<placementMeta> placements;
  std::int64_t pendingBefore = 0;
  {
    Result<syncState> state = openSyncState(*paths, clock);
    if (!state) return Fail(state.error());
    Result<std::vector<placementMeta>> listed = state->listPlacements();
    if (!listed) {
      (void)state->Close();
      return Fail(listed.error());
    }
    placements = std::move(*listed);
    pendingBefore = scanPendingRecoveries(*state);
    (void)state->Close();
  }

  RecoveryScanResult result;
  // Checked counts every listed placement, including those skipped below for having no slug.
  result.Checked = static_cast<std::int64_t>(placements.size());
  std::vector<dirtySlug> dirty;  // in the order the slugs were first found
  for (const placementMeta& placement : placements) {
    if (placement.Slug.empty()) continue;
    // An error from the repair check ends the scan; refreshes already done stay done.
    Result<bool> repair = placementNeedsLocalRepair(config->Root, placement);
    if (!repair) return Fail(repair.error());
    if (!*repair) continue;
    // The linear search keeps slugs in the order they were first found. For example, plan at
    // revision 3 and then at revision 5 gives one entry with 5; equal revisions keep the first.
    auto known = std::find_if(dirty.begin(), dirty.end(),
                              [&](const dirtySlug& d) { return d.Slug == placement.Slug; });
    if (known == dirty.end()) {
      dirty.push_back({placement.Slug, placement.Revision});
    } else if (placement.Revision > known->Revision) {
      known->Revision = placement.Revision;
    }
  }

  for (const dirtySlug& slug : dirty) {
    LiveEvent event;
    event.Type = std::string(kLocalProjectionChangedEvent);
    event.Slug = slug.Slug;
    event.Revision = slug.Revision;
    Result<RefreshResult> refreshed = RefreshProjectionWithClock(ctx, options, event, clock);
    if (!refreshed) return Fail(refreshed.error());
    // After a full pass, this slug's ProjectionRefreshes and NotModified are not counted; only
    // SnapshotRefreshes goes up.
    if (refreshed->FullPassNeeded) {
      Result<OnceResult> pass = OnceWithClock(ctx, options, clock);
      if (!pass) return Fail(pass.error());
      ++result.SnapshotRefreshes;
      continue;
    }
    result.ProjectionRefreshes += refreshed->Rewritten;
    result.NotModified += refreshed->NotModified;
  }

  // If the reopen fails, the recovery count is skipped and the result is still returned.
  if (Result<syncState> state = openSyncState(*paths, clock); state) {
    const std::int64_t pendingAfter = scanPendingRecoveries(*state);
    // Only growth is counted: 0 before and 2 after adds 2, while a drop adds nothing.
    if (pendingAfter > pendingBefore) result.RecoveriesPreserved += pendingAfter - pendingBefore;
    (void)state->Close();
  }
  return result;
}

}  // namespace vantle::sync
