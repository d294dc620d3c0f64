/*
 * Tests unchangedProjectionCheck against a document written by the real projection writer and
 * recorded in the real state database. WrittenPlan sets up that written document; each case then
 * alters one thing in the row, the allocated path, the placement or the file on disk, and the
 * check must report unchanged only when nothing was altered. A second test reuses one check across
 * two calls, showing that cached folder results never hide an edit to the file itself.
 */
#include "sync/unchanged_projection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "sync/placement_metadata.h"
#include "sync/projection_file.h"
#include "sync/projection_writer.h"
#include "sync/sync_state.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace unchanged_projection_test {

constexpr std::string_view kBaseURL = "https://vantle.test";
// Its SHA-256 is both the row's and the response's content hash, so row and placement agree until
// a case changes one.
constexpr char kBody[] = "# Plan\n\nFirst draft.\n";

// A root holding "Plan" as the writer left it, and what the next pass sees:
// the snapshot row, the allocated path and the placement row.
struct WrittenPlan {
  // The root is set to 0755 explicitly, whatever the umask, so that it passes the folder check for
  // write access by others.
  WrittenPlan() : root(tmp.Join("root")), paths(*bus::ResolvePaths(tmp.Join("home"))) {
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);
    state = *openSyncState(paths, clock);
    row = snapshotRow{.VisibleInstanceID = "vis_001",
                      .Section = "my-files",
                      .Kind = "document",
                      .Name = "Plan",
                      .DocSlug = "plan",
                      .Revision = 3,
                      .ContentHash = Sha256Hex(kBody)};
    const projectionResponse doc{
        .Slug = "plan", .Markdown = kBody, .Revision = 3, .ContentHash = Sha256Hex(kBody)};
    allocated = file();
    // The writer creates the file and records the placement; reading that back gives exactly what
    // the next pass would compare.
    EXPECT_TRUE(writeProjection(state, root, kBaseURL, allocated, paths, row, doc, "snap_1"));
    placement = **state.getPlacement("vis_001");
  }
  ~WrittenPlan() { (void)state.Close(); }
  std::string file() const { return root + "/My Files/Plan.md"; }
  // Replaces the file with bytes, mode 0444, as an editor that saves by
  // rename would.
  void replaceFile(const std::string& bytes) const {
    ::unlink(file().c_str());
    // Because the old file is unlinked first, the new one is a fresh file with one link and mode
    // 0444, so only its changed bytes can make the check fail.
    testing::WriteFileOrDie(file(), bytes, 0444);
  }
  bool unchanged() {
    // A fresh check on each call, so no folder result or metadata listing carries over from an
    // earlier call.
    unchangedProjectionCheck check(root, paths);
    return check.unchanged(row, allocated, placement);
  }

  testing::TempDir tmp;
  std::string root;
  bus::Paths paths;
  std::shared_ptr<testing::TickingClock> clock = std::make_shared<testing::TickingClock>();
  syncState state;
  snapshotRow row;
  std::string allocated;
  placementMeta placement;
};

