// The background task of transient runtimes through a real daemon, real tmux
// and the stand-in runtimes: the nudge of a ready message into a main
// runtime's pane, also while the poller waits on the service's wake socket, a
// session killed from outside, a pane busy for a while, a nudge line that
// cannot be built, and a cloud message without its private metadata.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_metadata.h"
#include "cloud/http_notification_client.h"
#include "testing/cloud_daemon_test.h"
#include "testing/fake_wake_endpoint.h"
#include "testing/runtime_daemon_test.h"

namespace vantle::bus {
namespace runtime_poller_flow_test {

using namespace std::chrono_literals;
using ::vantle::testing::FileLines;
using ::vantle::testing::StandInRuntime;
using ::vantle::testing::WaitUntil;

class RuntimePollerFlowTest : public ::vantle::testing::RuntimeDaemonTest {
 protected:
  // Sends one message from acme.sender to profile; its id.
  std::string SendTo(const std::string& profile) {
    SocketResponse sent =
        Call("messages.send", SendParams({profile}, "please look"), "acme.sender");
    nlohmann::json result = ResultOf(sent);
    if (!result.is_object()) {
      ADD_FAILURE() << "send failed: " << (sent.Error ? sent.Error->Message : "");
      return "";
    }
    return result["messages"][0]["id"];
  }
  // How many lines the claude stand-in read that name messageID.
  size_t LinesNaming(const std::string& messageID) {
    std::vector<std::string> lines = FileLines(RuntimeLog() + "/lines");
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(messageID) != std::string::npos;
    });
  }
  // The error codes of every line of event, in order.
  std::vector<std::string> Codes(const std::string& event) {
    std::vector<std::string> out;
    for (const nlohmann::json& data : EventData(event)) out.push_back(data.value("error_code", ""));
    return out;
  }
};

// acme.other is served by the registry bot quill, whose managed sessions are
// off: its main runtime receives the nudge.
TEST_F(RuntimePollerFlowTest, AReadyMessageIsNudgedIntoTheMainRuntimeOnce) {
  nlohmann::json runtime = StartOK("acme.other")["runtime"];
  ASSERT_EQ(runtime["bot_name"], "quill");
  ASSERT_TRUE(WaitUntil([&] { return !FileLines(RuntimeLog() + "/lines").empty(); }))
      << "the startup instruction came first";
  const std::string m = SendTo("acme.other");
  ASSERT_FALSE(m.empty());
  const std::string shim = "'" + paths_.Bus + "/bin/vantle'";
  const std::string line = "# vantle message for acme.other: run " + shim +
                           " messages receive --profile acme.other " + m +
                           " then ack or release. If no visible reply is needed run " + shim +
                           " activity complete " + m;
  ASSERT_TRUE(WaitUntil([&] { return LinesNaming(m) > 0; })) << "typed and submitted with Enter";
  EXPECT_EQ(FileLines(RuntimeLog() + "/lines").back(), line);
  // Written once Enter was pressed, so perhaps after the runtime read the line.
  ASSERT_TRUE(WaitUntil([&] { return !EventData("runtime.nudge_succeeded").empty(); }));
  std::vector<nlohmann::json> succeeded = EventData("runtime.nudge_succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0], (nlohmann::json{{"profile", "acme.other"},
                                          {"bot_name", "quill"},
                                          {"run_id", runtime["run_id"]},
                                          {"message_id", m}}));
  // Six poll intervals with the same head: nothing is typed again.
  EXPECT_FALSE(WaitUntil([&] { return LinesNaming(m) > 1; }, 1500ms));
  EXPECT_EQ(EventData("runtime.nudge_succeeded").size(), 1u);
}

