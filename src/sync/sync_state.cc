#include "sync/sync_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/timefmt.h"
#include "sync/local_sync_env.h"
#include "sync/state_home.h"
#include "sync/sync_files.h"

namespace vantle::sync {

namespace {

// The full current schema of placements, created directly when the database is new. Older
// databases reach the same columns through the ALTER lists below, so a column added here must also
// be added there with the same default.
constexpr std::string_view kCreatePlacements =
    "CREATE TABLE IF NOT EXISTS placements ("
    "visible_id TEXT PRIMARY KEY, "
    "slug TEXT NOT NULL, "
    "section TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "canonical_path TEXT NOT NULL, "
    "content_hash TEXT NOT NULL, "
    "body_content_hash TEXT NOT NULL DEFAULT '', "
    "rendered_projection_hash TEXT NOT NULL DEFAULT '', "
    "projection_format_version INTEGER NOT NULL DEFAULT 0, "
    "etag TEXT NOT NULL DEFAULT '', "
    "revision INTEGER NOT NULL, "
    "last_seen_snapshot TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "kestrune_owner_handle TEXT NOT NULL DEFAULT '', "
    "kestrune_bot_slug TEXT NOT NULL DEFAULT '', "
    "kestrune_bot_local_name TEXT NOT NULL DEFAULT '', "
    "kestrune_bot_handle TEXT NOT NULL DEFAULT '', "
    "kestrune_bot_agent_id TEXT NOT NULL DEFAULT '', "
    "kestrune_brain_container_id TEXT NOT NULL DEFAULT '', "
    "kestrune_brain_root_folder_id TEXT NOT NULL DEFAULT '', "
    "kestrune_brain_node_id TEXT NOT NULL DEFAULT '')";

// One row per preserved artifact. status is free text; 'pending' is the value listRecoveries
// filters on when not asked for all.
constexpr std::string_view kCreateRecoveries =
    "CREATE TABLE IF NOT EXISTS recoveries ("
    "id TEXT PRIMARY KEY, "
    "visible_id TEXT NOT NULL, "
    "slug TEXT NOT NULL, "
    "original_path TEXT NOT NULL, "
    "artifact_path TEXT NOT NULL, "
    "reason TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "created_at TEXT NOT NULL)";

// The operation journal. Rows in 'pending' or 'started' count as unfinished. A 'complete' finish
// deletes its row, other finishes keep the row with their state and error, and
// markUnfinishedOpsReplayChecked moves unfinished rows to 'replay_checked'.
constexpr std::string_view kCreateSyncOps =
    "CREATE TABLE IF NOT EXISTS sync_ops ("
    "id TEXT PRIMARY KEY, "
    "kind TEXT NOT NULL, "
    "state TEXT NOT NULL, "
    "visible_id TEXT NOT NULL DEFAULT '', "
    "slug TEXT NOT NULL DEFAULT '', "
    "path TEXT NOT NULL DEFAULT '', "
    "snapshot_id TEXT NOT NULL DEFAULT '', "
    "error TEXT NOT NULL DEFAULT '', "
    "started_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

// completed_at stays NULL until recordSnapshotComplete runs. unsupported_json holds either a JSON
// array or the text null.
constexpr std::string_view kCreateSnapshotRuns =
    "CREATE TABLE IF NOT EXISTS snapshot_runs ("
    "snapshot_id TEXT PRIMARY KEY, "
    "scope_label TEXT NOT NULL, "
    "complete INTEGER NOT NULL, "
    "unsupported_json TEXT NOT NULL, "
    "started_at TEXT NOT NULL, "
    "completed_at TEXT)";

// Keyed by visible_id, so there is at most one retry row per instance. resetProjectionState
// empties the table along with the others.
constexpr std::string_view kCreateRetries =
    "CREATE TABLE IF NOT EXISTS retries ("
    "visible_id TEXT PRIMARY KEY, "
    "slug TEXT NOT NULL, "
    "op TEXT NOT NULL, "
    "snapshot_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "failure_class TEXT NOT NULL, "
    "error TEXT NOT NULL, "
    "retry_after TEXT, "
    "updated_at TEXT NOT NULL)";

// The columns version 1 lacked, added in two steps.
constexpr std::string_view kAddVersion2Columns[] = {
    "ALTER TABLE placements ADD COLUMN body_content_hash TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN rendered_projection_hash TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN projection_format_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE placements ADD COLUMN etag TEXT NOT NULL DEFAULT ''",
};
// Applied to version 2 databases alone, and to version 1 databases after the version 2 columns and
// their backfill.
constexpr std::string_view kAddVersion3Columns[] = {
    "ALTER TABLE placements ADD COLUMN kestrune_owner_handle TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN kestrune_bot_slug TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN kestrune_bot_local_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN kestrune_bot_handle TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN kestrune_bot_agent_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN kestrune_brain_container_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN kestrune_brain_root_folder_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE placements ADD COLUMN kestrune_brain_node_id TEXT NOT NULL DEFAULT ''",
};

// scanPlacement reads columns by these positions and upsertPlacement binds by them, so reordering
// this list means changing both together.
constexpr std::string_view kPlacementColumns =
    "visible_id, slug, section, path, canonical_path, content_hash, body_content_hash, "
    "rendered_projection_hash, projection_format_version, etag, revision, "
    "last_seen_snapshot, updated_at, kestrune_owner_handle, kestrune_bot_slug, "
    "kestrune_bot_local_name, kestrune_bot_handle, kestrune_bot_agent_id, "
    "kestrune_brain_container_id, kestrune_brain_root_folder_id, kestrune_brain_node_id";

// The order matches scanRecovery's indexes and the values insertRecovery binds.
constexpr std::string_view kRecoveryColumns =
    "id, visible_id, slug, original_path, artifact_path, reason, status, created_at";

// Leaves out the error column, so a scanned syncOp never carries failure text; positions 0 to 8
// match scanSyncOp.
constexpr std::string_view kSyncOpColumns =
    "id, kind, state, visible_id, slug, path, snapshot_id, started_at, updated_at";

// A NULL column, such as an unset completed_at or retry_after, reads as the empty string rather
// than failing.
std::string columnString(const Statement& row, int index) {
  return row.ColumnText(index).value_or("");
}

// Expects a row selected with kPlacementColumns. The updated_at text is parsed back, so a
// malformed stored time gives the zero Time.
placementMeta scanPlacement(const Statement& row) {
  placementMeta m;
  m.VisibleInstanceID = columnString(row, 0);
  m.Slug = columnString(row, 1);
  m.Section = columnString(row, 2);
  m.Path = columnString(row, 3);
  m.CanonicalPath = columnString(row, 4);
  m.ContentHash = columnString(row, 5);
  m.BodyContentHash = columnString(row, 6);
  m.RenderedProjectionHash = columnString(row, 7);
  m.ProjectionFormatVersion = row.ColumnInt64(8);
  m.ETag = columnString(row, 9);
  m.Revision = row.ColumnInt64(10);
  m.LastSeenSnapshot = columnString(row, 11);
  m.UpdatedAt = parseSyncTime(columnString(row, 12));
  m.KestruneOwnerHandle = columnString(row, 13);
  m.KestruneBotSlug = columnString(row, 14);
  m.KestruneBotLocalName = columnString(row, 15);
  m.KestruneBotHandle = columnString(row, 16);
  m.KestruneBotAgentID = columnString(row, 17);
  m.KestruneBrainContainerID = columnString(row, 18);
  m.KestruneBrainRootFolderID = columnString(row, 19);
  m.KestruneBrainNodeID = columnString(row, 20);
  return m;
}

// Expects a row selected with kSyncOpColumns, and parses both times back from whole-second text.
syncOp scanSyncOp(const Statement& row) {
  syncOp op;
  op.ID = columnString(row, 0);
  op.Kind = columnString(row, 1);
  op.State = columnString(row, 2);
  op.VisibleID = columnString(row, 3);
  op.Slug = columnString(row, 4);
  op.Path = columnString(row, 5);
  op.SnapshotID = columnString(row, 6);
  op.StartedAt = parseSyncTime(columnString(row, 7));
  op.UpdatedAt = parseSyncTime(columnString(row, 8));
  return op;
}

// The journal file's record: times with their fraction, empty keys left out.
OrderedJSON syncOpJSON(const syncOp& op) {
  OrderedJSON doc = OrderedJSON::object();
  doc["id"] = op.ID;
  doc["kind"] = op.Kind;
  doc["state"] = op.State;
  if (!op.VisibleID.empty()) doc["visibleInstanceId"] = op.VisibleID;
  if (!op.Slug.empty()) doc["slug"] = op.Slug;
  if (!op.Path.empty()) doc["path"] = op.Path;
  if (!op.SnapshotID.empty()) doc["snapshotId"] = op.SnapshotID;
  // The database row holds the same times cut to whole seconds by formatTime, so the file's times
  // can be finer than the row's.
  doc["startedAt"] = FormatRFC3339Trimmed(op.StartedAt);
  doc["updatedAt"] = FormatRFC3339Trimmed(op.UpdatedAt);
  return doc;
}

// texts[0] goes to parameter 1, and so on, because SQLite parameters count from 1. The loop stops
// at the first bind that fails.
Status bindTexts(Statement& stmt, const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (Status bound = stmt.BindText(static_cast<int>(i) + 1, texts[i]); !bound) return bound;
  }
  return Ok();
}

