/*
 * Tests the brain lookup against a home whose root a real sync pass has filled from a fake library
 * holding two acme bots. The lookup is checked for which placement it picks, for how it skips
 * unusable folders, and for which earlier errors it returns. Further table tests pin down the
 * path-to-folder mapping, the exact texts of the folder check, and the normalisation of the root
 * fingerprint. The bus validator is also run on a found folder to confirm that both checks agree.
 */
#include "sync/kestrune_brain_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/timefmt.h"
#include "home/registry.h"
#include "sync/brain_projection.h"
#include "sync/full_pass.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_state.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace kestrune_brain_lookup_test {

// The same key sets up the scratch home and is used to log in, so the pass is authorised by the
// fake library.
constexpr char kBrainKey[] = "vsk.brain-key";

// A brain document row of bot under owner acme, in container and folder.
SortedJSON BrainRow(const std::string& visible, const std::string& bot,
                    const std::string& container, const std::string& name) {
  // The docSlug "brain-" plus the visible id is the slug under which the constructor stores each
  // brain document's Markdown.
  SortedJSON row = testing::FakeLibrarySync::DocumentRow(visible, "kestrune-brains", name,
                                                         "brain-" + visible, 1);
  row["kestruneOwnerHandle"] = "acme";
  row["kestruneBotSlug"] = bot;
  row["kestruneBotLocalName"] = bot;
  row["kestruneBotHandle"] = "acme." + bot;
  row["kestruneBotAgentId"] = "agent_" + bot;
  row["kestruneBrainContainerId"] = container;
  row["kestruneBrainRootFolderId"] = "fld_" + bot;
  row["kestruneBrainNodeId"] = "node_" + visible;
  return row;
}

// A home whose root mirrors, by one real pass, the brains of two bots of
// acme (reviewer in ctr_1, writer in ctr_2) and one document of My Files.
struct BrainLookupWorld : testing::SyncHomeScratch, testing::SyncHome {
  // Base classes are built in the order they are listed, so the scratch home exists before
  // SyncHome is handed its temporary path and fake library.
  BrainLookupWorld() : testing::SyncHomeScratch(kBrainKey), testing::SyncHome(tmp.path(), fake) {
    // Both sections are declared so that rows in "kestrune-brains" belong to a known section.
    api.SetSections({{.ID = "my-files", .Label = "My Files"},
                     {.ID = "kestrune-brains", .Label = "Kestrune brains"}});
    // The writer's row is listed before the reviewer's, so the tests can show that the lookup
    // orders by path and not by row order.
    std::vector<SortedJSON> rows = {
        testing::FakeLibrarySync::DocumentRow("vis_plan", "my-files", "Plan", "plan", 1),
        BrainRow("vis_w1", "writer", "ctr_2", "AGENTS"),
        BrainRow("vis_r1", "reviewer", "ctr_1", "AGENTS"),
        BrainRow("vis_r2", "reviewer", "ctr_1", "Notes"),
    };
    api.SetRows(rows);
    api.PutDocument({.Slug = "plan", .Markdown = "# Plan\n"});
    for (const std::string id : {"vis_w1", "vis_r1", "vis_r2"}) {
      api.PutDocument({.Slug = "brain-" + id, .Markdown = "# " + id + "\n"});
    }
    // A real pass writes the folders and placements that the lookup later reads.
    LogIn(kBrainKey, ScopedConfig());
    Result<OnceResult> pass = Once(Context::Background(), Options());
    EXPECT_TRUE(pass) << pass.error().message();
  }

  // A default query has every id empty, which matches everything; only Home is filled in here.
  Result<KestruneBrainProjection> Find(KestruneBrainQuery query = {}) {
    query.Options.Home = home;
    return FindKestruneBrainProjection(Context::Background(), query);
  }
  std::string Brain(const std::string& bot) const { return root + "/Kestrune/acme/" + bot + "/brain"; }
};

// The relative path found, or the error.
std::string FoundRelative(const Result<KestruneBrainProjection>& r) {
  // Turning success and failure into one string lets the tables compare both outcomes in a single
  // column.
  return r ? r->RelativePath : r.error().message();
}

