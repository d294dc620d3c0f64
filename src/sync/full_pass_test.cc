/*
 * Runs whole sync passes against the fake library service and checks what each pass leaves behind:
 * files and their modes, placement and journal rows in the state database, the status files, the
 * log and the requests the fake recorded. Each test builds a PassWorld, which is a configured and
 * logged-in state home beside a root no pass has touched. It then shapes the fake's sections,
 * rows, documents or one-off replies and calls Pass one or more times. Multi-pass tests depend on
 * the fake and the home persisting between calls, so a later pass sees the files, placements and
 * journal the earlier one left. Request counts taken before a pass, or Mark, separate one pass's
 * requests from earlier ones. FileStamps, TreeStamps and SameStamp turn "left alone" into an equal
 * inode and an equal nanosecond modification time.
 */
#include "sync/full_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "re2/re2.h"
#include "sync/agent_docs.h"
#include "sync/local_sync_env.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/projection_writer.h"
#include "sync/recoveries.h"
#include "sync/root_files.h"
#include "sync/root_safety.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_lock.h"
#include "sync/sync_state.h"
#include "testing/fake_library_sync.h"
#include "testing/other_user_dir.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace full_pass_test {

// The key the fake accepts and the credentials carry. A request counts as keyed only when its
// Authorization header is "Bearer " followed by exactly this value.
constexpr char kPassKey[] = "vsk.pass-key";
using testing::kPlanBody;

// A state home with configuration and credentials for the fake, and a sync
// root beside it that no pass has touched yet.
struct PassWorld : testing::SyncHome {
  // The configuration starts from the fixture's scoped one and gets the library-sync scope label
  // and a human id. It is written before the credentials, so the pass finds both. The credentials'
  // CreatedAt reuses the configuration's ConfiguredAt.
  explicit PassWorld(const std::string& base, testing::FakeLibrarySync& fake)
      : testing::SyncHome(base, fake), config(ScopedConfig()) {
    config.ScopeLabel = std::string(kLibrarySyncScopeLabel);
    config.HumanID = "hum_1";
    WriteConfig();
    WriteCredentials({.Version = 1, .APIKey = kPassKey, .CreatedAt = config.ConfiguredAt});
  }
  // Persists the config field. A test changes a member, such as Version, and then calls this
  // before the pass so the change takes effect.
  void WriteConfig() { testing::SyncHome::WriteConfig(config); }

  std::string At(const std::string& rel) const { return root + "/" + rel; }
  std::string Read(const std::string& rel) const { return testing::ReadFileOrEmpty(At(rel)); }

  std::string Placement(const std::string& visible, const std::string& column) {
    return Query("SELECT " + column + " FROM placements WHERE visible_id = '" + visible + "'");
  }
  // Tests compare this text across passes to show that a failed pass did not touch last-sync-at.
  std::string LastSyncAt() const { return testing::ReadFileOrEmpty(lastSyncAtPath(paths)); }

  // Holds the configuration the constructor wrote. Tests edit it and then call WriteConfig.
  Config config;
};

// The row the plan library is expected to carry: revision 3 and the hash of kPlanBody. The first
// test passes it to renderProjectionFile to build the exact bytes expected on disk.
snapshotRow PassPlanRow() {
  return snapshotRow{.VisibleInstanceID = "vis_001",
                     .Section = "my-files",
                     .Kind = "document",
                     .Name = "Plan",
                     .DocSlug = "plan",
                     .Revision = 3,
                     .ContentHash = Sha256Hex(kPlanBody)};
}

using ::vantle::testing::InOwnAndOtherUserDirs;

// InOwnAndOtherUserDirs runs the body once for each base directory it supplies. Each run checks
// the full output of a first pass, then checks that a second pass fetches nothing.
TEST(FullPassTest, OneDocumentIsMirroredWithTheRootFilesAndStatusFiles) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    testing::FakeLibrarySync api({.APIKey = kPassKey});
    testing::ServePlanLibrary(api);
    PassWorld w(base, api);
    Result<OnceResult> result = w.Pass();
    // OutcomeOf gives "ok" or the error message, so a failing pass shows its text in the assertion
    // output.
    ASSERT_EQ(testing::OutcomeOf(result), "ok");
    // The comparison goes through the JSON encoding, so key order and the null form of the empty
    // unsupported list are checked too. Only DocumentsWritten is 1; the other counts stay 0.
    EXPECT_EQ(EncodeJSON(onceResultJSON(*result)),
              EncodeJSON(onceResultJSON({.Root = w.root,
                                         .SnapshotID = "snap_1",
                                         .ScopeLabel = std::string(kLibrarySyncScopeLabel),
                                         .DocumentsWritten = 1})));

    // The projection as the fake serves it for plan. Its ETag is the value the placement row must
    // record afterwards.
    const projectionResponse served{.Slug = "plan",
                                    .Title = "Plan",
                                    .Markdown = kPlanBody,
                                    .Revision = 3,
                                    .ContentHash = Sha256Hex(kPlanBody),
                                    .ETag = "\"e3\""};
    // The file must match renderProjectionFile's output byte for byte, header included, and the
    // header must name the section.
    EXPECT_EQ(w.Read("My Files/Plan.md"),
              renderProjectionFile(api.BaseURL(), served, PassPlanRow()));
    EXPECT_NE(w.Read("My Files/Plan.md").find("\nsection: my-files\n"), std::string::npos);
    // Modes differ by file: the projection is read-only (0444), the root guide is 0644 and the
    // marker is 0600.
    EXPECT_EQ(testing::ModeOf(w.At("My Files/Plan.md")), 0444u);
    EXPECT_EQ(testing::ModeOf(w.At("README.md")), 0644u);
    EXPECT_EQ(testing::ModeOf(w.At(".vantle-sync-root.json")), 0600u);
    Result<SortedJSON> marker = readJSONObject(w.At(".vantle-sync-root.json"));
    ASSERT_TRUE(marker);
    std::vector<std::string> keys;
    for (auto it = marker->begin(); it != marker->end(); ++it) keys.push_back(it.key());
    // SortedJSON iterates keys in sorted order, so the marker must hold exactly these nine keys
    // and no others. The state_home_id must be the SHA-256 hex of the home path.
    EXPECT_EQ(keys, (std::vector<std::string>{"base_url_hash", "config_generation", "created_at",
                                              "human_id_hash", "managed_by", "root_uuid",
                                              "schema_version", "state_home_id", "updated_at"}));
    EXPECT_EQ((*marker)["state_home_id"], Sha256Hex(w.home));

    // last-sync-at holds one UTC RFC 3339 time to the second, followed by a newline, and nothing
    // else.
    EXPECT_TRUE(RE2::FullMatch(w.LastSyncAt(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)"))
        << w.LastSyncAt();
    EXPECT_EQ(testing::ModeOf(lastSyncAtPath(w.paths)), 0600u);
    // With no unsupported sections, the status file holds the JSON null, matching the null that
    // the snapshot_runs row records.
    EXPECT_EQ(testing::ReadFileOrEmpty(unsupportedSectionsPath(w.paths)), "null\n");
    EXPECT_EQ(testing::ModeOf(unsupportedSectionsPath(w.paths)), 0600u);

    EXPECT_EQ(w.Placement("vis_001", "etag"), "\"e3\"");
    EXPECT_EQ(w.Placement("vis_001", "last_seen_snapshot"), "snap_1");
    // The snapshot run is marked complete (1) and records the scope label and a null unsupported
    // list.
    EXPECT_EQ(w.Query("SELECT complete || ' ' || scope_label || ' ' || unsupported_json "
                      "FROM snapshot_runs WHERE snapshot_id = 'snap_1'"),
              "1 " + std::string(kLibrarySyncScopeLabel) + " null");
    // Public documents are looked for (none served), then the snapshot, then
    // the one projection, each with the key.
    std::vector<std::string> keyed;
    // Requests are filtered by the bearer header, so any lookup sent without the key drops out of
    // the list.
    for (const testing::RecordedSyncRequest& r : api.Requests()) {
      if (r.Header("Authorization") == std::string("Bearer ") + kPassKey) keyed.push_back(r.Line());
    }
    EXPECT_EQ(keyed, (std::vector<std::string>{"GET /auth/library-sync/snapshot?v=2",
                                               "GET /docs/plan?projection=library-sync"}));

    // The next pass finds the unchanged document current without fetching it.
    const size_t sent = api.Requests().size();
    // This second pass runs over an unchanged library. It still counts the document as written
    // because it is current, and it preserves nothing. No request sent from the index `sent`
    // onward may target /docs/.
    Result<OnceResult> again = w.Pass();
    ASSERT_EQ(testing::OutcomeOf(again), "ok");
    EXPECT_EQ(again->DocumentsWritten, 1);
    EXPECT_EQ(again->RecoveriesPreserved, 0);
    for (size_t i = sent; i < api.Requests().size(); ++i) {
      EXPECT_FALSE(api.Requests()[i].Path.starts_with("/docs/")) << api.Requests()[i].Line();
    }
  });
}