// Removes every entry "op_*.json" of the journal folder dir whose id is not in
// kept; a link goes itself, a folder stays. Best effort: a folder that cannot
// be listed (missing, a link, a failed read) or an entry that cannot be
// removed is left.
void removeUnkeptOpFiles(const std::string& dir, const std::set<std::string>& kept) {
  // The names are listed in full first: removing while reading may skip entries.
  Result<std::pair<UniqueFd, std::vector<std::string>>> listed = ListDirectoryNoFollow(dir);
  // A failed listing or a missing descriptor leaves every file in place.
  if (!listed || !listed->first) return;
  for (const std::string& name : listed->second) {
    if (!name.starts_with("op_") || !name.ends_with(".json")) continue;
    // Drops the five-character ".json" suffix, so "op_ab.json" is checked against kept as the id
    // "op_ab".
    if (kept.contains(name.substr(0, name.size() - 5))) continue;
    (void)::unlinkat(listed->first.get(), name.c_str(), 0);
  }
}

// user_version is 0 on a newly created database, which migrate treats as empty and in need of
// every table. A statement that yields no row also maps to 0.
Result<int64_t> readUserVersion(Database& db) {
  Result<Statement> stmt = db.Prepare("PRAGMA user_version");
  if (!stmt) return Fail(stmt.error());
  Result<bool> row = stmt->Step();
  if (!row) return Fail(row.error());
  return *row ? stmt->ColumnInt64(0) : 0;
}

}  // namespace

