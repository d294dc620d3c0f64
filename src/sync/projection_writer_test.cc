/*
 * Tests of the projection writer against a real sync root and state database. WriterWorld puts a
 * root and a state home under one base folder, opens the sync state with a ticking clock and wraps
 * writeProjection with a fixed base URL and snapshot id. Most tests run under
 * InOwnAndOtherUserDirs, which hands them the base folder. After each write they check the file's
 * bytes and mode, the metadata file, the placement row, the journal rows and files, the recoveries
 * and the log. Table tests drive the target and sibling choices and the dirty check. Crash tests
 * fork a child that exits at a hook point, then replay and write again in the parent.
 */
#include "sync/projection_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/recoveries.h"
#include "sync/sync_files.h"
#include "testing/other_user_dir.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace projection_writer_test {

// Passed as base_url to every write and to renderProjectionFile, so an expected file rendered here
// matches what the writer put on disk byte for byte.
constexpr std::string_view kBaseURL = "https://vantle.test";

using testing::ModeOf;
using testing::TickingClock;

// Puts bytes at path as a new file of the running user (a 0444 projection
// is replaced, not written into).
void PutFile(const std::string& path, const std::string& bytes, int mode = 0644) {
  // Creates the parent folders first, so a file can go into a folder no write has made yet.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  testing::WriteFileOrDie(path, bytes, mode);
}

// Every row is a document. The section defaults to "my-files", which
// NewDocumentIsWrittenAndRecorded expects in the row; AbsentPlacementsAreRemoved passes its own
// sections.
snapshotRow Row(const std::string& visible, const std::string& section = "my-files") {
  return snapshotRow{.VisibleInstanceID = visible, .Section = section, .Kind = "document"};
}

// ContentHash is the SHA-256 of the markdown, which the dirty check compares a file's body with.
// The ETag carries slug and revision, so Doc("plan", ..., 1) gives "\"plan-r1\"", as the row check
// expects.
projectionResponse Doc(const std::string& slug, const std::string& markdown,
                       std::int64_t revision = 1) {
  return projectionResponse{.Slug = slug,
                            .Markdown = markdown,
                            .Revision = revision,
                            .ContentHash = Sha256Hex(markdown),
                            .ETag = "\"" + slug + "-r" + std::to_string(revision) + "\""};
}

// A state home and a sync root in one base folder, with the database open.
struct WriterWorld {
  // paths is resolved under base/home. root is created and set to 0755 before the database is
  // opened.
  explicit WriterWorld(const std::string& base)
      : root(base + "/root"), paths(*bus::ResolvePaths(base + "/home")) {
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);
    Open();
  }
  // Closes the state at the end of each test, dropping the Status.
  ~WriterWorld() { (void)state.Close(); }
  // Replaces state with a fresh connection on the same paths and clock. The crash test calls this
  // after its child has exited.
  void Open() { state = *openSyncState(paths, clock); }
  void Close() { (void)state.Close(); }
  // Joins rel under root with one slash, so "My Files/Plan.md" becomes root + "/My Files/Plan.md".
  std::string At(const std::string& rel) const { return root + "/" + rel; }

  // Every write through here records snapshot "snap_1". The allocated path is At(rel), so the root
  // check passes for any rel that stays under root.
  Result<bool> Write(const snapshotRow& row, const projectionResponse& p, const std::string& rel,
                     const projectionWriteHooks* hooks = nullptr) {
    return writeProjection(state, root, kBaseURL, At(rel), paths, row, p, "snap_1", hooks);
  }
  std::string Query(const std::string& sql) {
    Statement st = *state.db().Prepare(sql);
    Result<bool> row = st.Step();
    if (!row || !*row) return "<none>";
    return st.ColumnText(0).value_or("<null>");
  }
  std::string Placement(const std::string& visible, const std::string& column) {
    return Query("SELECT " + column + " FROM placements WHERE visible_id = '" + visible + "'");
  }
  // Tests compare the size of this list before and after a write to count the recoveries that
  // write saved, and take new ones from the back.
  std::vector<recoveryItem> Recoveries() { return *state.listRecoveries(true); }
  // The daemon's log as one string, empty when nothing was logged. Tests search it for a "msg"
  // value.
  std::string Log() { return testing::ReadFileOrEmpty(paths.Logs + "/vantled.jsonl"); }

  std::string root;
  bus::Paths paths;
  // Shared with openSyncState. Across the fork it is also the child's clock, which the child
  // advances.
  std::shared_ptr<TickingClock> clock = std::make_shared<TickingClock>();
  // Default-constructed, then replaced by Open in the constructor body.
  syncState state;
};

using ::vantle::testing::InOwnAndOtherUserDirs;