TEST_F(RuntimePollerFlowTest, ASessionKilledFromOutsideIsDropped) {
  nlohmann::json runtime = StartOK(kReviewer)["runtime"];
  ASSERT_EQ(Rows(), 1);
  KillServer(runtime["session_name"]);
  ASSERT_TRUE(WaitUntil([&] { return !EventData("runtime.poller_stopped").empty(); }, 10s));
  EXPECT_EQ(Codes("runtime.poller_stopped"), std::vector<std::string>{"CONFLICT"});
  EXPECT_EQ(EventData("runtime.poller_stopped")[0]["run_id"], runtime["run_id"]);
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 0; }));
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock lock(daemon_->runtimes.mu());
    return daemon_->runtimes.runtimes().empty() && daemon_->runtimes.mainProfiles().empty();
  }));

  nlohmann::json fresh = StartOK(kReviewer);
  EXPECT_EQ(fresh["existing"], false);
  EXPECT_NE(fresh["runtime"]["run_id"], runtime["run_id"]);
}

// The stand-in reads its startup instruction and then runs another program
// in the foreground for 2 s.
TEST_F(RuntimePollerFlowTest, APaneBusyForAWhileIsPausedAndResumedOnce) {
  nlohmann::json runtime = StartOK(
      kReviewer, {{"runtime_command_path", StandIn(StandInRuntime::kBusyAfterInput)}})["runtime"];
  ASSERT_EQ(runtime["state"], "alive");
  ASSERT_TRUE(WaitUntil([&] { return !EventData("runtime.poller_paused").empty(); }, 10s));
  // The slow interval (5 s) passes before the next check.
  ASSERT_TRUE(WaitUntil([&] { return !EventData("runtime.poller_resumed").empty(); }, 8s));
  EXPECT_EQ(Codes("runtime.poller_paused"), std::vector<std::string>{"PANE_BUSY"});
  EXPECT_EQ(EventData("runtime.poller_resumed").size(), 1u);
  EXPECT_EQ(EventData("runtime.poller_resumed")[0]["run_id"], runtime["run_id"]);
  EXPECT_TRUE(EventData("runtime.poller_stopped").empty());
  EXPECT_EQ(Rows(), 1);
}

// A Vantle home whose path holds "$": the nudge line would hold it too.
class RuntimeDollarHomeTest : public RuntimePollerFlowTest {
 protected:
  std::string HomeDirName() const override { return "h$x"; }
};

TEST_F(RuntimeDollarHomeTest, AnUnsafeNudgeLineStopsThePoller) {
  nlohmann::json runtime = StartOK("acme.other")["runtime"];
  ASSERT_NE(runtime["vantle_command_path"].get<std::string>().find('$'), std::string::npos);
  ASSERT_EQ(Rows(), 1);
  const std::string m = SendTo("acme.other");
  ASSERT_TRUE(WaitUntil([&] { return !EventData("runtime.poller_stopped").empty(); }, 10s));
  EXPECT_EQ(Codes("runtime.poller_stopped"), std::vector<std::string>{"VALIDATION_ERROR"});
  ASSERT_TRUE(WaitUntil([&] { return Rows() == 0; }));
  EXPECT_EQ(LinesNaming(m), 0u);
}

// The acme profiles' service offers the wake socket (the fake wake endpoint
// in front of the fake notification API, which has nothing to lease), and the
// daemon talks to it over HTTP: a main runtime with an empty queue waits on
// that socket, where nothing ever comes.
class RuntimeWakeFlowTest : public RuntimePollerFlowTest {
 protected:
  std::string ProfileBaseURL() const override { return wake_.BaseURL(); }
  void ConfigureDaemon(DaemonOptions& options) override {
    RuntimePollerFlowTest::ConfigureDaemon(options);
    options.NotificationClient = NewVersionedHTTPNotificationClient("test", nullptr);
  }
  // How many times the wake socket was opened (the lease requests forwarded
  // to the API are connections of the endpoint too).
  size_t WakeOpenings() {
    size_t n = 0;
    for (const ::vantle::testing::RecordedWakeConnection& c : wake_.Connections()) {
      if (c.RequestLine.find("/agents/me/notifications/connect") != std::string::npos) ++n;
    }
    return n;
  }
  // The owner of acme.other takes message id, or gives it back.
  bool Owner(const std::string& op, const std::string& id) {
    SocketResponse response = Call(op, {{"message_id", id}}, "acme.other");
    if (!response.OK) ADD_FAILURE() << op << ": " << (response.Error ? response.Error->Message : "");
    return response.OK;
  }

  ::vantle::testing::FakeWakeEndpoint wake_{
      {.AgentSecret = ::vantle::testing::TestAgentSecret(), .ForwardPort = api_.port()}};
};

