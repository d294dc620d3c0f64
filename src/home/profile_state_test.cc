/*
 * Exercises LoadProfileState against a temporary Vantle home holding one valid profile and a
 * private Kestrune home beside it. The cases cover an empty load, profiles together with bots, the
 * base URL taken from the option or the environment, the order of errors, and Kestrune homes that
 * are absent, defaulted or unusable. Each test gets a fresh fixture with VANTLE_BASE_URL unset.
 */
#include "home/profile_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"
#include "testing/scoped_env.h"

namespace vantle::bus {
namespace profile_state_test {

// Sets (or unsets, with nullopt) an environment variable for one scope.
using ::vantle::testing::ScopedEnv;

// A Vantle home with one valid profile and a Kestrune home beside it.
class ProfileStateTest : public ::testing::Test {
 public:  // the case table below reaches into the fixture
  void SetUp() override {
    vantle_ = tmp_.Join("vantle");
    kestrune_ = tmp_.Join("kestrune");
    // Both homes start at 0700 so that the trust checks pass unless a case loosens them.
    ASSERT_EQ(::mkdir(vantle_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(kestrune_.c_str(), 0700), 0);
    testing::WriteAgentProfile(vantle_, {.handle = "acme.reviewer"});
    options_.Paths = *ResolvePaths(vantle_);
    options_.KestruneHome = kestrune_;
  }

  void WriteRegistry(const std::string& bytes) {
    testing::WriteFileOrDie(kestrune_ + "/registry.json", bytes);
  }

  testing::TempDir tmp_;
  std::string vantle_;
  std::string kestrune_;
  // This gives the case table a secret-like value to put in the Kestrune home option.
  std::string secret_ = testing::TestAgentSecret();
  ProfileLoadOptions options_;
  ScopedEnv no_base_url_{"VANTLE_BASE_URL", std::nullopt};
};

TEST_F(ProfileStateTest, EmptyHomesGiveEmptyState) {
  // Without the agents directory there are no profiles, and that is not an error.
  std::filesystem::remove_all(vantle_ + "/agents");
  ProfileLoadResult r = LoadProfileState(options_);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_TRUE(r.State.AgentProfiles.empty());
  EXPECT_TRUE(r.State.BotRegistry.empty());
  EXPECT_EQ(r.State.KestruneHome, kestrune_);
}

TEST_F(ProfileStateTest, LoadsProfilesAndBots) {
  WriteRegistry(R"({"bots":[{"name":"reviewer","handle":"acme.reviewer",)"
                R"("credential_profile":")" +
                vantle_ +
                R"(/agents/acme.reviewer.json",)"
                R"("brain_ref":{"workspace_id":"w","owner_agent_id":"o","bot_agent_id":"b",)"
                R"("container_id":"c","root_folder_id":"r",)"
                R"("relative_path":"Kestrune/acme/reviewer/brain","setup_generation":2},)"
                R"("managed_session":{"enabled":true,"timezone":"America/New_York"}}]})");
  // The option's trailing slash is gone in the loaded profile's BaseURL.
  options_.DefaultBaseURL = "https://opt.example/";
  ProfileLoadResult r = LoadProfileState(options_);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0].Message;
  ASSERT_EQ(r.State.AgentProfiles.size(), 1u);
  EXPECT_EQ(r.State.AgentProfiles.at("acme.reviewer").BaseURL, "https://opt.example");
  ASSERT_EQ(r.State.BotRegistry.size(), 1u);
  const BotRegistryEntry& bot = r.State.BotRegistry.at("reviewer");
  // The registry entry names no runtime, yet the loaded entry has one filled in.
  EXPECT_EQ(bot.ManagedSession.Runtime, "claude");
  EXPECT_EQ(bot.CredentialPath, vantle_ + "/agents/acme.reviewer.json");
  EXPECT_EQ(bot.BrainRef->SetupGeneration, 2);
}

TEST_F(ProfileStateTest, BaseURLFromEnvironmentWhenNotGiven) {
  ScopedEnv env("VANTLE_BASE_URL", "https://env.example/");
  ProfileLoadResult r = LoadProfileState(options_);
  EXPECT_EQ(r.State.AgentProfiles.at("acme.reviewer").BaseURL, "https://env.example");
}