// Allocated once and never freed, so the returned reference stays valid for the life of the
// process.
const Error& ErrRecoveryNotFound() {
  static const Error* const err = new Error("no recovery matches");
  return *err;
}

// An empty body hash falls back to the whole content hash. For example, ContentHash "a" with
// BodyContentHash "" gives "a".
std::string placementBodyContentHash(const placementMeta& meta) {
  return meta.BodyContentHash.empty() ? meta.ContentHash : meta.BodyContentHash;
}

// The zero Time stands for "now": callers pass Time{} to get the clock's current time. The output
// is cut to whole seconds.
std::string formatTime(Time t, const Clock& clock) {
  if (t == Time{}) t = clock.Now();
  return FormatRFC3339Seconds(t);
}

// Any parse failure, including empty text, gives the zero Time rather than an error.
Time parseSyncTime(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  return t ? *t : Time{};
}

std::string syncStatePath(const bus::Paths& paths) {
  return JoinPath(bus::localSyncDir(paths), "library.sqlite");
}

// The id already starts with op_, so a journal file is named op_<suffix>.json, the pattern
// removeUnkeptOpFiles matches.
std::string syncOpFilePath(const bus::Paths& paths, std::string_view id) {
  return JoinPath(JoinPath(bus::localSyncDir(paths), "ops"), std::string(id) + ".json");
}

Status syncState::Close() { return db_.Close(); }

