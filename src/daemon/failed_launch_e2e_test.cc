// A bot whose managed session cannot launch, end to end: `vantle bus run`
// whose PATH and HOME hold no runtime, its notification poller passing
// against a fake notification API that offers no wake socket, and messages
// to the bot. Every send and every poller pass launches again and fails; the
// bot keeps at most the newest record of a failed launch (and its capability
// file), and each "session.dead" line says why the launch failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "home/paths.h"
#include "session/session_records.h"
#include "testing/cli_process.h"
#include "testing/fake_notification_api.h"
#include "testing/local_bus_daemon.h"
#include "testing/profile_fixture.h"
#include "testing/settled_launch_tmux.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::bus {
namespace failed_launch_e2e_test {

using namespace std::chrono_literals;
using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FileLines;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// The fixed folders the daemon searches for a runtime whatever its PATH.
constexpr const char* kFixedRuntimeDirs[] = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// A home with the agent profiles team.alpha (its base URL the fake API,
// served by the registry bot "scribe" with a claude managed session) and
// acme.sender; the daemon's HOME an empty folder and its PATH the system's.
class FailedLaunchEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("h");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    const std::string userHome = tmp_.Join("user");
    ASSERT_EQ(::mkdir(userHome.c_str(), 0700), 0);
    const std::string alpha = ::vantle::testing::WriteAgentProfile(
        home_, {.handle = "team.alpha", .baseURL = api_.BaseURL()});
    ::vantle::testing::WriteAgentProfile(home_, {.handle = "acme.sender"});
    const std::string kestrune = tmp_.Join("kestrune");
    ASSERT_EQ(::mkdir(kestrune.c_str(), 0700), 0);
    ::vantle::testing::WriteFileOrDie(
        kestrune + "/registry.json",
        R"({"bots":[{"name":"scribe","handle":"team.alpha","credential_profile":")" + alpha +
            R"(","managed_session":{"enabled":true,"runtime":"claude"}}]})");
    env_ = {{"HOME", userHome}, {"KESTRUNE_HOME", kestrune}, {"PATH", "/usr/bin:/bin"}};
    paths_ = *ResolvePaths(home_);
  }

  void TearDown() override {
    Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
    if (!records) return;
    for (const SessionRecord& record : *records)
      ::vantle::testing::KillSessionServer(record.SessionName);
  }

  void Send(const std::string& body) {
    CLIResult sent = RunVantle({"messages", "send", "--profile", "acme.sender", "--to",
                                "team.alpha", "--body", body, "--home", home_},
                               env_);
    EXPECT_EQ(sent.exitCode, 0) << sent.err << sent.out;
  }

  // The daemon's log lines named event.
  std::vector<nlohmann::json> LogEvents(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : FileLines(paths_.Logs + "/vantled.jsonl")) {
      nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
      if (!doc.is_discarded() && doc.value("msg", "") == event) out.push_back(std::move(doc));
    }
    return out;
  }

  // The capability files of team.alpha's sessions.
  size_t CapabilityFiles() const {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(paths_.Capabilities + "/team.alpha", ec)) {
      if (entry.path().extension() == ".cap") ++count;
    }
    return count;
  }

  FakeNotificationAPI api_{{.AgentSecret = ::vantle::testing::TestAgentSecret()}};
  ::vantle::testing::TempDir tmp_;
  std::string home_;
  Paths paths_;
  std::map<std::string, std::string> env_;
};

TEST_F(FailedLaunchEndToEndTest, ARuntimeOffThePathLeavesOneFailedLaunchRecord) {
  VANTLE_REQUIRE_BINARY();
  for (const char* dir : kFixedRuntimeDirs) {
    if (::vantle::testing::PathExists(std::string(dir) + "/claude")) {
      GTEST_SKIP() << "this machine has a claude runtime in " << dir;
    }
  }
  RunningDaemon daemon(home_, tmp_.path(), env_);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();

  // Each send launches the bot's session once; the poller launches again
  // for the head it finds on every pass.
  for (int i = 0; i < 5; ++i) Send("please look " + std::to_string(i));
  ASSERT_TRUE(
      WaitUntil([&] { return LogEvents("notification.poller_dispatch_failed").size() >= 1; }, 30s))
      << daemon.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return LogEvents("session.dead").size() >= 6; }, 30s))
      << daemon.Stderr();

  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_GE(records->size(), 1u);
  EXPECT_LE(records->size(), 2u);
  EXPECT_LE(CapabilityFiles(), 2u);
  for (const SessionRecord& record : *records) {
    EXPECT_EQ(record.BotName, "scribe");
    EXPECT_TRUE(record.PaneTarget.empty()) << record.SessionID;
  }

  for (const nlohmann::json& dead : LogEvents("session.dead")) {
    EXPECT_EQ(dead["data"]["reason"], "launch_failed");
    EXPECT_EQ(dead["data"]["error"], "could not trust runtime binary: look up claude on PATH: " +
                                         std::string(std::strerror(ENOENT)))
        << dead.dump();
  }
}

// The daemon with real tmux and the stand-in runtime: a session that was
// alive and ended is never taken for a failed launch, and a launch whose
// runtime never shows in its pane fails over and over without a pile.
class FailedLaunchSessionsTest : public ::vantle::testing::ManagedSessionDaemonTest {
 protected:
  // sessions.start for scribe, expected to fail with message.
  void StartFails(const std::string& message) {
    ExpectError(Call("sessions.start", {{"bot", "scribe"}}, ""), "UPSTREAM_ERROR", message, true);
  }