// A first write of a new document. The result is false, the file is 0444 with the rendered bytes,
// the folder is 0755 and the metadata file 0600, and the row carries every hash, the ETag and the
// section.
TEST(ProjectionWriterTest, NewDocumentIsWrittenAndRecorded) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    WriterWorld w(base);
    const projectionResponse doc = Doc("plan", "# Plan\n");
    const snapshotRow row = Row("vis_001");
    // While the file goes into place the entry is journalled as started; once
    // the write is finished it leaves neither row nor file behind.
    std::string journalledAtRename;
    std::string journalFileAtRename;
    // Only the "renamed" point is recorded. The new file is in place but the entry is still open,
    // so the journal row and its file can be read from inside the write.
    projectionWriteHooks hooks{.reached = [&](std::string_view at) {
      if (at != "renamed") return;
      // Exactly one entry exists during this write, so the first row is the one this write began,
      // with kind, state and path joined by spaces.
      journalledAtRename = w.Query("SELECT kind || ' ' || state || ' ' || path FROM sync_ops");
      journalFileAtRename =
          testing::ReadFileOrEmpty(syncOpFilePath(w.paths, w.Query("SELECT id FROM sync_ops")));
    }};
    Result<bool> saved = w.Write(row, doc, "My Files/Plan.md", &hooks);
    ASSERT_EQ(testing::OutcomeOf(saved), "ok");
    // Nothing was at the path before, so no recovery is saved.
    EXPECT_FALSE(*saved);

    const std::string file = w.At("My Files/Plan.md");
    // The expected bytes come from the same renderer, with the same base URL, document and row.
    const std::string rendered = renderProjectionFile(kBaseURL, doc, row);
    EXPECT_EQ(testing::ReadFileOrEmpty(file), rendered);
    EXPECT_EQ(ModeOf(file), 0444u);
    EXPECT_EQ(ModeOf(w.At("My Files")), 0755u);

    // The metadata file's name for vis_001 is written out literally, so a change in how ids map to
    // file names shows here.
    const std::string meta = w.paths.Home + "/sync/metadata/placements/dmlzXzAwMQ.json";
    EXPECT_EQ(ModeOf(meta), 0600u);
    std::optional<placementMeta> recorded = readPlacementMetadata(meta);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->Path, file);
    // A new document at its free allocated path has equal Path and CanonicalPath.
    EXPECT_EQ(recorded->CanonicalPath, file);
    EXPECT_EQ(recorded->RenderedProjectionHash, Sha256Hex(rendered));

    EXPECT_EQ(w.Placement("vis_001", "path"), file);
    EXPECT_EQ(w.Placement("vis_001", "canonical_path"), file);
    EXPECT_EQ(w.Placement("vis_001", "last_seen_snapshot"), "snap_1");
    // For a fresh write, content_hash and body_content_hash both carry the document's hash; the
    // rendered hash covers the whole file, header included.
    EXPECT_EQ(w.Placement("vis_001", "content_hash"), doc.ContentHash);
    EXPECT_EQ(w.Placement("vis_001", "body_content_hash"), doc.ContentHash);
    EXPECT_EQ(w.Placement("vis_001", "rendered_projection_hash"), Sha256Hex(rendered));
    EXPECT_EQ(w.Placement("vis_001", "projection_format_version"), "1");
    EXPECT_EQ(w.Placement("vis_001", "etag"), "\"plan-r1\"");
    EXPECT_EQ(w.Placement("vis_001", "section"), "my-files");
    EXPECT_EQ(journalledAtRename, "write_projection started " + file);
    EXPECT_NE(journalFileAtRename.find("\"state\": \"started\""), std::string::npos);
    // A finished entry leaves no journal row and no journal file.
    EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops"), "0");
    EXPECT_TRUE(std::filesystem::is_empty(w.paths.Home + "/sync/ops"));
    EXPECT_TRUE(w.Recoveries().empty());
    EXPECT_NE(w.Log().find("\"msg\":\"sync.projection.header_written\""), std::string::npos);
    // The restore message is logged only after a saved recovery, and this write saved none.
    EXPECT_EQ(w.Log().find("sync.recovery.local_dirty_restored"), std::string::npos);
  });
}

// Each case writes a document, changes its file and writes it again. Only a body that no longer
// matches the placement's body hash is saved; header edits are overwritten without a recovery.
TEST(ProjectionWriterTest, RewriteSavesOnlyBodyEdits) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    WriterWorld w(base);
    const struct Case {
      std::string label;
      std::function<std::string(const std::string&)> edit;  // the file's new bytes
      std::string placementSQL;  // run on the row before the rewrite, or ""
      bool saved;
    } cases[] = {
        {"unchanged", [](const std::string& s) { return s; }, "", false},
        {"body edited", [](const std::string& s) { return s + "my note\n"; }, "", true},
        {"header value edited",
         [](const std::string& s) {
           std::string out = s;
           // Swaps "revision: 1" (11 characters) for "revision: 99" in the header. The body is
           // untouched, so this is not an edit.
           out.replace(out.find("revision: 1"), 11, "revision: 99");
           return out;
         },
         "", false},
        {"header broken, body intact",
         [](const std::string& s) {
           std::string out = s;
           // Breaks the header's format version. The body still hashes to the body hash, so
           // nothing is saved.
           out.replace(out.find("format-version: 1"), 17, "format-version: 2");
           return out;
         },
         "", false},
        {"migrated row, body edited", [](const std::string& s) { return s + "my note\n"; },
         "UPDATE placements SET body_content_hash = '' WHERE visible_id = 'vis_c4'", true},
        {"no body hash at all", [](const std::string& s) { return s + "my note\n"; },
         "UPDATE placements SET body_content_hash = '', content_hash = '' WHERE visible_id = "
         "'vis_c5'",
         false},
    };
    // Each case gets its own id, vis_c0, vis_c1 and so on. The SQL of the fifth and sixth cases
    // (vis_c4, vis_c5) therefore reaches only its own row.
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string visible = "vis_c" + std::to_string(n++);
      const snapshotRow row = Row(visible);
      const projectionResponse doc = Doc("doc-" + visible, "body of " + visible + "\n");
      const std::string rel = "Docs/" + visible + ".md";
      ASSERT_EQ(testing::OutcomeOf(w.Write(row, doc, rel)), "ok");
      const std::string edited = c.edit(testing::ReadFileOrEmpty(w.At(rel)));
      // Replaces the 0444 projection with the edited bytes as an ordinary 0644 file.
      PutFile(w.At(rel), edited);
      if (!c.placementSQL.empty()) {
        ASSERT_TRUE(w.state.db().Exec(c.placementSQL));
      }
      // Recoveries pile up across cases, so counting before this write isolates what it saved.
      const size_t before = w.Recoveries().size();

      Result<bool> saved = w.Write(row, doc, rel);
      ASSERT_EQ(testing::OutcomeOf(saved), "ok");
      EXPECT_EQ(*saved, c.saved);
      // Whatever the edit, the rewrite leaves the exact rendered projection at 0444.
      EXPECT_EQ(testing::ReadFileOrEmpty(w.At(rel)), renderProjectionFile(kBaseURL, doc, row));
      EXPECT_EQ(ModeOf(w.At(rel)), 0444u);
      std::vector<recoveryItem> all = w.Recoveries();
      ASSERT_EQ(all.size(), before + (c.saved ? 1 : 0));
      if (!c.saved) continue;
      const recoveryItem& r = all.back();
      EXPECT_EQ(r.Reason, "local_dirty_before_overwrite");
      EXPECT_EQ(r.OriginalPath, w.At(rel));
      EXPECT_EQ(r.VisibleID, visible);
      EXPECT_EQ(r.Status, "pending");
      EXPECT_EQ(testing::ReadFileOrEmpty(r.ArtifactPath), edited);
      // Each recovery also has a JSON sidecar named by its id in the recovery folder, and its
      // status must agree with the listed one.
      const std::string sidecar = recoveryDir(w.paths) + "/" + r.ID + ".json";
      EXPECT_EQ((*readJSONObject(sidecar))["status"], "pending");
    }
    // Checked once after all cases: the saved body edits logged the restore message.
    EXPECT_NE(w.Log().find("\"msg\":\"sync.recovery.local_dirty_restored\""), std::string::npos);
  });
}

