#include "sync/full_pass.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "sync/agent_docs.h"
#include "sync/local_sync_env.h"
#include "sync/locked_sync_run.h"
#include "sync/path_allocation.h"
#include "sync/projection_writer.h"
#include "sync/root_files.h"
#include "sync/root_safety.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_http.h"
#include "sync/sync_lock.h"
#include "sync/sync_state.h"
#include "sync/unchanged_projection.h"

namespace vantle::sync {
namespace {

// Every page of the snapshot: the first response with the rows of all later
// pages appended; a later page adds only its rows and its pageInfo. A cursor
// already followed in this pass would page in a circle for ever (with the
// sync lock held), so it ends the pass naming the cursor.
Result<snapshotResponse> fetchWholeSnapshot(const Context& ctx, const SyncHTTPClient& client,
                                            std::string_view base_url, std::string_view key) {
  Result<snapshotResponse> first = fetchSnapshot(ctx, client, base_url, key);
  if (!first) return first;
  snapshotResponse whole = std::move(*first);
  std::optional<std::string> cursor = whole.PageInfo.NextCursor;
  std::set<std::string> followed;
  while (cursor) {
    if (!followed.insert(*cursor).second) {
      return Fail("library sync snapshot page cursor " + GoQuote(*cursor) +
                  " repeats a cursor already followed in this pass");
    }
    Result<snapshotResponse> page =
        fetchSnapshotPage(ctx, client, base_url, key, whole.SnapshotID, *cursor);
    if (!page) return Fail(page.error());
    for (snapshotRow& row : page->Rows) whole.Rows.push_back(std::move(row));
    whole.PageInfo = std::move(page->PageInfo);
    cursor = whole.PageInfo.NextCursor;
  }
  return whole;
}

// A projection must be the one the snapshot promised: the row's revision,
// when it has one, and its content hash, when it is not empty.
Status checkProjectionAgainstRow(const snapshotRow& row, const projectionResponse& projection) {
  if (row.Revision && projection.Revision != *row.Revision) {
    return Fail("projection fetch for " + row.DocSlug + " returned revision " +
                std::to_string(projection.Revision) + ", expected snapshot revision " +
                std::to_string(*row.Revision));
  }
  if (!row.ContentHash.empty() && projection.ContentHash != row.ContentHash) {
    return Fail("projection fetch for " + row.DocSlug + " returned content hash " +
                projection.ContentHash + ", expected snapshot hash " + row.ContentHash);
  }
  return Ok();
}

// The pass once the lock is held and the state database is open: root
// checks, replay, the journal's finished operations cleared, generated files,
// snapshot, projections, removals and the status files. Nothing in the root
// changes before the replay.
Result<OnceResult> runPass(const Context& ctx, syncState& state, const Config& config,
                           const Credentials& credentials, const SyncHTTPClient& client,
                           const bus::Paths& paths) {
  const std::string& root = config.Root;
  if (Status ready = checkRootAndReplay(state, config, paths); !ready) return Fail(ready.error());
  if (Status pruned = state.pruneFinishedOps(); !pruned) return Fail(pruned.error());
  if (Status written = writeRootFiles(state, root, config, paths); !written) {
    return Fail(written.error());
  }
  if (Status docs = writeLocalAgentDocs(ctx, client, root, config.BaseURL, paths, state.clock());
      !docs) {
    return Fail(docs.error());
  }

  Result<snapshotResponse> snapshot =
      fetchWholeSnapshot(ctx, client, config.BaseURL, credentials.APIKey);
  if (!snapshot) return Fail(snapshot.error());
  if (!snapshot->SnapshotComplete) {
    return Fail("library sync snapshot is not complete; refusing to mirror a partial generation");
  }
  Result<std::set<std::string>> authoritative = authoritativeCoveredSections(*snapshot);
  if (!authoritative) return Fail(authoritative.error());
  const allocatedPaths allocated = allocatePaths(root, snapshot->Rows);
  OnceResult result;
  result.UnsupportedSections = unsupportedSectionList(*snapshot);
  if (Status started = state.recordSnapshotStart(snapshot->SnapshotID, snapshot->ScopeLabel,
                                                 result.UnsupportedSections);
      !started) {
    return Fail(started.error());
  }

  // The placements as the pass found them, read at once. A write changes
  // only its own document's row, so an entry stays true until its document
  // is handled; a row repeating an id already handled goes to the writer.
  Result<std::vector<placementMeta>> listed = state.listPlacements();
  if (!listed) return Fail(listed.error());
  std::unordered_map<std::string, placementMeta> placed;
  placed.reserve(listed->size());
  for (placementMeta& p : *listed) placed.emplace(p.VisibleInstanceID, std::move(p));
  // A document whose projection stands as last written, at its allocated
  // path, for the revision and hash the row promises, is current without a
  // fetch or a write: its placement is only stamped with this snapshot (all
  // of them together, below) and it counts as written.
  unchangedProjectionCheck unchanged(root, paths);
  std::vector<std::string> unchangedIDs;
  std::map<std::string, snapshotRow> seen;
  for (const snapshotRow& row : snapshot->Rows) {
    if (row.Kind != "document" || row.DocSlug.empty()) continue;
    const bool repeated = !seen.insert_or_assign(row.VisibleInstanceID, row).second;
    auto path = allocated.find(row.VisibleInstanceID);
    if (path == allocated.end() || path->second.empty()) continue;
    auto before = placed.find(row.VisibleInstanceID);
    if (!repeated && before != placed.end() &&
        unchanged.unchanged(row, path->second, before->second)) {
      unchangedIDs.push_back(row.VisibleInstanceID);
      ++result.DocumentsWritten;
      continue;
    }
    Result<projectionResponse> projection =
        fetchProjection(ctx, client, config.BaseURL, credentials.APIKey, row.DocSlug);
    if (!projection) return Fail(projection.error());
    if (Status matches = checkProjectionAgainstRow(row, *projection); !matches) {
      return Fail(matches.error());
    }
    Result<bool> recovered = writeProjection(state, root, config.BaseURL, path->second, paths, row,
                                             *projection, snapshot->SnapshotID);
    if (!recovered) return Fail(recovered.error());
    if (*recovered) ++result.RecoveriesPreserved;
    ++result.DocumentsWritten;
  }
  if (Status stamped = state.markPlacementsSeen(unchangedIDs, snapshot->SnapshotID); !stamped) {
    return Fail(stamped.error());
  }

  const absentRemoval removal =
      removeAbsentPlacements(state, root, snapshot->SnapshotID, seen, *authoritative, paths);
  if (removal.error) return Fail(*removal.error);
  result.DocumentsRemoved = removal.removed;
  result.RecoveriesPreserved += removal.recoveries;

  if (Status completed = state.recordSnapshotComplete(snapshot->SnapshotID); !completed) {
    return Fail(completed.error());
  }
  if (Status stamped =
          writeFileInPlace(lastSyncAtPath(paths), FormatRFC3339Seconds(state.clock().Now()) + "\n");
      !stamped) {
    return Fail(stamped.error());
  }
  const OrderedJSON unsupported = result.UnsupportedSections.empty()
                                      ? OrderedJSON(nullptr)
                                      : OrderedJSON(result.UnsupportedSections);
  if (Status written = writeJSON0600IfChanged(unsupportedSectionsPath(paths), unsupported);
      !written) {
    return Fail(written.error());
  }

  result.Root = config.Root;
  result.SnapshotID = snapshot->SnapshotID;
  result.ScopeLabel = snapshot->ScopeLabel;
  return result;
}

}  // namespace

OrderedJSON onceResultJSON(const OnceResult& result) {
  OrderedJSON out = OrderedJSON::object();
  out["root"] = result.Root;
  out["snapshotId"] = result.SnapshotID;
  out["scopeLabel"] = result.ScopeLabel;
  out["documentsWritten"] = result.DocumentsWritten;
  out["documentsRemoved"] = result.DocumentsRemoved;
  out["recoveriesPreserved"] = result.RecoveriesPreserved;
  if (result.UnsupportedSections.empty()) {
    out["unsupportedSections"] = nullptr;
  } else {
    out["unsupportedSections"] = result.UnsupportedSections;
  }
  return out;
}

std::string lastSyncAtPath(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "last-sync-at");
}

