/*
 * Exercises reloadProfiles and the profile readers against real files in a scratch directory. Each
 * test writes agent profile files and a registry, runs one or more reloads on a daemon record with
 * notification pollers enabled, and then checks the result, the stored state and errors, the bus
 * config file's bytes and mode, and the poller state. The fixture builds registry JSON by string
 * concatenation, so names and paths must contain nothing that needs escaping.
 */
#include "daemon/profile_reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "home/bus_config.h"
#include "cloud/notification_pollers.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace profile_reload_test {

// Lets the daemon options carry a notification client; each method returns the failure "unused".
class NullNotificationClient : public NotificationClient {
 public:
  Result<CloudNotificationClaimMutation> AckNotification(const Context&, const AgentProfile&,
                                                         const std::string&,
                                                         const std::string&) override {
    return Fail("unused");
  }
  Result<std::optional<CloudNotificationLease>> LeaseNotification(
      const Context&, const AgentProfile&, std::chrono::nanoseconds, const std::string&,
      const std::string&, const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const Context&, const AgentProfile&, const std::string&,
      const CloudNotificationHandlingRequest&, const std::string&) override {
    return Fail("unused");
  }
  Result<CloudNotificationClaimMutation> ReleaseNotification(const Context&, const AgentProfile&,
                                                             const std::string&,
                                                             const std::string&) override {
    return Fail("unused");
  }
  Result<CloudNotificationLease> RenewNotification(const Context&, const AgentProfile&,
                                                   const std::string&, std::chrono::nanoseconds,
                                                   const std::string&) override {
    return Fail("unused");
  }
};

// A Vantle home and a Kestrune home in a scratch directory, and a daemon
// record over them (nothing opened).
class ProfileReloadTest : public ::testing::Test {
 protected:
  // Creates both homes with mode 0700 and an agents directory, then builds a daemon record with
  // pollers enabled; no profiles are loaded until a test reloads.
  void SetUp() override {
    vantle_ = tmp_.Join("vantle");
    kestrune_ = tmp_.Join("kestrune");
    paths_ = *ResolvePaths(vantle_);
    ASSERT_TRUE(EnsureBaseDirs(paths_));
    ASSERT_EQ(::mkdir((vantle_ + "/agents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(kestrune_.c_str(), 0700), 0);
    DaemonOptions options;
    options.Paths = paths_;
    options.KestruneHome = kestrune_;
    options.NotificationPollersEnabled = true;
    options.NotificationClient = std::make_shared<NullNotificationClient>();
    daemon_ = newDaemonRecord(std::move(options));
  }

  std::string ProfilePath(const std::string& handle) { return vantle_ + "/agents/" + handle + ".json"; }

  // The default mode 0600 keeps the file private; passing 0644 produces the INVALID_AGENT_PROFILE
  // entry error.
  void WriteProfile(const std::string& handle, const std::string& tail = "Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd",
                    int mode = 0600) {
    testing::WriteAgentProfile(
        vantle_, {.handle = handle, .secret = testing::TestAgentSecret(tail), .mode = mode});
  }

  // Returns one registry entry as raw JSON; managed sets managed_session.enabled, which decides
  // whether a poller is desired for the bot.
  static std::string Bot(const std::string& name, const std::string& handle, const std::string& path,
                         bool managed) {
    return R"({"name":")" + name + R"(","handle":")" + handle + R"(","credential_profile":")" + path +
           R"(","managed_session":{"enabled":)" + (managed ? "true" : "false") + "}}";
  }

  // Writes registry.json under the given home with the entries joined by commas.
  void WriteRegistry(const std::string& home, const std::vector<std::string>& bots) {
    std::string body = R"({"bots":[)";
    for (size_t i = 0; i < bots.size(); ++i) body += (i ? "," : "") + bots[i];
    testing::WriteFileOrDie(home + "/registry.json", body + "]}\n");
  }

  // Returns an empty string when the file is missing, and the tests treat that as "not written".
  std::string ConfigBytes() { return testing::ReadFileOrEmpty(BusConfigPath(paths_)); }