// Three documents with a page size of 2 give two pages. The first page names cursor-2, which is
// fetched under the snapshot id's pages path. Document 3 is only on that second page, so its file
// proves the later rows were appended.
TEST(FullPassTest, LaterPagesAreFollowedAndTheirRowsAppended) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  api.GenerateDocuments("my-files", 3);
  api.SetPageSize(2);
  PassWorld w(tmp.path(), api);
  Result<OnceResult> result = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(result), "ok");
  EXPECT_EQ(result->DocumentsWritten, 3);
  std::vector<std::string> snapshots;
  for (const std::string& line : api.RequestLines()) {
    if (line.find("/auth/library-sync/snapshot") != std::string::npos) snapshots.push_back(line);
  }
  EXPECT_EQ(snapshots, (std::vector<std::string>{
                           "GET /auth/library-sync/snapshot?v=2",
                           "GET /auth/library-sync/snapshot/snap_1/pages/cursor-2?v=2"}));
  EXPECT_TRUE(testing::PathExists(w.At("My Files/Document 3.md")));
}

// A table test of the two snapshot helpers on hand-built snapshots, with no pass and no service
// involved.
TEST(FullPassTest, SectionChecksAndTheUnsupportedList) {
  struct Case {
    std::vector<snapshotSection> covered;
    std::string outcome;  // the error, or the authoritative ids joined by ","
  };
  // Only "team" gets a label that differs from its id. This shows that the error quotes the label,
  // not the id.
  auto section = [](std::string id, bool covered, bool authoritative, std::string reason = "") {
    return snapshotSection{.ID = id,
                           .Label = id == "team" ? "Team Wiki" : id,
                           .Covered = covered,
                           .Authoritative = authoritative,
                           .Reason = reason};
  };
  // Case 1: "my" passes and "team" fails, with its reason trimmed to "indexing". Case 2: a reason
  // made only of whitespace trims to nothing, so the message has no colon. Case 3: the first
  // failing section ends the check, so x's reason never appears. Case 4: uncovered sections are
  // skipped whatever their authority, which leaves only "my". Case 5: no sections gives an empty
  // set.
  const std::vector<Case> cases = {
      {{section("my", true, true), section("team", true, false, " indexing ")},
       R"(library sync section "Team Wiki" is not authoritative: indexing)"},
      {{section("team", true, false, " \t")},
       R"(library sync section "Team Wiki" is not authoritative)"},
      {{section("team", true, false), section("x", true, false, "later")},
       R"(library sync section "Team Wiki" is not authoritative)"},
      {{section("team", false, false, "off"), section("my", true, true),
        section("shared", false, true)},
       "my"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    snapshotResponse snapshot;
    snapshot.CoveredSections = c.covered;
    Result<std::set<std::string>> ids = authoritativeCoveredSections(snapshot);
    std::string got;
    if (!ids) {
      got = ids.error().message();
    } else {
      // The set yields ids in sorted order, and they are joined with commas so several ids compare
      // as one string.
      for (const std::string& id : *ids) got += (got.empty() ? "" : ",") + id;
    }
    EXPECT_EQ(got, c.outcome) << c.outcome;
  }

  // The list sorts byte-wise. An empty reason drops the colon ("Calendar"). A blank reason is kept
  // as received, giving "Blank:" followed by three spaces, the separator's space plus the reason's
  // two.
  snapshotResponse snapshot;
  snapshot.UnsupportedSections = {{.Label = "Zeta", .Reason = "not yet"},
                                  {.Label = "Calendar", .Reason = ""},
                                  {.Label = "Blank", .Reason = "  "}};
  EXPECT_EQ(unsupportedSectionList(snapshot),
            (std::vector<std::string>{"Blank:   ", "Calendar", "Zeta: not yet"}));
}

// A good first pass sets the baseline. Each case then makes the next snapshot unacceptable and
// changes the document. The pass must fail without writing the new body, and both status files
// must stay exactly as the first pass left them.
TEST(FullPassTest, RefusedSnapshotsWriteNoProjectionAndKeepTheStatusFiles) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  testing::ServePlanLibrary(api);
  // Two unsupported sections are declared. "cal" has an empty reason and lists as the bare label;
  // "mail" lists as "Mail: soon".
  api.SetSections({{.ID = "my-files", .Label = "My Files"}},
                  {{.ID = "cal", .Label = "Calendar", .Reason = ""},
                   {.ID = "mail", .Label = "Mail", .Reason = "soon"}});
  PassWorld w(tmp.path(), api);
  Result<OnceResult> first = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(first), "ok");
  EXPECT_EQ(first->UnsupportedSections, (std::vector<std::string>{"Calendar", "Mail: soon"}));
  // The list file is JSON with a two-space indent and a trailing newline, in sorted order.
  EXPECT_EQ(testing::ReadFileOrEmpty(unsupportedSectionsPath(w.paths)),
            "[\n  \"Calendar\",\n  \"Mail: soon\"\n]\n");
  // The first pass's last-sync-at text. Every refused pass must leave it unchanged.
  const std::string stamp = w.LastSyncAt();

  struct Case {
    std::function<void()> serve;
    std::string error;
  };
  // Case 1 refuses an incomplete snapshot before anything is mirrored. Case 2 makes the snapshot
  // complete again but adds a covered section that is not authoritative. Its reason, " indexing ",
  // appears trimmed in the error.
  const std::vector<Case> cases = {
      {[&] { api.SetSnapshotComplete(false); },
       "library sync snapshot is not complete; refusing to mirror a partial generation"},
      {[&] {
         // The cases share one fake and run in order, so completeness must be restored here or
         // case 2 would fail for case 1's reason.
         api.SetSnapshotComplete(true);
         api.SetSections({{.ID = "my-files", .Label = "My Files"},
                          {.ID = "team-wiki",
                           .Label = "Team Wiki",
                           .Authoritative = false,
                           .Reason = " indexing "}});
       },
       R"(library sync section "Team Wiki" is not authoritative: indexing)"},
  };
  for (const Case& c : cases) {
    c.serve();
    // Each round serves the same new body. The only way "Never written" could reach the file is a
    // pass that should have failed.
    api.ChangeDocument("plan", "# Plan\n\nNever written.\n");
    EXPECT_EQ(testing::OutcomeOf(w.Pass()), c.error);
    EXPECT_EQ(w.Read("My Files/Plan.md").find("Never written"), std::string::npos);
    EXPECT_EQ(w.LastSyncAt(), stamp);
    EXPECT_EQ(testing::ReadFileOrEmpty(unsupportedSectionsPath(w.paths)),
              "[\n  \"Calendar\",\n  \"Mail: soon\"\n]\n");
  }
}

