/*
 * Tests the refresh of projection files from live events. Each test starts from a home mirrored by
 * one full pass, then runs a refresh against the fake service. It checks the outcome string, the
 * requests sent since the pass, the file's body, mode and inode, the stored tag and snapshot
 * column, the op journal and the count of header-write log lines. It also checks that a held sync
 * lock delays a refresh, and the local repair decision for one placement.
 */
#include "sync/projection_refresh.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "sync/full_pass.h"
#include "sync/projection_file.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_lock.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace projection_refresh_test {

// Key the fixture home is configured with; passed as it stands to MirroredPlanHome.
constexpr char kRefreshKey[] = "vsk.refresh-key";
// A fetch of plan as the fake records it; cases append the stored tag in brackets when the fetch
// is conditional.
constexpr char kRefreshPlanGet[] = "GET /docs/plan?projection=library-sync";

// Uses lstat, so a symlink is described as itself. A failed call leaves the value-initialised
// struct, so a missing file reads as inode 0 and mode 0.
struct stat RefreshStat(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st;
}

// A state home configured for the fake, and its root after one full pass over
// the one-document library ("Plan", slug plan, etag "e3"), with a second
// placement of the same document in Shared With Me when asked.
struct RefreshWorld : testing::MirroredPlanHome {
  explicit RefreshWorld(bool twoPlacements = false)
      : testing::MirroredPlanHome(kRefreshKey, twoPlacements) {}

  // Runs with a background context, the fixture's options and its clock, so stored times follow
  // the fixture's clock.
  Result<RefreshResult> Refresh(const LiveEvent& event) {
    return RefreshProjectionWithClock(Context::Background(), Options(), event, clock);
  }
  std::string Column(const std::string& visible, const std::string& column) {
    syncState state = *openSyncState(paths, clock);
    Statement st = *state.db().Prepare("SELECT " + column +
                                       " FROM placements WHERE visible_id = ?");
    EXPECT_TRUE(st.BindText(1, visible));
    Result<bool> row = st.Step();
    std::string out = !row || !*row ? "<none>" : st.ColumnText(0).value_or("<null>");
    (void)state.Close();
    return out;
  }
  // How many projection writes the log reports.
  size_t HeaderWrites() const {
    // Counts every occurrence of the event name in the log, resuming one byte past each match. A
    // missing log reads as empty and gives 0.
    const std::string log = testing::ReadFileOrEmpty(paths.Logs + "/vantled.jsonl");
    size_t n = 0;
    for (size_t at = log.find("sync.projection.header_written"); at != std::string::npos;
         at = log.find("sync.projection.header_written", at + 1)) {
      ++n;
    }
    return n;
  }
  // Rows in the op journal, read through a fresh sync state. Comparing counts before and after a
  // refresh shows whether an op was left behind.
  std::int64_t OpCount() {
    syncState state = *openSyncState(paths, clock);
    Statement st = *state.db().Prepare("SELECT count(*) FROM sync_ops");
    EXPECT_TRUE(st.Step());
    const std::int64_t n = st.ColumnInt64(0);
    (void)state.Close();
    return n;
  }
};

// Flattens a result into one string so the tables can compare it. For example, Rewritten 2 with
// NotModified 0 and no full pass gives "rewritten=2 notModified=0"; an error gives only its
// message.
std::string RefreshOutcome(const Result<RefreshResult>& r) {
  if (!r) return r.error().message();
  return "rewritten=" + std::to_string(r->Rewritten) +
         " notModified=" + std::to_string(r->NotModified) +
         (r->FullPassNeeded ? " fullPass" : "");
}

