/*
 * Runs syncState against a real database in a temporary state home, with a fake clock fixed at an
 * instant that carries nanoseconds. The tests cover schema creation and reopening, migration from
 * version 1 and refusal of a newer version, placements and snapshot runs, the operation journal's
 * rows and files, the clearing of finished operations, and recoveries with reset. Each test builds
 * its own StateHome and opens it through openSyncState with the shared clock. Results are mostly
 * read back with raw SQL scalars, so a check does not rest only on the accessors under test.
 */
#include "sync/sync_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/timefmt.h"
#include "sync/sync_files.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace sync_state_test {

// Dereferences the parse result unchecked, so every literal passed here must be valid RFC 3339.
Time At(const char* text) { return *ParseRFC3339(text); }

// One isolated state home per test; the clock is shared with every handle opened here, so Advance
// in a test moves the times the handle stamps.
struct StateHome {
  // tmp is declared before paths, so it is built first; this initializer depends on that order
  // because it calls tmp.Join.
  StateHome() : paths(*bus::ResolvePaths(tmp.Join("home"))) {}
  Result<syncState> Open() { return openSyncState(paths, clock); }
  std::string Query(syncState& s, const std::string& sql) {
    Statement st = *s.db().Prepare(sql);
    if (!*st.Step()) return "<none>";
    return st.ColumnText(0).value_or("<null>");
  }
  testing::TempDir tmp;
  bus::Paths paths;
  // The fraction .123456789 tells the precisions apart: database columns keep whole seconds
  // (03:04:05Z), while journal JSON keeps the nanoseconds.
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(At("2026-01-02T03:04:05.123456789Z"));
};

// Same reading as StateHome::Query, for a bare Database opened without a syncState.
std::string Scalar(Database& db, const std::string& sql) {
  Statement st = *db.Prepare(sql);
  if (!*st.Step()) return "<none>";
  return st.ColumnText(0).value_or("<null>");
}