// Each case uses a fresh world with one row and one served projection, and checks when a mismatch
// between the row and the fetched projection fails the pass.
TEST(FullPassTest, ProjectionMustMatchTheRowsRevisionAndHash) {
  struct Case {
    SortedJSON row;
    testing::FakeDocument document;
    std::string outcome;
  };
  const std::string body = "# Doc\n";
  const std::string hash = Sha256Hex(body);
  // Optional arguments let a case leave the revision or hash key out of the row entirely. An
  // absent key is distinct from a present 0 or "".
  auto row = [](std::optional<std::int64_t> revision, std::optional<std::string> contentHash) {
    SortedJSON r = {{"visibleInstanceId", "vis_doc"},
                    {"section", "my-files"},
                    {"kind", "document"},
                    {"name", "Doc"},
                    {"docSlug", "doc"}};
    if (revision) r["revision"] = *revision;
    if (contentHash) r["contentHash"] = *contentHash;
    return r;
  };
  // A row revision, even 0, must equal the fetched revision; a row without one skips that check. A
  // non-empty row hash must equal the fetched hash. When the served hash is omitted, the hash of
  // the body stands in, as the last two cases show. An empty row hash skips the check, even
  // against "feed".
  const std::vector<Case> cases = {
      {row(3, hash),
       {.Slug = "doc", .Markdown = body, .Revision = 4},
       "projection fetch for doc returned revision 4, expected snapshot revision 3"},
      {row(std::nullopt, hash), {.Slug = "doc", .Markdown = body, .Revision = 4}, "ok"},
      {row(0, std::nullopt),
       {.Slug = "doc", .Markdown = body, .Revision = 2},
       "projection fetch for doc returned revision 2, expected snapshot revision 0"},
      {row(1, "abc"),
       {.Slug = "doc", .Markdown = body, .Revision = 1},
       "projection fetch for doc returned content hash " + hash + ", expected snapshot hash abc"},
      {row(1, ""), {.Slug = "doc", .Markdown = body, .Revision = 1, .ContentHash = "feed"}, "ok"},
      {row(1, hash),
       {.Slug = "doc", .Markdown = body, .Revision = 1, .OmitContentHash = true},
       "ok"},
      {row(1, hash.substr(0, 63) + "F"),
       {.Slug = "doc", .Markdown = body, .Revision = 1, .OmitContentHash = true},
       "projection fetch for doc returned content hash " + hash + ", expected snapshot hash " +
           hash.substr(0, 63) + "F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeJSON(c.row));
    testing::TempDir tmp;
    testing::FakeLibrarySync api({.APIKey = kPassKey});
    api.SetSections({{.ID = "my-files", .Label = "My Files"}});
    api.PutDocument(c.document);
    api.SetRows({c.row});
    PassWorld w(tmp.path(), api);
    EXPECT_EQ(testing::OutcomeOf(w.Pass()), c.outcome);
    // The document's file and last-sync-at exist exactly when the pass succeeded, so a mismatch
    // writes neither.
    EXPECT_EQ(testing::PathExists(w.At("My Files/Doc.md")), c.outcome == "ok");
    EXPECT_EQ(testing::PathExists(lastSyncAtPath(w.paths)), c.outcome == "ok");
  }
}

// Rows are handled in snapshot order. A is fetched, written and recorded before B's fetch fails
// with HTTP 500. A keeps its file and placement, B gets neither, and no status file is written.
// The snapshot run stays incomplete (0).
TEST(FullPassTest, FailureOnTheSecondDocumentKeepsTheFirst) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  api.PutDocument({.Slug = "a", .Markdown = "first\n"});
  api.PutDocument({.Slug = "b", .Markdown = "second\n", .Status = 500, .ErrorBody = "boom"});
  api.SetRows({testing::FakeLibrarySync::DocumentRow("vis_a", "my-files", "A", "a"),
               testing::FakeLibrarySync::DocumentRow("vis_b", "my-files", "B", "b")});
  PassWorld w(tmp.path(), api);
  Result<OnceResult> result = w.Pass();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("projection fetch for b failed: HTTP 500"),
            std::string::npos)
      << result.error().message();
  EXPECT_TRUE(testing::PathExists(w.At("My Files/A.md")));
  EXPECT_EQ(w.Placement("vis_a", "path"), w.At("My Files/A.md"));
  EXPECT_FALSE(testing::PathExists(w.At("My Files/B.md")));
  EXPECT_EQ(w.Placement("vis_b", "path"), "<none>");
  EXPECT_FALSE(testing::PathExists(lastSyncAtPath(w.paths)));
  EXPECT_FALSE(testing::PathExists(unsupportedSectionsPath(w.paths)));
  EXPECT_EQ(w.Query("SELECT complete FROM snapshot_runs WHERE snapshot_id = 'snap_1'"), "0");
}

// Placements missing from the next snapshot are removed only within sections still covered and
// authoritative. Files in a section that stops being covered are kept.
TEST(FullPassTest, AbsentPlacementsGoOnlyFromAuthoritativeSections) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}, {.ID = "team-wiki", .Label = "Wiki"}});
  for (const char* slug : {"gone", "folded", "slugless", "wiki", "kept"}) {
    api.PutDocument({.Slug = slug, .Markdown = std::string(slug) + "\n"});
  }
  using Fake = testing::FakeLibrarySync;
  api.SetRows({Fake::DocumentRow("vis_gone", "my-files", "Gone", "gone"),
               Fake::DocumentRow("vis_folded", "my-files", "Folded", "folded"),
               Fake::DocumentRow("vis_slugless", "my-files", "Slugless", "slugless"),
               Fake::DocumentRow("vis_kept", "my-files", "Kept", "kept"),
               Fake::DocumentRow("vis_wiki", "team-wiki", "Wiki", "wiki")});
  PassWorld w(tmp.path(), api);
  ASSERT_EQ(testing::OutcomeOf(w.Pass()), "ok");

  // The next snapshot: one document gone, one now a folder, one without a
  // slug, the wiki no longer covered (and its row gone), one unchanged.
  SortedJSON folder = Fake::DocumentRow("vis_folded", "my-files", "Folded", "");
  folder["kind"] = "folder";
  api.SetSections({{.ID = "my-files", .Label = "My Files"},
                   {.ID = "team-wiki", .Label = "Wiki", .Covered = false, .Authoritative = false}});
  // In this snapshot, vis_folded is now a folder, vis_slugless has an empty slug, and the rows of
  // vis_gone and vis_wiki are gone. The three my-files placements are removed, giving a count of
  // 3, and Kept is written, giving a count of 1.
  api.SetRows({folder, Fake::DocumentRow("vis_slugless", "my-files", "Slugless", ""),
               Fake::DocumentRow("vis_kept", "my-files", "Kept", "kept")});
  const size_t before = api.Requests().size();
  Result<OnceResult> result = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(result), "ok");
  EXPECT_EQ(result->DocumentsWritten, 1);
  EXPECT_EQ(result->DocumentsRemoved, 3);
  EXPECT_EQ(result->RecoveriesPreserved, 0);
  for (const char* gone : {"Gone", "Folded", "Slugless"}) {
    EXPECT_FALSE(testing::PathExists(w.At("My Files/" + std::string(gone) + ".md"))) << gone;
  }
  EXPECT_EQ(w.Placement("vis_gone", "path"), "<none>");
  EXPECT_TRUE(testing::PathExists(w.At("Team Wiki/Wiki.md")));
  EXPECT_EQ(w.Placement("vis_wiki", "path"), w.At("Team Wiki/Wiki.md"));
  EXPECT_TRUE(testing::PathExists(w.At("My Files/Kept.md")));
  // Only the kept document's projection was fetched.
  std::vector<std::string> fetched;
  const std::vector<std::string> lines = api.RequestLines();
  for (size_t i = before; i < lines.size(); ++i) {
    if (lines[i].starts_with("GET /docs/")) fetched.push_back(lines[i]);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"GET /docs/kept?projection=library-sync"}));

  // An edited file of a vanished document is saved before it goes; an empty
  // snapshot removes every placement of the authoritative section.
  const std::string kept = w.At("My Files/Kept.md");
  // The projection is 0444, so the edit is made by unlinking and writing a new 0644 file rather
  // than by changing it in place.
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  testing::WriteFileOrDie(kept, "my own words\n", 0644);
  // An empty snapshot with my-files still authoritative. Kept's edited file is first saved as a
  // recovery and then removed, so 1 is removed and 1 preserved. The uncovered wiki file survives
  // once more.
  api.SetRows({});
  result = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(result), "ok");
  EXPECT_EQ(result->DocumentsWritten, 0);
  EXPECT_EQ(result->DocumentsRemoved, 1);
  EXPECT_EQ(result->RecoveriesPreserved, 1);
  EXPECT_FALSE(testing::PathExists(kept));
  EXPECT_EQ(w.Query("SELECT reason FROM recoveries WHERE visible_id = 'vis_kept'"),
            "local_dirty_before_absent_removal");
  EXPECT_TRUE(testing::PathExists(w.At("Team Wiki/Wiki.md")));
}