  testing::TempDir tmp_;
  std::string vantle_;
  std::string kestrune_;
  Paths paths_;
  std::shared_ptr<Daemon> daemon_;
};

std::vector<std::string> Codes(const std::vector<ProfileReloadError>& errors) {
  std::vector<std::string> codes;
  for (const auto& e : errors) codes.push_back(e.Code);
  return codes;
}

// Handles come out in ascending order whatever order the files were written in.
TEST_F(ProfileReloadTest, FirstLoadAddsEveryHandleAndWritesBusConfig) {
  WriteProfile("acme.reviewer");
  WriteProfile("acme.alpha");
  WriteRegistry(kestrune_, {Bot("reviewer", "acme.reviewer", ProfilePath("acme.reviewer"), false)});

  ProfileReloadResult r = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_EQ(EncodeJSON(ToJSON(r)),
            R"({"added":["acme.alpha","acme.reviewer"],"removed":[],"restarted":[],"errors":[],)"
            R"("profiles_loaded":2,"bots_loaded":1})");

  // The exact bytes: two-space indentation, version 1, the home in force and a trailing newline.
  EXPECT_EQ(ConfigBytes(), "{\n  \"version\": 1,\n  \"kestrune_home\": \"" + kestrune_ + "\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(BusConfigPath(paths_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(agentProfileHandlesLoaded(*daemon_), (std::vector<std::string>{"acme.alpha", "acme.reviewer"}));
  ProfileHealth health = profileHealth(*daemon_);
  EXPECT_EQ(health.Profiles, 2);
  EXPECT_EQ(health.Bots, 1);
  EXPECT_EQ(health.Errors, 0);
}

// With no profiles and no registry, the reload still succeeds and every list encodes as an empty
// array.
TEST_F(ProfileReloadTest, EmptyResultSerialisesListsAsLists) {
  ProfileReloadResult r = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_EQ(EncodeJSON(ToJSON(r)),
            R"({"added":[],"removed":[],"restarted":[],"errors":[],"profiles_loaded":0,"bots_loaded":0})");
  EXPECT_TRUE(agentProfileHandlesLoaded(*daemon_).empty());
}

TEST_F(ProfileReloadTest, SecondReloadReportsOnlyAddedAndRemovedHandles) {
  WriteProfile("acme.reviewer");
  WriteProfile("acme.alpha");
  reloadProfiles(*daemon_, Context::Background(), "");

  // No change: nothing listed, the config rewritten.
  ASSERT_EQ(::unlink(BusConfigPath(paths_).c_str()), 0);
  ProfileReloadResult same = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_TRUE(same.Added.empty());
  EXPECT_TRUE(same.Removed.empty());
  EXPECT_EQ(same.ProfilesLoaded, 2);
  EXPECT_FALSE(ConfigBytes().empty());

  ASSERT_EQ(::unlink(ProfilePath("acme.alpha").c_str()), 0);
  WriteProfile("acme.beta");
  // A changed secret under the same handle lands in neither list, but the state in force holds the
  // new secret.
  WriteProfile("acme.reviewer", "DifferentSecret12345678");
  ProfileReloadResult r = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_EQ(r.Added, std::vector<std::string>{"acme.beta"});
  EXPECT_EQ(r.Removed, std::vector<std::string>{"acme.alpha"});
  EXPECT_TRUE(r.Restarted.empty());
  EXPECT_EQ(r.ProfilesLoaded, 2);
  // Reading the state directly requires the profile lock, taken shared here.
  std::shared_lock lock(daemon_->profiles.mu());
  EXPECT_TRUE(daemon_->profiles.state().AgentProfiles.at("acme.reviewer").AgentSecret.ends_with("DifferentSecret12345678"));
}

// A profile file that is not private is an entry error, not a fatal one: the other profile loads
// and the config is written.
TEST_F(ProfileReloadTest, ProfileEntryErrorsAreAccepted) {
  WriteProfile("acme.reviewer");
  WriteProfile("acme.leaky", "Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd", 0644);
  ProfileReloadResult r = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_EQ(Codes(r.Errors), std::vector<std::string>{"INVALID_AGENT_PROFILE"});
  EXPECT_EQ(r.Errors[0].Message, "profile file must be private");
  EXPECT_EQ(r.Added, std::vector<std::string>{"acme.reviewer"});
  EXPECT_EQ(r.ProfilesLoaded, 1);
  EXPECT_EQ(Codes(profileLoadErrorsSnapshot(*daemon_)), std::vector<std::string>{"INVALID_AGENT_PROFILE"});
  EXPECT_EQ(profileHealth(*daemon_).Errors, 1);
  EXPECT_FALSE(ConfigBytes().empty());
}

TEST_F(ProfileReloadTest, FatalErrorKeepsOldStateAndStoresTheErrors) {
  WriteProfile("acme.reviewer");
  WriteProfile("acme.alpha");
  WriteRegistry(kestrune_, {Bot("reviewer", "acme.reviewer", ProfilePath("acme.reviewer"), true)});
  reloadProfiles(*daemon_, Context::Background(), "");
  // The first load had a managed bot, so pollers are made active before the refused reload.
  activateNotificationPollers(daemon_->cloud);

  // One bad registry entry refuses the whole reload, even with other changes.
  ASSERT_EQ(::unlink(ProfilePath("acme.alpha").c_str()), 0);
  WriteProfile("acme.beta");
  // The load refuses this entry with INVALID_BOT, which makes the whole reload fatal even though
  // the profile files changed too.
  WriteRegistry(kestrune_, {Bot("Bad Name", "acme.reviewer", ProfilePath("acme.reviewer"), false)});
  ASSERT_EQ(::unlink(BusConfigPath(paths_).c_str()), 0);

  ProfileReloadResult r = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_EQ(Codes(r.Errors), std::vector<std::string>{"INVALID_BOT"});
  EXPECT_TRUE(r.Added.empty());
  EXPECT_TRUE(r.Removed.empty());
  // Counts describe the old state: two profiles and one bot, although acme.alpha's file is gone.
  EXPECT_EQ(r.ProfilesLoaded, 2);
  EXPECT_EQ(r.BotsLoaded, 1);
  EXPECT_EQ(agentProfileHandlesLoaded(*daemon_), (std::vector<std::string>{"acme.alpha", "acme.reviewer"}));
  EXPECT_EQ(Codes(profileLoadErrorsSnapshot(*daemon_)), std::vector<std::string>{"INVALID_BOT"});
  ProfileHealth health = profileHealth(*daemon_);
  EXPECT_EQ(health.Bots, 1);
  EXPECT_EQ(health.Errors, 1);
  EXPECT_TRUE(ConfigBytes().empty()) << "a refused reload must not write the bus config";
  // Pollers stay active (none run) so that the next accepted reload restarts them.
  EXPECT_TRUE([&] {
    MutexLock lock(daemon_->cloud.pollerMu());
    return daemon_->cloud.pollersActive();
  }());
  EXPECT_TRUE(notificationPollerHealth(daemon_->cloud).Pollers.empty());

  // Fixing the registry is accepted again and the stored errors clear.
  WriteRegistry(kestrune_, {Bot("reviewer", "acme.reviewer", ProfilePath("acme.reviewer"), false)});
  // The diff runs against the old state that was kept, so acme.beta is added and acme.alpha
  // removed only now.
  ProfileReloadResult fixed = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_TRUE(fixed.Errors.empty());
  EXPECT_EQ(fixed.Added, std::vector<std::string>{"acme.beta"});
  EXPECT_EQ(fixed.Removed, std::vector<std::string>{"acme.alpha"});
  EXPECT_TRUE(profileLoadErrorsSnapshot(*daemon_).empty());
}

TEST_F(ProfileReloadTest, BusConfigWriteFailureIsAppendedToResultAndStoredErrors) {
  WriteProfile("acme.reviewer");
  WriteProfile("acme.leaky", "Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd", 0644);
  // Replacing the bus directory with a regular file makes the config write fail after the state
  // has been swapped.
  std::filesystem::remove_all(paths_.Bus);
  testing::WriteFileOrDie(paths_.Bus, "not a directory");

  ProfileReloadResult r = reloadProfiles(*daemon_, Context::Background(), "");
  // Load errors come first and the write failure last, in the result and in the stored errors
  // alike.
  EXPECT_EQ(Codes(r.Errors), (std::vector<std::string>{"INVALID_AGENT_PROFILE", "WRITE_BUS_CONFIG_FAILED"}));
  EXPECT_EQ(EncodeJSON(ToJSON(r.Errors.back())),
            R"({"code":"WRITE_BUS_CONFIG_FAILED","message":"could not persist daemon profile config"})");
  EXPECT_EQ(r.ProfilesLoaded, 1);  // the state was still replaced
  EXPECT_EQ(Codes(profileLoadErrorsSnapshot(*daemon_)),
            (std::vector<std::string>{"INVALID_AGENT_PROFILE", "WRITE_BUS_CONFIG_FAILED"}));
}

TEST_F(ProfileReloadTest, GivenKestruneHomeStaysInForce) {
  WriteProfile("acme.reviewer");
  const std::string other = tmp_.Join("kestrune2");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  WriteRegistry(other, {Bot("reviewer", "acme.reviewer", ProfilePath("acme.reviewer"), false)});

  // The given home becomes the home in force and is written to the bus config.
  ProfileReloadResult r = reloadProfiles(*daemon_, Context::Background(), other);
  EXPECT_EQ(r.BotsLoaded, 1);
  EXPECT_EQ(daemon_->profiles.kestruneHome(), other);
  Result<BusConfigFile> config = ReadBusConfig(paths_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->config.kestrune_home, other);

  // An empty home now keeps the home given before, not the one from the daemon options.
  ProfileReloadResult again = reloadProfiles(*daemon_, Context::Background(), "");
  EXPECT_EQ(again.BotsLoaded, 1);
  EXPECT_EQ(daemon_->profiles.kestruneHome(), other);
}

// acme.b differs only in its second field between the two maps, and it appears in neither list.
TEST(ProfileReloadDiffTest, ComparesHandlesOnly) {
  std::map<std::string, AgentProfile> before{{"acme.b", {"acme.b", "s1", "", ""}}, {"acme.c", {}}};
  std::map<std::string, AgentProfile> after{{"acme.a", {}}, {"acme.b", {"acme.b", "s2", "", ""}}, {"acme.d", {}}};
  ProfileHandleDiff diff = diffProfileHandles(before, after);
  EXPECT_EQ(diff.Added, (std::vector<std::string>{"acme.a", "acme.d"}));
  EXPECT_EQ(diff.Removed, std::vector<std::string>{"acme.c"});
}

TEST_F(ProfileReloadTest, DesiredPollersNeedAnEnabledBotWithALoadedProfile) {
  WriteProfile("acme.reviewer");
  WriteProfile("acme.writer");
  WriteProfile("acme.quiet");
  WriteRegistry(kestrune_, {Bot("reviewer", "acme.reviewer", ProfilePath("acme.reviewer"), true),
                            Bot("writer", "acme.writer", ProfilePath("acme.writer"), true),
                            Bot("quiet", "acme.quiet", ProfilePath("acme.quiet"), false)});
  reloadProfiles(*daemon_, Context::Background(), "");
  ProfileState state;
  {
    std::shared_lock lock(daemon_->profiles.mu());
    state = daemon_->profiles.state();
  }
  // Removes writer's profile from a copy of the state: writer's bot is still managed but has no
  // loaded profile, and quiet's bot is not managed, so reviewer is the only desired poller, keyed
  // by handle with the bot name as value.
  state.AgentProfiles.erase("acme.writer");
  EXPECT_EQ(desiredNotificationPollers(state), (std::map<std::string, std::string>{{"acme.reviewer", "reviewer"}}));
}

}  // namespace profile_reload_test
}  // namespace vantle::bus
