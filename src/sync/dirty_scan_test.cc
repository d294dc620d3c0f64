/*
 * Tests RecoverDirtyProjectionsWithClock on a home that ScanWorld has configured for the fake
 * service and mirrored once. The helpers open and close the state database on each call, so every
 * scan finds it closed. ScanOutcome turns a result into either its error text or its JSON, and
 * ScanCounts builds the expected JSON, so a whole result is checked with one comparison. Damage is
 * made with chmod or Edit, and NewRequests shows which fetches a scan made.
 */
#include "sync/dirty_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "sync/full_pass.h"
#include "sync/projection_file.h"
#include "sync/recoveries.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_state.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace dirty_scan_test {

constexpr char kScanKey[] = "vsk.scan-key";

// A home configured for the fake and mirrored by one pass: "Plan" (slug plan,
// etag "e3") in My Files and, when asked, again in Shared With Me.
struct ScanWorld : testing::MirroredPlanHome {
  explicit ScanWorld(bool twoPlacements = false)
      : testing::MirroredPlanHome(kScanKey, twoPlacements) {}

  Result<RecoveryScanResult> Scan() {
    return RecoverDirtyProjectionsWithClock(Context::Background(), Options(), clock);
  }
  // A placement that is not found comes back as an empty placementMeta.
  placementMeta Placement(const std::string& visible) {
    syncState state = *openSyncState(paths, clock);
    std::optional<placementMeta> p = *state.getPlacement(visible);
    (void)state.Close();
    return p.value_or(placementMeta{});
  }
  void Upsert(const placementMeta& p) {
    syncState state = *openSyncState(paths, clock);
    EXPECT_TRUE(state.upsertPlacement(p));
    (void)state.Close();
  }
  std::vector<recoveryItem> Recoveries() {
    syncState state = *openSyncState(paths, clock);
    std::vector<recoveryItem> out = *state.listRecoveries(false);
    (void)state.Close();
    return out;
  }
  // Makes a projection writable and appends a line to its body.
  void Edit(const std::string& path) {
    ::chmod(path.c_str(), 0644);
    // An unreadable file is read as empty, so the note is still written.
    const std::string data = testing::ReadFileOrEmpty(path);
    testing::WriteFileOrDie(path, data + "A local note.\n", 0644);
  }
};

std::string ScanOutcome(const Result<RecoveryScanResult>& r) {
  if (!r) return r.error().message();
  return EncodeJSON(recoveryScanResultJSON(*r));
}

// The arguments follow the field order of RecoveryScanResult, which is also the JSON key order.
std::string ScanCounts(std::int64_t checked, std::int64_t refreshes, std::int64_t passes,
                       std::int64_t recoveries, std::int64_t notModified) {
  return EncodeJSON(recoveryScanResultJSON({checked, refreshes, passes, recoveries,
                                            notModified}));
}

TEST(DirtyScanTest, ResultKeysInOrder) {
  EXPECT_EQ(EncodeJSON(recoveryScanResultJSON({})),
            R"({"checked":0,"projectionRefreshes":0,"snapshotRefreshes":0,)"
            R"("recoveriesPreserved":0,"notModified":0})");
}

// An intact projection costs no request. A writable one is refreshed with a conditional GET on
// "e3" and then a plain GET, ends read-only again with the same bytes, and, with its content
// unchanged, saves no recovery.
TEST(DirtyScanTest, AWritableProjectionIsRepairedAndAnIntactOneCostsNothing) {
  const std::string get = "GET /docs/plan?projection=library-sync";
  ScanWorld w;
  const std::string bytes = testing::ReadFileOrEmpty(w.Plan());

  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(1, 0, 0, 0, 0));
  EXPECT_TRUE(w.NewRequests().empty());

  ::chmod(w.Plan().c_str(), 0644);
  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(1, 1, 0, 0, 0));
  EXPECT_EQ(w.NewRequests(), (std::vector<std::string>{get + " [\"e3\"]", get}));
  EXPECT_EQ(testing::ModeOf(w.Plan()), 0444u);
  EXPECT_EQ(testing::ReadFileOrEmpty(w.Plan()), bytes);
  EXPECT_EQ(w.Placement("vis_001").LastSeenSnapshot, "live");
  EXPECT_TRUE(w.Recoveries().empty());

  // After Mark, a rescan of the repaired file is expected to make no requests.
  w.Mark();
  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(1, 0, 0, 0, 0));
  EXPECT_TRUE(w.NewRequests().empty());
}

