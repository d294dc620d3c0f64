// Putting one document's projection on disk and taking the projections of
// vanished documents off it without losing a local edit: the projection
// writer, the removal of absent placements, the dirty test that tells an
// untouched projection from an edited one, and the replay of writes a crash
// left unfinished.
#ifndef VANTLE_SYNC_PROJECTION_WRITER_H_
#define VANTLE_SYNC_PROJECTION_WRITER_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"
#include "sync/library_requests.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// The journal kinds of the writer and the removal.
inline constexpr std::string_view kOpWriteProjection = "write_projection";
inline constexpr std::string_view kOpRemoveAbsentProjection = "remove_absent_projection";

// True when expected_hash is not empty and the SHA-256 (lower-case hex) of
// projectionBodyForDirtyCheckWithExpectedHash(data, expected_hash) equals it.
bool localProjectionMatchesHash(std::string_view data, std::string_view expected_hash);

// True when a file with these bytes counts as edited against its placement:
// the placement has a body hash (placementBodyContentHash) and the bytes do
// not match it. A placement without one never sees an edit.
bool projectionFileEdited(std::string_view data, const placementMeta& placement);

// localProjectionMatchesHash of the regular file open at fd (named path in
// read errors), read from its start a piece of fixed size at a time, so that
// a file of any size costs no more memory than one piece; fd's own offset is
// not used. A read error is returned.
Result<bool> localProjectionFileMatchesHash(int fd, std::string_view path,
                                            std::string_view expected_hash);

// projectionFileEdited of the regular file open at fd, read as
// localProjectionFileMatchesHash reads it (nothing read without a body hash).
Result<bool> projectionFileEditedAt(int fd, std::string_view path, const placementMeta& placement);

// The points of writeProjection a test may stop at (for crash tests); called
// with the point's name: "op_begun" (journal entry "started"), "renamed" (the
// new file in place), "metadata_written" (metadata file written, row not yet)
// and "row_written" (row written, entry not yet finished).
struct projectionWriteHooks {
  std::function<void(std::string_view point)> reached;
};

// Writes one projection read-only (0444) and records its placement, under one
// "write_projection" journal entry. In order: the previous placement (the row,
// else the metadata file, else none; a database error ends the write); the
// target (resolveProjectionTarget, asking the placements which paths other
// documents hold, then validateManagedPath against root); an edited file at
// the target saved as "local_dirty_before_overwrite"; on a move, unless
// another placement now holds the previous path (its file is then left
// alone), the previous path checked and read, and saved as
// "local_dirty_before_move" when edited; the target's folders (0755); the
// journal entry begun; the file rendered and written by atomic rename; the
// previous file removed (a failure ignored); the metadata file and the row
// written; the entry finished "complete"; "sync.projection.header_written"
// and, after a saved recovery, "sync.recovery.local_dirty_restored" logged.
// A failure after the entry was begun finishes it "failed"; when the
// metadata file or the row could not be written, the new file is removed
// first if it is still exactly what was written, so no file is left without
// its placement. The file is rewritten even when unchanged. Returns whether
// a recovery was saved. The caller holds the sync lock. hooks: tests only.
Result<bool> writeProjection(syncState& state, std::string_view root, std::string_view base_url,
                             std::string_view allocated_path, const bus::Paths& paths,
                             const snapshotRow& row, const projectionResponse& projection,
                             std::string_view snapshot_id,
                             const projectionWriteHooks* hooks = nullptr);

// Whether a placement other than the document's own holds path (for
// writeProjection, syncState::placementPathHeldByOther); an empty holder
// counts no path as held.
using placementPathHolder = std::function<Result<bool>(const std::string& path)>;

// Where a document goes, "exists" following links (a dangling link does not
// exist): the allocated path when the previous placement is there; the
// previous path when the allocation is unchanged, that path exists and no
// other placement holds it; the allocated path when nothing is there and the
// document had a placement (a path or a content hash); otherwise
// firstAvailableSibling. An examination failure other than a missing path,
// or a failure of held_by_other, is returned.
Result<std::string> resolveProjectionTarget(std::string_view allocated_path,
                                            std::string_view visible_id,
                                            const std::optional<placementMeta>& previous,
                                            const placementPathHolder& held_by_other = {});

// The first free name of rest + "-" + S + ext, then rest + "-" + S + "-" + n +
// ext for n = 2, 3, ...; ext is pathExtension(path), rest the path without
// it, S shortStableSuffix(visible_id). Free: nothing exists there and no
// other placement holds it (held_by_other). An examination failure other
// than a missing path, or a failure of held_by_other, is returned.
Result<std::string> firstAvailableSibling(std::string_view path, std::string_view visible_id,
                                          const placementPathHolder& held_by_other = {});

// What removeAbsentPlacements did: the counts of the placements handled, and
// the error that stopped it, if any.
struct absentRemoval {
  int removed = 0;
  int recoveries = 0;
  std::optional<Error> error;
};

// Over all placements by visible id, skipping those seen in the snapshot and
// those of a section not in authoritative: the path checked
// (validateManagedPath; a refusal stops the call); an existing file saved as
// "local_dirty_before_absent_removal" when edited and removed under a
// "remove_absent_projection" journal entry (one removed file), unless a
// placement seen in the snapshot holds the same path (the file is then that
// document's and is left alone); then the row deleted and the metadata file
// deleted (a failure of that ignored). The caller holds the sync lock.
absentRemoval removeAbsentPlacements(syncState& state, std::string_view root,
                                     std::string_view snapshot_id,
                                     const std::map<std::string, snapshotRow>& seen,
                                     const std::set<std::string>& authoritative,
                                     const bus::Paths& paths);

// The replay of unfinished operations, oldest first: for each
// "write_projection" with a visible id and a path, the path is checked
// (validateManagedPath; a refusal ends the replay), and an existing file is
// saved as "incomplete_write_replayed" whatever its content and deleted; then
// every unfinished operation is marked "replay_checked" in one statement.
// Run before a pass or refresh writes anything; the caller holds the sync
// lock.
Status replayIncompleteOps(syncState& state, std::string_view root);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_PROJECTION_WRITER_H_
