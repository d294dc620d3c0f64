// A daemon killed while the service holds a cloud ack: the next start replays
// the journal operation, `vantle bus repair --dry-run` reports it without
// changing anything, and `vantle bus repair` completes it with the same
// idempotency key. The built executable runs the daemon and the commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/cloud_metadata.h"
#include "store/bus_time.h"
#include "store/inbox.h"
#include "store/store.h"
#include "testing/cli_process.h"
#include "testing/cloud_daemon_test.h"
#include "testing/fake_notification_api.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace repair_crash_test {

using namespace std::chrono_literals;
using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeNotificationAPI;
using ::vantle::testing::FakeReply;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;
using ::vantle::testing::WaitUntil;

// The message ID is "msg_" plus 28 'k' characters; the claim named in kAckPath, clm_crash, is the
// ClaimID that SetUp writes into the metadata.
const std::string kMessage = "msg_" + std::string(28, 'k');
const std::string kAckPath = "/agents/me/notifications/claim/clm_crash/ack";

// Each test gets a fresh home with an agent profile pointing at the fake service, KESTRUNE_HOME in
// its own temp directory, and one claimed cloud message written directly into the store.
class RepairCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("h");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ::vantle::testing::WriteAgentProfile(home_, {.handle = "acme.worker", .baseURL = api_.BaseURL()});
    Result<Paths> p = ResolvePaths(home_);
    ASSERT_TRUE(p);
    paths_ = *p;
    env_ = {{"KESTRUNE_HOME", tmp_.Join("kestrune")}};

    // M: a cloud message of acme.worker claimed by its owner, with its metadata.
    Result<std::unique_ptr<Store>> store = OpenStore(paths_);
    ASSERT_TRUE(store) << store.error().message();
    const Time now = SystemClock().Now();
    // The rows are inserted with raw SQL so the message starts out claimed by owner:acme.worker
    // with a lease one hour ahead, without any daemon involved.
    for (const std::string& sql :
         {"INSERT INTO messages (id, source, kind, sender, profile, bot_name, body_format, "
          "body_content, refs_json, created_at, retention_bucket) VALUES ('" + kMessage +
              "', 'vantle', 'notification.mention', '@acme.bob', 'acme.worker', 'worker', "
              "'markdown', 'body', '{}', '" + busTime(now) + "', 'default')",
          "INSERT INTO message_recipients (message_id, profile, handle, delivery_state, "
          "claim_holder, lease_expires_at) VALUES ('" + kMessage +
              "', 'acme.worker', 'acme.worker', 'claimed', 'owner:acme.worker', '" +
              busTime(now + 1h) + "')"}) {
      Result<Statement> stmt = (*store)->db().Prepare(sql);
      ASSERT_TRUE(stmt) << stmt.error().message();
      ASSERT_TRUE(stmt->StepAll());
    }
    // The store is closed before the metadata is written and before any daemon or CLI process
    // opens it.
    ASSERT_TRUE((*store)->Close());
    PrivateCloudMessageMetadata metadata;
    metadata.LocalMessageID = kMessage;
    metadata.Source = "vantle";
    metadata.Profile = "acme.worker";
    metadata.BaseURL = api_.BaseURL();
    metadata.NotificationID = "ntf_crash";
    metadata.ClaimID = "clm_crash";
    metadata.ClaimedAt = busTime(now);
    metadata.LeaseExpiresAt = busTime(now + 1h);
    // The metadata links the local message to ntf_crash and clm_crash, which is what makes an ack
    // of this message go to kAckPath.
    ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, metadata));
  }

  CLIResult Vantle(std::vector<std::string> args) {
    args.push_back("--home");
    args.push_back(home_);
    return RunVantle(args, env_);
  }

  std::string DeliveryState() {
    Result<std::unique_ptr<Store>> store = OpenExistingStore(paths_);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return "";
    Result<MessageEnvelope> m = GetInboxMessage(**store, "acme.worker", kMessage);
    (void)(*store)->Close();
    // When the message cannot be read, the error text is returned in place of a state, so the
    // failure shows up in the EXPECT_EQ mismatch.
    return m ? m->Delivery.State : m.error().message();
  }

  static std::vector<std::string> OpFiles(const std::string& dir) {
    return ::vantle::testing::JournalOpFiles(dir);
  }

  // The "bus.startup_repair" lines of every start so far.
  std::vector<nlohmann::json> StartupRepairLines() {
    std::istringstream lines(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl"));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(lines, line);) {
      // Parsing with exceptions disabled turns a malformed or partial line into a discarded value,
      // which is skipped instead of throwing.
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == "bus.startup_repair") out.push_back(entry);
    }
    return out;
  }

  ::vantle::testing::TempDir tmp_;
  FakeNotificationAPI api_{{.AgentSecret = ::vantle::testing::TestAgentSecret()}};
  std::string home_;
  Paths paths_;
  std::map<std::string, std::string> env_;
};