// Prepares through the statement cache keyed by the SQL text, so repeated calls with the same text
// reuse one prepared statement. StepAll runs it to the end.
Status syncState::execBound(std::string_view sql, const std::vector<std::string>& texts) {
  Result<CachedStatement> stmt = db_.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  if (Status bound = bindTexts(*stmt, texts); !bound) return bound;
  return stmt->StepAll();
}

// Reads user_version, then in one transaction applies the steps for that version and sets the
// version to kSyncStateSchemaVersion. A failed step returns before Commit, so nothing is committed
// and the stored version stays as it was.
Status syncState::migrate() {
  Result<int64_t> version = readUserVersion(db_);
  if (!version) return Fail(version.error());
  // A version above this binary's is refused before any transaction starts, leaving the database
  // untouched.
  if (*version > kSyncStateSchemaVersion) {
    return Fail("sync database was written by a newer vantle binary");
  }
  if (*version < 0) return Fail("sync database migration did not reach current schema");
  Result<Transaction> tx = Transaction::Begin(db_);
  if (!tx) return Fail(tx.error());
  std::vector<std::string_view> steps;
  // A new database gets the CREATE statements, which already carry every current column, so it
  // needs no ALTER steps.
  if (*version == 0) {
    steps = {kCreatePlacements, kCreateRecoveries, kCreateSyncOps, kCreateSnapshotRuns,
             kCreateRetries};
  }
  // Version 1 gets the version 2 columns, then body_content_hash is backfilled from content_hash
  // so existing rows keep a body hash.
  if (*version == 1) {
    for (std::string_view sql : kAddVersion2Columns) steps.push_back(sql);
    steps.push_back(
        "UPDATE placements SET body_content_hash = content_hash WHERE body_content_hash = ''");
  }
  // A version matching none of these branches collects no steps, and only user_version is
  // rewritten.
  if (*version == 1 || *version == 2) {
    for (std::string_view sql : kAddVersion3Columns) steps.push_back(sql);
  }
  for (std::string_view sql : steps) {
    if (Status done = db_.Exec(sql); !done) return done;
  }
  // The version is a constant of this binary, never outside input.
  if (Status set = db_.Exec("PRAGMA user_version = " + std::to_string(kSyncStateSchemaVersion));
      !set) {
    return set;
  }
  return tx->Commit();
}

// A null clock falls back to the system clock. Every failure after the open goes through fail,
// which closes the database before returning the error.
Result<syncState> openSyncState(const bus::Paths& paths, std::shared_ptr<const Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  if (Status dirs = ensurePrivateDirs(paths); !dirs) return Fail(dirs.error());
  const std::string path = syncStatePath(paths);
  Result<Database> db = Database::Open(path);
  if (!db) return Fail(db.error());
  syncState state(std::move(*db), paths, std::move(clock));
  auto fail = [&state](const Error& err) -> Result<syncState> {
    (void)state.Close();
    return Fail(err);
  };
  // Another connection's lock is waited on for up to 5000 ms before a statement fails as busy.
  if (Status set = state.db().Exec("PRAGMA busy_timeout = 5000"); !set) return fail(set.error());
  // The journal mode pragma answers with a row; Exec steps through it.
  if (Status set = state.db().Exec("PRAGMA journal_mode = WAL"); !set) return fail(set.error());
  // In WAL mode a commit then appends to the log without a flush; the log is
  // flushed at checkpoints. Every row here mirrors files the next pass checks
  // again, so a commit lost to a power cut costs a rewrite, never a document.
  if (Status set = state.db().Exec("PRAGMA synchronous = NORMAL"); !set) {
    return fail(set.error());
  }
  if (Status migrated = state.migrate(); !migrated) return fail(migrated.error());
  // Narrows the database file to owner-only after migration, including a file that already existed
  // with a wider mode.
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::Errno(errno, "chmod", path));
  return state;
}

