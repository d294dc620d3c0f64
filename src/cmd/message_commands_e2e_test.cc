// The message and activity commands end to end: the built executable talks to
// a daemon started with `vantle bus run`.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/cli_process.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace message_commands_e2e_test {

using testing::CLIResult;
using testing::RunningDaemon;
using testing::RunVantle;

// Each test gets a fresh temp tree: a home "h" holding two agent profiles, and KESTRUNE_HOME
// pointed at a sibling directory, so the commands do not read the user's real settings.
class MessageCommandsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("h");
    // An ASSERT in SetUp stops the test when the home directory cannot be created.
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    for (const char* handle : {"acme.sender", "acme.worker"}) {
      ::vantle::testing::WriteAgentProfile(home_, {.handle = handle});
    }
    env_ = {{"KESTRUNE_HOME", tmp_.Join("kestrune")}};
  }

  // --home is appended after every other argument. The extra variables go through
  // std::map::insert, which keeps existing keys, so they can add entries but never replace
  // KESTRUNE_HOME.
  CLIResult Vantle(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.push_back("--home");
    args.push_back(home_);
    std::map<std::string, std::string> env = env_;
    env.insert(extra.begin(), extra.end());
    return RunVantle(args, env);
  }

  static SortedJSON Out(const CLIResult& r) {
    // Parsing with exceptions disabled returns a discarded value on bad output instead of
    // throwing. The EXPECT then reports both streams.
    SortedJSON doc = SortedJSON::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
  }

  std::string Send(const std::string& body) {
    CLIResult sent = Vantle({"messages", "send", "--profile", "acme.sender", "--to", "acme.worker",
                             "--body", body});
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    // Returns the id of the first message in the send reply, for tests that only need one queued
    // message.
    return Out(sent)["result"]["messages"][0]["id"].get<std::string>();
  }

  ::vantle::testing::TempDir tmp_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(MessageCommandsEndToEndTest, MessagesTravelThroughTheDaemon) {
  VANTLE_REQUIRE_BINARY();
  RunningDaemon daemon(home_, tmp_.path(), env_);
  // Commands run only after the daemon reports ready. Otherwise they could fail on a socket that
  // is not yet listening.
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();

  // An empty queue: the wait times out and still succeeds.
  auto start = std::chrono::steady_clock::now();
  CLIResult waited = Vantle({"messages", "wait", "--profile", "acme.worker", "--kind", "message",
                             "--timeout", "1s"});
  EXPECT_EQ(waited.exitCode, 0) << waited.err;
  // The lower bound is 900 ms rather than the full 1 s, leaving slack for timer granularity while
  // still proving the call blocked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(Out(waited)["result"], SortedJSON({{"timeout", true}}));

  // The whole reply is printed, escaped for readers.
  CLIResult sent = Vantle({"messages", "send", "--profile", "acme.sender", "--to", "acme.worker",
                           "--body", "hello <x>"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_NE(sent.out.find("hello \\u003cx\\u003e"), std::string::npos) << sent.out;
  const std::string id = Out(sent)["result"]["messages"][0]["id"].get<std::string>();

  // A ready message: the wait answers its summary only.
  waited = Vantle({"messages", "wait", "--profile", "acme.worker", "--kind", "message",
                   "--timeout", "5s"});
  ASSERT_EQ(waited.exitCode, 0) << waited.err;
  SortedJSON summary = Out(waited)["result"];
  EXPECT_EQ(summary["message_id"], id);
  // A wait only reports which message is ready. It carries no lease or refs, and the message is
  // claimed by the later receive.
  EXPECT_FALSE(summary.contains("lease_expires_at"));
  EXPECT_FALSE(summary.contains("refs"));

  CLIResult received = Vantle({"messages", "receive", id, "--profile", "acme.worker"});
  ASSERT_EQ(received.exitCode, 0) << received.err;
  EXPECT_EQ(Out(received)["result"]["message"]["delivery"]["state"], "claimed");

  // Flags after the positional.
  CLIResult renewed = Vantle({"messages", "renew", id, "--profile", "acme.worker", "--lease", "10m"});
  ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
  EXPECT_TRUE(Out(renewed)["ok"]);

  CLIResult acked = Vantle({"messages", "ack", id, "--profile", "acme.worker"});
  ASSERT_EQ(acked.exitCode, 0) << acked.err;
  EXPECT_EQ(Out(acked)["result"]["state"], "acked");

  CLIResult released = Vantle({"messages", "release", id, "--profile", "acme.worker"});
  // Releasing an already acked message fails with exit code 1. The daemon's reply still goes to
  // stdout, and only the error line goes to stderr.
  EXPECT_EQ(released.exitCode, 1);
  EXPECT_EQ(Out(released)["ok"], false) << "the reply is printed on standard output";
  EXPECT_EQ(released.err, "CONFLICT: message state conflict\n");

  CLIResult listed = Vantle({"messages", "list", "--profile", "acme.worker", "--limit", "1"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  SortedJSON page = Out(listed)["result"];
  ASSERT_EQ(page["messages"].size(), 1u);
  // With --limit 1, the cursor for the next page equals the id of the single message returned.
  EXPECT_EQ(page["next_cursor"], page["messages"][0]["id"]);

  CLIResult sentList = Vantle({"messages", "sent", "--profile", "acme.sender"});
  ASSERT_EQ(sentList.exitCode, 0) << sentList.err;
  const SortedJSON sentDoc = Out(sentList);
  ASSERT_FALSE(sentDoc["result"]["messages"].empty());
  for (const SortedJSON& m : sentDoc["result"]["messages"]) {
    // From the sender's side, every listed message shows the delivery state "sent".
    EXPECT_EQ(m["delivery"]["state"], "sent");
  }
}

TEST_F(MessageCommandsEndToEndTest, ActivityCompleteAcksInsideARuntime) {
  VANTLE_REQUIRE_BINARY();
  RunningDaemon daemon(home_, tmp_.path(), env_);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();
  const std::string id = Send("do this");
  ASSERT_EQ(Vantle({"messages", "receive", id, "--profile", "acme.worker"}).exitCode, 0);

  // Without runtime variables, activity complete refuses to run even though the message is
  // claimed.
  CLIResult outside = Vantle({"activity", "complete", id});
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_EQ(outside.err,
            "activity complete requires a managed vantle run session or runtime profile\n");

  // Setting VANTLE_RUNTIME_RUN and VANTLE_PROFILE marks the call as coming from the worker's
  // runtime, and the claimed message is then acked.
  CLIResult inside = Vantle({"activity", "complete", id},
                            {{"VANTLE_RUNTIME_RUN", "1"}, {"VANTLE_PROFILE", "acme.worker"}});
  ASSERT_EQ(inside.exitCode, 0) << inside.err << inside.out;
  EXPECT_EQ(Out(inside)["result"]["state"], "acked");
}

}  // namespace message_commands_e2e_test
}  // namespace vantle::cmd
