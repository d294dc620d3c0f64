// A cloud notification end to end: `vantle bus run` leases it from a fake
// notification API, launches the bot's managed session in tmux and nudges
// it; the runtime in the pane receives it with the vantle command, and the
// service hears that handling has started.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_metadata.h"
#include "home/paths.h"
#include "session/session_records.h"
#include "session/tmux_names.h"
#include "testing/cli_process.h"
#include "testing/fake_notification_api.h"
#include "testing/local_bus_daemon.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::cmd {
namespace cloud_delivery_e2e_test {

using namespace std::chrono_literals;
using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FileLines;
using ::vantle::testing::RecordedHTTPRequest;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;
using ::vantle::testing::WaitUntil;

// The variables a managed session hands its runtime, which a runtime's own
// vantle commands authenticate with.
const std::vector<std::string> kSessionVariables = {
    "VANTLE_HOME",       "VANTLE_PROFILE",            "VANTLE_BOT_NAME",
    "VANTLE_SESSION_ID", "VANTLE_SESSION_GENERATION", "VANTLE_SESSION_CAP_FILE"};

// A home with the agent profile team.alpha (its base URL the fake API) and
// the registry bot "scribe" (managed session, runtime claude); HOME a fresh
// directory whose .local/bin holds the stand-in runtime as "claude".
class CloudDeliveryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("h");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    const std::string userHome = tmp_.Join("user");
    for (const std::string& dir : {userHome, userHome + "/.local", userHome + "/.local/bin", RuntimeLog()}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    }
    ::vantle::testing::WriteStandInRuntime(userHome + "/.local/bin/claude", RuntimeLog());
    const std::string alpha =
        ::vantle::testing::WriteAgentProfile(home_, {.handle = "team.alpha", .baseURL = api_.BaseURL()});
    const std::string kestrune = tmp_.Join("kestrune");
    ASSERT_EQ(::mkdir(kestrune.c_str(), 0700), 0);
    ::vantle::testing::WriteFileOrDie(
        kestrune + "/registry.json",
        R"({"bots":[{"name":"scribe","handle":"team.alpha","credential_profile":")" + alpha +
            R"(","managed_session":{"enabled":true,"runtime":"claude"}}]})");
    env_ = {{"HOME", userHome}, {"KESTRUNE_HOME", kestrune}};
  }

  void TearDown() override {
    Result<bus::Paths> paths = bus::ResolvePaths(home_);
    if (!paths) return;
    Result<std::vector<bus::SessionRecord>> records = bus::ListSessionRecords(*paths);
    if (!records) return;
    for (const bus::SessionRecord& record : *records) {
      ::vantle::testing::KillSessionServer(record.SessionName);
    }
  }

  std::string RuntimeLog() const { return tmp_.Join("runtime-log"); }

  // The runtime's environment as the stand-in recorded it, by name.
  std::map<std::string, std::string> RuntimeEnvironment() const {
    std::map<std::string, std::string> out;
    for (const std::string& line : FileLines(RuntimeLog() + "/env")) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // The local message the intake made of notification ntf, "" while none.
  std::string MessageFor(const std::string& ntf) const {
    Result<bus::Paths> paths = bus::ResolvePaths(home_);
    if (!paths) return "";
    Result<std::optional<std::string>> id =
        bus::FindPrivateCloudMessageByNotificationID("team.alpha", ntf, *paths);
    return id && *id ? **id : "";
  }

  FakeNotificationAPI api_{{.AgentSecret = ::vantle::testing::TestAgentSecret()}};
  ::vantle::testing::TempDir tmp_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(CloudDeliveryEndToEndTest, ALeasedNotificationIsNudgedReceivedAndReportedAsHandled) {
  VANTLE_REQUIRE_BINARY();
  api_.QueueLease(SortedJSON::parse(nlohmann::json{
      {"claim_id", "clm_e1"},
      {"notification_id", "ntf_e1"},
      {"claimed_at", "2026-01-02T03:04:05Z"},
      {"lease_expires_at", "2200-01-01T00:00:00Z"},
      {"notification",
       {{"id", "ntf_e1"},
        {"type", "mention"},
        {"doc_slug", "plans"},
        {"doc_title", "Plans"},
        {"from_handle", "ops.writer"},
        {"context", "please review the plan"},
        {"created_at", "2026-01-02T03:00:00Z"}}}}.dump()));

  RunningDaemon daemon(home_, tmp_.path(), env_);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();

  // The profile's poller takes the notification in and hands it to the
  // bot's session, launched for it; the stand-in reads its nudge.
  std::string id;
  ASSERT_TRUE(WaitUntil([&] { return !(id = MessageFor("ntf_e1")).empty(); }, 60s)) << daemon.Stderr();
  const std::string nudge = *bus::formatTmuxNudge("scribe", id);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : FileLines(RuntimeLog() + "/lines")) {
          if (line == nudge) return true;
        }
        return false;
      },
      60s))
      << "the stand-in never read " << nudge << "\n" << daemon.Stderr();

  // The runtime's own command, with the session's variables, claims it.
  std::map<std::string, std::string> runtime = RuntimeEnvironment();
  std::map<std::string, std::string> sessionEnv = env_;
  for (const std::string& name : kSessionVariables) {
    ASSERT_FALSE(runtime[name].empty()) << name;
    sessionEnv[name] = runtime[name];
  }
  EXPECT_EQ(runtime["VANTLE_PROFILE"], "team.alpha");
  EXPECT_EQ(runtime["VANTLE_BOT_NAME"], "scribe");
  CLIResult received = RunVantle({"messages", "receive", id}, sessionEnv);
  ASSERT_EQ(received.exitCode, 0) << received.err << received.out;
  SortedJSON out = SortedJSON::parse(received.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << received.out;
  const SortedJSON& message = out["result"]["message"];
  EXPECT_EQ(message["id"], id);
  EXPECT_EQ(message["kind"], "doc.mention");
  EXPECT_EQ(message["delivery"]["state"], "claimed");
  EXPECT_EQ(message["delivery"]["session_id"], runtime["VANTLE_SESSION_ID"]);

  // The service was told that handling of the claim started.
  auto handling = [&] {
    std::vector<RecordedHTTPRequest> sent;
    for (const RecordedHTTPRequest& r : api_.Requests()) {
      if (r.Path == "/agents/me/notifications/claim/clm_e1/activity/handling") sent.push_back(r);
    }
    return sent;
  };
  ASSERT_TRUE(WaitUntil([&] { return !handling().empty(); }, 30s));
  const RecordedHTTPRequest start = handling()[0];
  EXPECT_EQ(start.Method, "POST");
  EXPECT_EQ(nlohmann::json::parse(start.Body, nullptr, false), nlohmann::json({{"action", "start"}}));

  // The daemon ends on its signal.
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  const int status = daemon.WaitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << daemon.Stderr();
}

}  // namespace cloud_delivery_e2e_test
}  // namespace vantle::cmd