// A user's file at the allocated path is never overwritten. The projection goes to the sibling
// name with the document's stable suffix, while the row's canonical_path keeps the allocated path.
TEST(ProjectionWriterTest, OccupiedAllocationGetsASibling) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    WriterWorld w(base);
    const std::string allocated = w.At("My Files/Notes.md");
    const std::string sibling = w.At("My Files/Notes-37153c07.md");
    PutFile(allocated, "the user's own notes\n");
    const snapshotRow row = Row("vis_003");
    const projectionResponse doc = Doc("notes", "# Notes\n");

    Result<bool> saved = w.Write(row, doc, "My Files/Notes.md");
    ASSERT_EQ(testing::OutcomeOf(saved), "ok");
    // The user's file is at the allocated path, not at a placement of this document, so nothing is
    // saved for it.
    EXPECT_FALSE(*saved);
    EXPECT_EQ(testing::ReadFileOrEmpty(allocated), "the user's own notes\n");
    EXPECT_EQ(testing::ReadFileOrEmpty(sibling), renderProjectionFile(kBaseURL, doc, row));
    EXPECT_EQ(w.Placement("vis_003", "path"), sibling);
    EXPECT_EQ(w.Placement("vis_003", "canonical_path"), allocated);

    // While the sibling exists it is reused.
    ASSERT_EQ(testing::OutcomeOf(w.Write(row, doc, "My Files/Notes.md")), "ok");
    EXPECT_EQ(w.Placement("vis_003", "path"), sibling);
    // Deleted while the allocated path is still taken: a sibling again.
    ASSERT_EQ(::unlink(sibling.c_str()), 0);
    // The allocation is still the user's file, so the first free sibling name is chosen again, and
    // it is the same name.
    ASSERT_EQ(testing::OutcomeOf(w.Write(row, doc, "My Files/Notes.md")), "ok");
    EXPECT_EQ(w.Placement("vis_003", "path"), sibling);
    // Deleted with the allocated path free: the allocated path.
    ASSERT_EQ(::unlink(sibling.c_str()), 0);
    ASSERT_EQ(::unlink(allocated.c_str()), 0);
    // With both gone and a previous placement recorded, the allocated path is taken.
    ASSERT_EQ(testing::OutcomeOf(w.Write(row, doc, "My Files/Notes.md")), "ok");
    EXPECT_EQ(w.Placement("vis_003", "path"), allocated);
    EXPECT_FALSE(testing::PathExists(sibling));
    EXPECT_TRUE(w.Recoveries().empty());
  });
}

// A document reallocated from A/ to B/. The new file is written and the old one removed, and an
// edited old file is first saved as local_dirty_before_move. The dropRow cases make the writer
// find the previous placement in the metadata file.
TEST(ProjectionWriterTest, MoveWritesNewPathThenRemovesOld) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    WriterWorld w(base);
    const projectionResponse doc = Doc("plan", "# Plan\n");
    const struct Case {
      std::string label;
      bool edit;
      bool dropRow;  // only the metadata file tells where the document was
    } cases[] = {
        {"clean", false, false},
        {"edited", true, false},
        {"clean, metadata file only", false, true},
        {"edited, metadata file only", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string visible = "vis_m" + std::to_string(n++);
      const snapshotRow row = Row(visible);
      // Different folders, so the write must create B/ before putting the file there.
      const std::string a = "A/" + visible + ".md";
      const std::string b = "B/" + visible + ".md";
      ASSERT_EQ(testing::OutcomeOf(w.Write(row, doc, a)), "ok");
      const std::string edited = testing::ReadFileOrEmpty(w.At(a)) + "local change\n";
      if (c.edit) PutFile(w.At(a), edited);
      if (c.dropRow) {
        // Only the row goes. The metadata file written with it stays and becomes the only record
        // of the old path.
        ASSERT_TRUE(w.state.deletePlacement(visible));
      }
      const size_t before = w.Recoveries().size();

      Result<bool> saved = w.Write(row, doc, b);
      ASSERT_EQ(testing::OutcomeOf(saved), "ok");
      // A recovery is saved exactly when the old file was edited.
      EXPECT_EQ(*saved, c.edit);
      // The old file is gone in every case, once any edit in it was saved.
      EXPECT_FALSE(testing::PathExists(w.At(a)));
      EXPECT_EQ(testing::ReadFileOrEmpty(w.At(b)), renderProjectionFile(kBaseURL, doc, row));
      EXPECT_EQ(w.Placement(visible, "path"), w.At(b));
      std::vector<recoveryItem> all = w.Recoveries();
      ASSERT_EQ(all.size(), before + (c.edit ? 1 : 0));
      if (c.edit) {
        EXPECT_EQ(all.back().Reason, "local_dirty_before_move");
        EXPECT_EQ(all.back().OriginalPath, w.At(a));
        EXPECT_EQ(testing::ReadFileOrEmpty(all.back().ArtifactPath), edited);
      }
    }
  });
}