  std::string RecordFile(const std::string& sessionID) const {
    return paths_.Sessions + "/" + sessionID + ".json";
  }
};

TEST_F(FailedLaunchSessionsTest, AnEndedSessionOutlastsTheFailedLaunchesAfterIt) {
  SocketResponse started = Call("sessions.start", {{"bot", "scribe"}}, "");
  nlohmann::json session = ResultOf(started)["session"];
  ASSERT_TRUE(session.is_object()) << (started.Error ? started.Error->Message : "");
  const std::string ended = session["session_id"];
  ASSERT_TRUE(ResultOf(Call("sessions.stop", {{"session_id", ended}}, "")).is_object());
  const std::string endedFile = ReadFileOrEmpty(RecordFile(ended));
  const SessionRecord endedRecord = Record(ended);
  ASSERT_EQ(endedRecord.State, "dead");
  ASSERT_FALSE(endedRecord.PaneTarget.empty());

  // The runtime is gone: every launch from now on fails before tmux.
  ASSERT_EQ(::unlink((userHome_ + "/.local/bin/claude").c_str()), 0);
  for (int i = 0; i < 3; ++i) StartFails("could not trust runtime binary");

  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(ReadFileOrEmpty(RecordFile(ended)), endedFile);
  EXPECT_TRUE(::vantle::testing::PathExists(endedRecord.CapabilityFile));
  const SessionRecord& failed = (*records)[0].SessionID == ended ? (*records)[1] : (*records)[0];
  EXPECT_EQ(failed.State, "dead");
  EXPECT_TRUE(::vantle::testing::PathExists(failed.CapabilityFile));
  // The newest of the three failed launches is the one kept.
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 4u);
  EXPECT_EQ(dead[0]["data"]["session_id"], ended);
  EXPECT_EQ(dead[3]["data"]["session_id"], failed.SessionID);
}

TEST_F(FailedLaunchSessionsTest, ARuntimeThatNeverShowsLeavesOneRecordWithoutAPane) {
  // A vantle program that never becomes the runtime: the pane runs sleep.
  vantleProgram_ = userHome_ + "/idle-vantle";
  WriteFileOrDie(vantleProgram_, "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
  StartFails("session runtime did not start");
  const SessionRecord first = ListSessionRecords(paths_)->at(0);
  StartFails("session runtime did not start");

  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  const SessionRecord& kept = (*records)[0];
  EXPECT_NE(kept.SessionID, first.SessionID);
  EXPECT_EQ(kept.State, "dead");
  EXPECT_TRUE(kept.PaneTarget.empty());
  EXPECT_FALSE(::vantle::testing::PathExists(first.CapabilityFile));
  EXPECT_FALSE(
      ::vantle::testing::PathExists(paths_.Capabilities + "/team.alpha/" + first.SessionID));
  EXPECT_FALSE(::vantle::testing::PathExists(RecordFile(first.SessionID)));
  EXPECT_TRUE(::vantle::testing::PathExists(kept.CapabilityFile));
  for (const SessionRecord& record : {first, kept}) EXPECT_FALSE(ServerRuns(record.SessionName));

  // The log still names the pane each attempt had, and why it failed.
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 2u);
  for (const nlohmann::json& line : dead) {
    EXPECT_EQ(line["data"]["reason"], "runtime_start_failed");
    EXPECT_EQ(line["data"]["error"], "session runtime did not start");
    EXPECT_NE(line["data"]["pane_target"], "");
  }
}

// tmux that starts the session and still reports a failure, as a start cut
// short by its time limit can.
class StartedThenFailedTmux : public ::vantle::testing::SettledLaunchTmux {
 public:
  Status NewSession(const Context& c, const TmuxNewSessionOptions& o) override {
    if (Status started = SettledLaunchTmux::NewSession(c, o); !started) return started;
    return Fail("tmux new-session timed out");
  }
};

class FailedTmuxStartTest : public FailedLaunchSessionsTest {
 protected:
  void ConfigureDaemon(DaemonOptions& options) override {
    FailedLaunchSessionsTest::ConfigureDaemon(options);
    options.Tmux = std::make_shared<StartedThenFailedTmux>();
  }
};

TEST_F(FailedTmuxStartTest, TheServerAFailedStartLeftGoesWithItsRecord) {
  StartFails("could not launch tmux session");
  const SessionRecord first = ListSessionRecords(paths_)->at(0);
  EXPECT_FALSE(first.RuntimePath.empty());
  ASSERT_TRUE(ServerRuns(first.SessionName));
  StartFails("could not launch tmux session");

  Result<std::vector<SessionRecord>> records = ListSessionRecords(paths_);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_NE((*records)[0].SessionID, first.SessionID);
  EXPECT_FALSE(ServerRuns(first.SessionName));
  // The newest record names the server its own start left.
  EXPECT_TRUE(ServerRuns((*records)[0].SessionName));
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[1]["data"]["error"], "could not launch tmux session: tmux new-session timed out");
}

}  // namespace failed_launch_e2e_test
}  // namespace vantle::bus
