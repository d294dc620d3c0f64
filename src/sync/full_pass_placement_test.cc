// Full passes against the fake service where documents come and go around
// files already in the root: every document keeps a path of its own, a pass
// never removes or saves as an edit what it has just written, no folder name
// leads out of its section, and a write that cannot be recorded leaves
// nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "sync/full_pass.h"
#include "sync/placement_metadata.h"
#include "sync/sync_files.h"
#include "sync/sync_state.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace full_pass_placement_test {

constexpr char kPlacementKey[] = "vsk.placement-key";
using Fake = testing::FakeLibrarySync;

// A home logged in against a fake whose "my-files" section is covered and
// authoritative; documents and rows are added by each test.
struct PlacementWorld : testing::SyncHomeScratch, testing::SyncHome {
  PlacementWorld() : SyncHomeScratch(kPlacementKey), SyncHome(tmp.path(), fake) {
    api.SetSections({{.ID = "my-files", .Label = "My Files"}});
    LogIn(kPlacementKey, ScopedConfig());
  }

  std::string At(const std::string& rel) const { return root + "/" + rel; }
  std::string Read(const std::string& rel) const { return testing::ReadFileOrEmpty(At(rel)); }
  // A projection served for slug with body.
  void Serve(const std::string& slug, const std::string& body) {
    api.PutDocument({.Slug = slug, .Markdown = body});
  }
  static SortedJSON Row(const std::string& visible, const std::string& name,
                        const std::string& slug) {
    return Fake::DocumentRow(visible, "my-files", name, slug);
  }
  // A file of the user's own at rel, replacing whatever is there.
  void PutUserFile(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
    ::chmod(root.c_str(), 0755);
    ::unlink(At(rel).c_str());
    testing::WriteFileOrDie(At(rel), bytes, 0644);
  }

  // The placement's path relative to the root, "<none>" without one.
  std::string PlacedAt(const std::string& visible) const {
    const std::string path =
        Query("SELECT path FROM placements WHERE visible_id = '" + visible + "'");
    return path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
  }
  // Every file below the root but the generated ones, relative to it, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = entry.path().string().substr(root.size() + 1);
      if (rel == "README.md" || rel == ".vantle-sync-root.json" || rel.starts_with("_Vantle Docs/"))
        continue;
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Recoveries() const { return Query("SELECT count(*) FROM recoveries"); }
};

// The counts of a pass as "written/removed/recovered", or its error.
std::string PlacementPassCounts(const Result<OnceResult>& result) {
  if (!result) return result.error().message();
  return std::to_string(result->DocumentsWritten) + "/" + std::to_string(result->DocumentsRemoved) +
         "/" + std::to_string(result->RecoveriesPreserved);
}

TEST(FullPassPlacementTest, FoldersWhoseNamesCleanToDotsStayInsideTheirSection) {
  // "." + 58 no-break spaces + ".." + two blanks + "Z": cut to 120 bytes and
  // trimmed, the name would be "..".
  std::string dotty = ".";
  for (int i = 0; i < 58; ++i) dotty += "\u00a0";
  dotty += "..  Z";
  PlacementWorld w;
  w.Serve("deep", "deep body\n");
  w.Serve("shallow", "shallow body\n");
  SortedJSON outer = PlacementWorld::Row("vis_f1", dotty, "");
  outer["kind"] = "folder";
  SortedJSON inner = PlacementWorld::Row("vis_f2", dotty, "");
  inner["kind"] = "folder";
  inner["parentVisibleInstanceId"] = "vis_f1";
  SortedJSON deep = PlacementWorld::Row("vis_deep", "Deep", "deep");
  deep["parentVisibleInstanceId"] = "vis_f2";
  SortedJSON shallow = PlacementWorld::Row("vis_shallow", "Shallow", "shallow");
  shallow["parentVisibleInstanceId"] = "vis_f1";
  w.api.SetRows({outer, inner, shallow, deep});

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    EXPECT_EQ(PlacementPassCounts(w.Pass()), "2/0/0");
    EXPECT_EQ(w.Files(), (std::vector<std::string>{"My Files/Untitled/Shallow.md",
                                                   "My Files/Untitled/Untitled/Deep.md"}));
    EXPECT_EQ(w.PlacedAt("vis_deep"), "My Files/Untitled/Untitled/Deep.md");
    EXPECT_EQ(w.PlacedAt("vis_shallow"), "My Files/Untitled/Shallow.md");
  }
  EXPECT_FALSE(testing::PathExists(w.At("Shallow.md")));
  EXPECT_FALSE(testing::PathExists(w.tmp.Join("Deep.md")));
}