// A target outside root is refused before anything is written. So is a recorded previous path
// outside root, whose file is left as it was.
TEST(ProjectionWriterTest, PathsOutsideTheRootStopTheWrite) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    WriterWorld w(base);
    const snapshotRow row = Row("vis_001");
    const projectionResponse doc = Doc("plan", "# Plan\n");
    // Called directly, because Write only builds paths under root.
    Result<bool> out = writeProjection(w.state, w.root, kBaseURL, base + "/elsewhere.md", w.paths,
                                       row, doc, "snap_1");
    EXPECT_EQ(testing::OutcomeOf(out), "managed path escapes sync root: " + base + "/elsewhere.md");

    ASSERT_EQ(testing::OutcomeOf(w.Write(row, doc, "Plan.md")), "ok");
    PutFile(base + "/outside.md", "not ours\n");
    // Points the row at a file outside the root, so the next write meets it as the previous
    // placement.
    ASSERT_TRUE(w.state.db().Exec("UPDATE placements SET path = '" + base +
                                  "/outside.md' WHERE visible_id = 'vis_001'"));
    // The previous path is checked against the root, so the write stops with the outside path in
    // its message.
    out = w.Write(row, doc, "Plan.md");
    EXPECT_EQ(testing::OutcomeOf(out), "managed path escapes sync root: " + base + "/outside.md");
    EXPECT_EQ(testing::ReadFileOrEmpty(base + "/outside.md"), "not ours\n");
    // The refused writes journalled nothing; the one write finished left nothing.
    EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops"), "0");
  });
}

// resolveProjectionTarget alone, with no holder, over a table of previous placements and files
// already present.
TEST(ProjectionWriterTest, TargetChoice) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("r");
  std::filesystem::create_directories(dir);
  const std::string allocated = dir + "/Plan.md";
  // The sibling name is built with shortStableSuffix, so the table does not depend on the suffix's
  // value.
  const std::string sibling = dir + "/Plan-" + shortStableSuffix("vis_1") + ".md";
  const std::string old = dir + "/Old.md";
  const struct Case {
    std::string label;
    std::optional<placementMeta> previous;
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {"new, free", std::nullopt, {}, allocated},
      {"new, taken", std::nullopt, {allocated}, sibling},
      {"new, dangling link there", std::nullopt, {"link:" + allocated}, allocated},
      {"already there", placementMeta{.Path = allocated, .ContentHash = "h"}, {}, allocated},
      {"kept sibling",
       placementMeta{.Path = sibling, .CanonicalPath = allocated, .ContentHash = "h"},
       {sibling},
       sibling},
      {"sibling gone, allocation free",
       placementMeta{.Path = sibling, .CanonicalPath = allocated, .ContentHash = "h"},
       {},
       allocated},
      {"sibling gone, allocation taken",
       placementMeta{.Path = sibling, .CanonicalPath = allocated, .ContentHash = "h"},
       {allocated},
       sibling},
      {"moving, free",
       placementMeta{.Path = old, .CanonicalPath = old, .ContentHash = "h"},
       {old},
       allocated},
      {"moving, taken",
       placementMeta{.Path = old, .CanonicalPath = old, .ContentHash = "h"},
       {old, allocated},
       sibling},
      {"hash only, taken", placementMeta{.ContentHash = "h"}, {allocated}, sibling},
      {"hash only, free", placementMeta{.ContentHash = "h"}, {}, sibling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const std::string& e : c.existing) {
      if (e.starts_with("link:")) {
        // The link points at dir/missing, which is never created.
        std::filesystem::create_symlink(dir + "/missing", e.substr(5));
      } else {
        testing::WriteFileOrDie(e, "x");
      }
    }
    Result<std::string> got = resolveProjectionTarget(allocated, "vis_1", c.previous);
    ASSERT_EQ(testing::OutcomeOf(got), "ok");
    EXPECT_EQ(*got, c.want);
  }
}

// The same choice with a holder that reports paths held by other documents' placements. A held
// name is skipped like an existing one, except the document's own allocation when it is already
// there.
TEST(ProjectionWriterTest, TargetChoiceSkipsPathsOtherPlacementsHold) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("r");
  const std::string allocated = dir + "/Plan.md";
  const std::string sibling = dir + "/Plan-" + shortStableSuffix("vis_1") + ".md";
  const std::string sibling2 = dir + "/Plan-" + shortStableSuffix("vis_1") + "-2.md";
  const placementMeta atSibling{.Path = sibling, .CanonicalPath = allocated, .ContentHash = "h"};
  const struct Case {
    std::string label;
    std::optional<placementMeta> previous;
    std::vector<std::string> existing;
    std::set<std::string> held;  // paths another document's placement holds
    std::string want;
  } cases[] = {
      {"kept sibling, not held", atSibling, {allocated, sibling}, {}, sibling},
      {"kept sibling now held by another, allocation taken",
       atSibling,
       {allocated, sibling},
       {sibling},
       sibling2},
      {"kept sibling now held by another, allocation free",
       atSibling,
       {sibling},
       {sibling},
       allocated},
      {"new, a free sibling name held by another", std::nullopt, {allocated}, {sibling}, sibling2},
      // The document's own allocation is its own whoever held it before.
      {"already there, held by another too",
       placementMeta{.Path = allocated, .ContentHash = "h"},
       {allocated},
       {allocated},
       allocated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const std::string& e : c.existing) testing::WriteFileOrDie(e, "x");
    // Answers from the case's set and never fails.
    const placementPathHolder held = [&c](const std::string& path) -> Result<bool> {
      return c.held.contains(path);
    };
    Result<std::string> got = resolveProjectionTarget(allocated, "vis_1", c.previous, held);
    ASSERT_EQ(testing::OutcomeOf(got), "ok");
    EXPECT_EQ(*got, c.want);
  }

  // A failing holder fails the choice.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testing::WriteFileOrDie(allocated, "x");
  testing::WriteFileOrDie(sibling, "x");
  const placementPathHolder broken = [](const std::string&) -> Result<bool> {
    return Fail("database is locked");
  };
  // The kept sibling exists, so its holder must be asked before it is kept, and that question
  // fails.
  EXPECT_EQ(testing::OutcomeOf(resolveProjectionTarget(allocated, "vis_1", atSibling, broken)),
            "database is locked");
  // The first sibling name is put to the holder, and the holder's error is returned.
  EXPECT_EQ(testing::OutcomeOf(firstAvailableSibling(allocated, "vis_2", broken)),
            "database is locked");
}

