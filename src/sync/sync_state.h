// The sync state database, sync/library.sqlite: where each document was
// placed and with which hashes, the recoveries of local edits, the journal of
// file operations and the snapshot runs. Opened for each operation that needs
// it and closed at its end; every open migrates the schema.
#ifndef VANTLE_SYNC_SYNC_STATE_H_
#define VANTLE_SYNC_SYNC_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "home/paths.h"

namespace vantle::sync {

// The current schema version (PRAGMA user_version).
inline constexpr int kSyncStateSchemaVersion = 3;
// How many "failed" journal operations are kept for inspection, the newest.
inline constexpr int kKeptFailedOps = 100;

// One placed document: a row of `placements`, fields in column order.
struct placementMeta {
  std::string VisibleInstanceID;
  std::string Slug;
  std::string Section;
  std::string Path;
  std::string CanonicalPath;
  std::string ContentHash;
  std::string BodyContentHash;
  std::string RenderedProjectionHash;
  std::int64_t ProjectionFormatVersion = 0;
  std::string ETag;
  std::int64_t Revision = 0;
  std::string LastSeenSnapshot;
  Time UpdatedAt{};
  std::string KestruneOwnerHandle;
  std::string KestruneBotSlug;
  std::string KestruneBotLocalName;
  std::string KestruneBotHandle;
  std::string KestruneBotAgentID;
  std::string KestruneBrainContainerID;
  std::string KestruneBrainRootFolderID;
  std::string KestruneBrainNodeID;
};

// Where a placement is: its id, section and path, without the rest of its row.
struct placementLocation {
  std::string VisibleInstanceID;
  std::string Section;
  std::string Path;
};

// The hash a local file's body must have to count as unchanged:
// BodyContentHash when set, else ContentHash.
std::string placementBodyContentHash(const placementMeta& meta);

// One saved copy of a local edit: a row of `recoveries`, in column order.
struct recoveryItem {
  std::string ID;
  std::string VisibleID;
  std::string Slug;
  std::string OriginalPath;
  std::string ArtifactPath;
  std::string Reason;
  std::string Status;  // "pending" or "discarded"
  Time CreatedAt{};
};

// One journaled file operation: a row of `sync_ops` (without its error).
struct syncOp {
  std::string ID;
  std::string Kind;
  std::string State;  // "started", "complete", "failed", "replay_checked" ("pending" read alike)
  std::string VisibleID;
  std::string Slug;
  std::string Path;
  std::string SnapshotID;
  Time StartedAt{};
  Time UpdatedAt{};
};

// "no recovery matches": findRecovery found no row. Tested by identity.
const Error& ErrRecoveryNotFound();

// Times of the database: RFC 3339 in UTC with whole seconds and "Z"; the zero
// time is replaced by clock's now.
std::string formatTime(Time t, const Clock& clock);
// Reads a time text of the database; text that does not parse gives the zero
// time (no error).
Time parseSyncTime(std::string_view text);

// The open database and the paths of its state home. Move-only; used by one
// caller at a time.
class syncState {
 public:
  syncState() = default;
  syncState(Database db, bus::Paths paths, std::shared_ptr<const Clock> clock)
      : db_(std::move(db)), paths_(std::move(paths)), clock_(std::move(clock)) {}

  // Closes the database; a closed handle closes again without error.
  Status Close();
  Database& db() { return db_; }
  const bus::Paths& paths() const { return paths_; }
  // The clock the handle stamps its rows with (the system clock unless a test
  // injected one).
  const Clock& clock() const { return *clock_; }

  // Brings the schema to the current version in one BEGIN IMMEDIATE
  // transaction (a current database still has its version set once). A
  // version above the current one fails with "sync database was written by a
  // newer vantle binary" before any change; a negative one with "sync
  // database migration did not reach current schema".
  Status migrate();