// An edited projection is overwritten, but only after the edit is saved as a recovery artifact
// with reason local_dirty_before_overwrite. The file is then written back at 0444 without the
// note.
TEST(FullPassTest, EditedProjectionIsSavedBeforeItIsRewritten) {
  InOwnAndOtherUserDirs([](const std::string& base) {
    testing::FakeLibrarySync api({.APIKey = kPassKey});
    testing::ServePlanLibrary(api);
    PassWorld w(base, api);
    ASSERT_EQ(testing::OutcomeOf(w.Pass()), "ok");
    const std::string plan = w.At("My Files/Plan.md");
    const std::string edited = w.Read("My Files/Plan.md") + "my note\n";
    // The file is replaced rather than opened for writing because the projection is read-only.
    ASSERT_EQ(::unlink(plan.c_str()), 0);
    testing::WriteFileOrDie(plan, edited, 0644);
    Result<OnceResult> result = w.Pass();
    ASSERT_EQ(testing::OutcomeOf(result), "ok");
    EXPECT_EQ(result->DocumentsWritten, 1);
    EXPECT_EQ(result->RecoveriesPreserved, 1);
    EXPECT_EQ(testing::ModeOf(plan), 0444u);
    EXPECT_EQ(w.Read("My Files/Plan.md").find("my note"), std::string::npos);
    const std::string artifact = w.Query(
        "SELECT artifact_path FROM recoveries WHERE reason = "
        "'local_dirty_before_overwrite'");
    // The artifact holds exactly the edited bytes, including the appended note.
    EXPECT_EQ(testing::ReadFileOrEmpty(artifact), edited);
  });
}

// The inode and modification time of each file in dir.
std::map<std::string, std::pair<ino_t, timespec>> FileStamps(const std::string& dir) {
  // Not recursive, and only .md files are stamped. lstat stamps a link as itself, and an entry it
  // cannot stat is skipped.
  std::map<std::string, std::pair<ino_t, timespec>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    if (entry.path().extension() != ".md" || ::lstat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = {st.st_ino, st.st_mtim};
  }
  return out;
}

// Stamps are equal only when the inode and the modification time to the nanosecond both match.
// Replacing the file changes the inode, and writing in place changes the time.
bool SameStamp(const std::pair<ino_t, timespec>& a, const std::pair<ino_t, timespec>& b) {
  return a.first == b.first && a.second.tv_sec == b.second.tv_sec &&
         a.second.tv_nsec == b.second.tv_nsec;
}

// How many projection writes the log reports.
size_t HeaderWrites(const bus::Paths& paths) {
  // Counts occurrences of the event name in the JSON-lines log. The log accumulates across passes,
  // so callers compare running totals.
  const std::string log = testing::ReadFileOrEmpty(paths.Logs + "/vantled.jsonl");
  size_t n = 0;
  for (size_t at = log.find("\"sync.projection.header_written\""); at != std::string::npos;
       at = log.find("\"sync.projection.header_written\"", at + 1)) {
    ++n;
  }
  return n;
}