TEST_F(ProfileStateTest, ProfileErrorsComeBeforeRegistryErrors) {
  // This profile is written as 0644, so it is reported as not private; the valid acme.reviewer
  // profile still loads.
  testing::WriteAgentProfile(vantle_, {.handle = "acme.open", .handleKey = false, .mode = 0644});
  WriteRegistry(R"({"bots":[{"name":"writer","handle":"acme.writer",)"
                R"("credential_profile":"agents/acme.writer.json"}]})");
  ProfileLoadResult r = LoadProfileState(options_);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].Code, "INVALID_AGENT_PROFILE");
  EXPECT_EQ(r.Errors[0].Message, "profile file must be private");
  EXPECT_EQ(r.Errors[0].Profile, "acme.open");
  EXPECT_EQ(r.Errors[1].Code, "MISSING_CREDENTIAL_PROFILE");
  EXPECT_EQ(r.Errors[1].Bot, "writer");
  EXPECT_EQ(r.State.AgentProfiles.size(), 1u);
  EXPECT_TRUE(r.State.BotRegistry.empty());
}

TEST_F(ProfileStateTest, AbsentKestruneHomeIsAccepted) {
  // The directory is never created; a home that does not exist yet still resolves and passes the
  // trust checks.
  options_.KestruneHome = tmp_.Join("not-yet");
  ProfileLoadResult r = LoadProfileState(options_);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(r.State.KestruneHome, tmp_.Join("not-yet"));
  EXPECT_EQ(r.State.AgentProfiles.size(), 1u);
}

TEST_F(ProfileStateTest, DefaultKestruneHomeComesFromEnvironment) {
  // The trailing slash from the environment is cleaned off the reported home.
  ScopedEnv env("KESTRUNE_HOME", kestrune_ + "/");
  options_.KestruneHome.clear();
  ProfileLoadResult r = LoadProfileState(options_);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(r.State.KestruneHome, kestrune_);
}

// A Kestrune home that cannot be used stops the whole load: not even the
// valid profile is returned.
TEST_F(ProfileStateTest, BadKestruneHomeStopsTheLoad) {
  struct Case {
    std::string label;
    std::function<void(ProfileStateTest&)> make;
    std::string message;
    bool resolved;  // whether KestruneHome is still reported
  };
  const std::vector<Case> cases = {
      {"relative environment value",
       [](ProfileStateTest& t) {
         ::setenv("KESTRUNE_HOME", "relative/kestrune", 1);
         // setenv is called directly; the ScopedEnv built in the loop before this lambda runs
         // restores KESTRUNE_HOME when the iteration ends.
         t.options_.KestruneHome.clear();
       },
       "invalid kestrune home", false},
      {"secret-like option",
       [](ProfileStateTest& t) { t.options_.KestruneHome = "/k/" + t.secret_; },
       "invalid kestrune home", false},
      {"group writable", [](ProfileStateTest& t) { ::chmod(t.kestrune_.c_str(), 0775); },
       "kestrune home must not be group- or world-writable", true},
      {"symlink",
       [](ProfileStateTest& t) {
         std::string link = t.tmp_.Join("klink");
         ::symlink(t.kestrune_.c_str(), link.c_str());
         // The home is only cleaned lexically, so the link itself reaches the trust check rather
         // than its target.
         t.options_.KestruneHome = link;
       },
       "kestrune home must not be a symlink", true},
      {"parent world writable", [](ProfileStateTest& t) { ::chmod(t.tmp_.path().c_str(), 0777); },
       "kestrune home parent must not be group- or world-writable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv keep("KESTRUNE_HOME", std::nullopt);
    ::chmod(tmp_.path().c_str(), 0700);
    ::chmod(kestrune_.c_str(), 0700);
    // Modes and the option are reset here, since each case leaves behind the change it made.
    options_.KestruneHome = kestrune_;
    c.make(*this);
    ProfileLoadResult r = LoadProfileState(options_);
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0].Code, "INVALID_KESTRUNE_HOME");
    EXPECT_EQ(r.Errors[0].Message, c.message);
    EXPECT_TRUE(r.State.AgentProfiles.empty());
    EXPECT_TRUE(r.State.BotRegistry.empty());
    // Resolution failures leave KestruneHome empty, because it is set only after resolving
    // succeeds; trust failures keep it.
    EXPECT_EQ(!r.State.KestruneHome.empty(), c.resolved) << r.State.KestruneHome;
  }
  ::chmod(tmp_.path().c_str(), 0700);
}

}  // namespace profile_state_test
}  // namespace vantle::bus