// Each case gets a fresh world, so a setup or a failed refresh cannot carry into the next case.
TEST(ProjectionRefreshTest, OutcomesAgainstTheService) {
  const std::string get = kRefreshPlanGet;
  static const std::string changed = "# Plan\n\nSecond draft.\n";
  struct Case {
    std::string name;
    std::function<void(RefreshWorld&)> setup;
    LiveEvent event;
    std::string outcome;
    std::vector<std::string> requests;  // since the first pass
    std::string body;                   // the file's body afterwards
    std::string etag = "\"e3\"";        // the placement's stored tag afterwards
  };
  const std::vector<Case> cases = {
      {"intact file answered 304", nullptr, {.Slug = "plan"}, "rewritten=0 notModified=1",
       {get + " [\"e3\"]"}, testing::kPlanBody},
      {"writable file answered 304 is fetched again",
       [](RefreshWorld& w) { ::chmod(w.Plan().c_str(), 0644); },
       {.Slug = "plan"}, "rewritten=1 notModified=0", {get + " [\"e3\"]", get},
       testing::kPlanBody},
      {"deleted file answered 304 is fetched again",
       [](RefreshWorld& w) { ::unlink(w.Plan().c_str()); },
       {.Slug = "plan"}, "rewritten=1 notModified=0", {get + " [\"e3\"]", get},
       testing::kPlanBody},
      {"refused with 500",
       [](RefreshWorld& w) {
         // The expected message keeps the 4090 x's and then "tai". The raw body's first 4096 bytes
         // are "  \n", the x's and "tai", so this is consistent with a cut at that length followed
         // by trimming of the leading whitespace.
         w.api.PutDocument({.Slug = "plan", .Status = 500,
                            .ErrorBody = "  \n" + std::string(4090, 'x') + "tail-cut\n"});
       },
       {.Slug = "plan"}, "projection fetch for plan failed: HTTP 500 " + std::string(4090, 'x') +
                             "tai",
       {get + " [\"e3\"]"}, testing::kPlanBody},
      {"stale answer",
       [](RefreshWorld& w) {
         // Revision 11 is below the event's 12, so the answer is refused; the file and the stored
         // tag "e3" stay.
         w.api.PutDocument({.Slug = "plan", .Markdown = changed, .Revision = 11,
                            .ETag = "\"e11\""});
       },
       {.Slug = "plan", .Revision = 12},
       "projection fetch for plan returned stale revision 11, expected at least 12",
       {get + " [\"e3\"]"}, testing::kPlanBody},
      {"newer answer with another hash is written",
       [](RefreshWorld& w) {
         // Revision 13 is past the event's 12, so a hash that differs from the event's is accepted
         // and the new tag is stored.
         w.api.PutDocument({.Slug = "plan", .Markdown = changed, .Revision = 13,
                            .ETag = "\"e13\""});
       },
       {.Slug = "plan", .Revision = 12, .ContentHash = std::string(64, 'a')},
       "rewritten=1 notModified=0", {get + " [\"e3\"]"}, changed, "\"e13\""},
      {"answer of the event's revision with another hash",
       [](RefreshWorld& w) {
         // At exactly the event's revision the hashes must agree; the error names both of them.
         w.api.PutDocument({.Slug = "plan", .Markdown = changed, .Revision = 12,
                            .ETag = "\"e12\""});
       },
       {.Slug = "plan", .Revision = 12, .ContentHash = std::string(64, 'a')},
       "projection fetch for plan returned content hash " + Sha256Hex(changed) +
           ", expected event hash " + std::string(64, 'a'),
       {get + " [\"e3\"]"}, testing::kPlanBody},
      {"answer without etag takes the header's",
       [](RefreshWorld& w) {
         // The reply body omits the hash and the tag. The stored tag "e4" therefore comes from the
         // reply's header, and the event hash matches the new body.
         w.api.PutDocument({.Slug = "plan", .Markdown = changed, .Revision = 4,
                            .ETag = "\"e4\"", .OmitContentHash = true, .OmitETag = true});
       },
       {.Slug = "plan", .Revision = 4, .ContentHash = Sha256Hex(changed)},
       "rewritten=1 notModified=0", {get + " [\"e3\"]"}, changed, "\"e4\""},
      {"document gone asks for a full pass",
       [](RefreshWorld& w) { w.api.RemoveDocument("plan"); },
       {.Slug = "plan"}, "rewritten=0 notModified=0 fullPass", {get + " [\"e3\"]"},
       testing::kPlanBody},
      {"document forbidden asks for a full pass",
       [](RefreshWorld& w) { w.api.PutDocument({.Slug = "plan", .Status = 403}); },
       {.Slug = "plan"}, "rewritten=0 notModified=0 fullPass", {get + " [\"e3\"]"},
       testing::kPlanBody},
      {"slug without placement", nullptr, {.Slug = "other"},
       "rewritten=0 notModified=0 fullPass", {}, testing::kPlanBody},
      {"event without slug", nullptr, {}, "rewritten=0 notModified=0 fullPass", {},
       testing::kPlanBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshWorld w;
    if (c.setup) c.setup(w);
    // Taken before the refresh so the inode can show whether the file was replaced.
    const struct stat before = RefreshStat(w.Plan());
    const std::int64_t opsBefore = w.OpCount();
    const size_t writesBefore = w.HeaderWrites();
    EXPECT_EQ(RefreshOutcome(w.Refresh(c.event)), c.outcome);
    EXPECT_EQ(w.NewRequests(), c.requests);
    const std::string file = testing::ReadFileOrEmpty(w.Plan());
    EXPECT_EQ(projectionBodyForDirtyCheck(file), c.body);
    EXPECT_EQ(w.Column("vis_001", "etag"), c.etag);
    const struct stat after = RefreshStat(w.Plan());
    // A finished write leaves no journal entry behind.
    EXPECT_EQ(w.OpCount(), opsBefore);
    // A rewrite leaves a read-only file, one more header log line, and a snapshot of "live", since
    // the event carries no cursor.
    if (c.outcome.starts_with("rewritten=1")) {
      EXPECT_EQ(after.st_mode & 07777, 0444u);
      EXPECT_EQ(w.HeaderWrites(), writesBefore + 1);
      EXPECT_EQ(w.Column("vis_001", "last_seen_snapshot"), "live");
    } else {
      // Nothing written: the same file.
      EXPECT_EQ(after.st_ino, before.st_ino);
      // 304 answers, refusals and full-pass requests all write nothing and log nothing.
      EXPECT_EQ(w.HeaderWrites(), writesBefore);
      EXPECT_EQ(w.Column("vis_001", "last_seen_snapshot"), "snap_1");
    }
  }
}

// Each placement makes its own conditional fetch. A damaged file is then fetched again without a
// tag, which gives four requests for two damaged files.
TEST(ProjectionRefreshTest, EveryPlacementOfTheSlugIsRefreshedOnItsOwn) {
  const std::string get = kRefreshPlanGet;
  RefreshWorld w(/*twoPlacements=*/true);
  const std::string shared = w.Column("vis_002", "path");
  ASSERT_NE(shared, w.Plan());

  // Both damaged: each fetched with its tag, then again, and both rewritten.
  ::chmod(w.Plan().c_str(), 0644);
  ::chmod(shared.c_str(), 0600);
  // The cursor is recorded in the snapshot column as "live:c9".
  LiveEvent event{.Cursor = "c9", .Slug = "plan"};
  EXPECT_EQ(RefreshOutcome(w.Refresh(event)), "rewritten=2 notModified=0");
  EXPECT_EQ(w.NewRequests(), (std::vector<std::string>{get + " [\"e3\"]", get,
                                                       get + " [\"e3\"]", get}));
  EXPECT_EQ(RefreshStat(w.Plan()).st_mode & 07777, 0444u);
  EXPECT_EQ(RefreshStat(shared).st_mode & 07777, 0444u);
  EXPECT_EQ(w.Column("vis_001", "last_seen_snapshot"), "live:c9");
  EXPECT_EQ(w.Column("vis_002", "last_seen_snapshot"), "live:c9");

  // One placement refused with 404: the flag, with the other's counts.
  w.Mark();
  // The single queued 404 answers the first placement's conditional fetch. The second placement
  // still gets 304 from the fake, so the counts of one placement come back together with the
  // full-pass flag.
  w.api.QueueReplyOnce("GET", "/docs/plan",
                       {.Status = 404, .Body = R"({"error":"document not found"})"});
  EXPECT_EQ(RefreshOutcome(w.Refresh({.Slug = "plan"})), "rewritten=0 notModified=1 fullPass");
  EXPECT_EQ(w.NewRequests(), (std::vector<std::string>{get + " [\"e3\"]", get + " [\"e3\"]"}));

  // A 404 of the unconditional fetch after a 304 is returned, and the first
  // placement's rewrite stays.
  ::chmod(w.Plan().c_str(), 0644);
  ::chmod(shared.c_str(), 0644);
  // Replies are used in order: the first placement gets 304, then a 200 that rewrites it. The
  // second gets 304, then a 404 whose error ends the refresh while the first rewrite stays.
  w.api.QueueReplyOnce("GET", "/docs/plan", {.Status = 304});
  w.api.QueueReplyOnce("GET", "/docs/plan", {.Status = 200, .Body = R"({"slug":"plan",
      "markdown":"# Plan\n\nFirst draft.\n","revision":3,"etag":"\"e3\""})"});
  w.api.QueueReplyOnce("GET", "/docs/plan", {.Status = 304});
  w.api.QueueReplyOnce("GET", "/docs/plan", {.Status = 404, .Body = "gone"});
  EXPECT_EQ(RefreshOutcome(w.Refresh({.Slug = "plan"})),
            "projection fetch for plan failed: HTTP 404 gone");
  EXPECT_EQ(RefreshStat(w.Plan()).st_mode & 07777, 0444u);
  EXPECT_EQ(RefreshStat(shared).st_mode & 07777, 0644u);
}

// With the lock taken first, the refresh thread must block before it sends any request. Closing
// the lock lets it finish with a 304 on the intact file.
TEST(ProjectionRefreshTest, AHeldSyncLockMakesTheRefreshWait) {
  RefreshWorld w;
  Result<syncLock> held = acquireSyncLock(w.paths);
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread refresh([&] {
    EXPECT_EQ(RefreshOutcome(w.Refresh({.Slug = "plan"})), "rewritten=0 notModified=1");
    done = true;
  });
  // While the lock is held nothing reaches the service.
  EXPECT_FALSE(w.api.WaitForRequests(w.seen + 1, std::chrono::milliseconds(300)));
  EXPECT_FALSE(done);
  EXPECT_TRUE(held->Close());
  refresh.join();
  EXPECT_TRUE(done);
}

TEST(ProjectionRefreshTest, LocalRepairDecision) {
  RefreshWorld w;
  syncState state = *openSyncState(w.paths, w.clock);
  // Read once; each case edits its own copy of this placement.
  const placementMeta intact = **state.getPlacement("vis_001");
  (void)state.Close();
  const std::string data = testing::ReadFileOrEmpty(w.Plan());
  struct Case {
    std::string name;
    std::function<void(placementMeta&)> edit;  // on a copy of the placement
    std::function<void()> touch;               // on the file
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"intact", nullptr, nullptr, "false"},
      {"no path: the canonical path is read",
       [](placementMeta& p) { p.Path.clear(); }, nullptr, "false"},
      {"neither path", [](placementMeta& p) { p.Path.clear(), p.CanonicalPath.clear(); },
       nullptr, "true"},
      {"path outside the root", [&](placementMeta& p) { p.Path = w.tmp.Join("elsewhere.md"); },
       nullptr, "managed path escapes sync root: " + w.tmp.Join("elsewhere.md")},
      {"missing file", nullptr, [&] { ::unlink(w.Plan().c_str()); }, "true"},
      {"mode 0400", nullptr, [&] { ::chmod(w.Plan().c_str(), 0400); }, "true"},
      {"another rendered hash", [](placementMeta& p) { p.RenderedProjectionHash = "x"; },
       nullptr, "true"},
      {"no rendered hash, body intact",
       [](placementMeta& p) { p.RenderedProjectionHash.clear(); }, nullptr, "false"},
      {"no hash at all",
       [](placementMeta& p) {
         p.RenderedProjectionHash.clear(), p.BodyContentHash.clear(), p.ContentHash.clear();
       },
       nullptr, "true"},
      {"body edited, no rendered hash",
       [](placementMeta& p) { p.RenderedProjectionHash.clear(); },
       [&] {
         ::unlink(w.Plan().c_str());
         // Written again at 0444, so only the body differs and mode plays no part.
         testing::WriteFileOrDie(w.Plan(), data + "more\n", 0444);
       },
       "true"},
      {"link in place of the file", nullptr,
       [&] {
         ::unlink(w.Plan().c_str());
         ::symlink("/dev/null", w.Plan().c_str());
       },
       "managed path refuses symlink: " + w.Plan()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(w.Plan().c_str());
    testing::WriteFileOrDie(w.Plan(), data, 0444);
    if (c.touch) c.touch();
    placementMeta p = intact;
    if (c.edit) c.edit(p);
    Result<bool> r = placementNeedsLocalRepair(w.root, p);
    // A success shows as "true" or "false" and a failure as its message, so both compare against
    // one column.
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().message(), c.outcome);
  }
}

}  // namespace projection_refresh_test
}  // namespace vantle::sync