// The id hashes kind, visible id, path and the clock's nanoseconds, so operations on one item at
// different instants get different ids. The row is inserted before the journal file is written.
Result<syncOp> syncState::beginOp(std::string_view kind, std::string_view visible_id,
                                  std::string_view slug, std::string_view path,
                                  std::string_view snapshot_id) {
  const Time now = clock_->Now();
  const int64_t nanos = now.time_since_epoch().count();
  syncOp op;
  op.ID = "op_" + shortStableSuffix(std::string(kind) + ":" + std::string(visible_id) + ":" +
                                    std::string(path) + ":" + std::to_string(nanos));
  op.Kind = kind;
  op.State = "started";
  op.VisibleID = visible_id;
  op.Slug = slug;
  op.Path = path;
  op.SnapshotID = snapshot_id;
  op.StartedAt = now;
  op.UpdatedAt = now;
  // now is never the zero Time here, so formatTime just formats it to whole seconds.
  const std::string stamp = formatTime(now, *clock_);
  if (Status inserted = execBound(
          "INSERT INTO sync_ops (id, kind, state, visible_id, slug, path, snapshot_id, error, "
          "started_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, ?)",
          {op.ID, op.Kind, op.State, op.VisibleID, op.Slug, op.Path, op.SnapshotID, stamp, stamp});
      !inserted) {
    return Fail(inserted.error());
  }
  if (Status written = writeJSON0600(syncOpFilePath(paths_, op.ID), syncOpJSON(op)); !written) {
    return Fail(written.error());
  }
  return op;
}

// A 'complete' finish removes the row and the file. Any other state updates the row, rewrites the
// file and then prunes failed operations. The caller's op is updated in place.
Status syncState::finishOp(std::string_view state, const std::optional<Error>& err, syncOp& op) {
  const Time now = clock_->Now();
  if (state == "complete") {
    if (Status deleted = execBound("DELETE FROM sync_ops WHERE id = ?", {op.ID}); !deleted) {
      return deleted;
    }
    op.State = state;
    op.UpdatedAt = now;
    return RemoveFileIfPresent(syncOpFilePath(paths_, op.ID));
  }
  const std::string text = err ? err->message() : "";
  if (Status updated =
          execBound("UPDATE sync_ops SET state = ?, error = ?, updated_at = ? WHERE id = ?",
                    {std::string(state), text, formatTime(now, *clock_), op.ID});
      !updated) {
    return updated;
  }
  op.State = state;
  op.UpdatedAt = now;
  // The error text reaches the journal file only through Path. For example, path "a/b.md" with
  // error "boom" becomes "a/b.md error=boom", and op keeps that changed Path afterwards.
  if (err) op.Path += " error=" + text;
  if (Status written = writeJSON0600(syncOpFilePath(paths_, op.ID), syncOpJSON(op)); !written) {
    return written;
  }
  return pruneFailedOps();
}

// LIMIT -1 OFFSET kKeptFailedOps selects every failed row beyond the newest kKeptFailedOps. With N
// kept and N+2 failed rows, the two oldest by updated_at are selected.
Status syncState::pruneFailedOps() {
  // The newest by the time they failed; within one second, the later begun.
  const std::string beyondKept =
      "SELECT id FROM sync_ops WHERE state = 'failed' ORDER BY updated_at DESC, rowid DESC "
      "LIMIT -1 OFFSET " +
      std::to_string(kKeptFailedOps);
  // The ids are gathered before the delete so their journal files can still be named once the rows
  // are gone.
  std::vector<std::string> ids;
  {
    Result<CachedStatement> stmt = db_.PrepareCached(beyondKept);
    if (!stmt) return Fail(stmt.error());
    while (true) {
      Result<bool> row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      ids.push_back(columnString(*stmt, 0));
    }
  }
  if (ids.empty()) return Ok();
  // Deletes through the same ranked subquery, so the rows kept are chosen the same way as the ids
  // gathered above.
  if (Status deleted = db_.ExecCached("DELETE FROM sync_ops WHERE id IN (" + beyondKept + ")");
      !deleted) {
    return deleted;
  }
  // File removal is best effort. A file left behind is swept later by pruneFinishedOps, because
  // its id no longer has a row.
  for (const std::string& id : ids) (void)RemoveFileIfPresent(syncOpFilePath(paths_, id));
  return Ok();
}

