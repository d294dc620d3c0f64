/*
 * Tests the runtime-started telemetry against a fake service. A temporary Vantle home holds two
 * agent profiles that point at that service, and Emit drives emitKestruneLocalRuntimeStarted with
 * the default sender. Emit then unpacks each POST the fake received into the event's data. A table
 * covers where the attempt id comes from, which ids are refused, and profiles with and without a
 * registry bot; a separate test passes a null sender.
 */
#include "cmd/run/run_telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/json.h"
#include "testing/fake_library_sync.h"
#include "testing/profile_fixture.h"
#include "testing/registry_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace run_telemetry_test {

using ::vantle::testing::FakeLibrarySync;
using ::vantle::testing::RegistryBot;

constexpr char kReviewer[] = "yourhandle.reviewer";
constexpr char kLoner[] = "yourhandle.loner";
// An id of the accepted form; the refused ids in the table are variations of this prefix.
constexpr char kAttempt[] = "kta_abcdefghijkl";

// A Vantle home whose agent profiles yourhandle.reviewer (with the registry
// bot "reviewer", managed sessions off) and yourhandle.loner (no bot) send to
// the fake service; the command's environment holds no proxy variable.
class RunTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = tmp_.Join("vantle");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    paths_ = *bus::ResolvePaths(home);
    const std::string kestrune = tmp_.Join("kestrune");
    ::vantle::testing::WriteBusConfigKestruneHome(home, kestrune);
    // Only the reviewer profile gets a registry bot, so only its events carry bot_slug; the bot's
    // credential profile is the reviewer profile written just below.
    bus::BotRegistryEntry bot = RegistryBot("reviewer", kReviewer, false);
    bot.CredentialProfile = ::vantle::testing::WriteAgentProfile(
        home, {.handle = kReviewer, .baseURL = api_.BaseURL()});
    ::vantle::testing::WriteAgentProfile(home, {.handle = kLoner, .baseURL = api_.BaseURL()});
    ::vantle::testing::WriteBotRegistry(home, kestrune, {bot});
  }

  // Runs the event for profile with the attempt id of the flag and of the
  // environment; the data of each event the service received.
  std::vector<SortedJSON> Emit(const std::string& profile, const std::string& flag,
                               const std::string& envValue) {
    // The fake keeps every request the fixture has seen, so counting from before isolates this
    // call when one test runs Emit several times.
    const size_t before = api_.Requests().size();
    runtimeRunOptions options;
    options.Profile = profile;
    options.Runtime = "/home/u/bin/claude";
    options.SetupAttemptID = flag;
    std::map<std::string, std::string> vars;
    // An empty envValue leaves the variable unset, so the "no attempt" case has neither a flag nor
    // a variable at all.
    if (!envValue.empty()) vars[kEnvKestruneSetupAttemptID] = envValue;
    emitKestruneLocalRuntimeStarted(Environment::Fixed(vars),
                                    bus::defaultKestruneSetupTelemetrySender(), paths_, options);
    std::vector<SortedJSON> out;
    const std::vector<::vantle::testing::RecordedSyncRequest> requests = api_.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& request = requests[i];
      EXPECT_EQ(request.Line(), "POST /api/logs");
      // The event must go out without any Authorization header.
      EXPECT_EQ(request.Header("Authorization"), "");
      SortedJSON body = ParseJSON(request.Body);
      // Each POST must carry exactly one event; any other shape fails the test and is skipped, so
      // the returned vector can still be compared.
      if (!body.is_array() || body.size() != 1) {
        ADD_FAILURE() << request.Body;
        continue;
      }
      EXPECT_EQ(body[0]["msg"], "kestrune_local_runtime_started");
      out.push_back(body[0]["data"]);
    }
    return out;
  }

  ::vantle::testing::TempDir tmp_;
  FakeLibrarySync api_{{}};
  bus::Paths paths_;
};

TEST_F(RunTelemetryTest, OneEventForAValidAttemptOfAKnownProfile) {
  const std::string version(kProgramVersion);
  struct Case {
    std::string name;
    std::string profile;
    std::string flag;
    std::string env;
    std::vector<SortedJSON> want;
  };
  const SortedJSON withBot = {{"setup_attempt_id", kAttempt},
                              {"bot_slug", "reviewer"},
                              {"runtime", "/home/u/bin/claude"},
                              {"cli_version", version}};
  const SortedJSON withoutBot = {
      {"setup_attempt_id", kAttempt}, {"runtime", "/home/u/bin/claude"}, {"cli_version", version}};
  // Each case expects zero or one event. The empty want of a refused id, a missing profile or an
  // unknown profile checks that nothing at all reached the service.
  const std::vector<Case> cases = {
      {"from the environment", kReviewer, "", kAttempt, {withBot}},
      {"trimmed", kReviewer, "", std::string(" \t") + kAttempt + "\n", {withBot}},
      {"the flag first", kReviewer, kAttempt, "kta_other-attempt-id", {withBot}},
      {"no bot, no bot_slug", kLoner, "", kAttempt, {withoutBot}},
      {"no attempt", kReviewer, "", "", {}},
      {"attempt id of another form", kReviewer, "", "kta_short", {}},
      {"attempt id with a blank inside", kReviewer, "", "kta_abcdef ghijkl", {}},
      {"no profile", "", "", kAttempt, {}},
      {"unknown profile", "yourhandle.nobody", "", kAttempt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Emit(c.profile, c.flag, c.env), c.want) << c.name;
  }
}

TEST_F(RunTelemetryTest, NothingWithoutASender) {
  runtimeRunOptions options;
  options.Profile = kReviewer;
  options.SetupAttemptID = kAttempt;
  // Profile and attempt would qualify, so the empty request list shows that the null sender alone
  // stopped the event.
  emitKestruneLocalRuntimeStarted(Environment::Fixed({}), nullptr, paths_, options);
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace run_telemetry_test
}  // namespace vantle::cmd