// The suffix goes before the last extension only: Plan.tar.gz gives Plan.tar-S.gz. A name without
// an extension gets -S at its end, and the dot in the folder v1.2 is not taken for an extension.
// Taken names count up from -2: with Plan-S.md and Plan-S-2.md present, the choice is Plan-S-3.md.
TEST(ProjectionWriterTest, SiblingNames) {
  testing::TempDir tmp;
  const std::string s = shortStableSuffix("vis_9");
  const std::string d = tmp.Join("Notes");
  const struct Case {
    std::string path;
    std::vector<std::string> taken;
    std::string want;
  } cases[] = {
      {d + "/Plan.md", {}, d + "/Plan-" + s + ".md"},
      {d + "/Plan.md", {d + "/Plan-" + s + ".md"}, d + "/Plan-" + s + "-2.md"},
      {d + "/Plan.md",
       {d + "/Plan-" + s + ".md", d + "/Plan-" + s + "-2.md"},
       d + "/Plan-" + s + "-3.md"},
      {d + "/README", {}, d + "/README-" + s},
      {d + "/v1.2/Plan.tar.gz", {}, d + "/v1.2/Plan.tar-" + s + ".gz"},
      {d + "/v1.2/README", {}, d + "/v1.2/README-" + s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove_all(d);
    // v1.2 is made for every case; only the last two use it.
    std::filesystem::create_directories(d + "/v1.2");
    for (const std::string& t : c.taken) testing::WriteFileOrDie(t, "x");
    Result<std::string> got = firstAvailableSibling(c.path, "vis_9");
    ASSERT_EQ(testing::OutcomeOf(got), "ok");
    EXPECT_EQ(*got, c.want);
  }
}

// The file matches its content hash, but an empty hash or an appended byte does not match, and
// neither does an unrelated 64-character hash. A placement without hashes never counts as edited,
// and BodyContentHash is used ahead of a stale ContentHash.
TEST(ProjectionWriterTest, MatchesHash) {
  const projectionResponse doc = Doc("plan", "# Plan\n");
  const std::string file = renderProjectionFile(kBaseURL, doc, Row("v"));
  EXPECT_TRUE(localProjectionMatchesHash(file, doc.ContentHash));
  EXPECT_FALSE(localProjectionMatchesHash(file, ""));
  EXPECT_FALSE(localProjectionMatchesHash(file + "x", doc.ContentHash));
  EXPECT_FALSE(localProjectionMatchesHash(file, std::string(64, 'A')));
  EXPECT_TRUE(localProjectionMatchesHash("plain", Sha256Hex("plain")));
  EXPECT_FALSE(projectionFileEdited(file + "x", placementMeta{}));
  EXPECT_TRUE(projectionFileEdited(file + "x", placementMeta{.ContentHash = doc.ContentHash}));
  EXPECT_FALSE(projectionFileEdited(
      file, placementMeta{.ContentHash = "stale", .BodyContentHash = doc.ContentHash}));
}

// The check of an open file reads it a piece at a time and answers as the
// check of its bytes in memory does: a recognised body across pieces, a
// framed body or a whole file that hashes to the hash, an end marker at the
// edge of the header window.
TEST(ProjectionWriterTest, TheCheckOfAnOpenFileAnswersAsTheCheckOfItsBytes) {
  testing::TempDir tmp;
  const projectionResponse small = Doc("plan", "# Plan\n");
  const std::string plan = renderProjectionFile(kBaseURL, small, Row("v"));
  // A body of 700 KiB plus a line: the case of a recognised body across pieces.
  std::string big(700 * 1024, 'b');
  big += "end\n";
  const projectionResponse large = Doc("big", big);
  const std::string bigFile = renderProjectionFile(kBaseURL, large, Row("v"));
  // The end marker without a valid header (no slug) frames a body.
  const std::string framedBody = "framed body\n";
  // A start marker, only a format version, then the end marker: no slug, so not a valid header.
  const std::string framed = std::string(kProjectionStartMarker) + "\nformat-version: 1\n" +
                             std::string(kProjectionEndMarker) + "\n\n" + framedBody;
  // A valid header whose end marker ends at the window's last byte, the body
  // after the longest line break.
  std::string edge = std::string(kProjectionStartMarker) +
                     "\nformat-version: 1\nslug: s\nrevision: 1\ncontent-sha256: " +
                     Sha256Hex("edge body") + "\npad: ";
  // The padding makes the header end exactly at kProjectionHeaderWindow: the window, less what is
  // already there, less one line break, less the marker.
  edge += std::string(kProjectionHeaderWindow - edge.size() - 1 - kProjectionEndMarker.size(), 'x');
  // The marker is followed by CRLF and a blank CRLF line, and the body is "edge body".
  edge += "\n" + std::string(kProjectionEndMarker) + "\r\n\r\nedge body";
  ASSERT_EQ(edge.find(kProjectionEndMarker) + kProjectionEndMarker.size(),
            kProjectionHeaderWindow);
  // One byte later the marker is outside the window: the whole file counts.
  const std::string beyond = std::string(kProjectionStartMarker) + "\n " + edge.substr(23);

  struct Case {
    std::string name;
    std::string bytes;
    std::string hash;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"projection", plan, small.ContentHash, true},
      {"edited", plan + "x", small.ContentHash, false},
      {"no hash", plan, "", false},
      {"large projection", bigFile, large.ContentHash, true},
      {"large, edited at the end", bigFile + "!", large.ContentHash, false},
      {"large, edited at the start of its body",
       bigFile.substr(0, bigFile.size() - big.size()) + "c" + big.substr(1), large.ContentHash,
       false},
      {"framed body", framed, Sha256Hex(framedBody), true},
      {"framed whole", framed, Sha256Hex(framed), true},
      {"framed, neither", framed, Sha256Hex("other"), false},
      {"plain", "plain", Sha256Hex("plain"), true},
      {"plain, large", big, Sha256Hex(big), true},
      {"empty", "", Sha256Hex(""), true},
      {"marker at the window's edge", edge, Sha256Hex("edge body"), true},
      {"marker past the window", beyond, Sha256Hex("edge body"), false},
      {"marker past the window, whole", beyond, Sha256Hex(beyond), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case is first checked in memory, so the file check is compared with a known answer.
    ASSERT_EQ(localProjectionMatchesHash(c.bytes, c.hash), c.matches);
    const std::string path = tmp.Join(std::to_string(i) + ".md");
    // Written 0444 like a projection; it is only opened for reading.
    testing::WriteFileOrDie(path, c.bytes, 0444);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The same fd is read twice. Both checks read from the file's start, so the second one sees
    // the whole file again.
    Result<bool> got = localProjectionFileMatchesHash(fd.get(), path, c.hash);
    ASSERT_EQ(testing::OutcomeOf(got), "ok");
    EXPECT_EQ(*got, c.matches);
    Result<bool> edited = projectionFileEditedAt(fd.get(), path, placementMeta{.ContentHash = c.hash});
    ASSERT_EQ(testing::OutcomeOf(edited), "ok");
    // Edited means there was a hash to check and no match, so an empty hash never counts as
    // edited.
    EXPECT_EQ(*edited, !c.hash.empty() && !c.matches);
  }
}

// Five documents in two sections, with a snapshot of section team that saw only vis_d_seen. The
// clean and edited files go, the edited one saved first, and the placement whose file is already
// gone loses only its row and metadata file. The seen document and the one in section shared stay.
TEST(ProjectionWriterTest, AbsentPlacementsAreRemoved) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    WriterWorld w(base);
    const auto put = [&](const std::string& visible, const std::string& section) {
      ASSERT_EQ(testing::OutcomeOf(w.Write(Row(visible, section), Doc(visible, visible + "\n"),
                                           "Docs/" + visible + ".md")),
                "ok");
    };
    put("vis_a_clean", "team");
    put("vis_b_edited", "team");
    put("vis_c_gone", "team");
    put("vis_d_seen", "team");
    put("vis_e_other", "shared");
    const std::string edited = w.At("Docs/vis_b_edited.md");
    const std::string editedBytes = testing::ReadFileOrEmpty(edited) + "mine\n";
    PutFile(edited, editedBytes);
    ASSERT_EQ(::unlink(w.At("Docs/vis_c_gone.md").c_str()), 0);
    const std::map<std::string, snapshotRow> seen = {{"vis_d_seen", Row("vis_d_seen", "team")}};

    absentRemoval out = removeAbsentPlacements(w.state, w.root, "snap_2", seen, {"team"}, w.paths);
    ASSERT_FALSE(out.error) << out.error->message();
    // removed counts files taken off disk. vis_c_gone's file was already deleted, so it is not
    // counted, though its row and metadata go.
    EXPECT_EQ(out.removed, 2);
    EXPECT_EQ(out.recoveries, 1);
    for (const char* gone : {"vis_a_clean", "vis_b_edited", "vis_c_gone"}) {
      EXPECT_EQ(w.Placement(gone, "path"), "<none>") << gone;
      EXPECT_FALSE(testing::PathExists(placementMetadataPath(w.paths, gone))) << gone;
      EXPECT_FALSE(testing::PathExists(w.At("Docs/" + std::string(gone) + ".md"))) << gone;
    }
    for (const char* kept : {"vis_d_seen", "vis_e_other"}) {
      EXPECT_EQ(w.Placement(kept, "path"), w.At("Docs/" + std::string(kept) + ".md")) << kept;
      EXPECT_TRUE(testing::PathExists(w.At("Docs/" + std::string(kept) + ".md"))) << kept;
      EXPECT_TRUE(testing::PathExists(placementMetadataPath(w.paths, kept))) << kept;
    }
    std::vector<recoveryItem> all = w.Recoveries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Reason, "local_dirty_before_absent_removal");
    EXPECT_EQ(all[0].OriginalPath, edited);
    EXPECT_EQ(testing::ReadFileOrEmpty(all[0].ArtifactPath), editedBytes);
    // Each removal was journalled and, finished, left nothing in the journal.
    EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops"), "0");
    EXPECT_TRUE(std::filesystem::is_empty(w.paths.Home + "/sync/ops"));

    // A recorded path outside the root stops the removal; what came before
    // it is done, what comes after is untouched.
    put("vis_f_first", "team");
    put("vis_g_outside", "team");
    put("vis_h_after", "team");
    PutFile(base + "/outside.md", "not ours\n");
    ASSERT_TRUE(w.state.db().Exec("UPDATE placements SET path = '" + base +
                                  "/outside.md' WHERE visible_id = 'vis_g_outside'"));
    out = removeAbsentPlacements(w.state, w.root, "snap_3", seen, {"team"}, w.paths);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "managed path escapes sync root: " + base + "/outside.md");
    // Only vis_f_first was removed before the refusal, and it had no edit to save.
    EXPECT_EQ(out.removed, 1);
    EXPECT_EQ(out.recoveries, 0);
    EXPECT_EQ(w.Placement("vis_f_first", "path"), "<none>");
    // The refused placement keeps its row, and its outside file stays.
    EXPECT_NE(w.Placement("vis_g_outside", "path"), "<none>");
    EXPECT_TRUE(testing::PathExists(w.At("Docs/vis_h_after.md")));
    EXPECT_TRUE(testing::PathExists(base + "/outside.md"));
  });
}