TEST(FullPassPlacementTest, ADocumentNeverTakesOverAPathAnotherPlacementHolds) {
  PlacementWorld w;
  const std::string suffix = shortStableSuffix("vis_a");
  const std::string sibling = "My Files/Plan-" + suffix + ".md";
  const std::string sibling2 = "My Files/Plan-" + suffix + "-2.md";
  // A file of the user's at Plan.md sends A to a sibling name.
  w.PutUserFile("My Files/Plan.md", "the user's own plan\n");
  w.Serve("plan-a", "A's plan\n");
  w.api.SetRows({PlacementWorld::Row("vis_a", "Plan", "plan-a")});
  ASSERT_EQ(PlacementPassCounts(w.Pass()), "1/0/0");
  ASSERT_EQ(w.PlacedAt("vis_a"), sibling);

  // The user deletes A's projection; a new document B named like that
  // sibling comes first in the snapshot and is written there.
  ASSERT_EQ(::unlink(w.At(sibling).c_str()), 0);
  w.Serve("plan-b", "B's plan\n");
  w.api.SetRows({PlacementWorld::Row("vis_b", "Plan-" + suffix, "plan-b"),
                 PlacementWorld::Row("vis_a", "Plan", "plan-a")});
  for (int pass = 2; pass <= 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    EXPECT_EQ(PlacementPassCounts(w.Pass()), "2/0/0");
    EXPECT_EQ(w.PlacedAt("vis_b"), sibling);
    EXPECT_EQ(w.PlacedAt("vis_a"), sibling2);
    EXPECT_TRUE(w.Read(sibling).ends_with("\n\nB's plan\n"));
    EXPECT_TRUE(w.Read(sibling2).ends_with("\n\nA's plan\n"));
    EXPECT_EQ(w.Read("My Files/Plan.md"), "the user's own plan\n");
    EXPECT_EQ(w.Files(), (std::vector<std::string>{sibling2, sibling, "My Files/Plan.md"}));
    EXPECT_EQ(w.Recoveries(), "0");
  }
}

TEST(FullPassPlacementTest, AMovingDocumentLeavesItsOldPathToTheDocumentNowThere) {
  PlacementWorld w;
  w.Serve("plan-d", "D's plan\n");
  w.api.SetRows({PlacementWorld::Row("vis_d", "Plan", "plan-d")});
  ASSERT_EQ(PlacementPassCounts(w.Pass()), "1/0/0");
  ASSERT_EQ(w.PlacedAt("vis_d"), "My Files/Plan.md");

  // The user deletes D's projection; D is renamed at the service and a new
  // document X, first in the snapshot, takes D's old name and path.
  ASSERT_EQ(::unlink(w.At("My Files/Plan.md").c_str()), 0);
  w.Serve("plan-x", "X's plan\n");
  w.api.SetRows({PlacementWorld::Row("vis_x", "Plan", "plan-x"),
                 PlacementWorld::Row("vis_d", "Plan v2", "plan-d")});
  for (int pass = 2; pass <= 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    EXPECT_EQ(PlacementPassCounts(w.Pass()), "2/0/0");
    EXPECT_EQ(w.PlacedAt("vis_x"), "My Files/Plan.md");
    EXPECT_EQ(w.PlacedAt("vis_d"), "My Files/Plan v2.md");
    EXPECT_TRUE(w.Read("My Files/Plan.md").ends_with("\n\nX's plan\n"));
    EXPECT_TRUE(w.Read("My Files/Plan v2.md").ends_with("\n\nD's plan\n"));
    EXPECT_EQ(w.Recoveries(), "0");
  }
}

TEST(FullPassPlacementTest, RemovalSparesAFileAtAPathOfADocumentStillListed) {
  PlacementWorld w;
  w.Serve("plan-a", "A's plan\n");
  w.api.SetRows({PlacementWorld::Row("vis_a", "Plan", "plan-a")});
  ASSERT_EQ(PlacementPassCounts(w.Pass()), "1/0/0");

  // The user deletes A's projection; A leaves the library and a new document
  // B is given Plan.md.
  ASSERT_EQ(::unlink(w.At("My Files/Plan.md").c_str()), 0);
  w.Serve("plan-b", "B's plan\n");
  w.api.SetRows({PlacementWorld::Row("vis_b", "Plan", "plan-b")});
  for (int pass = 2; pass <= 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    EXPECT_EQ(PlacementPassCounts(w.Pass()), "1/0/0");
    EXPECT_EQ(w.PlacedAt("vis_a"), "<none>");
    EXPECT_FALSE(testing::PathExists(placementMetadataPath(w.paths, "vis_a")));
    EXPECT_EQ(w.PlacedAt("vis_b"), "My Files/Plan.md");
    EXPECT_TRUE(w.Read("My Files/Plan.md").ends_with("\n\nB's plan\n"));
    EXPECT_EQ(w.Recoveries(), "0");
  }
}

TEST(FullPassPlacementTest, ADocumentWhosePlacementCannotBeRecordedLeavesNoFile) {
  PlacementWorld w;
  // Its metadata file name (the id in Base64) is longer than a file name may
  // be, so the placement is never recorded.
  const std::string longID(300, 'v');
  w.Serve("alpha", "alpha body\n");
  w.Serve("long", "long body\n");
  w.api.SetRows({PlacementWorld::Row("vis_alpha", "Alpha", "alpha"),
                 PlacementWorld::Row(longID, "Long", "long")});
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    Result<OnceResult> result = w.Pass();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().IsErrno(ENAMETOOLONG)) << result.error().message();
    EXPECT_EQ(w.Files(), (std::vector<std::string>{"My Files/Alpha.md"}));
    EXPECT_EQ(w.PlacedAt(longID), "<none>");
    EXPECT_EQ(w.Query("SELECT group_concat(DISTINCT state) FROM sync_ops WHERE visible_id = '" +
                      longID + "'"),
              "failed");
    EXPECT_EQ(w.Recoveries(), "0");
  }
}

}  // namespace full_pass_placement_test
}  // namespace vantle::sync