std::string unsupportedSectionsPath(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "unsupported-sections.json");
}

Result<std::set<std::string>> authoritativeCoveredSections(const snapshotResponse& snapshot) {
  std::set<std::string> authoritative;
  for (const snapshotSection& section : snapshot.CoveredSections) {
    if (!section.Covered) continue;
    if (!section.Authoritative) {
      std::string message =
          "library sync section " + GoQuote(section.Label) + " is not authoritative";
      const std::string_view reason = TrimUnicodeSpace(section.Reason);
      if (!reason.empty()) message += ": " + std::string(reason);
      return Fail(std::move(message));
    }
    authoritative.insert(section.ID);
  }
  return authoritative;
}

std::vector<std::string> unsupportedSectionList(const snapshotResponse& snapshot) {
  std::vector<std::string> list;
  for (const snapshotSection& section : snapshot.UnsupportedSections) {
    list.push_back(section.Reason.empty() ? section.Label : section.Label + ": " + section.Reason);
  }
  std::sort(list.begin(), list.end());
  return list;
}

Result<OnceResult> Once(const Context& ctx, const SyncOptions& options) {
  return OnceWithClock(ctx, options, nullptr);
}

Result<OnceResult> OnceWithClock(const Context& ctx, const SyncOptions& options,
                                 std::shared_ptr<const Clock> clock) {
  Result<lockedSyncRun> run = openLockedSyncRun(options, std::move(clock), true);
  if (!run) return Fail(run.error());
  // One connection carries the pass's requests; it closes with the pass.
  const SyncHTTPClient client = run->client->withConnectionReuse();
  Result<OnceResult> result =
      runPass(ctx, run->state, run->config, run->credentials, client, run->paths);
  run->close();
  return result;
}

}  // namespace vantle::sync