// Six unfinished entries and one finished. Only write_projection entries with a visible id and a
// path lose their file, after it is saved. Every unfinished entry is marked replay_checked, and
// the finished one is not touched.
TEST(ProjectionWriterTest, ReplayOfUnfinishedOperations) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    WriterWorld w(base);
    const snapshotRow row = Row("vis_001");
    const projectionResponse doc = Doc("plan", "# Plan\n");
    const std::string rendered = renderProjectionFile(kBaseURL, doc, row);
    // A write_projection whose file is the correct projection.
    PutFile(w.At("Plan.md"), rendered, 0444);
    syncOp written = *w.state.beginOp("write_projection", "vis_001", "plan", w.At("Plan.md"), "s");
    // One whose file never appeared.
    ASSERT_TRUE(w.state.beginOp("write_projection", "vis_002", "b", w.At("Missing.md"), "s"));
    // Other kinds, and a write without a visible id: only marked.
    for (const char* kind : {"remove_absent_projection", "write_root_readme", "purge_projection"}) {
      PutFile(w.At(std::string(kind) + ".md"), "keep\n");
      ASSERT_TRUE(w.state.beginOp(kind, "vis_003", "c", w.At(std::string(kind) + ".md"), "s"));
    }
    PutFile(w.At("NoID.md"), "keep\n");
    ASSERT_TRUE(w.state.beginOp("write_projection", "", "d", w.At("NoID.md"), "s"));
    syncOp finished = *w.state.beginOp("write_projection", "vis_004", "e", w.At("Done.md"), "s");
    PutFile(w.At("Done.md"), "done\n");
    // Finished "complete", this entry leaves the journal, so the replay neither sees nor marks it.
    ASSERT_TRUE(w.state.finishOp("complete", std::nullopt, finished));

    ASSERT_EQ(testing::OutcomeOf(replayIncompleteOps(w.state, w.root)), "ok");
    std::vector<recoveryItem> all = w.Recoveries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Reason, "incomplete_write_replayed");
    EXPECT_EQ(all[0].VisibleID, "vis_001");
    EXPECT_EQ(all[0].Slug, "plan");
    EXPECT_EQ(all[0].OriginalPath, w.At("Plan.md"));
    EXPECT_EQ(testing::ReadFileOrEmpty(all[0].ArtifactPath), rendered);
    EXPECT_FALSE(testing::PathExists(w.At("Plan.md")));
    for (const char* kept : {"remove_absent_projection.md", "write_root_readme.md",
                             "purge_projection.md", "NoID.md", "Done.md"}) {
      EXPECT_TRUE(testing::PathExists(w.At(kept))) << kept;
    }
    // Six: the two writes with ids, the three other kinds and the write without an id.
    EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops WHERE state = 'replay_checked'"), "6");
    EXPECT_EQ(w.Query("SELECT state FROM sync_ops WHERE id = '" + finished.ID + "'"), "<none>");
    // The journal files are not rewritten.
    EXPECT_EQ((*readJSONObject(syncOpFilePath(w.paths, written.ID)))["state"], "started");

    // A recorded path outside the root fails the replay and stays unfinished.
    PutFile(base + "/outside.md", "not ours\n");
    syncOp outside =
        *w.state.beginOp("write_projection", "vis_005", "f", base + "/outside.md", "s");
    // The marking comes after the loop over entries, so the refusal leaves this entry "started"
    // and saves nothing.
    EXPECT_EQ(testing::OutcomeOf(replayIncompleteOps(w.state, w.root)),
              "managed path escapes sync root: " + base + "/outside.md");
    EXPECT_EQ(w.Query("SELECT state FROM sync_ops WHERE id = '" + outside.ID + "'"), "started");
    EXPECT_TRUE(testing::PathExists(base + "/outside.md"));
    EXPECT_EQ(w.Recoveries().size(), 1u);
  });
}

