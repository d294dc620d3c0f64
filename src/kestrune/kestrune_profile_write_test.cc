/*
 * Tests writeKestruneAgentProfile against a fresh temporary Vantle home. One test writes a
 * profile, reads it back through the profile loader and rewrites it, checking content, modes and
 * that no stray file stays. The other feeds bad handles and secrets, then a loose and then a
 * symlinked agents directory, and checks each exact error and that nothing was created or written.
 */
#include "kestrune/kestrune_profile_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "home/profiles.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace kestrune_profile_write_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::TestAgentSecret;

// Permission and special bits of path itself, without following a link, or 0 when lstat fails, so
// a missing path never matches an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(KestruneAgentProfileWriteTest, WritesTheThreeKeysPrivatelyAndReplaces) {
  TempDir tmp;
  const Paths paths = *ResolvePaths(tmp.Join("vh"));
  const std::string secret = TestAgentSecret();

  // A missing home and agents directory are made private on the way.
  Result<std::string> path =
      writeKestruneAgentProfile("acme.reviewer", secret, "http://127.0.0.1:8080", paths);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, tmp.Join("vh/agents/acme.reviewer.json"));
  EXPECT_EQ(ReadFileOrEmpty(*path), "{\n  \"agent_secret\": \"" + secret +
                                        "\",\n  \"base_url\": \"http://127.0.0.1:8080\",\n"
                                        "  \"handle\": \"acme.reviewer\"\n}\n");
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(ModeOf(tmp.Join("vh")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("vh/agents")), 0700u);

  // The loader reads it back as the same agent.
  Result<AgentProfile> loaded = readAgentProfileFile(*path, "acme.reviewer", "");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->AgentSecret, secret);
  EXPECT_EQ(loaded->BaseURL, "http://127.0.0.1:8080");

  // A second write replaces the file whole; a loose mode is not kept.
  ASSERT_EQ(::chmod(path->c_str(), 0644), 0);
  // A second, distinct secret, so the checks below can tell the new content from the old.
  const std::string other = TestAgentSecret("Other0Secret1Value2Here3");
  ASSERT_TRUE(writeKestruneAgentProfile("acme.reviewer", other, "https://api.example.test", paths));
  EXPECT_NE(ReadFileOrEmpty(*path).find(other), std::string::npos);
  // The first secret is gone, so the file was replaced rather than added to.
  EXPECT_EQ(ReadFileOrEmpty(*path).find(secret), std::string::npos);
  EXPECT_EQ(ModeOf(*path), 0600u);
  // Counts every entry of the agents directory; anything besides the profile itself would raise
  // the count above one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Join("vh/agents")),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left behind";
}

TEST(KestruneAgentProfileWriteTest, RefusesBeforeWriting) {
  TempDir tmp;
  const Paths paths = *ResolvePaths(tmp.Join("vh"));
  struct Case {
    std::string handle, secret, error;
  } cases[] = {
      {"", TestAgentSecret(), "missing Kestrune agent credential"},
      {"acme.reviewer", "", "missing Kestrune agent credential"},
      {"reviewer", TestAgentSecret(), "invalid Kestrune agent handle"},
      {"Acme.Reviewer", TestAgentSecret(), "invalid Kestrune agent handle"},
      {"acme.reviewer/../x", TestAgentSecret(), "invalid Kestrune agent handle"},
  };
  // Each case must fail with its exact message; the empty base URL plays no part, since only the
  // handle and secret are checked before the target.
  for (const Case& c : cases) {
    Result<std::string> got = writeKestruneAgentProfile(c.handle, c.secret, "", paths);
    ASSERT_FALSE(got) << c.handle;
    EXPECT_EQ(got.error().message(), c.error) << c.handle;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("vh"))) << "nothing made before the checks pass";

  // An agents directory that others may write is refused, not repaired.
  std::filesystem::create_directories(tmp.Join("vh/agents"));
  // The home is set to 0700 so that only the agents directory's 0770 can cause the refusal.
  ASSERT_EQ(::chmod(tmp.Join("vh").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp.Join("vh/agents").c_str(), 0770), 0);
  Result<std::string> loose =
      writeKestruneAgentProfile("acme.reviewer", TestAgentSecret(), "", paths);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message(),
            "agent profiles directory must not be group- or world-writable");

  // So is a symbolic link in its place.
  std::filesystem::remove(tmp.Join("vh/agents"));
  std::filesystem::create_directories(tmp.Join("elsewhere"));
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), tmp.Join("vh/agents").c_str()), 0);
  Result<std::string> linked =
      writeKestruneAgentProfile("acme.reviewer", TestAgentSecret(), "", paths);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "agent profiles directory must not be a symlink");
  // The link's target stays empty, so no profile was written through it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Join("elsewhere")));
}

}  // namespace kestrune_profile_write_test
}  // namespace vantle::bus
