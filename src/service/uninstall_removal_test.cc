/*
 * Tests the uninstall removal helpers against real directories and symbolic links in a temporary
 * tree, with HOME pointed into that tree by ScopedEnv. The first test checks which paths
 * cleanUninstallRemovalPath refuses and how it cleans the rest. A fixture then drives
 * removeTreeForUninstall through each outcome, checking the action's fields, the shared removed
 * set and which paths survive. The last tests cover the owner refusal, which runs as root only,
 * and the plugin folder list with the order of its removal actions.
 */
#include "service/uninstall_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/cli_process.h"
#include "testing/other_user.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace uninstall_removal_test {

using ::vantle::testing::PathExists;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Resolves links so expected strings match what the code computes even when the temporary
// directory sits behind a link. Falls back to path unchanged when realpath fails, for example for
// a path that does not exist.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Creates path and any missing parents; this overload of create_directories throws
// filesystem_error on failure, which fails the test.
void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// HOME is t/link/u, a link into t/data/u; refusals are tested on both forms.
TEST(CleanUninstallRemovalPathTest, RefusesRootHomeItsAncestorsAndTopLevelDirs) {
  TempDir tmp;
  // t is already resolved, so only link/ and up/ bring links into the paths below.
  const std::string t = RealPath(tmp.path());
  MakeDirs(t + "/data/u");
  // t/link points at t/data, so HOME's lexical form t/link/u and its resolved form t/data/u differ
  // and each refusal can be checked on both.
  ASSERT_EQ(::symlink((t + "/data").c_str(), (t + "/link").c_str()), 0);
  // t/up points back at t, so t/up/data looks unrelated to HOME by its text but resolves to the
  // parent of HOME's target.
  ASSERT_EQ(::symlink(t.c_str(), (t + "/up").c_str()), 0);
  ScopedEnv home("HOME", t + "/link/u");

  const std::string userHome = "refusing to remove user home directory";
  const std::string ancestor = "refusing to remove an ancestor of the user home directory";
  struct Case {
    std::string path;
    std::string want;  // the cleaned path, or the refusal
    bool ok;
  };
  // ok decides whether want is compared with the cleaned path or with the error message. White
  // space alone counts as empty, "/usr/../" cleans to "/" and "~" expands to HOME. The accepted
  // "~/x/../y" shows that expansion keeps HOME's lexical form t/link/u, not the resolved one.
  const std::vector<Case> cases = {
      {"", "empty path", false},
      {" \t", "empty path", false},
      {"/", "refusing to remove filesystem root", false},
      {"/usr/../", "refusing to remove filesystem root", false},
      {"~", userHome, false},
      {t + "/link/u/", userHome, false},
      {t + "/data/u", userHome, false},  // the home's target
      {t + "/link", ancestor, false},
      {t + "/data", ancestor, false},  // parent of the target
      {t, ancestor, false},
      {t + "/up/data", ancestor, false},  // reaches the target's parent through a link
      {"/usr", "refusing to remove top-level directory", false},
      {"/opt/", "refusing to remove top-level directory", false},
      {"~/x/../y", t + "/link/u/y", true},
      {t + "/data/u/.claude", t + "/data/u/.claude", true},
      {t + "/other", t + "/other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> cleaned = cleanUninstallRemovalPath(c.path);
    // Prints the value or the message on a mismatch, so a wrong outcome shows what came back.
    ASSERT_EQ(static_cast<bool>(cleaned), c.ok) << (cleaned ? *cleaned : cleaned.error().message());
    EXPECT_EQ(cleaned ? *cleaned : cleaned.error().message(), c.want);
  }
}

// Trees under t/, with HOME at t/home.
class RemoveTreeTest : public ::testing::Test {
 protected:
  // Makes HOME, so the fixture's trees t_/treeN are its siblings; t_ itself, as HOME's parent,
  // would be refused.
  RemoveTreeTest() { MakeDirs(t_ + "/home"); }

  TempDir tmp_;
  // t_ is built from tmp_ and home_ from t_, which works only because members initialise in
  // declaration order.
  std::string t_ = RealPath(tmp_.path());
  ScopedEnv home_{"HOME", t_ + "/home"};
};

TEST_F(RemoveTreeTest, OutcomesOfOneTree) {
  // No tree contains outside; links into it from a tree must be removed without being followed, so
  // outside/keep has to survive.
  const std::string outside = t_ + "/outside";
  MakeDirs(outside);
  WriteFileOrDie(outside + "/keep", "x");
  struct Case {
    std::string name;
    std::function<void(const std::string& p)> setup;  // p: the tree's path
    uninstallTree kind;
    std::string status, message, error;
    std::vector<std::string> kept;  // paths that must still exist afterwards
  };
  // The exact refusal texts for a kVantleHome or kKestruneHome directory that holds none of its
  // kind's marker entries.
  const std::string noVantle =
      "refusing to remove path: it holds none of bus, agents, logs, sync, diagnostics, .secrets, "
      "daemon.sock or daemon.pid, so it does not look like a Vantle home; remove it by hand if "
      "it is one";
  const std::string noKestrune =
      "refusing to remove path: it holds neither registry.json nor .registry.lock, so it does "
      "not look like a Kestrune home; remove it by hand if it is one";
  // A tree with links inside is removed but their targets stay. A lone daemon.pid is enough of a
  // marker. registry.json marks the other home kind only, so that case is refused. A plain file is
  // refused as not a directory, a link given as the tree loses only the link, a plugin folder
  // needs no marker, and a missing path is skipped.
  const std::vector<Case> cases = {
      {"vantle home with links inside",
       [&](const std::string& p) {
         MakeDirs(p + "/bus/sessions");
         WriteFileOrDie(p + "/bus/sessions/a.json", "{}");
         // One link to a directory and one to a file: removal must unlink both rather than descend
         // into outside.
         ASSERT_EQ(::symlink(outside.c_str(), (p + "/bus/out").c_str()), 0);
         ASSERT_EQ(::symlink((outside + "/keep").c_str(), (p + "/keep-link").c_str()), 0);
       },
       uninstallTree::kVantleHome,
       "removed",
       "",
       "",
       {outside + "/keep"}},
      {"vantle home holding only a pid file",
       [](const std::string& p) {
         MakeDirs(p);
         WriteFileOrDie(p + "/daemon.pid", "1\n");
       },
       uninstallTree::kVantleHome,
       "removed",
       "",
       "",
       {}},
      {"vantle home without markers",
       [](const std::string& p) {
         MakeDirs(p + "/projects");
         WriteFileOrDie(p + "/registry.json", "{}");
       },
       uninstallTree::kVantleHome,
       "error",
       "",
       noVantle,
       {"projects"}},
      {"kestrune home",
       [](const std::string& p) {
         MakeDirs(p);
         WriteFileOrDie(p + "/.registry.lock", "");
       },
       uninstallTree::kKestruneHome,
       "removed",
       "",
       "",
       {}},
      {"kestrune home without markers",
       [](const std::string& p) {
         MakeDirs(p);
         WriteFileOrDie(p + "/notes.md", "x");
       },
       uninstallTree::kKestruneHome,
       "error",
       "",
       noKestrune,
       {"notes.md"}},
      {"home that is a plain file",
       [](const std::string& p) { WriteFileOrDie(p, "x"); },
       uninstallTree::kVantleHome,
       "error",
       "",
       "refusing to remove path: it is not a directory",
       {""}},
      {"home that is a link: only the link goes",
       [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); },
       uninstallTree::kVantleHome,
       "removed",
       "",
       "",
       {outside + "/keep"}},
      {"plugin folder needs no markers",
       [](const std::string& p) {
         MakeDirs(p + "/x");
         WriteFileOrDie(p + "/x/SKILL.md", "x");
       },
       uninstallTree::kPluginFolder,
       "removed",
       "",
       "",
       {}},
      {"missing",
       [](const std::string&) {},
       uninstallTree::kVantleHome,
       "skipped",
       "path does not exist",
       "",
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh path (tree0, tree1, ...), so earlier cases cannot affect later ones.
    const std::string p = t_ + "/tree" + std::to_string(n++);
    c.setup(p);
    // A new removed set per case, so "already removed" never fires in this loop.
    uninstallRemovedSet removed;
    // The trailing slash checks that the action reports the cleaned path p, not the input as
    // given.
    uninstallAction action = removeTreeForUninstall("remove_x", p + "/", removed, c.kind);
    EXPECT_EQ(action.Name, "remove_x");
    EXPECT_EQ(action.StatusWord, c.status);
    EXPECT_EQ(action.Path, p);
    EXPECT_EQ(action.Message, c.message);
    EXPECT_EQ(action.Error, c.error);
    // The set gains the cleaned path only when the tree was removed; errors and skips leave it
    // empty.
    EXPECT_EQ(removed.contains(p), c.status == "removed");
    if (c.status == "removed") {
      EXPECT_FALSE(PathExists(p));
    }
    for (const std::string& kept : c.kept) {
      // An absolute kept path is used as is, an empty one means the tree itself, and anything else
      // is relative to the tree.
      const std::string path = kept.starts_with("/") ? kept : (kept.empty() ? p : p + "/" + kept);
      EXPECT_TRUE(PathExists(path)) << path;
    }
  }
}

TEST_F(RemoveTreeTest, AlreadyRemovedAndRefusedPathsKeepTheirTexts) {
  // Seeding removed simulates an earlier action in the same run. t_/gone/. cleans to that entry,
  // so the call reports "already removed" instead of "path does not exist" even though nothing is
  // there.
  uninstallRemovedSet removed = {t_ + "/gone"};
  uninstallAction again = removeTreeForUninstall("remove_kestrune_home", t_ + "/gone/.", removed,
                                                 uninstallTree::kKestruneHome);
  EXPECT_EQ(again.StatusWord, "skipped");
  EXPECT_EQ(again.Message, "already removed");
  EXPECT_EQ(again.Path, t_ + "/gone");

  uninstallAction home =
      removeTreeForUninstall("remove_vantle_home", "~", removed, uninstallTree::kVantleHome);
  EXPECT_EQ(home.StatusWord, "error");
  EXPECT_EQ(home.Path, "~");  // as given
  EXPECT_EQ(home.Error, "refusing to remove user home directory");
  EXPECT_TRUE(PathExists(t_ + "/home"));
}

TEST_F(RemoveTreeTest, TreeOfAnotherOwnerIsRefused) {
  // Giving a directory to another user with chown needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a tree away";
  const std::string p = t_ + "/theirs";
  MakeDirs(p + "/bus");
  // The tree still holds a bus marker, so only the owner check can refuse it.
  ASSERT_EQ(::chown(p.c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  uninstallRemovedSet removed;
  uninstallAction action =
      removeTreeForUninstall("remove_vantle_home", p, removed, uninstallTree::kVantleHome);
  EXPECT_EQ(action.StatusWord, "error");
  EXPECT_EQ(action.Error, "refusing to remove path: owner mismatch");
  EXPECT_TRUE(PathExists(p + "/bus"));
}

TEST_F(RemoveTreeTest, PluginPathsFollowTheConfigurationDirectory) {
  const std::string h = t_ + "/home";
  // With an empty configuration directory, the first four folders fall under the default directory
  // in HOME and the fifth under HOME/.openclaw.
  EXPECT_EQ(pluginRemovalPathsForUninstall(""),
            (std::vector<std::string>{
                h + "/.claude/skills/vantle", h + "/.claude/plugins/cache/vantle-plugins/vantle",
                h + "/.claude/plugins/cache/kestrune-labs/vantle-claude-code-plugin",
                h + "/.claude/plugins/cache/kestrune-labs/kestrune-claude-code-plugin",
                h + "/.openclaw/skills/vantle"}));
  // A given directory replaces the default for the first four paths, with its trailing slash
  // cleaned away, while the fifth stays under HOME.
  std::vector<std::string> moved = pluginRemovalPathsForUninstall(t_ + "/cc/");
  ASSERT_EQ(moved.size(), 5u);
  EXPECT_EQ(moved[0], t_ + "/cc/skills/vantle");
  EXPECT_EQ(moved[4], h + "/.openclaw/skills/vantle");

  // Two folders exist: one action each, in order, the missing ones skipped.
  MakeDirs(t_ + "/cc/skills/vantle");
  MakeDirs(h + "/.openclaw/skills/vantle");
  uninstallResult result;
  uninstallRemovedSet removed;
  removePluginFilesForUninstall(result, removed, t_ + "/cc");
  // One action per path, in list order, whether the folder was removed or skipped as missing.
  ASSERT_EQ(result.Actions.size(), 5u);
  std::vector<std::string> statuses;
  for (const uninstallAction& a : result.Actions) {
    EXPECT_EQ(a.Name, "remove_plugin_files");
    statuses.push_back(a.StatusWord);
  }
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"removed", "skipped", "skipped", "skipped", "removed"}));
  EXPECT_FALSE(PathExists(t_ + "/cc/skills/vantle"));
  // Only the vantle folder goes; its parent skills directory is kept.
  EXPECT_TRUE(PathExists(t_ + "/cc/skills"));
}

}  // namespace uninstall_removal_test
}  // namespace vantle::service