// A database failure after the file is in place must not leave a projection without its placement.
// This test runs once, in a plain temporary folder.
TEST(ProjectionWriterTest, AProjectionWhosePlacementCannotBeRecordedIsNotLeftBehind) {
  testing::TempDir tmp;
  WriterWorld w(tmp.path());
  const snapshotRow row = Row("vis_001");
  const projectionResponse v1 = Doc("plan", "# Plan v1\n", 1);
  const projectionResponse v2 = Doc("plan", "# Plan v2\n", 2);
  const std::string plan = w.At("Plan.md");
  // The row write fails after the file is in place and the metadata file
  // written (a busy or full database does the same).
  const std::string refuse =
      "CREATE TRIGGER refuse_placements BEFORE INSERT ON placements "
      "BEGIN SELECT RAISE(ABORT, 'placements refused'); END";
  const std::string allow = "DROP TRIGGER refuse_placements";

  // A new document: no file stays, so the next write takes the allocated
  // path again and not a sibling name.
  ASSERT_TRUE(w.state.db().Exec(refuse));
  Result<bool> out = w.Write(row, v1, "Plan.md");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("placements refused"), std::string::npos)
      << out.error().message();
  EXPECT_FALSE(testing::PathExists(plan));
  // The failed entry stays in the journal, finished "failed", unlike a completed one.
  EXPECT_EQ(w.Query("SELECT group_concat(state) FROM sync_ops"), "failed");
  ASSERT_TRUE(w.state.db().Exec(allow));
  out = w.Write(row, v1, "Plan.md");
  ASSERT_EQ(testing::OutcomeOf(out), "ok");
  EXPECT_FALSE(*out);
  EXPECT_EQ(w.Placement("vis_001", "path"), plan);
  // Only one entry in root: the file, with no sibling name left from the failed attempt.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.root),
                          std::filesystem::directory_iterator()),
            1);

  // A rewrite: the new file goes too, so the next write does not take it for
  // an edit of the old one.
  ASSERT_TRUE(w.state.db().Exec(refuse));
  // The rename had already replaced v1 with v2 when the row failed. v2 is still exactly what was
  // written, so it is removed, and the row keeps revision 1.
  ASSERT_FALSE(w.Write(row, v2, "Plan.md"));
  EXPECT_FALSE(testing::PathExists(plan));
  EXPECT_EQ(w.Placement("vis_001", "revision"), "1");
  ASSERT_TRUE(w.state.db().Exec(allow));
  out = w.Write(row, v2, "Plan.md");
  ASSERT_EQ(testing::OutcomeOf(out), "ok");
  // Nothing is at the path, so the v2 write has nothing to save.
  EXPECT_FALSE(*out);
  EXPECT_EQ(testing::ReadFileOrEmpty(plan), renderProjectionFile(kBaseURL, v2, row));
  EXPECT_TRUE(w.Recoveries().empty());
}