TEST(UnchangedProjectionTest, OnlyAProjectionStandingAsLastWrittenIsUnchanged) {
  struct Case {
    std::string name;
    std::function<void(WrittenPlan&)> change;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"as written", [](WrittenPlan&) {}, true},
      // What the row promises.
      {"row without revision", [](WrittenPlan& w) { w.row.Revision.reset(); }, false},
      {"row without content hash", [](WrittenPlan& w) { w.row.ContentHash.clear(); }, false},
      {"newer revision", [](WrittenPlan& w) { w.row.Revision = 4; }, false},
      {"other content hash", [](WrittenPlan& w) { w.row.ContentHash = Sha256Hex("x"); }, false},
      {"other slug", [](WrittenPlan& w) { w.row.DocSlug = "plan-2"; }, false},
      {"other section", [](WrittenPlan& w) { w.row.Section = "shared-with-me"; }, false},
      {"other Kestrune identity", [](WrittenPlan& w) { w.row.KestruneBotSlug = "bot"; }, false},
      // Where it goes, and what the placement recorded.
      {"allocated elsewhere", [](WrittenPlan& w) { w.allocated = w.root + "/My Files/P.md"; },
       false},
      {"written at a sibling name",
       [](WrittenPlan& w) { w.placement.CanonicalPath = w.root + "/My Files/Other.md"; }, false},
      {"older header format", [](WrittenPlan& w) { w.placement.ProjectionFormatVersion = 0; },
       false},
      {"no rendered hash", [](WrittenPlan& w) { w.placement.RenderedProjectionHash.clear(); },
       false},
      {"path outside the root",
       [](WrittenPlan& w) {
         // The copy is byte for byte and all three paths name it, so only the root containment
         // test can reject it.
         const std::string outside = w.tmp.Join("Plan.md");
         std::filesystem::copy_file(w.file(), outside);
         w.allocated = w.placement.Path = w.placement.CanonicalPath = outside;
       },
       false},
      // What is on disk.
      {"body edited",
       [](WrittenPlan& w) { w.replaceFile(testing::ReadFileOrEmpty(w.file()) + "my note\n"); },
       false},
      {"header edited",
       [](WrittenPlan& w) {
         std::string bytes = testing::ReadFileOrEmpty(w.file());
         // 14 is the length of the searched text; the row's content hash is untouched, so only the
         // rendered hash catches the edit.
         bytes.replace(bytes.find("source: Vantle"), 14, "source: Me");
         w.replaceFile(bytes);
       },
       false},
      {"file missing", [](WrittenPlan& w) { ::unlink(w.file().c_str()); }, false},
      {"made writable", [](WrittenPlan& w) { ::chmod(w.file().c_str(), 0644); }, false},
      // Larger than any projection (a sparse file costs no disk): not read.
      {"grown to 1 GiB",
       [](WrittenPlan& w) {
         // Made writable just long enough to extend it, then restored to 0444, so size is the only
         // difference; 1 << 30 bytes is far over the largest projection, so the file is never
         // read.
         ASSERT_EQ(::chmod(w.file().c_str(), 0644), 0);
         ASSERT_EQ(::truncate(w.file().c_str(), off_t{1} << 30), 0);
         ASSERT_EQ(::chmod(w.file().c_str(), 0444), 0);
       },
       false},
      {"a link in the file's place",
       [](WrittenPlan& w) {
         // The real file keeps the right bytes and mode inside the root; only the link standing in
         // its place should cause the rejection.
         const std::string real = w.root + "/Real.md";
         std::filesystem::rename(w.file(), real);
         std::filesystem::create_symlink(real, w.file());
       },
       false},
      {"a second hard link",
       [](WrittenPlan& w) { std::filesystem::create_hard_link(w.file(), w.root + "/Also.md"); },
       false},
      {"a linked folder",
       [](WrittenPlan& w) {
         // The file stays reachable through the linked folder, so only the folder walk can reject
         // it.
         std::filesystem::rename(w.root + "/My Files", w.root + "/Real");
         std::filesystem::create_directory_symlink(w.root + "/Real", w.root + "/My Files");
       },
       false},
      {"folder writable by others",
       [](WrittenPlan& w) { ::chmod((w.root + "/My Files").c_str(), 0777); }, false},
      {"metadata file missing",
       [](WrittenPlan& w) { ::unlink(placementMetadataPath(w.paths, "vis_001").c_str()); }, false},
  };
  // Each case builds its own WrittenPlan, so no change leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenPlan w;
    // Checks that the writer really put the file at the path the cases change.
    ASSERT_TRUE(testing::PathExists(w.file()));
    c.change(w);
    EXPECT_EQ(w.unchanged(), c.unchanged);
  }
}

// The check remembers a folder it accepted for the rest of the pass, but
// never a file: an edit between two documents is still seen.
TEST(UnchangedProjectionTest, AFileIsLookedAtAgainOnEveryCall) {
  WrittenPlan w;
  unchangedProjectionCheck check(w.root, w.paths);
  EXPECT_TRUE(check.unchanged(w.row, w.allocated, w.placement));
  // Replaced between two calls on the same check: folder results are cached, but the file's bytes
  // are read again and the edit is seen.
  w.replaceFile(testing::ReadFileOrEmpty(w.file()) + "my note\n");
  EXPECT_FALSE(check.unchanged(w.row, w.allocated, w.placement));
}

}  // namespace unchanged_projection_test
}  // namespace vantle::sync
