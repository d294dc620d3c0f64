// One full library sync pass (Once): the whole snapshot of the signed-in key
// fetched, every document placed under the sync root and written as a
// read-only projection, and the projections of documents gone from an
// authoritative section removed. Its result is what `vantle sync once`
// prints and the daemon logs.
#ifndef VANTLE_SYNC_FULL_PASS_H_
#define VANTLE_SYNC_FULL_PASS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "sync/state_home.h"

namespace vantle::sync {

// What one pass did; all zero and empty after a failure.
struct OnceResult {
  std::string Root;                      // "root": the sync root of the configuration
  std::string SnapshotID;                // "snapshotId"
  std::string ScopeLabel;                // "scopeLabel": of the snapshot's first page
  std::int64_t DocumentsWritten = 0;     // "documentsWritten"
  std::int64_t DocumentsRemoved = 0;     // "documentsRemoved"
  std::int64_t RecoveriesPreserved = 0;  // "recoveriesPreserved"
  // "unsupportedSections": "LABEL: REASON" or "LABEL", sorted; null when empty.
  std::vector<std::string> UnsupportedSections;
};

// The result as JSON with its keys in the order above.
OrderedJSON onceResultJSON(const OnceResult& result);

// One full pass for options.Home with options.HTTPClient (none: a client with
// a 60 s limit per request); root, base URL and key come from the state
// home's configuration and credentials. Takes the sync lock for the whole
// pass; every failure ends it and is returned.
Result<OnceResult> Once(const Context& ctx, const SyncOptions& options);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_FULL_PASS_H_
