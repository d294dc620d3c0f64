/*
 * Exercises the root-safety checks against real folders in a temporary directory. Each case builds
 * its situation with a lambda or an edit and compares the returned message, or "ok", with the
 * expected text. The root and managed-path checks run once as the current user and, when another
 * account can be arranged, again inside RunAsOtherUser, so ownership refusals are seen from both
 * sides. Marker comparison runs on in-memory JSON, while the ownership test writes the marker file
 * so that read and decode errors come through. Expected messages use a "%s" placeholder that is
 * replaced with the path the code should name.
 */
#include "sync/root_safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/json.h"
#include "base/sha256.h"
#include "testing/other_user_dir.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace root_safety_test {

// Turns a Status into one string, so each case states success and failure the same way.
std::string Outcome(const Status& s) { return s ? "ok" : s.error().message(); }

using testing::ModeOf;

// Sets the process's creation mask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, and the destructor restores it so later tests see the
  // process's original mask.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The root checks in base, a folder of the running user's own; foreign is a
// folder of mode 0755 that belongs to someone else, or "" for none.
void CheckRootsIn(const std::string& base, const std::string& foreign) {
  // make runs only inside the loop, so each case builds its files just before its own check.
  struct Case {
    std::string label;
    std::function<std::string()> make;  // prepares a root below base, returns it
    std::string message;                // "%s" stands for the cleaned root
  };
  // Each make creates a differently named entry, so cases do not disturb one another inside base.
  const std::vector<Case> cases = {
      {"private folder",
       [&] {
         std::filesystem::create_directories(base + "/ok");
         ::chmod((base + "/ok").c_str(), 0700);
         // The trailing slash shows that the root is cleaned before it is checked and before it
         // appears in the message.
         return base + "/ok/";
       },
       "ok"},
      {"symlink to a private folder",
       [&] {
         std::filesystem::create_directories(base + "/target");
         ::chmod((base + "/target").c_str(), 0700);
         std::filesystem::create_directory_symlink(base + "/target", base + "/link");
         // The link points at a private folder the user owns, so only the link check can refuse
         // it.
         return base + "/link";
       },
       "sync root refuses symlink: %s"},
      {"group writable",
       [&] {
         // Mode 0775 sets only the group-write bit.
         std::filesystem::create_directories(base + "/shared");
         ::chmod((base + "/shared").c_str(), 0775);
         return base + "/shared";
       },
       "sync root is group/world writable: %s"},
      {"world writable",
       [&] {
         // Mode 0757 sets only the other-write bit.
         std::filesystem::create_directories(base + "/open");
         ::chmod((base + "/open").c_str(), 0757);
         return base + "/open";
       },
       "sync root is group/world writable: %s"},
      {"a file",
       [&] {
         testing::WriteFileOrDie(base + "/file", "x", 0600);
         // The "/./" in the path shows that the message names the cleaned form.
         return base + "/./file";
       },
       "sync root is not a directory: %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string root = c.make();
    std::string want = c.message;
    // Substitutes the cleaned root for "%s", for example base + "/ok/" becomes base + "/ok".
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, CleanPath(root));
    EXPECT_EQ(Outcome(ensureSafeRoot(root)), want);
  }
  // foreign is only set when the test runs as the superuser, since only then can chown hand a
  // folder to another uid.
  if (!foreign.empty()) {
    EXPECT_EQ(Outcome(ensureSafeRoot(foreign)), "sync root is owned by another user: " + foreign);
  }

  // A missing root is made with its parents at 0755 under the mask and its
  // mode is not set afterwards: a mask of 027 leaves 0750, no mask 0755.
  {
    // With mask 027, 0755 & ~027 = 0750, and this applies to both the new root and its missing
    // parent "new".
    ScopedUmask mask(027);
    EXPECT_EQ(Outcome(ensureSafeRoot(base + "/new/Vantle Docs")), "ok");
    EXPECT_EQ(ModeOf(base + "/new/Vantle Docs"), 0750u);
    EXPECT_EQ(ModeOf(base + "/new"), 0750u);
  }
  {
    // With no mask the mode stays 0755, which the group/world check still accepts.
    ScopedUmask mask(0);
    EXPECT_EQ(Outcome(ensureSafeRoot(base + "/loose")), "ok");
    EXPECT_EQ(ModeOf(base + "/loose"), 0755u);
  }
}