TEST_F(RuntimeWakeFlowTest, ALocalSendEndsTheWakeWaitAndIsNudgedTwiceInARow) {
  StartOK("acme.other");
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(WaitUntil([&] { return WakeOpenings() == round; }, 10s))
        << "the poller waits on the wake socket";
    const std::string m = SendTo("acme.other");
    ASSERT_FALSE(m.empty());
    ASSERT_TRUE(WaitUntil([&] { return LinesNaming(m) == 1; }, 2s)) << "nudged within 2 s";
    // Taken in and done with: the queue is empty again.
    ASSERT_TRUE(Owner("messages.receive", m));
    ASSERT_TRUE(Owner("messages.ack", m));
  }
  EXPECT_TRUE(EventData("runtime.notification_poll_failed").empty());
}

// A release makes a head again that the runtime was nudged about before
// another message: it is nudged again.
TEST_F(RuntimeWakeFlowTest, AReleaseEndsTheWakeWaitAndIsNudged) {
  StartOK("acme.other");
  ASSERT_TRUE(WaitUntil([&] { return WakeOpenings() == 1; }, 10s));
  const std::string first = SendTo("acme.other");
  ASSERT_TRUE(WaitUntil([&] { return LinesNaming(first) == 1; }, 10s));
  const std::string second = SendTo("acme.other");
  ASSERT_TRUE(Owner("messages.receive", first));
  ASSERT_TRUE(WaitUntil([&] { return LinesNaming(second) == 1; }, 10s));
  ASSERT_TRUE(Owner("messages.receive", second));
  // Both taken: the poller is back on the wake socket.
  ASSERT_TRUE(WaitUntil([&] { return WakeOpenings() == 2; }, 10s));
  ASSERT_TRUE(Owner("messages.release", first));
  EXPECT_TRUE(WaitUntil([&] { return LinesNaming(first) == 2; }, 2s)) << "nudged within 2 s";
}

// The runtime takes the message it was nudged about and gives it back ("not
// now"): the message is a new head and is nudged again, once.
class RuntimeRenudgeFlowTest : public RuntimeWakeFlowTest {};

TEST_F(RuntimeRenudgeFlowTest, AMessageReceivedAndReleasedIsNudgedAgainOnce) {
  StartOK("acme.other");
  ASSERT_TRUE(WaitUntil([&] { return WakeOpenings() == 1; }, 10s));
  const std::string m = SendTo("acme.other");
  ASSERT_TRUE(WaitUntil([&] { return LinesNaming(m) == 1; }, 10s));
  ASSERT_TRUE(Owner("messages.receive", m));
  ASSERT_TRUE(Owner("messages.release", m));
  ASSERT_TRUE(WaitUntil([&] { return LinesNaming(m) == 2; }, 3s)) << "nudged again within 3 s";
  // Still the head, never received since: six poll intervals type nothing.
  EXPECT_FALSE(WaitUntil([&] { return LinesNaming(m) > 2; }, 1500ms));
  EXPECT_EQ(EventData("runtime.nudge_succeeded").size(), 2u);
}

// Replays of a send whose message was done with store nothing and put
// nothing into a queue: the poller on the wake socket goes on waiting there
// instead of leasing at the service again for each.
class RuntimeReplayWakeFlowTest : public RuntimeWakeFlowTest {
 protected:
  size_t LeaseCalls() {
    size_t n = 0;
    for (const ::vantle::testing::RecordedHTTPRequest& r : api_.Requests()) {
      if (r.Path == "/agents/me/notifications/lease") ++n;
    }
    return n;
  }
};