TEST(KestruneBrainLookupTest, AMirroredBrainIsFoundWithItsIdentity) {
  BrainLookupWorld w;
  ASSERT_TRUE(std::filesystem::is_directory(w.Brain("reviewer")));
  Result<KestruneBrainProjection> found =
      w.Find({.WorkspaceID = "ws_1", .BotAgentID = "agent_reviewer"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->BrainPath, w.Brain("reviewer"));
  EXPECT_EQ(found->RelativePath, "Kestrune/acme/reviewer/brain");
  EXPECT_EQ(found->WorkspaceID, "ws_1");
  EXPECT_EQ(found->ContainerID, "ctr_1");
  EXPECT_EQ(found->RootFolderID, "fld_reviewer");
  EXPECT_EQ(found->BotAgentID, "agent_reviewer");
  EXPECT_EQ(found->BotHandle, "acme.reviewer");
  EXPECT_EQ(found->BotSlug, "reviewer");
  EXPECT_NE(found->UpdatedAt, Time{});
  EXPECT_EQ(found->Root, w.root);
  // The expected fingerprint hashes w.root directly, which holds only because the root is already
  // absolute and clean.
  EXPECT_EQ(found->RootFingerprint, "sha256:" + Sha256Hex(w.root));

  // The bus's own check accepts the folder for a registry bot naming it.
  bus::BotRegistryEntry bot;
  bot.Name = "reviewer";
  bot.Handle = "acme.reviewer";
  bot.CredentialProfile = "/nowhere/agents/acme.reviewer.json";
  bot.BrainRef = bus::BotBrainRef{.WorkspaceID = "ws_1",
                                  .OwnerAgentID = "agent_owner",
                                  .BotAgentID = found->BotAgentID,
                                  .ContainerID = found->ContainerID,
                                  .RootFolderID = found->RootFolderID,
                                  .RelativePath = found->RelativePath,
                                  .SetupGeneration = 1};
  // The bus's own check must resolve the same folder that the lookup returned.
  Result<std::string> accepted = bus::ValidateKestruneBrainProjection(w.paths, bot);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, found->BrainPath);
}

TEST(KestruneBrainLookupTest, QueriesPickTheFirstQualifyingPathOrNone) {
  BrainLookupWorld w;
  const std::string notFound = "kestrune brain projection not found";
  struct Case {
    KestruneBrainQuery query;
    std::string outcome;
  };
  // Tracing the cases: an empty query picks reviewer, which sorts first; ctr_2 is held only by
  // writer; agent_writer combined with ctr_1 fails because writer's container is ctr_2;
  // "fld_nobody" matches no placement.
  const std::vector<Case> cases = {
      {{}, "Kestrune/acme/reviewer/brain"},
      {{.ContainerID = "ctr_2"}, "Kestrune/acme/writer/brain"},
      {{.BotAgentID = "agent_writer", .RootFolderID = "fld_writer"}, "Kestrune/acme/writer/brain"},
      {{.BotAgentID = "agent_writer", .ContainerID = "ctr_1"}, notFound},
      {{.RootFolderID = "fld_nobody"}, notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(FoundRelative(w.Find(c.query)), c.outcome);
  }
  Result<KestruneBrainProjection> none = w.Find({.ContainerID = "ctr_9"});
  ASSERT_FALSE(none);
  // The last check tests the error by identity, not by its text.
  EXPECT_TRUE(none.error().Is(ErrKestruneBrainProjectionNotFound()));
}

TEST(KestruneBrainLookupTest, UnusableBrainFoldersAreSkipped) {
  BrainLookupWorld w;
  // The reviewer's brain becomes a link to a copy: the writer's decides.
  const std::string copy = w.tmp.Join("copy");
  std::filesystem::rename(w.Brain("reviewer"), copy);
  // lstat now sees a link, so both reviewer placements are skipped. Since ctr_1 belongs only to
  // the reviewer, the second query finds nothing.
  ASSERT_EQ(::symlink(copy.c_str(), w.Brain("reviewer").c_str()), 0);
  EXPECT_EQ(FoundRelative(w.Find()), "Kestrune/acme/writer/brain");
  EXPECT_EQ(FoundRelative(w.Find({.ContainerID = "ctr_1"})),
            "kestrune brain projection not found");

  // A folder others may write, then a missing folder: not found either.
  ::chmod(w.Brain("writer").c_str(), 0775);
  // Setting the writer folder to 0775 added the group-write bit, so the last usable folder fails.
  // After the folder is removed, lstat's ENOENT is also skipped, and the result is not-found
  // rather than an errno error.
  EXPECT_EQ(FoundRelative(w.Find()), "kestrune brain projection not found");
  std::filesystem::remove_all(w.Brain("writer"));
  Result<KestruneBrainProjection> none = w.Find();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrKestruneBrainProjectionNotFound()));
}

TEST(KestruneBrainLookupTest, ErrorsBeforeThePlacementsReachTheCaller) {
  testing::TempDir tmp;
  KestruneBrainQuery query;
  query.Options.Home = tmp.Join("home");
  // A home that was never set up fails before the placements are listed, and its ENOENT reaches
  // the caller unchanged.
  Result<KestruneBrainProjection> never = FindKestruneBrainProjection(Context::Background(), query);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().IsErrno(ENOENT)) << never.error().message();

  BrainLookupWorld w;
  ::chmod(w.root.c_str(), 0777);
  // A root that others may write is rejected by the root check itself. That error is returned as
  // is and is not turned into not-found.
  EXPECT_EQ(FoundRelative(w.Find()), "sync root is group/world writable: " + w.root);
}

