// The dirty projection scan: every placement whose local file no longer
// matches what library sync last wrote (changed, damaged, made writable or
// deleted) is restored from the service, a changed file saved as a recovery
// first. The daemon's sync worker runs it every few seconds; `vantle sync
// watch` runs it once in the foreground.
#ifndef VANTLE_SYNC_DIRTY_SCAN_H_
#define VANTLE_SYNC_DIRTY_SCAN_H_

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "sync/state_home.h"

namespace vantle::sync {

// What one scan did; all zero after a failure.
struct RecoveryScanResult {
  std::int64_t Checked = 0;              // "checked": placements listed
  std::int64_t ProjectionRefreshes = 0;  // "projectionRefreshes": placements rewritten
  std::int64_t SnapshotRefreshes = 0;    // "snapshotRefreshes": full passes run
  std::int64_t RecoveriesPreserved = 0;  // "recoveriesPreserved": growth of pending recoveries
  std::int64_t NotModified = 0;          // "notModified": placements found unchanged
};

// The result as JSON, its five keys always present in the order above.
OrderedJSON recoveryScanResultJSON(const RecoveryScanResult& result);

// One scan of options.Home: the configuration read (its error returned); the
// placements listed and the pending recoveries counted on one opening of the
// database; each placement with a slug asked placementNeedsLocalRepair
// against the root (an error returned); per slug the damaged placement with
// the highest revision (the first on ties) refreshed by RefreshProjection
// with a "local_projection_changed" event, and a full pass (Once) run when
// the refresh asks for one; then the pending recoveries counted again. Takes
// no lock of its own: each refresh and pass takes the sync lock itself. The
// first error ends the scan; what was done stays done.
Result<RecoveryScanResult> RecoverDirtyProjections(const Context& ctx,
                                                   const SyncOptions& options);
// The scan with the clock of its refreshes and passes (null: the system
// clock).
Result<RecoveryScanResult> RecoverDirtyProjectionsWithClock(const Context& ctx,
                                                            const SyncOptions& options,
                                                            std::shared_ptr<const Clock> clock);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_DIRTY_SCAN_H_
