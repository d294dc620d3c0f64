// One full library sync pass (Once): the whole snapshot of the signed-in key
// fetched, every document placed under the sync root and written as a
// read-only projection, and the projections of documents gone from an
// authoritative section removed. Its result is what `vantle sync once`
// prints and the daemon logs.
#ifndef VANTLE_SYNC_FULL_PASS_H_
#define VANTLE_SYNC_FULL_PASS_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"
#include "sync/library_requests.h"
#include "sync/state_home.h"

namespace vantle::sync {

// What one pass did; all zero and empty after a failure.
struct OnceResult {
  std::string Root;        // "root": the sync root of the configuration
  std::string SnapshotID;  // "snapshotId"
  std::string ScopeLabel;  // "scopeLabel": of the snapshot's first page
  // "documentsWritten": documents whose projection is current after the
  // pass, written by it or found unchanged.
  std::int64_t DocumentsWritten = 0;
  std::int64_t DocumentsRemoved = 0;     // "documentsRemoved"
  std::int64_t RecoveriesPreserved = 0;  // "recoveriesPreserved"
  // "unsupportedSections": "LABEL: REASON" or "LABEL", sorted; null when empty.
  std::vector<std::string> UnsupportedSections;
};

// The result as JSON with its keys in the order above.
OrderedJSON onceResultJSON(const OnceResult& result);

// The two status files a finished pass leaves under the state home's sync
// folder: sync/last-sync-at and sync/unsupported-sections.json.
std::string lastSyncAtPath(const bus::Paths& paths);
std::string unsupportedSectionsPath(const bus::Paths& paths);

// One full pass for options.Home with options.HTTPClient (none: a client with
// a 60 s limit per request), whose requests share one kept-open connection
// for the pass; root, base URL and key come from the state home's
// configuration and credentials. Takes the sync lock for the whole pass;
// every failure ends it and is returned with an empty result. After the
// replay, the journal's finished operations are cleared (pruneFinishedOps).
// Snapshot pages are followed while they name a next cursor; a cursor already
// followed in the pass fails it with "library sync snapshot page cursor %q
// repeats a cursor already followed in this pass". A document found
// unchanged (unchangedProjectionCheck) is neither fetched nor written; its
// placement is stamped with the snapshot (markPlacementsSeen) once the
// documents are done. Every other document is fetched and written. The
// generated files of the root and sync/unsupported-sections.json are left in
// place when their bytes would not change.
Result<OnceResult> Once(const Context& ctx, const SyncOptions& options);
// Once with the clock that stamps the database, the journal, the generated
// files and last-sync-at (null: the system clock).
Result<OnceResult> OnceWithClock(const Context& ctx, const SyncOptions& options,
                                 std::shared_ptr<const Clock> clock);

// The section check of a snapshot: in the order of coveredSections, the
// first covered section that is not authoritative fails with "library sync
// section %q is not authoritative: %s" (label quoted, reason trimmed of white
// space; without the ": %s" when nothing is left); uncovered sections are
// skipped. The ids of the sections both covered and authoritative.
Result<std::set<std::string>> authoritativeCoveredSections(const snapshotResponse& snapshot);

// The unsupported list of a snapshot: "LABEL: REASON" (the reason as
// received) or "LABEL" when the reason is empty, sorted byte-wise.
std::vector<std::string> unsupportedSectionList(const snapshotResponse& snapshot);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_FULL_PASS_H_