  // Journals a new operation as "started" (row, then sync/ops/<id>.json); the
  // caller does not proceed on an error. The id is "op_" and the short stable
  // hash of kind:visible_id:path:<unix nanoseconds now>.
  Result<syncOp> beginOp(std::string_view kind, std::string_view visible_id, std::string_view slug,
                         std::string_view path, std::string_view snapshot_id);
  // Ends op with state "complete" or "failed". A complete operation leaves
  // nothing behind: its row goes, then its journal file (the result of that
  // removal is returned). A failed one keeps both for inspection: the row
  // takes the state, err's text and updated_at now; then op is updated
  // (" error=<text>" after its path), its journal file rewritten, and the
  // failed operations beyond the newest kKeptFailedOps lose rows and files.
  // When the row cannot be changed, that error is returned and op and its
  // file stay as they were.
  Status finishOp(std::string_view state, const std::optional<Error>& err, syncOp& op);
  // The unfinished operations ("pending" or "started") by started_at, then id.
  Result<std::vector<syncOp>> listPendingOps();
  // Sets every unfinished operation, of any kind, to "replay_checked" with
  // updated_at now, in one statement. The journal files are left as they are.
  Status markUnfinishedOpsReplayChecked();
  // Clears what finished operations left behind: the rows of "complete"
  // operations and of "replay_checked" ones (a replay is done with them once
  // it has marked them), the "failed" ones beyond the newest kKeptFailedOps,
  // and every file "op_*.json" of sync/ops whose operation has no row any
  // more (left by an earlier build, a reset, a replay or a crash between row
  // and file). Unfinished operations keep row and file. A database error is
  // returned; a file that cannot be listed or removed is left for next time.
  // The caller holds the sync lock.
  Status pruneFinishedOps();

  // Records a run's start (complete 0, started_at now); for a known id only
  // scope_label and unsupported_json are replaced. The list is stored as
  // compact JSON, the text null when empty.
  Status recordSnapshotStart(std::string_view snapshot_id, std::string_view scope_label,
                             const std::vector<std::string>& unsupported);
  // Marks the run complete (complete 1, completed_at now).
  Status recordSnapshotComplete(std::string_view snapshot_id);

  // The placement of visible_id; nullopt without an error when there is none.
  Result<std::optional<placementMeta>> getPlacement(std::string_view visible_id);
  // Inserts meta or replaces every other column of its row; updated_at is
  // formatTime(meta.UpdatedAt).
  Status upsertPlacement(const placementMeta& meta);
  // Stamps the placements of visible_ids as a write of snapshot_id would
  // (last_seen_snapshot, and updated_at now), all in one transaction: for
  // documents found unchanged, which are not written again.
  Status markPlacementsSeen(const std::vector<std::string>& visible_ids,
                            std::string_view snapshot_id);
  // All placements by visible_id.
  Result<std::vector<placementMeta>> listPlacements();
  // The id, section and path of every placement, by visible_id: the cheap
  // listing of a large table.
  Result<std::vector<placementLocation>> listPlacementLocations();
  // Whether a placement other than visible_id's has exactly this path.
  Result<bool> placementPathHeldByOther(std::string_view path, std::string_view visible_id);
  Status deletePlacement(std::string_view visible_id);
  // The number of placements; 0 on any failure.
  std::int64_t countPlacements();

  // Empties placements, retries, sync_ops and snapshot_runs (in this order)
  // in one transaction; recoveries keep their rows.
  Status resetProjectionState();

  // Inserts one recovery; created_at is formatTime(item.CreatedAt).
  Status insertRecovery(const recoveryItem& item);
  // All recoveries (all) or only the "pending" ones, by created_at, then id.
  Result<std::vector<recoveryItem>> listRecoveries(bool all);
  // The recovery whose id, artifact_path or original_path equals text; the
  // newest by created_at (the later inserted within one second) when several
  // match; ErrRecoveryNotFound() when none does.
  Result<recoveryItem> findRecovery(std::string_view text);
  Status setRecoveryStatus(std::string_view id, std::string_view status);

 private:
  Status execBound(std::string_view sql, const std::vector<std::string>& texts);
  // Deletes the rows of the failed operations beyond the newest kKeptFailedOps
  // and their journal files (a file that cannot be removed is left).
  Status pruneFailedOps();
  Database db_;
  bus::Paths paths_;
  std::shared_ptr<const Clock> clock_;
};

// sync/library.sqlite of the state home.
std::string syncStatePath(const bus::Paths& paths);
// sync/ops/<id>.json of the state home.
std::string syncOpFilePath(const bus::Paths& paths, std::string_view id);

// Creates the private folders, opens sync/library.sqlite, sets busy_timeout
// 5000, WAL journaling and synchronous=NORMAL (a commit is not flushed to
// disk; a power loss may undo the latest commits but never tears the file,
// and what a pass loses that way the next one redoes), migrates and sets the
// file's mode to 0600. Any failure after the open closes the database.
// clock: null for the system clock.
Result<syncState> openSyncState(const bus::Paths& paths,
                                std::shared_ptr<const Clock> clock = nullptr);

// Reads the eight columns of a recovery, in table order, from the current row.
Result<recoveryItem> scanRecovery(const Statement& row);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_SYNC_STATE_H_