TEST_F(RuntimeReplayWakeFlowTest, ReplaysOfAnAckedSendDoNotWakeThePoller) {
  StartOK("acme.other");
  ASSERT_TRUE(WaitUntil([&] { return WakeOpenings() == 1; }, 10s));
  const nlohmann::json params =
      SendParams({"acme.other"}, "please look", "op_replayedsendkey00001");
  SocketResponse sent = Call("messages.send", params, "acme.sender");
  ASSERT_TRUE(sent.OK);
  const std::string m = ResultOf(sent)["messages"][0]["id"];
  ASSERT_TRUE(WaitUntil([&] { return LinesNaming(m) == 1; }, 10s));
  ASSERT_TRUE(Owner("messages.receive", m));
  ASSERT_TRUE(Owner("messages.ack", m));
  ASSERT_TRUE(WaitUntil([&] { return WakeOpenings() == 2; }, 10s)) << "back on the wake socket";
  const size_t before = LeaseCalls();
  for (int i = 0; i < 20; ++i) {
    SocketResponse replayed = Call("messages.send", params, "acme.sender");
    ASSERT_TRUE(replayed.OK);
    EXPECT_EQ(ResultOf(replayed)["messages"][0]["id"], m);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(WaitUntil([&] { return LeaseCalls() > before + 3; }, 500ms))
      << LeaseCalls() - before << " lease calls";
  EXPECT_EQ(LinesNaming(m), 1u);
}

// A daemon with a notification client at the fake notification API, the
// stand-in runtime on HOME and a working directory.
class RuntimeCloudFlowTest : public ::vantle::testing::CloudDaemonTest {
 protected:
  void PrepareHome() override {
    userHome_ = tmp_.Join("user");
    ASSERT_EQ(::mkdir(userHome_.c_str(), 0700), 0);
    home_ = std::make_unique<::vantle::testing::ScopedEnv>("HOME", userHome_);
    ASSERT_EQ(::mkdir((userHome_ + "/.local").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((userHome_ + "/.local/bin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("runtime-log").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("work").c_str(), 0700), 0);
    ::vantle::testing::WriteStandInRuntime(userHome_ + "/.local/bin/claude",
                                           tmp_.Join("runtime-log"));
  }
  void ConfigureDaemon(DaemonOptions& options) override {
    CloudDaemonTest::ConfigureDaemon(options);
    options.VantleExecutablePath = [this]() -> Result<std::string> { return vantleProgram_; };
    options.TmuxSubmitDelay = std::chrono::milliseconds(-1);
    options.TmuxPollInterval = 250ms;
  }
  void TearDown() override {
    CloudDaemonTest::TearDown();
    for (const std::string& session : sessions_) ::vantle::testing::KillSessionServer(session);
  }

  std::string userHome_;
  std::unique_ptr<::vantle::testing::ScopedEnv> home_;
  std::string vantleProgram_ = ::vantle::testing::VantleBinary();
  std::vector<std::string> sessions_;
};

TEST_F(RuntimeCloudFlowTest, ACloudMessageWithoutItsMetadataIsQuarantinedNotTyped) {
  using ::vantle::testing::Msg;
  InsertCloudMessage("message", Msg('a'), "unclaimed", "",
                     daemon_->Now() + std::chrono::minutes(10));
  WriteMetadata(Msg('a'), ::vantle::testing::Claim('a'), ::vantle::testing::Ntf('a'));
  ASSERT_EQ(::unlink(privateCloudMessageMetadataPath(paths_, "acme.worker", Msg('a')).c_str()), 0);

  SocketResponse started = Call(
      "runtime.start",
      {{"profile", "acme.worker"}, {"cwd", tmp_.Join("work")}, {"runtime_command", {"claude"}}},
      "acme.worker");
  nlohmann::json result = ResultOf(started);
  ASSERT_TRUE(result.is_object()) << (started.Error ? started.Error->Message : "");
  sessions_.push_back(result["runtime"]["session_name"]);

  ASSERT_TRUE(WaitUntil([&] { return !LogEvents("runtime.poller_error").empty(); }, 10s));
  EXPECT_EQ(LogEvents("runtime.poller_error")[0]["data"]["error_code"], "UPSTREAM_ERROR");
  EXPECT_EQ(Message(Msg('a')).Delivery.State, "released");
  for (const std::string& line : FileLines(tmp_.Join("runtime-log/lines"))) {
    EXPECT_EQ(line.find(Msg('a')), std::string::npos) << "typed: " << line;
  }
  EXPECT_TRUE(LogEvents("runtime.nudge_succeeded").empty());
}

}  // namespace runtime_poller_flow_test
}  // namespace vantle::bus