// Deletes complete and replay_checked rows, trims failed rows to the kept count, then removes
// every op file whose id has no row left.
Status syncState::pruneFinishedOps() {
  if (Status deleted =
          db_.ExecCached("DELETE FROM sync_ops WHERE state IN ('complete', 'replay_checked')");
      !deleted) {
    return deleted;
  }
  if (Status pruned = pruneFailedOps(); !pruned) return pruned;
  std::set<std::string> kept;
  {
    Result<CachedStatement> stmt = db_.PrepareCached("SELECT id FROM sync_ops");
    if (!stmt) return Fail(stmt.error());
    while (true) {
      Result<bool> row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      kept.insert(columnString(*stmt, 0));
    }
  }
  removeUnkeptOpFiles(JoinPath(bus::localSyncDir(paths_), "ops"), kept);
  return Ok();
}

// Unfinished operations, oldest start second first. Ties within one second are ordered by id,
// which is a hash and not the order of starting.
Result<std::vector<syncOp>> syncState::listPendingOps() {
  Result<CachedStatement> stmt =
      db_.PrepareCached("SELECT " + std::string(kSyncOpColumns) +
                        " FROM sync_ops WHERE state IN ('pending', 'started') "
                        "ORDER BY started_at, id");
  if (!stmt) return Fail(stmt.error());
  std::vector<syncOp> ops;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    ops.push_back(scanSyncOp(*stmt));
  }
  return ops;
}

// Moves every pending or started row to replay_checked with the current time. The rows then leave
// listPendingOps, and the next pruneFinishedOps deletes them along with their files.
Status syncState::markUnfinishedOpsReplayChecked() {
  return execBound(
      "UPDATE sync_ops SET state = 'replay_checked', updated_at = ? "
      "WHERE state IN ('pending', 'started')",
      {formatTime(Time{}, *clock_)});
}

// An empty list is stored as the JSON text null, otherwise as a JSON array. On a repeated snapshot
// id only scope_label and unsupported_json change; complete, started_at and completed_at keep
// their earlier values.
Status syncState::recordSnapshotStart(std::string_view snapshot_id, std::string_view scope_label,
                                      const std::vector<std::string>& unsupported) {
  const std::string list = unsupported.empty() ? "null" : EncodeJSON(OrderedJSON(unsupported));
  return execBound(
      "INSERT INTO snapshot_runs (snapshot_id, scope_label, complete, unsupported_json, "
      "started_at, completed_at) VALUES (?, ?, 0, ?, ?, NULL) "
      "ON CONFLICT(snapshot_id) DO UPDATE SET scope_label = excluded.scope_label, "
      "unsupported_json = excluded.unsupported_json",
      {std::string(snapshot_id), std::string(scope_label), list, formatTime(Time{}, *clock_)});
}

// An unknown snapshot id updates no row and still returns without error.
Status syncState::recordSnapshotComplete(std::string_view snapshot_id) {
  return execBound("UPDATE snapshot_runs SET complete = 1, completed_at = ? WHERE snapshot_id = ?",
                   {formatTime(Time{}, *clock_), std::string(snapshot_id)});
}

// A missing row gives an empty optional, not an error.
Result<std::optional<placementMeta>> syncState::getPlacement(std::string_view visible_id) {
  Result<CachedStatement> stmt = db_.PrepareCached("SELECT " + std::string(kPlacementColumns) +
                                                   " FROM placements WHERE visible_id = ?");
  if (!stmt) return Fail(stmt.error());
  if (Status bound = stmt->BindText(1, visible_id); !bound) return Fail(bound.error());
  Result<bool> row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<placementMeta>();
  return std::optional<placementMeta>(scanPlacement(*stmt));
}