TEST(SyncStateTest, NewDatabaseHasSchemaAndReopensUnchanged) {
  StateHome h;
  const std::string file = syncStatePath(h.paths);
  for (int open = 0; open < 2; ++open) {
    syncState s = *h.Open();
    // Ordering by rowid gives the tables in creation order.
    EXPECT_EQ(Scalar(s.db(),
                     "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                     "WHERE type = 'table' ORDER BY rowid)"),
              "placements,recoveries,sync_ops,snapshot_runs,retries");
    // Excludes the automatic indexes that PRIMARY KEY columns get, so no explicit index may exist.
    EXPECT_EQ(Scalar(s.db(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                             "name NOT LIKE 'sqlite_autoindex%'"),
              "0");
    EXPECT_EQ(Scalar(s.db(), "PRAGMA user_version"), "3");
    EXPECT_EQ(Scalar(s.db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Scalar(s.db(), "PRAGMA synchronous"), "1");  // NORMAL
    // 21 matches the fields of placementMeta, which mirror the columns in order.
    EXPECT_EQ(Scalar(s.db(), "SELECT count(*) FROM pragma_table_info('placements')"), "21");
    ASSERT_TRUE(s.Close());
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps only the permission bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::chmod(file.c_str(), 0644);  // every open sets the mode again
  }
}

// Hand-builds a version 1 database, migrates it, then checks that versions 4 and -1 are refused
// with their two messages.
TEST(SyncStateTest, MigratesVersionOneAndRefusesNewer) {
  StateHome h;
  const std::string file = syncStatePath(h.paths);
  {
    // This open only creates the private folders; the database and its WAL and SHM sidecars are
    // then removed, so the next Database::Open starts an empty file.
    syncState s = *h.Open();  // creates the folders
    ASSERT_TRUE(s.Close());
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
  }
  {
    Database d = *Database::Open(file);
    ASSERT_TRUE(d.Exec(
        "CREATE TABLE placements (visible_id TEXT PRIMARY KEY, slug TEXT NOT NULL, section "
        "TEXT NOT NULL, path TEXT NOT NULL, canonical_path TEXT NOT NULL, content_hash TEXT NOT "
        "NULL, revision INTEGER NOT NULL, last_seen_snapshot TEXT NOT NULL, updated_at TEXT NOT "
        "NULL);"
        "CREATE TABLE recoveries (id TEXT PRIMARY KEY, visible_id TEXT NOT NULL, slug TEXT NOT "
        "NULL, original_path TEXT NOT NULL, artifact_path TEXT NOT NULL, reason TEXT NOT NULL, "
        "status TEXT NOT NULL, created_at TEXT NOT NULL);"
        "CREATE TABLE sync_ops (id TEXT PRIMARY KEY, kind TEXT NOT NULL, state TEXT NOT NULL, "
        "visible_id TEXT NOT NULL DEFAULT '', slug TEXT NOT NULL DEFAULT '', path TEXT NOT NULL "
        "DEFAULT '', snapshot_id TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', "
        "started_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE TABLE snapshot_runs (snapshot_id TEXT PRIMARY KEY, scope_label TEXT NOT NULL, "
        "complete INTEGER NOT NULL, unsupported_json TEXT NOT NULL, started_at TEXT NOT NULL, "
        "completed_at TEXT);"
        "CREATE TABLE retries (visible_id TEXT PRIMARY KEY, slug TEXT NOT NULL, op TEXT NOT "
        "NULL, snapshot_id TEXT NOT NULL, path TEXT NOT NULL, failure_class TEXT NOT NULL, error "
        "TEXT NOT NULL, retry_after TEXT, updated_at TEXT NOT NULL);"
        "INSERT INTO placements VALUES ('v1', 's1', 'library', '/r/a.md', '/r/a.md', 'h1', 1, "
        "'snap', '2025-01-01T00:00:00Z');"
        "INSERT INTO placements VALUES ('v2', 's2', 'library', '/r/b.md', '/r/b.md', 'h2', 2, "
        "'snap', 'not a time');"
        "PRAGMA user_version = 1"));
  }
  {
    syncState s = *h.Open();
    EXPECT_EQ(Scalar(s.db(), "PRAGMA user_version"), "3");
    // Migration must add the newer placements columns to existing rows: body_content_hash copied
    // from content_hash, the text columns empty, and projection_format_version 0. Both rows must
    // qualify.
    EXPECT_EQ(Scalar(s.db(), "SELECT count(*) FROM placements WHERE body_content_hash = "
                             "content_hash AND etag = '' AND kestrune_owner_handle = '' AND "
                             "kestrune_brain_node_id = '' AND projection_format_version = 0"),
              "2");
    std::vector<placementMeta> all = *s.listPlacements();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].UpdatedAt, At("2025-01-01T00:00:00Z"));
    EXPECT_EQ(all[1].UpdatedAt, Time{});  // unreadable text reads as the zero time
    // Marks the file as written by a newer schema, to test the refusal below.
    ASSERT_TRUE(s.db().Exec("PRAGMA user_version = 4"));
    ASSERT_TRUE(s.Close());
  }
  // Takes the schema text through a separate handle before the refused open, so the comparison
  // afterwards shows that nothing changed.
  const std::string before = [&] {
    Database d = *Database::Open(file);
    return Scalar(d, "SELECT group_concat(sql, ';') FROM sqlite_master");
  }();
  Result<syncState> newer = h.Open();
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "sync database was written by a newer vantle binary");
  Database d = *Database::Open(file);
  EXPECT_EQ(Scalar(d, "PRAGMA user_version"), "4");
  EXPECT_EQ(Scalar(d, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  // A negative version takes the other failure path of migrate.
  ASSERT_TRUE(d.Exec("PRAGMA user_version = -1"));
  ASSERT_TRUE(d.Close());
  EXPECT_EQ(h.Open().error().message(), "sync database migration did not reach current schema");
}

// getPlacement reports absence as success with nullopt. Upsert fills a zero UpdatedAt and replaces
// the whole row. A restarted snapshot run keeps its completion.
TEST(SyncStateTest, PlacementsAndSnapshotRuns) {
  StateHome h;
  syncState s = *h.Open();
  Result<std::optional<placementMeta>> none = s.getPlacement("missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // UpdatedAt and BodyContentHash are left empty: the first shows the stamp of "now", the second
  // the fallback to ContentHash.
  placementMeta m{.VisibleInstanceID = "vis_1",
                  .Slug = "notes",
                  .Section = "kestrune-brains",
                  .Path = "/r/Notes.md",
                  .CanonicalPath = "/r/Notes.md",
                  .ContentHash = "abc",
                  .Revision = 7,
                  .KestruneBotAgentID = "agent_1"};
  ASSERT_TRUE(s.upsertPlacement(m));
  placementMeta got = **s.getPlacement("vis_1");
  EXPECT_EQ(got.UpdatedAt, At("2026-01-02T03:04:05Z"));  // zero time: now, whole seconds
  EXPECT_EQ(placementBodyContentHash(got), "abc");
  m.Path = "/r/Notes (2).md";
  m.BodyContentHash = "def";
  // The .9 fraction is cut off, not rounded: it is stored as 05:05:05Z, not 05:05:06Z.
  m.UpdatedAt = At("2025-05-05T05:05:05.9Z");
  ASSERT_TRUE(s.upsertPlacement(m));
  got = **s.getPlacement("vis_1");
  EXPECT_EQ(got.Path, "/r/Notes (2).md");
  EXPECT_EQ(placementBodyContentHash(got), "def");
  // Still set because m carries it into the second upsert, which writes every column from m.
  EXPECT_EQ(got.KestruneBotAgentID, "agent_1");
  EXPECT_EQ(h.Query(s, "SELECT updated_at FROM placements"), "2025-05-05T05:05:05Z");
  EXPECT_EQ(s.countPlacements(), 1);
  ASSERT_TRUE(s.deletePlacement("vis_1"));
  EXPECT_EQ(s.countPlacements(), 0);

  ASSERT_TRUE(s.recordSnapshotStart("snap_1", "Label", {}));
  // An empty unsupported list is stored as the JSON text null, not as [].
  EXPECT_EQ(h.Query(s, "SELECT unsupported_json FROM snapshot_runs"), "null");
  ASSERT_TRUE(s.recordSnapshotComplete("snap_1"));
  ASSERT_TRUE(s.db().Exec("UPDATE snapshot_runs SET started_at = '2020-01-01T00:00:00Z'"));
  h.clock->Advance(std::chrono::hours(1));
  // With the clock an hour later, restarting snap_1 replaces only the label and list. complete
  // stays 1, started_at keeps the 2020 value written by hand, and completed_at keeps 03:04:05Z
  // instead of 04:04:05Z.
  ASSERT_TRUE(s.recordSnapshotStart("snap_1", "New <label>", {"a: b", "c"}));
  EXPECT_EQ(h.Query(s, "SELECT scope_label || '|' || complete || '|' || unsupported_json || '|' "
                       "|| started_at || '|' || completed_at FROM snapshot_runs"),
            "New <label>|1|[\"a: b\",\"c\"]|2020-01-01T00:00:00Z|2026-01-02T03:04:05Z");
}

TEST(SyncStateTest, OperationJournal) {
  StateHome h;
  syncState s = *h.Open();
  syncOp first = *s.beginOp("write_projection", "vis_1", "notes", "/r/a.md", "snap_1");
  // The id hashes kind, visible id, path and the clock's nanoseconds; slug and snapshot id are not
  // part of it.
  const std::string expected_id =
      "op_" + shortStableSuffix("write_projection:vis_1:/r/a.md:" +
                                std::to_string(h.clock->Now().time_since_epoch().count()));
  EXPECT_EQ(first.ID, expected_id);
  EXPECT_EQ(testing::ReadFileOrEmpty(syncOpFilePath(h.paths, first.ID)),
            "{\n  \"id\": \"" + first.ID +
                "\",\n  \"kind\": \"write_projection\",\n  \"state\": \"started\",\n"
                "  \"visibleInstanceId\": \"vis_1\",\n  \"slug\": \"notes\",\n"
                "  \"path\": \"/r/a.md\",\n  \"snapshotId\": \"snap_1\",\n"
                "  \"startedAt\": \"2026-01-02T03:04:05.123456789Z\",\n"
                "  \"updatedAt\": \"2026-01-02T03:04:05.123456789Z\"\n}\n");
  // The same operation at the same instant collides on the primary key.
  EXPECT_FALSE(s.beginOp("write_projection", "vis_1", "notes", "/r/a.md", "snap_1"));

  // Each advance gives the next operation its own id and a later started_at: first at :05, second
  // at :06, third at :07.
  h.clock->Advance(std::chrono::seconds(1));
  syncOp second = *s.beginOp("write_root_readme", "", "", "/r/README.md", "");
  h.clock->Advance(std::chrono::seconds(1));
  syncOp third = *s.beginOp("purge_projection", "vis_3", "", "/r/c.md", "");
  // Sets the row by hand to the older state "pending", which listPendingOps must read as
  // unfinished.
  ASSERT_TRUE(s.db().Exec("UPDATE sync_ops SET state = 'pending' WHERE id = '" + third.ID + "'"));
  ASSERT_TRUE(s.finishOp("complete", std::nullopt, second));
  // A complete operation leaves neither row nor file.
  EXPECT_EQ(second.State, "complete");
  EXPECT_EQ(h.Query(s, "SELECT count(*) FROM sync_ops WHERE id = '" + second.ID + "'"), "0");
  EXPECT_FALSE(std::filesystem::exists(syncOpFilePath(h.paths, second.ID)));

  // second is gone; the rest sort by started_at, so first (:05) comes before third (:07).
  std::vector<syncOp> pending = *s.listPendingOps();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].ID, first.ID);
  EXPECT_EQ(pending[1].ID, third.ID);
  // Read back from the row, so whole seconds, unlike the JSON file.
  EXPECT_EQ(pending[0].StartedAt, At("2026-01-02T03:04:05Z"));

  // The clock is at :07 after two advances, which becomes the row's updated_at. The row keeps its
  // path and puts the text in error; the file instead appends the text to path and has no error
  // key.
  ASSERT_TRUE(s.finishOp("failed", Error("disk full"), first));
  EXPECT_EQ(h.Query(s, "SELECT state || '|' || error || '|' || path || '|' || updated_at FROM "
                       "sync_ops WHERE id = '" + first.ID + "'"),
            "failed|disk full|/r/a.md|2026-01-02T03:04:07Z");
  const std::string file = testing::ReadFileOrEmpty(syncOpFilePath(h.paths, first.ID));
  EXPECT_NE(file.find("\"state\": \"failed\""), std::string::npos);
  EXPECT_NE(file.find("\"path\": \"/r/a.md error=disk full\""), std::string::npos);
  EXPECT_EQ(file.find("\"error\""), std::string::npos);

  // A failed row update leaves the journal file as it was.
  const std::string before = testing::ReadFileOrEmpty(syncOpFilePath(h.paths, third.ID));
  // With the table gone the row update fails; the file and the in-memory state must stay as they
  // were.
  ASSERT_TRUE(s.db().Exec("DROP TABLE sync_ops"));
  EXPECT_FALSE(s.finishOp("complete", std::nullopt, third));
  EXPECT_EQ(testing::ReadFileOrEmpty(syncOpFilePath(h.paths, third.ID)), before);
  // Still "started" in the struct, although the row had been set to 'pending' by hand.
  EXPECT_EQ(third.State, "started");
}