// The edited body is saved as a recovery with its reason and original path before the projection
// is rewritten; the saved artifact's body is the original plus the note.
TEST(DirtyScanTest, ALocalEditIsSavedBeforeTheProjectionReturns) {
  ScanWorld w;
  const std::string bytes = testing::ReadFileOrEmpty(w.Plan());
  w.Edit(w.Plan());
  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(1, 1, 0, 1, 0));
  EXPECT_EQ(testing::ReadFileOrEmpty(w.Plan()), bytes);
  EXPECT_EQ(testing::ModeOf(w.Plan()), 0444u);
  const std::vector<recoveryItem> saved = w.Recoveries();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Reason, kRecoveryLocalDirtyBeforeOverwrite);
  EXPECT_EQ(saved[0].OriginalPath, w.Plan());
  EXPECT_EQ(projectionBodyForDirtyCheck(testing::ReadFileOrEmpty(saved[0].ArtifactPath)),
            std::string(testing::kPlanBody) + "A local note.\n");
}

// Both placements of one slug are rewritten and both edits saved, yet the four requests are those
// of one refresh.
TEST(DirtyScanTest, TwoChangedPlacementsOfOneSlugTakeOneRefresh) {
  const std::string get = "GET /docs/plan?projection=library-sync";
  ScanWorld w(/*twoPlacements=*/true);
  const std::string shared = w.Placement("vis_002").Path;
  w.Edit(w.Plan());
  w.Edit(shared);
  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(2, 2, 0, 2, 0));
  // One refresh: each placement asked once with its tag, then once without.
  EXPECT_EQ(w.NewRequests(),
            (std::vector<std::string>{get + " [\"e3\"]", get, get + " [\"e3\"]", get}));
}

TEST(DirtyScanTest, TheHighestRevisionOfASlugIsAskedFor) {
  ScanWorld w(/*twoPlacements=*/true);
  // The second placement claims a later revision than the service serves:
  // the refresh asks for it, and the stale answer ends the scan.
  placementMeta second = w.Placement("vis_002");
  // Revision 5 is higher than the service's 3, so the scan asks for 5 and fails on the stale
  // answer.
  second.Revision = 5;
  w.Upsert(second);
  ::chmod(w.Plan().c_str(), 0644);
  ::chmod(second.Path.c_str(), 0644);
  EXPECT_EQ(ScanOutcome(w.Scan()),
            "projection fetch for plan returned stale revision 3, expected at least 5");
  // Only the damaged one of equal revisions decides; the other is not asked.
  ScanWorld v(/*twoPlacements=*/true);
  // Here the placement at revision 5 is intact; only the damaged one at revision 3 decides, so the
  // refresh succeeds with one rewrite and one unchanged placement.
  placementMeta first = v.Placement("vis_001");
  first.Revision = 5;
  v.Upsert(first);
  ::chmod(v.Placement("vis_002").Path.c_str(), 0644);
  EXPECT_EQ(ScanOutcome(v.Scan()), ScanCounts(2, 1, 0, 0, 1));
}

TEST(DirtyScanTest, ADocumentGoneAtTheServiceTakesAFullPass) {
  ScanWorld w;
  w.Edit(w.Plan());
  // The refresh then gets a 404, and the scan runs a full pass instead.
  w.api.RemoveDocument("plan");
  // The refresh's 404 asks for a pass, which removes the placement and saves
  // the edit; the pass's recovery counts too.
  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(1, 0, 1, 1, 0));
  // Mode 0 is expected once the file has been removed; a second scan finds no placements left.
  EXPECT_EQ(testing::ModeOf(w.Plan()), 0u);
  const std::vector<recoveryItem> saved = w.Recoveries();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].Reason, kRecoveryLocalDirtyBeforeAbsentRemoval);
  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(0, 0, 0, 0, 0));
}

TEST(DirtyScanTest, PlacementsWithoutSlugAreCountedButNotExamined) {
  ScanWorld w;
  // Examining this one would fail: its path leaves the root.
  w.Upsert({.VisibleInstanceID = "vis_000", .Path = w.tmp.Join("elsewhere.md")});
  // Counted in Checked but never examined, so its path outside the root causes no failure.
  EXPECT_EQ(ScanOutcome(w.Scan()), ScanCounts(2, 0, 0, 0, 0));
  w.Upsert({.VisibleInstanceID = "vis_000", .Slug = "lost", .Path = w.tmp.Join("elsewhere.md")});
  // Once it has a slug, the repair check fails and the scan ends with that error.
  EXPECT_EQ(ScanOutcome(w.Scan()), "managed path escapes sync root: " + w.tmp.Join("elsewhere.md"));
}

// Nothing is written to the home, so reading the configuration fails with ENOENT and the scan
// returns that same error.
TEST(DirtyScanTest, AHomeNeverLoggedInFailsWithTheConfigurationReadError) {
  testing::TempDir tmp;
  SyncOptions options;
  options.Home = tmp.Join("home");
  const bus::Paths paths = *bus::ResolvePaths(options.Home);
  const Result<RecoveryScanResult> r = RecoverDirtyProjections(Context::Background(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), readConfig(paths).error().message());
  EXPECT_TRUE(r.error().IsErrno(ENOENT));
}

}  // namespace dirty_scan_test
}  // namespace vantle::sync