// Stops a write at each crash point in a child process; the journal entry
// stays unfinished, the replay saves whatever file is at the path and the
// next write puts file, metadata file and row back.
// The exit status of a child stopped at its crash point.
constexpr int kCrashPointExit = 42;

// Each row of the table gives the revision of the file, the metadata file and the row at one crash
// point. At "renamed", for example, the file is already v2 while the metadata file and the row are
// still v1.
TEST(ProjectionWriterTest, CrashPointsLeaveAReplayableWrite) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    // At each point: the revision of the file, the metadata file and the row.
    const struct {
      const char* point;
      int file, metadata, row;
    } points[] = {
        {"op_begun", 1, 1, 1},
        {"renamed", 2, 1, 1},
        {"metadata_written", 2, 2, 1},
        {"row_written", 2, 2, 2},
    };
    // Each point gets its own base folder and world, so no crash sees another's files or journal.
    for (const auto& [point, fileRev, metadataRev, rowRev] : points) {
      SCOPED_TRACE(point);
      const std::string dir = base + "/" + point;
      std::filesystem::create_directories(dir);
      WriterWorld w(dir);
      const snapshotRow row = Row("vis_001");
      const projectionResponse v1 = Doc("plan", "# Plan v1\n", 1);
      const projectionResponse v2 = Doc("plan", "# Plan v2\n", 2);
      ASSERT_EQ(testing::OutcomeOf(w.Write(row, v1, "Plan.md")), "ok");
      // Closed so the child opens its own connection; the parent reopens once the child has
      // exited.
      w.Close();

      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child's times stay clear of the ones the parent reads next.
        w.clock->Advance(std::chrono::hours(1));
        Result<syncState> state = openSyncState(w.paths, w.clock);
        // Exit status 1 means the child could not open the state, which fails the status check.
        if (!state) ::_exit(1);
        const std::string stop = point;
        projectionWriteHooks hooks{.reached = [&stop](std::string_view at) {
          // _exit leaves at once, with no destructors and no finishing step, so the entry stays
          // "started" as after a real crash.
          if (at == stop) ::_exit(kCrashPointExit);
        }};
        (void)writeProjection(*state, w.root, kBaseURL, w.At("Plan.md"), w.paths, row, v2, "snap_2",
                              &hooks);
        ::_exit(2);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), kCrashPointExit);

      w.Open();
      // Exactly one started entry, the child's; the v1 write had finished.
      EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops WHERE state = 'started'"), "1");
      const std::string atCrash = testing::ReadFileOrEmpty(w.At("Plan.md"));
      EXPECT_EQ(atCrash, renderProjectionFile(kBaseURL, fileRev == 2 ? v2 : v1, row));
      EXPECT_EQ(readPlacementMetadata(placementMetadataPath(w.paths, "vis_001"))->Revision,
                metadataRev);
      EXPECT_EQ(w.Placement("vis_001", "revision"), std::to_string(rowRev));

      // The replay saves whatever file stands at the path, v1 or v2, and deletes it.
      ASSERT_EQ(testing::OutcomeOf(replayIncompleteOps(w.state, w.root)), "ok");
      std::vector<recoveryItem> all = w.Recoveries();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].Reason, "incomplete_write_replayed");
      EXPECT_EQ(testing::ReadFileOrEmpty(all[0].ArtifactPath), atCrash);
      EXPECT_FALSE(testing::PathExists(w.At("Plan.md")));
      EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops WHERE state IN ('started', 'pending')"),
                "0");
      EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops WHERE state = 'replay_checked'"), "1");

      // With the path empty, the new write puts v2 in place with no recovery and brings the row
      // and metadata file to revision 2.
      Result<bool> again = w.Write(row, v2, "Plan.md");
      ASSERT_EQ(testing::OutcomeOf(again), "ok");
      EXPECT_FALSE(*again);
      EXPECT_EQ(testing::ReadFileOrEmpty(w.At("Plan.md")), renderProjectionFile(kBaseURL, v2, row));
      EXPECT_EQ(w.Placement("vis_001", "revision"), "2");
      // Write passes "snap_1", so the row ends with this write's snapshot, even at "row_written",
      // where the child had stored "snap_2".
      EXPECT_EQ(w.Placement("vis_001", "last_seen_snapshot"), "snap_1");
      EXPECT_EQ(readPlacementMetadata(placementMetadataPath(w.paths, "vis_001"))->Revision, 2);
      // Still only the replay's recovery; the rewrite saved nothing.
      EXPECT_EQ(w.Recoveries().size(), 1u);
    }
  });
}

}  // namespace projection_writer_test
}  // namespace vantle::sync