// Binds 21 parameters in kPlacementColumns order: eight texts, the format version, etag, revision,
// then ten texts. On a visible_id conflict every other column is overwritten, and a zero UpdatedAt
// is stamped with the clock's now.
Status syncState::upsertPlacement(const placementMeta& m) {
  Result<CachedStatement> stmt = db_.PrepareCached(
      "INSERT INTO placements (" + std::string(kPlacementColumns) +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(visible_id) DO UPDATE SET slug = excluded.slug, section = excluded.section, "
      "path = excluded.path, canonical_path = excluded.canonical_path, "
      "content_hash = excluded.content_hash, body_content_hash = excluded.body_content_hash, "
      "rendered_projection_hash = excluded.rendered_projection_hash, "
      "projection_format_version = excluded.projection_format_version, etag = excluded.etag, "
      "revision = excluded.revision, last_seen_snapshot = excluded.last_seen_snapshot, "
      "updated_at = excluded.updated_at, "
      "kestrune_owner_handle = excluded.kestrune_owner_handle, "
      "kestrune_bot_slug = excluded.kestrune_bot_slug, "
      "kestrune_bot_local_name = excluded.kestrune_bot_local_name, "
      "kestrune_bot_handle = excluded.kestrune_bot_handle, "
      "kestrune_bot_agent_id = excluded.kestrune_bot_agent_id, "
      "kestrune_brain_container_id = excluded.kestrune_brain_container_id, "
      "kestrune_brain_root_folder_id = excluded.kestrune_brain_root_folder_id, "
      "kestrune_brain_node_id = excluded.kestrune_brain_node_id");
  if (!stmt) return Fail(stmt.error());
  const std::string texts_before[] = {
      m.VisibleInstanceID, m.Slug,        m.Section,         m.Path,
      m.CanonicalPath,     m.ContentHash, m.BodyContentHash, m.RenderedProjectionHash};
  int index = 1;
  for (const std::string& text : texts_before) {
    if (Status b = stmt->BindText(index++, text); !b) return b;
  }
  if (Status b = stmt->BindInt64(index++, m.ProjectionFormatVersion); !b) return b;
  if (Status b = stmt->BindText(index++, m.ETag); !b) return b;
  if (Status b = stmt->BindInt64(index++, m.Revision); !b) return b;
  const std::string texts_after[] = {m.LastSeenSnapshot,          formatTime(m.UpdatedAt, *clock_),
                                     m.KestruneOwnerHandle,       m.KestruneBotSlug,
                                     m.KestruneBotLocalName,      m.KestruneBotHandle,
                                     m.KestruneBotAgentID,        m.KestruneBrainContainerID,
                                     m.KestruneBrainRootFolderID, m.KestruneBrainNodeID};
  for (const std::string& text : texts_after) {
    if (Status b = stmt->BindText(index++, text); !b) return b;
  }
  return stmt->StepAll();
}

Status syncState::markPlacementsSeen(const std::vector<std::string>& visible_ids,
                                     std::string_view snapshot_id) {
  // An empty list returns at once without touching the database.
  if (visible_ids.empty()) return Ok();
  // One statement, so one transaction; the ids travel as one JSON array.
  return execBound(
      "UPDATE placements SET last_seen_snapshot = ?, updated_at = ? "
      "WHERE visible_id IN (SELECT value FROM json_each(?))",
      {std::string(snapshot_id), formatTime(Time{}, *clock_),
       EncodeJSON(OrderedJSON(visible_ids))});
}

// Ordered by visible_id, so the listing is stable between calls.
Result<std::vector<placementMeta>> syncState::listPlacements() {
  Result<CachedStatement> stmt = db_.PrepareCached("SELECT " + std::string(kPlacementColumns) +
                                                   " FROM placements ORDER BY visible_id");
  if (!stmt) return Fail(stmt.error());
  std::vector<placementMeta> out;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(scanPlacement(*stmt));
  }
  return out;
}

// Reads only the three location columns, skipping the hashes and time parsing that listPlacements
// does.
Result<std::vector<placementLocation>> syncState::listPlacementLocations() {
  Result<CachedStatement> stmt =
      db_.PrepareCached("SELECT visible_id, section, path FROM placements ORDER BY visible_id");
  if (!stmt) return Fail(stmt.error());
  std::vector<placementLocation> out;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back({columnString(*stmt, 0), columnString(*stmt, 1), columnString(*stmt, 2)});
  }
  return out;
}

// True when another visible instance has a row at path. The instance's own row is excluded, so a
// placement never collides with its own path.
Result<bool> syncState::placementPathHeldByOther(std::string_view path,
                                                 std::string_view visible_id) {
  Result<CachedStatement> stmt =
      db_.PrepareCached("SELECT 1 FROM placements WHERE path = ? AND visible_id <> ? LIMIT 1");
  if (!stmt) return Fail(stmt.error());
  if (Status bound = stmt->BindText(1, path); !bound) return Fail(bound.error());
  if (Status bound = stmt->BindText(2, visible_id); !bound) return Fail(bound.error());
  return stmt->Step();
}

