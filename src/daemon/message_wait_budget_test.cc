// The owner's message wait whose cloud passes run out of their time while
// the service is still answering a lease: a pass that its wait's deadline
// shortened ends empty and the wait ends with its timeout, while a pass that
// had its full time fails the wait (a service that holds every lease); the
// lease request stays pending for the next pass, and a service that cannot
// be reached is still the answer. Through a daemon in this process and
// through the built executable (`vantle bus run` and `vantle messages
// wait`), both against the fake notification API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/notification_wait_operation.h"
#include "testing/cli_process.h"
#include "testing/cloud_daemon_test.h"
#include "testing/fake_notification_api.h"
#include "testing/fake_reply.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace message_wait_budget_test {

using namespace std::chrono_literals;
using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeGate;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::RecordedHTTPRequest;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;

constexpr char kLeasePath[] = "/agents/me/notifications/lease";
constexpr char kNothingToLease[] = R"({"ok":true,"lease":null})";

// The waits of the scenario: 1.2 to 1.9 s, one started every 0.1 s.
constexpr int kWaits = 8;
int64_t WaitMillis(int i) { return 1200 + 100 * i; }

// Runs wait(i) for every scenario wait on its own thread, each started 0.1 s
// after the one before, and returns when all have ended.
template <typename Fn>
void RunStaggeredWaits(Fn wait) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaits; ++i) {
    threads.emplace_back([&wait, start, i] {
      std::this_thread::sleep_until(start + i * 100ms);
      wait(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// What a failed answer says, for a failed expectation.
std::string Failure(const SocketResponse& r) { return r.Error ? r.Error->Message : "no answer"; }

class MessageWaitBudgetTest : public ::vantle::testing::CloudDaemonTest {
 protected:
  // acme.worker's pending lease request (empty OpID when there is none).
  CloudNotificationWaitOperation PendingWait() {
    Result<CloudNotificationWaitLookup> found =
        ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths_, "acme.worker", "", {});
    EXPECT_TRUE(found) << found.error().message();
    return found && found->Found ? found->Operation : CloudNotificationWaitOperation{};
  }
};

TEST_F(MessageWaitBudgetTest, StaggeredWaitsAgainstASlowServiceAllTimeOut) {
  api_.SetReply(kLeasePath, FakeReply{.Body = kNothingToLease, .Delay = 150ms});
  std::vector<SocketResponse> answers(kWaits);
  RunStaggeredWaits([&](int i) {
    answers[i] = Call("messages.wait", {{"timeout_ms", WaitMillis(i)}});
  });
  for (int i = 0; i < kWaits; ++i) {
    SCOPED_TRACE(WaitMillis(i));
    ASSERT_TRUE(answers[i].OK) << Failure(answers[i]);
    EXPECT_EQ(ResultOf(answers[i]), nlohmann::json({{"timeout", true}}));
  }
  EXPECT_FALSE(RequestsTo(kLeasePath).empty());
}

TEST_F(MessageWaitBudgetTest, AServiceThatHoldsEveryLeaseIsTheAnswer) {
  auto held = std::make_shared<FakeGate>();
  api_.SetReply(kLeasePath, FakeReply{.Body = kNothingToLease, .Gate = held});

  // A pass with its full time whose lease call is cut off fails the wait:
  // the untimed wait's one pass of 250 ms, and the first pass (1 s) of a
  // 5 s wait, long before that wait's timeout.
  for (const nlohmann::json& params :
       {nlohmann::json::object(), nlohmann::json{{"timeout_ms", 5000}}}) {
    SCOPED_TRACE(params.dump());
    const auto start = std::chrono::steady_clock::now();
    SocketResponse answer = Call("messages.wait", params);
    ExpectError(answer, "UPSTREAM_ERROR", "notification lease timed out", true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // The request stays pending: the next pass asks under the same key.
  const CloudNotificationWaitOperation failed = PendingWait();
  EXPECT_EQ(failed.TimeoutMS, 5000);
  EXPECT_EQ(RequestsTo(kLeasePath).back().Header("Idempotency-Key"), failed.OpID);

  // A wait too short for a full pass: every pass is shortened by its own
  // deadline, so a cut lease call leaves it to its timeout.
  const auto start = std::chrono::steady_clock::now();
  SocketResponse shortWait = Call("messages.wait", {{"timeout_ms", 1000}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(shortWait.OK) << Failure(shortWait);
  EXPECT_EQ(ResultOf(shortWait), nlohmann::json({{"timeout", true}}));

  // Each cut lease call is in the log, with its pass's budget.
  const std::vector<nlohmann::json> cut = LogEvents("notification.lease_cut");
  ASSERT_GE(cut.size(), 3u);
  const std::vector<std::pair<int, bool>> want = {{250, true}, {1000, true}};
  for (size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cut[i]["level"], "warn");
    EXPECT_EQ(cut[i]["data"]["profile"], "acme.worker");
    if (i < want.size()) {
      EXPECT_EQ(cut[i]["data"]["budget_ms"], want[i].first);
      EXPECT_EQ(cut[i]["data"]["failed"], want[i].second);
    } else {
      EXPECT_LT(cut[i]["data"]["budget_ms"].get<int>(), 1000);
      EXPECT_EQ(cut[i]["data"]["failed"], false);
    }
  }
}

TEST_F(MessageWaitBudgetTest, AnUnreachableServiceIsStillTheAnswer) {
  api_.Stop();
  for (const nlohmann::json& params :
       {nlohmann::json::object(), nlohmann::json{{"timeout_ms", 1500}}}) {
    SCOPED_TRACE(params.dump());
    const auto start = std::chrono::steady_clock::now();
    SocketResponse answer = Call("messages.wait", params);
    ExpectError(answer, "UPSTREAM_ERROR", "notification lease failed", true);
    // The failure answers the first pass, not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

// The same scenario through the built executable: a daemon started as
// `vantle bus run`, and the waits as `vantle messages wait`.
TEST(MessageWaitBudgetCommandTest, StaggeredCommandWaitsAllExitWithTheTimeout) {
  VANTLE_REQUIRE_BINARY();
  ::vantle::testing::TempDir tmp;
  FakeNotificationAPI api({.AgentSecret = ::vantle::testing::TestAgentSecret()});
  api.SetReply(kLeasePath, FakeReply{.Body = kNothingToLease, .Delay = 150ms});
  const std::string home = tmp.Join("h");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ::vantle::testing::WriteAgentProfile(home, {.handle = "acme.worker", .baseURL = api.BaseURL()});
  const std::map<std::string, std::string> env = {{"KESTRUNE_HOME", tmp.Join("kestrune")}};
  ASSERT_EQ(::mkdir(tmp.Join("run").c_str(), 0700), 0);
  RunningDaemon daemon(home, tmp.Join("run"), env);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();

  std::vector<CLIResult> results(kWaits);
  RunStaggeredWaits([&](int i) {
    results[i] = RunVantle({"messages", "wait", "--profile", "acme.worker", "--timeout-ms",
                            std::to_string(WaitMillis(i)), "--home", home},
                           env);
  });
  for (int i = 0; i < kWaits; ++i) {
    SCOPED_TRACE(WaitMillis(i));
    EXPECT_EQ(results[i].exitCode, 0) << results[i].out << results[i].err;
    nlohmann::json printed = nlohmann::json::parse(results[i].out, nullptr, false);
    EXPECT_EQ(printed["result"], nlohmann::json({{"timeout", true}})) << results[i].out;
  }
  EXPECT_FALSE(api.Requests().empty());
}

}  // namespace message_wait_budget_test
}  // namespace vantle::bus