// A pass over a mirror nothing changed leaves every projection as it is (the
// same inode and modification time), fetches, journals and logs nothing, and
// prints the same result; it only stamps the placements. Every kind of
// change is still written: a body edit (saved first), a header-only edit, a
// move, a changed document and a row without a revision. No pass leaves a
// finished journal operation behind, and each sends all its requests over
// one connection.
TEST(FullPassTest, AnUnchangedMirrorIsLeftAloneAndEveryChangeIsStillWritten) {
  // Six documents, each row carrying revision 1 and the hash of its body. Pass 1 writes all six.
  // Pass 2, an hour later, must repeat pass 1's result and stamps, fetch nothing and log no new
  // header writes. Pass 3, under snap_2, changes five documents and leaves only Kept as it was.
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  const std::vector<std::string> names = {"Body",    "Header",    "Moved",
                                          "Changed", "Unrevised", "Kept"};
  std::vector<SortedJSON> rows;
  for (const std::string& name : names) {
    std::string slug = name;
    // The slug is the name with its first letter lowered, so "Body" is served as "body".
    slug[0] = static_cast<char>(std::tolower(slug[0]));
    const std::string body = "# " + name + "\n\nText.\n";
    api.PutDocument({.Slug = slug, .Title = name, .Markdown = body});
    rows.push_back(testing::FakeLibrarySync::DocumentRow("vis_" + slug, "my-files", name, slug, 1,
                                                         Sha256Hex(body)));
  }
  api.SetRows(rows);
  PassWorld w(tmp.path(), api);
  // Counts journal rows and op files. "0 rows, 0 files" after each pass shows that finished
  // operations were pruned and none were left unfinished.
  auto opsLeft = [&w] {
    return w.Query("SELECT count(*) FROM sync_ops") + " rows, " +
           std::to_string(
               std::distance(std::filesystem::directory_iterator(w.paths.Home + "/sync/ops"),
                             std::filesystem::directory_iterator())) +
           " files";
  };
  // The client ports of the requests since Mark, each once.
  auto connections = [&w, &api] {
    // Collects the client ports of requests since Mark. A single distinct port means the pass sent
    // every request over one connection.
    std::set<int> ports;
    const std::vector<testing::RecordedSyncRequest> all = api.Requests();
    for (size_t i = w.seen; i < all.size(); ++i) ports.insert(all[i].RemotePort);
    return ports.size();
  };
  // Lists only projection fetches among the requests sent since the last Mark.
  auto fetched = [&w] {
    std::vector<std::string> out;
    for (const std::string& line : w.NewRequests()) {
      if (line.starts_with("GET /docs/")) out.push_back(line);
    }
    return out;
  };

  w.Mark();
  Result<OnceResult> first = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(first), "ok");
  EXPECT_EQ(first->DocumentsWritten, 6);
  EXPECT_EQ(fetched().size(), 6u);
  EXPECT_EQ(connections(), 1u);
  // Pass 1 logs six header writes. Pass 2 adds none, and pass 3 adds five, one per rewritten
  // document, for a total of 11.
  EXPECT_EQ(HeaderWrites(w.paths), 6u);
  EXPECT_EQ(opsLeft(), "0 rows, 0 files");
  const auto stamps = FileStamps(w.At("My Files"));
  ASSERT_EQ(stamps.size(), 6u);
  const std::string keptUpdated = w.Placement("vis_kept", "updated_at");

  w.Mark();
  // The clock moves an hour so that Kept's updated_at must grow, which shows the idle pass still
  // stamped the placement.
  w.clock->Advance(std::chrono::hours(1));
  Result<OnceResult> second = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(second), "ok");
  // The unchanged pass must print the same result as the first pass, so unchanged documents still
  // count as written.
  EXPECT_EQ(EncodeJSON(onceResultJSON(*second)), EncodeJSON(onceResultJSON(*first)));
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(HeaderWrites(w.paths), 6u);
  EXPECT_EQ(opsLeft(), "0 rows, 0 files");
  const auto again = FileStamps(w.At("My Files"));
  ASSERT_EQ(again.size(), stamps.size());
  for (const auto& [path, stamp] : stamps) {
    EXPECT_TRUE(SameStamp(again.at(path), stamp)) << path;
  }
  EXPECT_GT(w.Placement("vis_kept", "updated_at"), keptUpdated);

  // Every change but one.
  const std::string body = w.At("My Files/Body.md");
  const std::string edited = w.Read("My Files/Body.md") + "my note\n";
  ASSERT_EQ(::unlink(body.c_str()), 0);
  testing::WriteFileOrDie(body, edited, 0644);
  std::string header = w.Read("My Files/Header.md");
  // 14 is the length of "source: Vantle". The header is altered and written back at 0444, so only
  // its text differs from the projection, not its mode.
  header.replace(header.find("source: Vantle"), 14, "source: Me");
  ASSERT_EQ(::unlink(w.At("My Files/Header.md").c_str()), 0);
  testing::WriteFileOrDie(w.At("My Files/Header.md"), header, 0444);
  // Indices follow the order of names: rows[2] is Moved and rows[4] is Unrevised.
  rows[2]["name"] = "Moved Again";
  rows[4].erase("revision");
  api.SetRows(rows);
  api.ChangeDocument("changed", "# Changed\n\nNew text.\n");
  // A new snapshot id, which every placement must carry once the pass is done.
  api.SetSnapshotID("snap_2");

  w.Mark();
  Result<OnceResult> third = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(third), "ok");
  EXPECT_EQ(third->DocumentsWritten, 6);
  EXPECT_EQ(third->RecoveriesPreserved, 1);
  // Kept is the only document not fetched. The others are fetched in row order, including
  // Unrevised, whose row lost its revision.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"GET /docs/body?projection=library-sync",
                                                 "GET /docs/header?projection=library-sync",
                                                 "GET /docs/moved?projection=library-sync",
                                                 "GET /docs/changed?projection=library-sync",
                                                 "GET /docs/unrevised?projection=library-sync"}));
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(HeaderWrites(w.paths), 11u);
  EXPECT_EQ(opsLeft(), "0 rows, 0 files");
  const auto third_stamps = FileStamps(w.At("My Files"));
  const std::string kept = w.At("My Files/Kept.md");
  // Kept's stamp still equals the first pass's stamp after both later passes.
  EXPECT_TRUE(SameStamp(third_stamps.at(kept), stamps.at(kept)));
  for (const char* written : {"Body", "Header", "Unrevised", "Changed"}) {
    const std::string path = w.At("My Files/" + std::string(written) + ".md");
    // Moved is left out of this loop because its old path no longer exists; it is checked by its
    // new name below.
    EXPECT_FALSE(SameStamp(third_stamps.at(path), stamps.at(path))) << written;
    EXPECT_EQ(testing::ModeOf(path), 0444u) << written;
  }
  EXPECT_EQ(w.Read("My Files/Body.md").find("my note"), std::string::npos);
  // The header edit is undone by the rewrite.
  EXPECT_NE(w.Read("My Files/Header.md").find("source: Vantle"), std::string::npos);
  EXPECT_NE(w.Read("My Files/Changed.md").find("New text."), std::string::npos);
  EXPECT_FALSE(testing::PathExists(w.At("My Files/Moved.md")));
  EXPECT_TRUE(testing::PathExists(w.At("My Files/Moved Again.md")));
  // Only one recovery is saved. The header-only edit is rewritten without being preserved.
  EXPECT_EQ(w.Query("SELECT group_concat(reason) FROM recoveries"), "local_dirty_before_overwrite");
  EXPECT_EQ(w.Query("SELECT group_concat(DISTINCT last_seen_snapshot) FROM placements"), "snap_2");
}

// The one-document library, with every public agent document served as its
// file name and " v1" ("index v1" for /llms.txt).
void ServePlanLibraryAndAgentDocs(testing::FakeLibrarySync& api) {
  // Each public doc body carries a version tag, so later tests can tell whether a doc was
  // refetched and rewritten.
  testing::ServePlanLibrary(api);
  api.SetPublicDoc("/llms.txt", "index v1");
  for (const publicAgentDoc& doc : kPublicAgentDocs) {
    api.SetPublicDoc(std::string(doc.Path), std::string(doc.File) + " v1");
  }
}

// A pass cut short leaves its unfinished journal entries, rows and files.
// The next pass replays them (the interrupted write's file saved and
// deleted), writes the document again and leaves none of them behind.
TEST(FullPassTest, UnfinishedWriteIsReplayedBeforeTheDocumentIsWrittenAgain) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  testing::ServePlanLibrary(api);
  PassWorld w(tmp.path(), api);
  ASSERT_EQ(testing::OutcomeOf(w.Pass()), "ok");
  const std::string plan = w.At("My Files/Plan.md");
  std::vector<std::string> unfinished;
  {
    // A write interrupted after its journal entry began, beside a removal of
    // the same pass that never finished either.
    syncState state = *openSyncState(w.paths, w.clock);
    // A write for vis_001 at the plan path and a removal for the unknown vis_009, both under
    // snap_0, are begun here. Closing the state without finishing them leaves each as a started
    // row with its op file.
    Result<syncOp> write = state.beginOp(kOpWriteProjection, "vis_001", "plan", plan, "snap_0");
    ASSERT_TRUE(write);
    Result<syncOp> removal = state.beginOp("remove_absent_projection", "vis_009", "gone",
                                           w.At("My Files/Gone.md"), "snap_0");
    ASSERT_TRUE(removal);
    unfinished = {write->ID, removal->ID};
    (void)state.Close();
  }
  auto left = [&w, &unfinished] {
    std::string out;
    for (const std::string& id : unfinished) {
      out += w.Query("SELECT state FROM sync_ops WHERE id = '" + id + "'") +
             (testing::PathExists(syncOpFilePath(w.paths, id)) ? " file; " : " no file; ");
    }
    return out;
  };
  ASSERT_EQ(left(), "started file; started file; ");

  // The replay records one incomplete_write_replayed recovery, yet RecoveriesPreserved stays 0 for
  // this pass.
  Result<OnceResult> result = w.Pass();
  ASSERT_EQ(testing::OutcomeOf(result), "ok");
  EXPECT_EQ(result->RecoveriesPreserved, 0);
  EXPECT_EQ(w.Query("SELECT count(*) FROM recoveries WHERE reason = 'incomplete_write_replayed'"),
            "1");
  EXPECT_EQ(left(), "<none> no file; <none> no file; ");
  EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(w.paths.Home + "/sync/ops"));
  // The replay ran first: the pass wrote the document back afterwards.
  EXPECT_EQ(testing::ModeOf(plan), 0444u);
  // The placement still points at the plan file after the replay and the rewrite.
  EXPECT_EQ(w.Placement("vis_001", "path"), plan);

  // Later passes find nothing to replay again.
  ASSERT_EQ(testing::OutcomeOf(w.Pass()), "ok");
  EXPECT_EQ(w.Query("SELECT count(*) FROM recoveries"), "1");
  EXPECT_EQ(w.Query("SELECT count(*) FROM sync_ops"), "0");
}