TEST(SyncRootSafetyTest, RootChecks) {
  testing::TempDir tmp;
  const std::string own = tmp.Join("own");
  std::filesystem::create_directories(own);
  std::string foreign;
  // chown to another uid needs superuser rights, so the foreign case exists only then.
  if (::geteuid() == 0) {
    foreign = tmp.Join("theirs");
    std::filesystem::create_directories(foreign);
    ::chmod(foreign.c_str(), 0755);
    ASSERT_EQ(::chown(foreign.c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  }
  CheckRootsIn(own, foreign);

  // When MakeOtherUserDir returns no value, the second pass as the other user is skipped.
  std::optional<std::string> other = testing::MakeOtherUserDir(tmp);
  if (!other) return;
  // As the other user, the root-owned folder of mode 0755 is someone else's.
  const std::string roots = tmp.Join("roots");
  std::filesystem::create_directories(roots);
  ::chmod(roots.c_str(), 0755);
  // For the other user, the roots folder created here by the current process belongs to someone
  // else, so it serves as the foreign root.
  ASSERT_TRUE(testing::RunAsOtherUser([&] { CheckRootsIn(*other, roots); }));
}

// The pieces a marker is compared with.
struct MarkerWorld {
  Config config;
  bus::Paths paths;
  MarkerWorld() {
    config.BaseURL = "https://api.example.test";
    config.HumanID = "agent_42";
    paths.Home = "/home/u/.vantle";
  }
  // Builds a marker that matches config and paths exactly, so each case starts from a passing
  // marker and changes only what it tests.
  SortedJSON Marker() const {
    return {{"managed_by", "vantle sync"},
            {"base_url_hash", Sha256Hex(config.BaseURL)},
            {"human_id_hash", Sha256Hex(config.HumanID)},
            {"state_home_id", Sha256Hex(paths.Home)}};
  }
};

TEST(SyncRootSafetyTest, MarkerComparison) {
  const MarkerWorld w;
  const std::string kMismatch =
      "sync root belongs to a different account, server, or VANTLE_HOME (";
  struct Case {
    std::string label;
    std::function<void(SortedJSON&)> edit;
    std::string message;
  };
  // A failing case names only the first mismatched key in the order base_url_hash, human_id_hash,
  // state_home_id.
  const std::vector<Case> cases = {
      {"all three match", [](SortedJSON&) {}, "ok"},
      {"no hash keys", [](SortedJSON& m) { m = {{"managed_by", "vantle sync"}}; }, "ok"},
      {"empty human id hash", [](SortedJSON& m) { m["human_id_hash"] = ""; }, "ok"},
      {"hash that is no text", [](SortedJSON& m) { m["base_url_hash"] = 12; }, "ok"},
      {"null hash", [](SortedJSON& m) { m["state_home_id"] = nullptr; }, "ok"},
      {"another state home",
       [](SortedJSON& m) { m["state_home_id"] = Sha256Hex("/home/u/other"); },
       kMismatch + "state_home_id mismatch)"},
      {"another server and account",
       [](SortedJSON& m) {
         // Both base_url_hash and human_id_hash differ; the message names base_url_hash because it
         // is compared first.
         m["base_url_hash"] = Sha256Hex("https://other.example.test");
         m["human_id_hash"] = Sha256Hex("agent_7");
       },
       kMismatch + "base_url_hash mismatch)"},
      {"another account", [](SortedJSON& m) { m["human_id_hash"] = Sha256Hex("agent_7"); },
       kMismatch + "human_id_hash mismatch)"},
  };
  // Every case starts from a fresh marker, so edits never carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SortedJSON marker = w.Marker();
    c.edit(marker);
    EXPECT_EQ(Outcome(validateRootMarker(marker, w.config, w.paths)), c.message);
  }
  // The hash of an absent human id is the hash of the empty text.
  Config none = w.config;
  // With HumanID cleared, the expected value is Sha256Hex of the same text stored below, so the
  // comparison passes.
  none.HumanID.clear();
  SortedJSON marker = w.Marker();
  marker["human_id_hash"] = Sha256Hex("");
  EXPECT_EQ(Outcome(validateRootMarker(marker, none, w.paths)), "ok");
}

TEST(SyncRootSafetyTest, OwnershipReadsTheMarkerFile) {
  testing::TempDir tmp;
  const MarkerWorld w;
  const std::string root = tmp.Join("root");
  std::filesystem::create_directories(root);
  const std::string marker = root + "/.vantle-sync-root.json";
  // With no marker file written yet, the root passes.
  EXPECT_EQ(Outcome(validateRootOwnership(root, w.config, w.paths)), "ok") << "no marker";

  struct Case {
    std::string label;
    std::string text;
    std::string message;
  };
  // The decode messages come from reading the marker file and name its path. The "other home" case
  // shows that any non-empty text unequal to the digest is a mismatch.
  const std::vector<Case> cases = {
      {"matching", EncodeJSON(w.Marker()), "ok"},
      {"managed, nothing else", R"({"managed_by":"vantle sync"})", "ok"},
      {"managed by another", R"({"managed_by":"someone else"})",
       "sync root marker exists but is not managed by vantle sync"},
      {"no managed_by", R"({"state_home_id":""})",
       "sync root marker exists but is not managed by vantle sync"},
      {"managed_by no text", R"({"managed_by":true})",
       "sync root marker exists but is not managed by vantle sync"},
      {"undecodable", "{not json", "decode " + marker + ": invalid JSON"},
      {"not an object", R"(["vantle sync"])", "decode " + marker + ": not a JSON object"},
      {"other home", R"({"managed_by":"vantle sync","state_home_id":"ab"})",
       "sync root belongs to a different account, server, or VANTLE_HOME (state_home_id "
       "mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same marker file with its own text, so no case depends on the one
    // before.
    testing::WriteFileOrDie(marker, c.text, 0600);
    EXPECT_EQ(Outcome(validateRootOwnership(root, w.config, w.paths)), c.message);
  }
}

TEST(SyncRootSafetyTest, PathWithinRoot) {
  struct Case {
    std::string root;
    std::string path;
    bool within;
  };
  // "/rx/a" shares the text "/r" but not a path element, so it lies outside. "/r/a/../b" is
  // cleaned to "/r/b" and lies inside. With root "/", every absolute path below it is inside.
  const std::vector<Case> cases = {
      {"/r", "/r", false},
      {"/r/", "/r/.", false},
      {"/r", "/r/../x", false},
      {"/r", "/r/..", false},
      {"/r", "/x", false},
      {"/r", "/rx/a", false},
      {"/r", "r/a", false},
      {"/r", "/r/..x", true},
      {"/r", "/r/a/../b", true},
      {"/r//", "/r/a/b.md", true},
      {"/", "/a", true},
  };
  // The streamed root and path identify the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(pathWithinRoot(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

// Builds a tree under base/root with one example of each refusal: a folder link, a file link, a
// file with a second hard link outside the root, a world-writable folder, a regular file used as a
// folder, and a folder where a file is expected.
void CheckManagedPathsIn(const std::string& base, const std::string& foreignFile) {
  const std::string root = base + "/root";
  std::filesystem::create_directories(root + "/Team Wiki/Plans");
  std::filesystem::create_directories(base + "/elsewhere");
  ::chmod(root.c_str(), 0755);
  // Files are read-only at 0444; the target check looks at type, link count and owner, not at the
  // file's own write bits.
  testing::WriteFileOrDie(root + "/Team Wiki/Plans/plan.md", "x", 0444);
  testing::WriteFileOrDie(root + "/Team Wiki/notes.md", "x", 0444);
  // The extra name in elsewhere raises the link count of notes.md to two.
  ASSERT_EQ(::link((root + "/Team Wiki/notes.md").c_str(), (base + "/elsewhere/n").c_str()), 0);
  std::filesystem::create_directory_symlink(base + "/elsewhere", root + "/Linked");
  std::filesystem::create_symlink(base + "/elsewhere/n", root + "/file-link.md");
  std::filesystem::create_directories(root + "/Open");
  ::chmod((root + "/Open").c_str(), 0777);
  testing::WriteFileOrDie(root + "/Plain", "x", 0600);
  // A folder with a file-like name, so that only the regular-file check refuses it.
  std::filesystem::create_directories(root + "/folder.md");

  struct Case {
    std::string target;
    std::string message;  // "%s" is the refused element
    std::string element;
  };
  // "Team Wiki//./Plans" passes once cleaned, and "Missing/Deeper/new.md" passes because missing
  // elements pass. The root itself and "/../root2" are refused before any lstat, and the latter is
  // reported in its cleaned form.
  const std::vector<Case> cases = {
      {root + "/Team Wiki/Plans/plan.md", "ok", ""},
      {root + "/Team Wiki//./Plans/new.md", "ok", ""},
      {root + "/Missing/Deeper/new.md", "ok", ""},
      {root + "/Linked/n", "managed path refuses symlink: %s", root + "/Linked"},
      {root + "/file-link.md", "managed path refuses symlink: %s", root + "/file-link.md"},
      {root + "/Team Wiki/notes.md", "managed path target has multiple hard links: %s",
       root + "/Team Wiki/notes.md"},
      {root + "/Open/a.md", "managed path ancestor is group/world writable: %s", root + "/Open"},
      {root + "/Plain/a.md", "managed path ancestor is not a directory: %s", root + "/Plain"},
      {root + "/folder.md", "managed path target is not a regular file: %s", root + "/folder.md"},
      {root, "managed path escapes sync root: %s", root},
      {root + "/../root2/x.md", "managed path escapes sync root: %s", base + "/root2/x.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string want = c.message;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, c.element);
    // root is given with a trailing slash, which cleaning removes before the walk.
    EXPECT_EQ(Outcome(validateManagedPath(root + "/", c.target)), want);
  }
  // The root itself is checked as an ancestor.
  std::filesystem::create_directory_symlink(root, base + "/root-link");
  // Here the root itself is the link, so the ancestor check of the root refuses it before anything
  // below.
  EXPECT_EQ(Outcome(validateManagedPath(base + "/root-link", base + "/root-link/Team Wiki/x.md")),
            "managed path refuses symlink: " + base + "/root-link");
  if (!foreignFile.empty()) {
    // With the foreign file's own folder as root, that folder passes as an ancestor and the owner
    // check refuses the file.
    EXPECT_EQ(Outcome(validateManagedPath(DirName(foreignFile), foreignFile)),
              "managed path target is owned by another user: " + foreignFile);
  }
}

TEST(SyncRootSafetyTest, ManagedPaths) {
  testing::TempDir tmp;
  std::string foreign;
  // Only the superuser can chown the file to another uid, so the foreign file exists only then.
  if (::geteuid() == 0) {
    std::filesystem::create_directories(tmp.Join("shared"));
    foreign = tmp.Join("shared/theirs.md");
    testing::WriteFileOrDie(foreign, "x", 0644);
    ASSERT_EQ(::chown(foreign.c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  }
  CheckManagedPathsIn(tmp.Join("own"), foreign);

  std::optional<std::string> other = testing::MakeOtherUserDir(tmp);
  if (!other) return;
  // As the other user, root's file in a folder it may pass is someone else's.
  const std::string roots = tmp.Join("roots");
  std::filesystem::create_directories(roots);
  ::chmod(roots.c_str(), 0755);
  testing::WriteFileOrDie(roots + "/root.md", "x", 0644);
  // For the other user, root.md belongs to the account that wrote it here, so the owner check
  // refuses it.
  ASSERT_TRUE(testing::RunAsOtherUser([&] { CheckManagedPathsIn(*other, roots + "/root.md"); }));
}

}  // namespace root_safety_test
}  // namespace vantle::sync