// Failed operations are kept for inspection, the newest kKeptFailedOps of
// them; a pass's clearing also takes what complete operations of an earlier
// build left, the operations a replay has checked, and journal files without
// a row, and keeps the unfinished operations and whatever else is in the
// folder.
TEST(SyncStateTest, FinishedOperationsDoNotAccumulate) {
  // Each test here checks both the row and the journal file through opExists.
  StateHome h;
  syncState s = *h.Open();
  auto opExists = [&](const syncOp& op) {
    return h.Query(s, "SELECT count(*) FROM sync_ops WHERE id = '" + op.ID + "'") == "1" &&
           std::filesystem::exists(syncOpFilePath(h.paths, op.ID));
  };
  std::vector<syncOp> failed;
  // 102 failures, each pruned at finish: the two oldest (indices 0 and 1) lose row and file, and
  // index 2 becomes the oldest kept. The advances give distinct ids and a strict order.
  for (int i = 0; i < kKeptFailedOps + 2; ++i) {
    h.clock->Advance(std::chrono::seconds(1));
    syncOp op = *s.beginOp("write_projection", "vis_" + std::to_string(i), "", "/r/x.md", "s");
    ASSERT_TRUE(s.finishOp("failed", Error("boom"), op));
    failed.push_back(op);
  }
  EXPECT_EQ(h.Query(s, "SELECT count(*) FROM sync_ops WHERE state = 'failed'"),
            std::to_string(kKeptFailedOps));
  EXPECT_FALSE(opExists(failed[0]));
  EXPECT_FALSE(opExists(failed[1]));
  EXPECT_TRUE(opExists(failed[2]));
  EXPECT_TRUE(opExists(failed.back()));

  // What an earlier build left: complete rows with their files, a file whose
  // row a reset deleted; beside them an unfinished operation, a replayed one
  // and files that are no journal entries.
  h.clock->Advance(std::chrono::seconds(1));
  // done, open and checked start at the same instant; their kinds or visible ids differ, so their
  // ids differ.
  syncOp done = *s.beginOp("write_projection", "vis_done", "", "/r/d.md", "s");
  ASSERT_TRUE(s.db().Exec("UPDATE sync_ops SET state = 'complete' WHERE id = '" + done.ID + "'"));
  syncOp open = *s.beginOp("write_projection", "vis_open", "", "/r/o.md", "s");
  syncOp checked = *s.beginOp("purge_projection", "vis_checked", "", "/r/c.md", "s");
  ASSERT_TRUE(
      s.db().Exec("UPDATE sync_ops SET state = 'replay_checked' WHERE id = '" + checked.ID + "'"));
  // The ops folder is found as the parent of a journal path for a dummy id.
  const std::string ops = std::filesystem::path(syncOpFilePath(h.paths, "x")).parent_path();
  // Matches op_*.json but has no row, so the clearing removes it.
  testing::WriteFileOrDie(ops + "/op_0000dead.json", "{}\n", 0600);
  testing::WriteFileOrDie(ops + "/notes.txt", "mine\n", 0600);
  // The names that must survive: a text file, a dot-prefixed temporary file that does not start
  // with "op_", and a directory named like a journal file.
  testing::WriteFileOrDie(ops + "/.op_0000beef.json.1.tmp", "{}\n", 0600);
  std::filesystem::create_directory(ops + "/op_folder.json");

  ASSERT_TRUE(s.pruneFinishedOps());
  EXPECT_FALSE(opExists(done));
  EXPECT_FALSE(std::filesystem::exists(syncOpFilePath(h.paths, done.ID)));
  EXPECT_FALSE(std::filesystem::exists(ops + "/op_0000dead.json"));
  EXPECT_TRUE(opExists(open));
  EXPECT_FALSE(opExists(checked));
  EXPECT_FALSE(std::filesystem::exists(syncOpFilePath(h.paths, checked.ID)));
  EXPECT_TRUE(opExists(failed.back()));
  // The 100 kept failures plus the unfinished open; done and checked are gone.
  EXPECT_EQ(h.Query(s, "SELECT count(*) FROM sync_ops"), std::to_string(kKeptFailedOps + 1));
  for (const char* kept : {"/notes.txt", "/.op_0000beef.json.1.tmp", "/op_folder.json"}) {
    EXPECT_TRUE(std::filesystem::exists(ops + kept)) << kept;
  }
  std::vector<syncOp> pending = *s.listPendingOps();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, open.ID);
}