// The inode and modification time of every regular file below dir, by path;
// links are not followed.
std::map<std::string, std::pair<ino_t, timespec>> TreeStamps(const std::string& dir) {
  // Recursive. lstat and S_ISREG skip directories and links, so a link is never followed and never
  // stamped.
  std::map<std::string, std::pair<ino_t, timespec>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[entry.path().string()] = {st.st_ino, st.st_mtim};
  }
  return out;
}

// A pass over a library where nothing changed, on a clock that stands still,
// rewrites none of the files it generates: the root guide, the marker, the
// docs folder with its manifest and the unsupported list keep their inode and
// modification time (only the state database and last-sync-at are written).
// A file whose bytes change is still written, and one that only lost its
// mode gets it back in place.
TEST(FullPassTest, AnIdlePassRewritesNoGeneratedFile) {
  // A FakeClock that moves only when advanced. Generated files that carry timestamps then have
  // identical bytes on an idle pass, so any new stamp means a real rewrite.
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  ServePlanLibraryAndAgentDocs(api);
  PassWorld w(tmp.path(), api);
  auto still = std::make_shared<FakeClock>(*ParseRFC3339("2026-03-04T05:06:07Z"));
  // Calls OnceWithClock directly so the pass uses the still clock rather than the world's own
  // clock.
  auto pass = [&w, &still] {
    return testing::OutcomeOf(OnceWithClock(Context::Background(), w.Options(), still));
  };
  // Stamps everything under the root and the state home's sync folder. Database files (any path
  // containing /library.sqlite) and last-sync-at are left out because every pass writes them.
  auto files = [&w] {
    std::map<std::string, std::pair<ino_t, timespec>> stamps = TreeStamps(w.root);
    for (const auto& [path, stamp] : TreeStamps(w.paths.Home + "/sync")) {
      if (path.find("/library.sqlite") != std::string::npos || path == lastSyncAtPath(w.paths)) {
        continue;
      }
      stamps.emplace(path, stamp);
    }
    return stamps;
  };
  const std::string docs = w.At("_Vantle Docs");
  const std::string readme = w.At("README.md");
  const std::string marker = w.At(".vantle-sync-root.json");
  const std::string manifest = localAgentDocsMarkerPath(w.root);
  const std::string unsupported = unsupportedSectionsPath(w.paths);
  // The generated files: the guide, the marker, the docs manifest, the unsupported list, and the
  // docs folder's README, llms.txt and each public agent doc.
  std::set<std::string> generated = {
      readme, marker, manifest, unsupported, docs + "/README.md", docs + "/llms.txt"};
  for (const publicAgentDoc& doc : kPublicAgentDocs) {
    generated.insert(docs + "/" + std::string(doc.File));
  }

  ASSERT_EQ(pass(), "ok");
  const auto first = files();
  // The first pass must have created every generated file.
  for (const std::string& path : generated) EXPECT_TRUE(first.contains(path)) << path;
  ASSERT_EQ(pass(), "ok");
  const auto second = files();
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [path, stamp] : first) {
    ASSERT_TRUE(second.contains(path)) << path;
    EXPECT_TRUE(SameStamp(second.at(path), stamp)) << path;
  }

  // The guide back at the earlier text, one document changed, another's mode
  // lost, an unsupported section, and an hour later (the marker's and the
  // manifest's updated_at).
  ASSERT_EQ(::unlink(readme.c_str()), 0);
  // The guide is set back to rootReadmeContentWithRecover. The pass replaces it with
  // rootReadmeContent, so that text is treated as generated rather than as the user's own.
  testing::WriteFileOrDie(readme, std::string(rootReadmeContentWithRecover), 0644);
  api.SetPublicDoc("/llms/reference.txt", "reference.txt v2");
  // llms.txt loses only its read-only mode. The pass restores 0444 while its stamp stays the same.
  ASSERT_EQ(::chmod((docs + "/llms.txt").c_str(), 0644), 0);
  api.SetSections({{.ID = "my-files", .Label = "My Files"}},
                  {{.ID = "chats", .Label = "Chats", .Covered = false, .Reason = "not yet"}});
  still->Advance(std::chrono::hours(1));
  const auto before = files();
  ASSERT_EQ(pass(), "ok");
  const auto third = files();
  // Exactly these five get a new stamp: the guide (old text), the marker and manifest (updated_at
  // follows the clock), the unsupported list (new entry) and reference.txt (new body). Every other
  // file keeps its stamp.
  const std::set<std::string> rewritten = {readme, marker, manifest, unsupported,
                                           docs + "/reference.txt"};
  for (const auto& [path, stamp] : before) {
    ASSERT_TRUE(third.contains(path)) << path;
    EXPECT_EQ(!SameStamp(third.at(path), stamp), rewritten.contains(path)) << path;
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(readme), rootReadmeContent);
  EXPECT_EQ(testing::ReadFileOrEmpty(docs + "/reference.txt"), "reference.txt v2");
  EXPECT_EQ(testing::ModeOf(docs + "/llms.txt"), 0444u);
  EXPECT_EQ(testing::ReadFileOrEmpty(unsupported), "[\n  \"Chats: not yet\"\n]\n");
  // The marker's updated_at is the still clock's start plus the hour it was advanced.
  EXPECT_EQ((*readJSONObject(marker))["updated_at"], "2026-03-04T06:06:07Z");
}

