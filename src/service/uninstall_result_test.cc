/*
 * Tests the uninstall result helpers: lexical containment on a table of path pairs, the JSON
 * encoding of a result as actions are appended, and how newUninstallResult resolves the Kestrune
 * home and handles the sync root. The fixture makes a private home h under a temporary HOME and
 * unsets KESTRUNE_HOME, so the default home derives from HOME. Each case then steers the result by
 * writing sync or bus configuration files.
 */
#include "service/uninstall_result.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "home/bus_config.h"
#include "sync/sync_config.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace uninstall_result_test {

using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

TEST(UninstallPathContainsTest, ComparesCleanedPaths) {
  struct Case {
    std::string base, path;
    bool want;
  };
  // /a/b/c/../d cleans to /a/b/d, which is inside /a/b. /a/bc shares a text prefix but not a
  // component, so it is outside, and /a/b/.. cleans to /a, also outside. "/" contains everything,
  // and a relative base cannot be related to an absolute path.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},     {"/a/b/", "/a/b/c/../d", true},
      {"/a/b", "/a/bc", false},   {"/a/b", "/a", false},
      {"/a/b", "/a/b/..", false}, {"/a/b", "/x/y", false},
      {"/", "/anything", true},   {"a", "/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uninstallPathContains(c.base, c.path), c.want) << c.base << " " << c.path;
  }
}

TEST(UninstallResultJSONTest, FieldsInOrderAndEmptyOnesLeftOut) {
  uninstallResult result;
  result.Home = "/h";
  result.KestruneHome = "/k";
  // A fresh result: ok and dry_run are present, the false flags and empty sync_root are left out,
  // and actions is null because none were appended.
  EXPECT_EQ(EncodeJSON(uninstallResultJSON(result)),
            R"({"ok":true,"dry_run":false,"home":"/h","kestrune_home":"/k","actions":null})");

  // Appended without a status, so it is written as "ok".
  appendUninstallAction(result, {.Name = "a"});
  appendUninstallAction(result, {.Name = "b", .StatusWord = "warning", .Path = "/p"});
  // A warning leaves OK set; only an error clears it.
  EXPECT_TRUE(result.OK);
  appendUninstallAction(result, {.Name = "c",
                                 .StatusWord = "error",
                                 .Paths = {"/x"},
                                 .Args = {"npm"},
                                 .Message = "m",
                                 .Error = "e",
                                 .Detail = OrderedJSON{{"output", "o"}}});
  EXPECT_FALSE(result.OK);
  result.Confirmed = true;
  result.SyncRoot = "/s";
  result.Message = "done";
  // Keys follow the struct's order: confirmed sits between dry_run and home, and
  // confirmation_required stays absent because it is false.
  EXPECT_EQ(EncodeJSON(uninstallResultJSON(result)),
            R"({"ok":false,"dry_run":false,"confirmed":true,"home":"/h","kestrune_home":"/k",)"
            R"("sync_root":"/s","actions":[{"name":"a","status":"ok"},)"
            R"({"name":"b","status":"warning","path":"/p"},)"
            R"({"name":"c","status":"error","paths":["/x"],"args":["npm"],"message":"m",)"
            R"("error":"e","detail":{"output":"o"}}],"message":"done"})");
}

// A Vantle home h under a test directory, with KESTRUNE_HOME unset.
class NewUninstallResultTest : public ::testing::Test {
 protected:
  NewUninstallResultTest() {
    ::mkdir(h_.c_str(), 0700);
    // Dereferenced without a check; the fixture relies on ResolvePaths succeeding for the
    // directory just made.
    paths_ = *bus::ResolvePaths(h_);
  }

  // Library sync configured for h with root.
  void ConfigureSync(const std::string& root) {
    ::mkdir((h_ + "/sync").c_str(), 0700);
    // A domain under .invalid never resolves; the tests read back only Root.
    sync::Config config{.Version = 1, .BaseURL = "https://sync.invalid", .Root = root};
    WriteFileOrDie(sync::configPath(paths_), EncodeJSON(sync::configJSON(config)));
  }

  TempDir tmp_;
  // HOME is the temporary directory, so the default Kestrune home is tmp/kestrune and "~/k2"
  // expands under it.
  ScopedEnv home_{"HOME", tmp_.path()};
  // nullopt unsets the variable for the fixture's lifetime, so the caller's environment cannot
  // change the default.
  ScopedEnv kestrune_{"KESTRUNE_HOME", std::nullopt};
  std::string h_ = tmp_.Join("h");
  bus::Paths paths_;
};

TEST_F(NewUninstallResultTest, KestruneHomeFromFlagThenBusConfigThenDefault) {
  // No flag and no bus configuration: the default home under HOME, and no sync root.
  Result<uninstallResult> fallback = newUninstallResult(paths_, {});
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->Home, h_);
  EXPECT_EQ(fallback->KestruneHome, tmp_.Join("kestrune"));
  EXPECT_EQ(fallback->SyncRoot, "");
  EXPECT_TRUE(fallback->OK);

  // Once the bus configuration names k1 it replaces the default, and a flag in turn overrides the
  // configuration, with "~" expanded.
  ASSERT_TRUE(bus::WriteBusConfig({.version = 1, .kestrune_home = tmp_.Join("k1")}, paths_));
  EXPECT_EQ(newUninstallResult(paths_, {})->KestruneHome, tmp_.Join("k1"));
  EXPECT_EQ(newUninstallResult(paths_, {.KestruneHome = "~/k2"})->KestruneHome, tmp_.Join("k2"));

  // A corrupt bus configuration makes the call fail with the wrapped read error instead of falling
  // back.
  WriteFileOrDie(bus::BusConfigPath(paths_), "{not json");
  Result<uninstallResult> broken = newUninstallResult(paths_, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("read kestrune home from bus config: "))
      << broken.error().message();
}

TEST_F(NewUninstallResultTest, SyncRootAndTheKeepSyncRootConflicts) {
  const std::string k = tmp_.Join("k");
  struct Case {
    std::string root;
    bool keep;
    std::string wantError;  // "" for success
  };
  // Accepted: a root outside both homes, and a root inside the home when keep is off. Refused with
  // keep: the home itself, a folder under it, or a folder under k. Each case rewrites the sync
  // configuration first.
  const std::vector<Case> cases = {
      {tmp_.Join("docs"), true, ""},
      {h_ + "/docs", false, ""},
      {h_, true,
       "--keep-sync-root cannot preserve " + h_ + " because it is inside Vantle home " + h_},
      {h_ + "/docs", true,
       "--keep-sync-root cannot preserve " + h_ + "/docs because it is inside Vantle home " + h_},
      {k + "/docs", true,
       "--keep-sync-root cannot preserve " + k + "/docs because it is inside Kestrune home " + k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ConfigureSync(c.root);
    Result<uninstallResult> result =
        newUninstallResult(paths_, {.KestruneHome = k, .KeepSyncRoot = c.keep});
    if (c.wantError.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->SyncRoot, c.root);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.wantError);
    }
  }

  // A configuration that is a JSON array cannot be read, so the status read fails and its error is
  // wrapped.
  WriteFileOrDie(sync::configPath(paths_), "[]");
  Result<uninstallResult> unreadable = newUninstallResult(paths_, {});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read library sync status: "))
      << unreadable.error().message();
}

}  // namespace uninstall_result_test
}  // namespace vantle::service