// Recoveries list by created_at then id and are found by id or either path. Reset empties four
// tables and leaves recoveries.
TEST(SyncStateTest, RecoveriesAndReset) {
  StateHome h;
  syncState s = *h.Open();
  // rec_b is half a second after rec_a, but both are stored as 00:00:00Z; rec_c is a day earlier.
  const recoveryItem items[] = {
      {"rec_a", "vis_1", "notes", "/r/a.md", "/s/rec_a.md", "local_dirty_before_overwrite",
       "pending", At("2026-01-01T00:00:00Z")},
      {"rec_b", "vis_1", "notes", "/r/a.md", "/s/rec_b.md", "local_dirty_before_move",
       "discarded", At("2026-01-01T00:00:00.5Z")},
      {"rec_c", "vis_2", "other", "/r/c.md", "/s/rec_c.md", "incomplete_write_replayed",
       "pending", At("2025-12-31T00:00:00Z")},
  };
  for (const recoveryItem& item : items) ASSERT_TRUE(s.insertRecovery(item));

  // Only pending ones, in order: rec_c (Dec 31) before rec_a; rec_b is discarded.
  std::vector<recoveryItem> pending = *s.listRecoveries(false);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].ID, "rec_c");
  EXPECT_EQ(pending[1].ID, "rec_a");
  EXPECT_EQ(s.listRecoveries(true)->size(), 3u);

  const std::pair<std::string, std::string> finds[] = {
      {"rec_c", "rec_c"}, {"/s/rec_a.md", "rec_a"}, {"/r/a.md", "rec_b"}};
  for (const auto& [text, id] : finds) {
    Result<recoveryItem> found = s.findRecovery(text);
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->ID, id) << text;
  }
  // Text that looks like SQL is compared as a value, so it matches no row and gives the not-found
  // error, checked by identity.
  Result<recoveryItem> missing = s.findRecovery("nope' OR 1=1 --");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRecoveryNotFound()));

  ASSERT_TRUE(s.setRecoveryStatus("rec_a", "discarded"));
  EXPECT_EQ(s.listRecoveries(false)->size(), 1u);

  // One row in each emptied table; retries is filled with raw SQL, since syncState has no method
  // for it.
  ASSERT_TRUE(s.upsertPlacement({.VisibleInstanceID = "vis_1", .Slug = "notes"}));
  ASSERT_TRUE(s.beginOp("write_projection", "vis_1", "notes", "/r/a.md", "snap"));
  ASSERT_TRUE(s.recordSnapshotStart("snap", "L", {}));
  ASSERT_TRUE(s.db().Exec("INSERT INTO retries VALUES ('v', 's', 'o', 'n', 'p', 'f', 'e', NULL, "
                          "'t')"));
  ASSERT_TRUE(s.resetProjectionState());
  for (const char* table : {"placements", "retries", "sync_ops", "snapshot_runs"}) {
    EXPECT_EQ(h.Query(s, std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // All three remain, including the two now discarded.
  EXPECT_EQ(h.Query(s, "SELECT count(*) FROM recoveries"), "3");
}

}  // namespace sync_state_test
}  // namespace vantle::sync