// The second pass keeps a key the user added to the marker and a guide the user wrote, caps an
// oversized public doc, and keeps the old copy of a doc the service now answers with 404. A link
// in place of the docs folder then fails the pass.
TEST(FullPassTest, SecondPassKeepsWhatIsNotGeneratedAndRefusesALinkedDocsFolder) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  ServePlanLibraryAndAgentDocs(api);
  PassWorld w(tmp.path(), api);
  ASSERT_EQ(testing::OutcomeOf(w.Pass()), "ok");
  const std::string docs = w.At("_Vantle Docs");
  EXPECT_EQ(testing::ReadFileOrEmpty(docs + "/reference.txt"), "reference.txt v1");

  Result<SortedJSON> marker = readJSONObject(w.At(".vantle-sync-root.json"));
  ASSERT_TRUE(marker);
  (*marker)["note"] = "mine";
  ASSERT_TRUE(writeJSON0600(w.At(".vantle-sync-root.json"), *marker));
  const std::string readme = w.At("README.md");
  ASSERT_EQ(::unlink(readme.c_str()), 0);
  testing::WriteFileOrDie(readme, "my own guide\n", 0644);
  // 3 << 20 bytes (3 MiB) are served. The file is expected to hold only the first 2 << 20 bytes (2
  // MiB).
  const std::string big(3 << 20, 'x');
  api.SetPublicDoc("/llms.txt", big);
  // A 404 for reference.txt leaves the v1 copy from the first pass in place.
  api.SetPublicDoc("/llms/reference.txt", "", 404);

  ASSERT_EQ(testing::OutcomeOf(w.Pass()), "ok");
  Result<SortedJSON> after = readJSONObject(w.At(".vantle-sync-root.json"));
  ASSERT_TRUE(after);
  // The marker keeps its created_at and root_uuid across passes; only updated_at moves.
  EXPECT_EQ((*after)["created_at"], (*marker)["created_at"]);
  EXPECT_EQ((*after)["root_uuid"], (*marker)["root_uuid"]);
  EXPECT_EQ((*after)["note"], "mine");
  EXPECT_NE((*after)["updated_at"], (*marker)["updated_at"]);
  EXPECT_EQ(testing::ReadFileOrEmpty(readme), "my own guide\n");
  EXPECT_EQ(testing::ReadFileOrEmpty(docs + "/llms.txt"), big.substr(0, 2 << 20));
  EXPECT_EQ(testing::ReadFileOrEmpty(docs + "/reference.txt"), "reference.txt v1");
  bool named = false;
  // The runtime environment must name the docs folder as VANTLE_LOCAL_DOCS_ROOT.
  for (const std::string& entry : bus::localSyncRuntimeEnv(w.paths, *w.clock)) {
    if (entry == "VANTLE_LOCAL_DOCS_ROOT=" + docs) named = true;
  }
  EXPECT_TRUE(named);

  // A link in the docs folder's place fails the pass before the snapshot.
  std::filesystem::remove_all(docs);
  std::filesystem::create_directories(tmp.Join("elsewhere"));
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), docs.c_str()), 0);
  const size_t before = api.Requests().size();
  EXPECT_EQ(testing::OutcomeOf(w.Pass()), "managed path refuses symlink: " + docs);
  for (size_t i = before; i < api.Requests().size(); ++i) {
    EXPECT_EQ(api.Requests()[i].Line().find("/auth/library-sync/snapshot"), std::string::npos);
  }
}