Status syncState::deletePlacement(std::string_view visible_id) {
  return execBound("DELETE FROM placements WHERE visible_id = ?", {std::string(visible_id)});
}

// A prepare or step failure is reported as 0, which looks the same as an empty table.
std::int64_t syncState::countPlacements() {
  Result<CachedStatement> stmt = db_.PrepareCached("SELECT COUNT(*) FROM placements");
  if (!stmt) return 0;
  Result<bool> row = stmt->Step();
  if (!row || !*row) return 0;
  return stmt->ColumnInt64(0);
}

// Empties placements, retries, sync_ops and snapshot_runs in one transaction and leaves
// recoveries. A failed delete returns before Commit. Journal files in the ops folder are not
// removed here.
Status syncState::resetProjectionState() {
  Result<Transaction> tx = Transaction::Begin(db_);
  if (!tx) return Fail(tx.error());
  for (std::string_view sql : {"DELETE FROM placements", "DELETE FROM retries",
                               "DELETE FROM sync_ops", "DELETE FROM snapshot_runs"}) {
    if (Status done = db_.Exec(sql); !done) return done;
  }
  return tx->Commit();
}

// A plain insert, so a repeated id fails on the primary key. A zero CreatedAt is stamped with the
// clock's now.
Status syncState::insertRecovery(const recoveryItem& item) {
  return execBound("INSERT INTO recoveries (" + std::string(kRecoveryColumns) +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {item.ID, item.VisibleID, item.Slug, item.OriginalPath, item.ArtifactPath,
                    item.Reason, item.Status, formatTime(item.CreatedAt, *clock_)});
}

// The column count is checked first, so a short row gives an error instead of being read by index.
Result<recoveryItem> scanRecovery(const Statement& row) {
  if (row.ColumnCount() < 8) return Fail("recovery row has too few columns");
  recoveryItem item;
  item.ID = columnString(row, 0);
  item.VisibleID = columnString(row, 1);
  item.Slug = columnString(row, 2);
  item.OriginalPath = columnString(row, 3);
  item.ArtifactPath = columnString(row, 4);
  item.Reason = columnString(row, 5);
  item.Status = columnString(row, 6);
  item.CreatedAt = parseSyncTime(columnString(row, 7));
  return item;
}

// With all false, only 'pending' rows are kept. Rows are ordered by creation second, then id.
Result<std::vector<recoveryItem>> syncState::listRecoveries(bool all) {
  Result<CachedStatement> stmt =
      db_.PrepareCached("SELECT " + std::string(kRecoveryColumns) + " FROM recoveries" +
                        (all ? "" : " WHERE status = 'pending'") + " ORDER BY created_at, id");
  if (!stmt) return Fail(stmt.error());
  std::vector<recoveryItem> out;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    Result<recoveryItem> item = scanRecovery(*stmt);
    if (!item) return Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// ?1 is bound once and compared against the id, the artifact path and the original path. When
// several rows match, the newest by created_at wins, and within one second the later inserted row
// (higher rowid) wins. No match fails with ErrRecoveryNotFound.
Result<recoveryItem> syncState::findRecovery(std::string_view text) {
  Result<CachedStatement> stmt = db_.PrepareCached(
      "SELECT " + std::string(kRecoveryColumns) +
      " FROM recoveries WHERE id = ?1 OR artifact_path = ?1 OR original_path = ?1 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!stmt) return Fail(stmt.error());
  if (Status bound = stmt->BindText(1, text); !bound) return Fail(bound.error());
  Result<bool> row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrRecoveryNotFound());
  return scanRecovery(*stmt);
}

// An unknown id changes nothing and still returns without error.
Status syncState::setRecoveryStatus(std::string_view id, std::string_view status) {
  return execBound("UPDATE recoveries SET status = ? WHERE id = ?",
                   {std::string(status), std::string(id)});
}

}  // namespace vantle::sync