TEST(KestruneBrainLookupTest, BrainFolderOfAPlacementPath) {
  struct Case {
    std::string root;
    std::string path;
    std::string absolute;  // "" for none
    std::string relative;
  };
  // The cases cover a trailing slash on root, a file nested deeper than the brain folder, the
  // folder itself, a wrong fourth element, lower-case "kestrune", only three elements, a path
  // outside the root, the root itself, a relative path, and an empty root or path.
  const std::vector<Case> cases = {
      {"/r", "/r/Kestrune/acme/bot/brain/AGENTS.md", "/r/Kestrune/acme/bot/brain",
       "Kestrune/acme/bot/brain"},
      {"/r/", "/r/Kestrune/acme/bot/brain/deep/x.md", "/r/Kestrune/acme/bot/brain",
       "Kestrune/acme/bot/brain"},
      {"/r", "/r/Kestrune/acme/bot/brain", "/r/Kestrune/acme/bot/brain",
       "Kestrune/acme/bot/brain"},
      {"/r", "/r/Kestrune/owner/bot/notes/x.md", "", ""},
      {"/r", "/r/kestrune/acme/bot/brain/x.md", "", ""},
      {"/r", "/r/Kestrune/acme/brain", "", ""},
      {"/r", "/elsewhere/Kestrune/acme/bot/brain/x.md", "", ""},
      {"/r", "/r", "", ""},
      {"/r", "Kestrune/acme/bot/brain/x.md", "", ""},
      {"", "/r/Kestrune/acme/bot/brain/x.md", "", ""},
      {"/r", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    std::optional<kestruneBrainRoot> brain = kestruneBrainRootFromPlacement(c.root, c.path);
    EXPECT_EQ(brain ? brain->Absolute : "", c.absolute);
    EXPECT_EQ(brain ? brain->Relative : "", c.relative);
  }
}

TEST(KestruneBrainLookupTest, FolderCheckTexts) {
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  const std::string brain = root + "/Kestrune/acme/bot/brain";
  std::filesystem::create_directories(brain);
  // Each folder is reset to 0755 so that a permissive umask cannot leave a group-writable folder
  // that would fail the "sound" case.
  for (const std::string& dir : {root, root + "/Kestrune", root + "/Kestrune/acme",
                                 root + "/Kestrune/acme/bot", brain}) {
    ::chmod(dir.c_str(), 0755);
  }
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string folder;
    std::string outcome;
  };
  // Each setup builds on the state left by the one before, so the order of the cases matters.
  const std::vector<Case> cases = {
      {"sound", nullptr, brain, ""},
      {"the root itself", nullptr, root, "kestrune brain projection is outside sync root: " + root},
      {"outside", nullptr, tmp.Join("x"),
       "kestrune brain projection is outside sync root: " + tmp.Join("x")},
      {"group-writable owner folder",
       [&] { ::chmod((root + "/Kestrune/acme").c_str(), 0775); }, brain,
       "kestrune brain projection path is group/world writable: " + root + "/Kestrune/acme"},
      {"a file on the way",
       [&] {
         ::chmod((root + "/Kestrune/acme").c_str(), 0755);
         std::filesystem::remove_all(root + "/Kestrune/acme/bot");
         // Restoring 0755 on acme first keeps the earlier group-write failure from masking the
         // file check.
         testing::WriteFileOrDie(root + "/Kestrune/acme/bot", "x");
       },
       brain, "kestrune brain projection path is not a directory: " + root + "/Kestrune/acme/bot"},
      {"a link on the way",
       [&] {
         ::unlink((root + "/Kestrune/acme/bot").c_str());
         ::symlink(tmp.path().c_str(), (root + "/Kestrune/acme/bot").c_str());
       },
       brain, "kestrune brain projection refuses symlink: " + root + "/Kestrune/acme/bot"},
      {"missing", [&] { ::unlink((root + "/Kestrune/acme/bot").c_str()); }, brain,
       "lstat " + root + "/Kestrune/acme/bot: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    // "the root itself" cleans to ".", so it is reported as being outside the root rather than
    // being examined.
    Status s = validateKestruneBrainProjectionPath(root, c.folder);
    EXPECT_EQ(s ? "" : s.error().message(), c.outcome);
  }
}

TEST(KestruneBrainLookupTest, RootFingerprintIgnoresTheTrailingSlashAndRelativeForm) {
  testing::TempDir tmp;
  // A trailing slash, "." elements and doubled slashes are cleaned away before hashing. A relative
  // root is made absolute against the current directory.
  EXPECT_EQ(SyncRootFingerprint(tmp.Join("R") + "/"), SyncRootFingerprint(tmp.Join("R")));
  EXPECT_EQ(SyncRootFingerprint("/data/sync/"), "sha256:" + Sha256Hex("/data/sync"));
  EXPECT_EQ(SyncRootFingerprint("/data/./sync//"), SyncRootFingerprint("/data/sync"));
  EXPECT_EQ(SyncRootFingerprint("rel/dir/"),
            "sha256:" + Sha256Hex(std::filesystem::current_path().string() + "/rel/dir"));
}

}  // namespace kestrune_brain_lookup_test
}  // namespace vantle::sync