// Each case breaks the configuration or credentials after the world is built. The pass must fail
// without creating the root and without sending any request.
TEST(FullPassTest, NothingTouchesTheRootBeforeTheConfigurationAndItsChecksPass) {
  struct Case {
    std::string name;
    std::function<void(PassWorld&)> setup;
    std::string error;  // "" when it is the read's own not-exist error
  };
  const std::vector<Case> cases = {
      {"no configuration", [](PassWorld& w) { ::unlink(configPath(w.paths).c_str()); }, ""},
      {"newer configuration",
       [](PassWorld& w) {
         // Version 2 is above what this binary reads, so the configuration is refused as written
         // by a newer binary.
         w.config.Version = 2;
         w.WriteConfig();
       },
       "sync config was written by a newer vantle binary"},
      {"no key",
       [](PassWorld& w) {
         // The credentials are rewritten with only Version set, so api_key is absent.
         ASSERT_TRUE(writeJSON0600(credentialsPath(w.paths), credentialsJSON({.Version = 1})));
       },
       "sync credentials are missing api_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::FakeLibrarySync api({.APIKey = kPassKey});
    testing::ServePlanLibrary(api);
    PassWorld w(tmp.path(), api);
    c.setup(w);
    Result<OnceResult> result = w.Pass();
    ASSERT_FALSE(result);
    if (c.error.empty()) {
      EXPECT_TRUE(result.error().IsErrno(ENOENT)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_FALSE(testing::PathExists(w.root));
    EXPECT_TRUE(api.Requests().empty());
  }

  // A marker of another state home: refused before anything in the root
  // changes and before any request.
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  testing::ServePlanLibrary(api);
  PassWorld w(tmp.path(), api);
  // The root is created by hand with a marker whose state_home_id differs. The refused pass must
  // leave the marker's bytes as they were and write no README.
  std::filesystem::create_directories(w.root);
  ::chmod(w.root.c_str(), 0755);
  const std::string foreign = "{\"managed_by\": \"vantle sync\", \"state_home_id\": \"other\"}\n";
  testing::WriteFileOrDie(w.At(".vantle-sync-root.json"), foreign, 0600);
  EXPECT_EQ(testing::OutcomeOf(w.Pass()),
            "sync root belongs to a different account, server, or VANTLE_HOME (state_home_id "
            "mismatch)");
  EXPECT_EQ(w.Read(".vantle-sync-root.json"), foreign);
  EXPECT_FALSE(testing::PathExists(w.At("README.md")));
  EXPECT_TRUE(api.Requests().empty());
}

// The test thread holds the lock, so the pass thread must block: no request within 300 ms, not
// done, and no root created. Releasing the lock with Close lets the pass finish ok.
TEST(FullPassTest, APassWaitsForTheSyncLock) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  testing::ServePlanLibrary(api);
  PassWorld w(tmp.path(), api);
  ASSERT_TRUE(ensurePrivateDirs(w.paths));
  Result<syncLock> held = acquireSyncLock(w.paths);
  ASSERT_TRUE(held);
  // Atomic because the pass thread writes it and the test thread reads it.
  std::atomic<bool> done = false;
  // Starts as a failure, so a pass that never ran cannot read as ok.
  Result<OnceResult> result = Fail("not run");
  std::thread pass([&] {
    result = w.Pass();
    done = true;
  });
  // Nothing is asked of the service while another holder has the lock.
  EXPECT_FALSE(api.WaitForRequests(1, std::chrono::milliseconds(300)));
  EXPECT_FALSE(done);
  EXPECT_FALSE(testing::PathExists(w.root));
  ASSERT_TRUE(held->Close());
  pass.join();
  EXPECT_EQ(testing::OutcomeOf(result), "ok");
}

// A snapshot page without rows whose pageInfo names next.
testing::FakeReply SnapshotPageNaming(const std::string& next) {
  // An empty page whose pageInfo names next and is not partial. Queued once in place of the fake's
  // page, it bends the cursor chain back on itself.
  testing::FakeReply page;
  page.Body = EncodeJSON(SortedJSON{{"rows", SortedJSON::array()},
                                    {"pageInfo", {{"nextCursor", next}, {"partial", false}}}});
  return page;
}

// A library of documents with odd texts, one row each, served by api.
struct OddLibrary {
  // Two sections, so rows can be placed either in my-files or in the section that carries identity
  // values.
  explicit OddLibrary(testing::FakeLibrarySync& fake) : api(fake) {
    api.SetSections({{.ID = "my-files", .Label = "My Files"},
                     {.ID = "kestrune-brains", .Label = "Kestrune brains"}});
  }
  static std::string Body(const std::string& visible) { return "# " + visible + "\n\nbody\n"; }
  // Serves doc under slug (body, tag and, when doc has one, its hash in the
  // row too) with a row of section; the row stays open to changes until the
  // first pass.
  SortedJSON& Add(const std::string& visible, const std::string& slug, testing::FakeDocument doc,
                  const std::string& section = "my-files") {
    // The visible id serves as the row's name and, through Body, as the document's heading. The
    // ETag is the quoted visible id.
    doc.Slug = slug;
    doc.Markdown = Body(visible);
    doc.ETag = "\"" + visible + "\"";
    SortedJSON row = testing::FakeLibrarySync::DocumentRow(visible, section, visible, slug);
    // Only a document with its own hash puts contentHash into the row, so the row and the
    // projection carry the same odd form.
    if (!doc.ContentHash.empty()) row["contentHash"] = doc.ContentHash;
    api.PutDocument(doc);
    rows.push_back(std::move(row));
    // Returns the stored row so the caller can add keys before PassTwiceSavingNothing copies the
    // rows to the fake.
    return rows.back();
  }
  // Two passes over the library: each writes every document and saves no
  // recovery, and every file reads back as its projection.
  void PassTwiceSavingNothing(PassWorld& w) {
    // The rows are copied into the fake once, so later edits to rows do not reach it.
    api.SetRows(std::vector<SortedJSON>(rows.begin(), rows.end()));
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      Result<OnceResult> result = w.Pass();
      ASSERT_EQ(testing::OutcomeOf(result), "ok");
      EXPECT_EQ(result->DocumentsWritten, static_cast<std::int64_t>(rows.size()));
      EXPECT_EQ(result->RecoveriesPreserved, 0);
      for (const SortedJSON& row : rows) {
        const std::string visible = row["visibleInstanceId"].get<std::string>();
        // Every file must parse as a recognised projection with the expected body on both passes,
        // and no recovery may be saved. This shows that each pass reads its own header back as
        // unedited.
        const parsedProjection parsed =
            parseProjectionFile(testing::ReadFileOrEmpty(w.Placement(visible, "path")));
        EXPECT_TRUE(parsed.recognised) << visible;
        EXPECT_EQ(parsed.body, Body(visible)) << visible;
      }
    }
    EXPECT_EQ(w.Query("SELECT count(*) FROM recoveries"), "0");
    EXPECT_EQ(countMarkdownFiles(recoveryDir(w.paths)), 0);
  }
  testing::FakeLibrarySync& api;
  std::deque<SortedJSON> rows;  // references to rows stay valid as rows are added
};

// Three documents with a page size of 1 give a chain of cursors. The queued pages replace cursor-2
// (and cursor-3) once, so the chain returns to cursor-2.
TEST(FullPassTest, ARepeatedSnapshotCursorEndsThePassAndFreesTheLock) {
  const std::string pages = "/auth/library-sync/snapshot/snap_1/pages/";
  const struct {
    const char* name;
    // Pages served once in place of the fake's own: cursor, and the cursor
    // the page names next.
    std::vector<std::pair<std::string, std::string>> served;
    std::vector<std::string> requested;
  } cases[] = {
      {"a page names itself",
       {{"cursor-2", "cursor-2"}},
       {"GET /auth/library-sync/snapshot?v=2", "GET " + pages + "cursor-2?v=2"}},
      {"two pages name each other",
       {{"cursor-2", "cursor-3"}, {"cursor-3", "cursor-2"}},
       {"GET /auth/library-sync/snapshot?v=2", "GET " + pages + "cursor-2?v=2",
        "GET " + pages + "cursor-3?v=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::FakeLibrarySync api({.APIKey = kPassKey});
    api.SetSections({{.ID = "my-files", .Label = "My Files"}});
    api.GenerateDocuments("my-files", 3);
    api.SetPageSize(1);
    for (const auto& [cursor, next] : c.served) {
      api.QueueReplyOnce("GET", pages + cursor, SnapshotPageNaming(next));
    }
    PassWorld w(tmp.path(), api);
    Result<OnceResult> looped = w.Pass();
    // Both cases report cursor-2 as the repeat. In the first, cursor-2 names itself; in the
    // second, cursor-3 names it back.
    EXPECT_EQ(testing::OutcomeOf(looped),
              "library sync snapshot page cursor \"cursor-2\" repeats a cursor already followed "
              "in this pass");
    std::vector<std::string> snapshots;
    for (const std::string& line : api.RequestLines()) {
      if (line.find("/auth/library-sync/snapshot") != std::string::npos) snapshots.push_back(line);
    }
    // Requests stop at the page that names a repeated cursor; the repeated cursor is never fetched
    // again.
    EXPECT_EQ(snapshots, c.requested);
    EXPECT_FALSE(testing::PathExists(w.At("My Files/Document 1.md")));
    EXPECT_FALSE(testing::PathExists(lastSyncAtPath(w.paths)));

    // The lock was let go: the next pass takes it and mirrors the library.
    Result<OnceResult> next = w.Pass();
    ASSERT_EQ(testing::OutcomeOf(next), "ok");
    EXPECT_EQ(next->DocumentsWritten, 3);
  }
}

TEST(FullPassTest, HeaderTextsOfTheServiceStillReadBackAsUntouched) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  OddLibrary library(api);
  const std::string marker = "vantle:projection:end -->";
  // The end marker in the canonical URL's path, in a section and in Kestrune
  // identity values.
  library.Add("vis_url", "url", {.CanonicalURL = "https://x.test/docs/" + marker + "tail?q=1#f"});
  // Here the section id itself contains the end marker.
  library.Add("vis_section", "section", {}, "notes " + marker);
  SortedJSON& brain = library.Add("vis_brain", "brain", {}, "kestrune-brains");
  brain["kestruneBotHandle"] = marker;
  brain["kestruneBrainNodeId"] = "node " + marker;
  // Headers past the 8192-byte window: a long slug (twice, in the URL made
  // from it) and long identity values.
  library.Add("vis_long", std::string(6000, 'l'), {});
  SortedJSON& wide = library.Add("vis_wide", "wide", {}, "kestrune-brains");
  wide["kestruneBrainContainerId"] = std::string(5000, 'c');
  wide["kestruneBrainRootFolderId"] = std::string(5000, 'r');
  // Content hashes not in the form of a lower-case hex SHA-256.
  std::string upper = Sha256Hex(OddLibrary::Body("vis_upper"));
  // An upper-case hex hash; the next document uses a "sha256:"-prefixed one. Neither may make the
  // pass treat the file as edited.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  library.Add("vis_upper", "upper", {.ContentHash = upper});
  library.Add("vis_prefixed", "prefixed",
              {.ContentHash = "sha256:" + Sha256Hex(OddLibrary::Body("vis_prefixed"))});
  PassWorld w(tmp.path(), api);
  ASSERT_NO_FATAL_FAILURE(library.PassTwiceSavingNothing(w));
  for (const char* visible : {"vis_url", "vis_section", "vis_brain", "vis_long", "vis_wide"}) {
    const std::string file = testing::ReadFileOrEmpty(w.Placement(visible, "path"));
    // find and rfind agree only when the end marker occurs at most once. It must also end within
    // the first 8192 bytes.
    EXPECT_EQ(file.find(marker), file.rfind(marker)) << visible << ": one end marker";
    EXPECT_LE(file.find(marker) + marker.size(), 8192u) << visible;
  }
}

TEST(FullPassTest, SlugsThatAreNoPlainPathSegmentAreFetchedAsOne) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kPassKey});
  OddLibrary library(api);
  // Each slug is paired with the path segment expected in the request. Space, newline, "?", "#"
  // and "/" are percent-encoded, so the whole slug stays one segment, while the dots are left as
  // they are.
  const std::vector<std::pair<std::string, std::string>> slugs = {{"a b", "a%20b"},
                                                                  {"new\nline", "new%0Aline"},
                                                                  {"what?", "what%3F"},
                                                                  {"frag#ment", "frag%23ment"},
                                                                  {"../../x", "..%2F..%2Fx"}};
  int n = 0;
  for (const auto& [slug, escaped] : slugs)
    library.Add("vis_slug_" + std::to_string(++n), slug, {});
  PassWorld w(tmp.path(), api);
  ASSERT_NO_FATAL_FAILURE(library.PassTwiceSavingNothing(w));
  std::vector<std::string> fetched;
  for (const std::string& line : api.RequestLines()) {
    if (line.starts_with("GET /docs/")) fetched.push_back(line);
  }
  std::vector<std::string> want;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [slug, escaped] : slugs) {
      want.push_back("GET /docs/" + escaped + "?projection=library-sync");
    }
  }
  // Every slug is fetched on both passes, in row order, and always in its escaped form.
  EXPECT_EQ(fetched, want);
}

}  // namespace full_pass_test
}  // namespace vantle::sync
