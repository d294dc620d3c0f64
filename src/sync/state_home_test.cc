/*
 * Checks that the state home and the sync root resolve from the option, the environment or HOME
 * without touching disk, and that ensurePrivateDirs leaves each private folder at 0700. The folder
 * checks run as the current user and, when possible, again as another user.
 */
#include "sync/state_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/other_user_dir.h"
#include "testing/scoped_env.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace state_home_test {

using testing::ModeOf;

// A lookup that knows only VANTLE_HOME, so these cases do not depend on the real process
// environment.
EnvironmentLookup Env(std::string vantleHome) {
  return [vantleHome](std::string_view name) {
    return name == "VANTLE_HOME" ? vantleHome : std::string();
  };
}

TEST(SyncStateHomeTest, ResolvesTheHomeFromOptionEnvironmentOrDefault) {
  testing::TempDir tmp;
  // HOME points into the temporary directory, so the default home and "~" expand below it.
  testing::ScopedEnv home("HOME", tmp.Join("user"));
  // The option wins over the environment and is cleaned: "opt//h/" becomes "opt/h".
  EXPECT_EQ(resolvePaths(tmp.Join("opt//h/"), Env(tmp.Join("env")))->Home, tmp.Join("opt/h"));
  EXPECT_EQ(resolvePaths("", Env(tmp.Join("env")))->Home, tmp.Join("env"));
  EXPECT_EQ(resolvePaths("", Env(""))->Home, tmp.Join("user/.vantle"));
  EXPECT_EQ(resolvePaths("~/state", Env(""))->Home, tmp.Join("user/state"));
  Result<bus::Paths> paths = resolvePaths("", Env("~/from-env"));
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->Home, tmp.Join("user/from-env"));
  EXPECT_EQ(paths->Logs, tmp.Join("user/from-env/logs"));
  {
    testing::ScopedEnv variable("VANTLE_HOME", tmp.Join("process-env"));
    // With no lookup given, the default reads the real process environment, which is set here for
    // this scope.
    EXPECT_EQ(resolvePaths("")->Home, tmp.Join("process-env"));
  }
  // tmp/user is never created, so its absence shows that resolution made no writes.
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("user"))) << "nothing is created";
}

TEST(SyncStateHomeTest, ResolvesTheRoot) {
  testing::TempDir tmp;
  testing::ScopedEnv home("HOME", tmp.Join("user"));
  const std::string cwd = std::filesystem::current_path();
  EXPECT_EQ(*resolveRoot(""), tmp.Join("user/Vantle Docs"));
  EXPECT_EQ(*resolveRoot("~/Library/./Docs/"), tmp.Join("user/Library/Docs"));
  EXPECT_EQ(*resolveRoot("~"), tmp.Join("user"));
  EXPECT_EQ(*resolveRoot("mirror/../docs"), cwd + "/docs");
  EXPECT_EQ(*resolveRoot("/abs//root/"), "/abs/root");
  // With HOME unset, only the paths that need the user's home fail; an absolute root still
  // resolves.
  testing::ScopedEnv nohome("HOME", std::nullopt);
  EXPECT_FALSE(resolveRoot(""));
  EXPECT_FALSE(resolveRoot("~/x"));
  EXPECT_TRUE(resolveRoot("/abs"));
}

void CheckPrivateDirsIn(const std::string& base) {
  bus::Paths paths;
  paths.Home = base + "/home";
  // An existing sync folder of mode 0755 ends at 0700; missing ones are made.
  std::filesystem::create_directories(paths.Home + "/sync");
  ::chmod(paths.Home.c_str(), 0755);
  ::chmod((paths.Home + "/sync").c_str(), 0755);
  // sync already exists at 0755, and the explicit mode set lowers it to 0700.
  ASSERT_TRUE(ensurePrivateDirs(paths));
  for (const char* dir : {"sync", "sync/metadata", "sync/metadata/placements", "sync/recovery"}) {
    EXPECT_EQ(ModeOf(paths.Home + "/" + dir), 0700u) << dir;
  }
  // Only the folders from sync downward have their mode set.
  EXPECT_EQ(ModeOf(paths.Home), 0755u) << "the home itself is left as it is";

  // The first failure stops the rest: a file where sync/metadata goes.
  bus::Paths broken;
  broken.Home = base + "/broken";
  std::filesystem::create_directories(broken.Home + "/sync");
  // A file at sync/metadata makes the second MkdirAll fail, so sync/recovery, which comes last, is
  // never made.
  testing::WriteFileOrDie(broken.Home + "/sync/metadata", "x", 0600);
  Status s = ensurePrivateDirs(broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + broken.Home + "/sync/metadata: Not a directory");
  EXPECT_FALSE(std::filesystem::exists(broken.Home + "/sync/recovery"));
}

TEST(SyncStateHomeTest, PrivateDirsEndAt0700) {
  testing::TempDir tmp;
  CheckPrivateDirsIn(tmp.Join("own"));
  std::optional<std::string> other = testing::MakeOtherUserDir(tmp);
  if (!other) return;
  ASSERT_TRUE(testing::RunAsOtherUser([&] { CheckPrivateDirsIn(*other); }));
}

}  // namespace state_home_test
}  // namespace vantle::sync