TEST_F(RepairCrashTest, KilledAckIsReplayedWithTheSameKey) {
  VANTLE_REQUIRE_BINARY();
  // The 60-second delay keeps the ack request hanging at the service, so the daemon can be killed
  // while the journal operation is still pending.
  api_.SetReply(kAckPath, FakeReply{.Body = R"({"ok":true,"claim_id":"clm_crash","notification_id":"ntf_crash"})",
                                    .Delay = 60s});
  std::string opID;
  {
    ASSERT_EQ(::mkdir(tmp_.Join("run1").c_str(), 0700), 0);
    RunningDaemon daemon(home_, tmp_.Join("run1"), env_);
    ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();
    // The ack is spawned rather than run, because it would block on the delayed reply.
    const pid_t ack = ::vantle::testing::SpawnVantle(
        {"messages", "ack", kMessage, "--profile", "acme.worker", "--home", home_}, env_, -1, -1);
    ASSERT_GT(ack, 0);
    ASSERT_TRUE(api_.WaitForRequests(1, 20s));
    // The first request's Idempotency-Key is the journal operation ID; every later check compares
    // against it.
    opID = api_.Requests()[0].Header("Idempotency-Key");
    ASSERT_TRUE(opID.starts_with("op_")) << opID;
    // SIGKILL lets the daemon neither finish nor clean up, so the operation stays in pending with
    // attempts at 1 and nothing in done.
    ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
    EXPECT_NE(daemon.WaitExit(), -1);
    int status = 0;
    ASSERT_EQ(::waitpid(ack, &status, 0), ack);
  }
  const std::string pendingPath = paths_.OpsPending + "/" + opID + ".json";
  EXPECT_EQ(nlohmann::json::parse(ReadFileOrEmpty(pendingPath))["attempts"], 1);
  EXPECT_TRUE(OpFiles(paths_.OpsDone).empty());

  // The next start replays it; the service drops the connection.
  api_.SetReply(kAckPath, FakeReply{.Body = R"({"ok":true,"claim_id":"clm_crash","notification_id":"ntf_crash"})",
                                    .Drop = true});
  ASSERT_EQ(::mkdir(tmp_.Join("run2").c_str(), 0700), 0);
  RunningDaemon daemon(home_, tmp_.Join("run2"), env_);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();
  // The first start logged 0 actions; this second start logs 1, the replay. The message stays
  // claimed because the ack never completed and the claimed pass skips the blocked message.
  ASSERT_TRUE(WaitUntil([&] { return StartupRepairLines().size() == 2; }));
  EXPECT_EQ(StartupRepairLines()[0]["data"]["actions"], 0);
  EXPECT_EQ(StartupRepairLines()[1]["data"]["actions"], 1);
  EXPECT_EQ(nlohmann::json::parse(ReadFileOrEmpty(pendingPath))["attempts"], 2);
  EXPECT_EQ(DeliveryState(), "claimed");

  // A snapshot of the pending file, used to prove that the dry run writes nothing.
  const std::string pendingBefore = ReadFileOrEmpty(pendingPath);
  CLIResult dry = Vantle({"bus", "repair", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  // The dry run lists the operation as replay_op from "pending" with no to_state, since no
  // transition is made.
  const nlohmann::json want = {
      {"actions",
       {{{"action", "replay_op"},
         {"message_id", kMessage},
         {"op_id", opID},
         {"from_state", "pending"},
         {"reason", "pending notification operation requires replay"}}}},
      {"dry_run", true},
      {"initialized", true},
      {"ok", true}};
  EXPECT_EQ(nlohmann::json::parse(dry.out), want) << dry.out;
  EXPECT_EQ(ReadFileOrEmpty(pendingPath), pendingBefore);
  EXPECT_TRUE(OpFiles(paths_.OpsDone).empty());

  // A plain reply with no delay or drop, so this repair's replay succeeds.
  api_.SetReply(kAckPath, FakeReply{.Body = R"({"ok":true,"claim_id":"clm_crash","notification_id":"ntf_crash"})"});
  CLIResult repaired = Vantle({"bus", "repair"});
  ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
  nlohmann::json result = nlohmann::json::parse(repaired.out);
  EXPECT_EQ(result["dry_run"], false);
  EXPECT_EQ(result["actions"], nlohmann::json::parse(R"([{"action": "complete_op", "message_id": ")" +
                                                     kMessage + R"(", "op_id": ")" + opID +
                                                     R"(", "from_state": "pending", "to_state": "done",
      "reason": "pending notification operation replayed"}])"));

  std::vector<std::string> keys;
  for (const auto& r : api_.Requests()) {
    if (r.Path == kAckPath) keys.push_back(r.Header("Idempotency-Key"));
  }
  // Three ack requests in all (the killed run, the start-up replay, and the repair), each carrying
  // the same key.
  EXPECT_EQ(keys, std::vector<std::string>(3, opID));
  EXPECT_FALSE(::vantle::testing::PathExists(pendingPath));
  // The operation moved from pending to done, keeping its count of three attempts.
  EXPECT_EQ(nlohmann::json::parse(ReadFileOrEmpty(paths_.OpsDone + "/" + opID + ".json"))["attempts"], 3);
  EXPECT_EQ(DeliveryState(), "acked");

  // A second repair finds nothing: the operation is done, and the acked message is no longer
  // claimed.
  CLIResult again = Vantle({"bus", "repair"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out)["actions"], nlohmann::json::array());
}

}  // namespace repair_crash_test
}  // namespace vantle::bus
