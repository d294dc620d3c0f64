/*
 * Tests the daemon's message queries over its socket against a local bus daemon fixture. They
 * cover cursor paging of list and sent, the state and profile filters, a snapshot page read that
 * runs without the bus lock, and messages.wait: its timing, its summary, and how it ends when the
 * client hangs up. They also cover activity.complete on local and cloud messages, and the
 * arithmetic of the cloud wait budget. Messages are created with SendToWorker or
 * InsertCloudMessage, and calls go through Call and ResultOf. Effects are checked with SQL counts
 * through Count and with the daemon log through LogEvents.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_metadata.h"
#include "base/secret.h"
#include "store/bus_time.h"
#include "daemon/daemon_start.h"
#include "daemon/message_handlers.h"
#include "proto/socket_client.h"
#include "testing/local_bus_daemon.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace message_queries_test {

using namespace std::chrono_literals;
using vantle::testing::ReadFileOrEmpty;
using vantle::testing::TempDir;
using vantle::testing::WriteFileOrDie;

using MessageQueriesTest = ::vantle::testing::LocalBusDaemonTest;

TEST_F(MessageQueriesTest, ListPagesThroughTheInboxWithNextCursor) {
  std::vector<std::string> ids;
  // 120 sends against the default page size of 50 should give pages of 50, 50 and 20, so five
  // calls are more than enough.
  for (int i = 0; i < 120; ++i) {
    ids.push_back(SendToWorker("message " + std::to_string(i)));
    ASSERT_FALSE(ids.back().empty());
  }

  std::vector<std::string> listed;
  std::vector<size_t> pages;
  nlohmann::json params = nlohmann::json::object();
  for (int call = 0; call < 5; ++call) {
    SocketResponse response = Call("messages.list", params);
    nlohmann::json result = ResultOf(response);
    ASSERT_TRUE(result.is_object()) << (response.Error ? response.Error->Message : "");
    pages.push_back(result["messages"].size());
    for (const nlohmann::json& message : result["messages"]) {
      listed.push_back(message["id"].get<std::string>());
      EXPECT_EQ(message["delivery"]["state"], "unclaimed");
    }
    // A short last page carries a null cursor, which ends the loop after the third call.
    if (result["next_cursor"].is_null()) break;
    // The cursor is the id of the last message on the page, so the next call resumes right after
    // it.
    EXPECT_EQ(result["next_cursor"], listed.back());
    params["cursor"] = result["next_cursor"];
  }
  EXPECT_EQ(pages, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(listed, ids) << "every message once, in store order";

  // limit 1: the cursor is the one message listed; a page of exactly limit
  // messages carries a cursor even when nothing follows.
  nlohmann::json one = ResultOf(Call("messages.list", {{"limit", 1}}));
  ASSERT_EQ(one["messages"].size(), 1u);
  EXPECT_EQ(one["next_cursor"], one["messages"][0]["id"]);
  EXPECT_EQ(one["next_cursor"], ids.front());
  // Cursor ids[99] leaves exactly the last 20 of the 120 messages, so a limit of 20 fills the page
  // and a cursor is still returned; the call after that is empty and has no cursor.
  nlohmann::json last = ResultOf(Call("messages.list", {{"limit", 20}, {"cursor", ids[99]}}));
  ASSERT_EQ(last["messages"].size(), 20u);
  EXPECT_EQ(last["next_cursor"], ids.back());
  nlohmann::json after = ResultOf(Call("messages.list", {{"limit", 20}, {"cursor", ids.back()}}));
  EXPECT_EQ(after["messages"], nlohmann::json::array());
  EXPECT_TRUE(after["next_cursor"].is_null());

  // Listing changes no delivery state, lease or read time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'unclaimed' "
                  "AND read_at IS NULL AND lease_expires_at IS NULL"),
            120);
}

TEST_F(MessageQueriesTest, ListFiltersByStateAndRecipientProfile) {
  const std::string first = SendToWorker("first");
  const std::string second = SendToWorker("second");
  // Claiming first leaves one claimed and one unclaimed message in the worker inbox. The third
  // send goes to another profile, so the default caller's list never includes it.
  ASSERT_TRUE(ResultOf(Call("messages.receive", {{"message_id", first}})).is_object());
  ASSERT_TRUE(
      ResultOf(Call("messages.send", SendParams({"acme.other"}, "elsewhere"), "acme.sender"))
          .is_object());

  nlohmann::json claimed = ResultOf(Call("messages.list", {{"state", "claimed"}}));
  ASSERT_EQ(claimed["messages"].size(), 1u);
  EXPECT_EQ(claimed["messages"][0]["id"], first);
  nlohmann::json unclaimed = ResultOf(Call("messages.list", {{"state", "unclaimed"}}));
  ASSERT_EQ(unclaimed["messages"].size(), 1u);
  EXPECT_EQ(unclaimed["messages"][0]["id"], second);
  EXPECT_TRUE(unclaimed["next_cursor"].is_null());
  // The owner confined to a profile sees only that profile's inbox.
  EXPECT_EQ(ResultOf(Call("messages.list", nlohmann::json::object()))["messages"].size(), 2u);
  // The same call under acme.other sees only its own single message.
  EXPECT_EQ(
      ResultOf(Call("messages.list", nlohmann::json::object(), "acme.other"))["messages"].size(),
      1u);
}

TEST_F(MessageQueriesTest, SentShowsEveryDeliveryAsSent) {
  const std::string id = SendToWorker("one");
  // One message to the worker plus one send to two recipients gives the sender three entries, with
  // the first send at the head.
  ASSERT_TRUE(ResultOf(Call("messages.send", SendParams({"acme.worker", "acme.other"}, "two"),
                            "acme.sender"))
                  .is_object());
  // What the recipient does with a message does not show in the sender's view.
  ASSERT_TRUE(ResultOf(Call("messages.receive", {{"message_id", id}})).is_object());
  // Receiving and acking the first message must leave the sender's view unchanged: every entry
  // still reads sent.
  ASSERT_TRUE(ResultOf(Call("messages.ack", {{"message_id", id}})).is_object());

  SocketResponse response = Call("messages.sent", nlohmann::json::object(), "acme.sender");
  nlohmann::json sent = ResultOf(response);
  ASSERT_TRUE(sent.is_object()) << (response.Error ? response.Error->Message : "");
  ASSERT_EQ(sent["messages"].size(), 3u);
  EXPECT_EQ(sent["messages"][0]["id"], id);
  for (const nlohmann::json& message : sent["messages"]) {
    EXPECT_EQ(message["delivery"]["state"], "sent");
    EXPECT_EQ(message["from"], "@acme.sender");
  }
  EXPECT_TRUE(sent["next_cursor"].is_null());

  // Paging three entries with limit 2: the full page carries its last id as cursor, and the
  // remaining page of one carries null.
  nlohmann::json paged = ResultOf(Call("messages.sent", {{"limit", 2}}, "acme.sender"));
  ASSERT_EQ(paged["messages"].size(), 2u);
  EXPECT_EQ(paged["next_cursor"], paged["messages"][1]["id"]);
  nlohmann::json rest = ResultOf(
      Call("messages.sent", {{"limit", 2}, {"cursor", paged["next_cursor"]}}, "acme.sender"));
  EXPECT_EQ(rest["messages"].size(), 1u);
  EXPECT_TRUE(rest["next_cursor"].is_null());

  // The recipient profile has sent nothing.
  EXPECT_EQ(ResultOf(Call("messages.sent", nlohmann::json::object()))["messages"],
            nlohmann::json::array());
}

// A list or sent page is read in one snapshot on a connection of its own,
// without the bus lock: a send made while the page is being read completes
// meanwhile, and the page does not show it; the next page does.
TEST_F(MessageQueriesTest, SendCompletesWhileAPageIsBeingRead) {
  // This message is sent before the hook is set, so it must appear in the snapshot page. The page
  // limit of 200 keeps every message on one page.
  const std::string before = SendToWorker(std::string(64 * 1024, 'x'));
  ASSERT_FALSE(before.empty());
  const struct {
    const char* op;
    const char* profile;
  } cases[] = {{"messages.list", "acme.worker"}, {"messages.sent", "acme.sender"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    std::mutex mu;
    std::condition_variable changed;
    bool reading = false, released = false, busFree = false, sendDone = false;
    // The hook runs inside the snapshot read. It records whether the bus mutex could be taken at
    // that moment, then holds the first read open until released is set or 30 seconds pass.
    daemon_->messages.readers().setSnapshotHookForTest([&] {
      bool free = false;
      {
        std::unique_lock<Mutex> bus(daemon_->messages.mu(), std::try_to_lock);
        free = bus.owns_lock();
      }
      std::unique_lock<std::mutex> lock(mu);
      // Later reads, including the check page at the end of each case, pass straight through the
      // hook.
      if (reading) return;  // only the first read waits
      reading = true;
      busFree = free;
      changed.notify_all();
      changed.wait_for(lock, 30s, [&] { return released; });
    });
    nlohmann::json page;
    // The page is read on its own thread so that the main thread can send while that read is
    // parked in the hook.
    std::thread reader([&] { page = ResultOf(Call(c.op, {{"limit", 200}}, c.profile)); });
    std::string during;
    std::thread sender;
    {
      std::unique_lock<std::mutex> lock(mu);
      EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return reading; })) << "no read began";
    }
    // The sender starts only once the read is parked. If no read began, the expectation above has
    // already failed and no send is attempted.
    if (reading) {
      sender = std::thread([&] {
        std::string id = SendToWorker("sent while the page is read");
        std::lock_guard<std::mutex> lock(mu);
        during = id;
        sendDone = true;
        changed.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      // The send must finish while the page read is still held open, which fails if sending has to
      // wait for anything the read holds.
      EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return sendDone; }))
          << "the send waited for the page";
      EXPECT_TRUE(busFree) << "the bus lock was held while the page was read";
    }
    {
      // Released in every case, so the reader thread can finish and be joined even after failed
      // expectations.
      std::lock_guard<std::mutex> lock(mu);
      released = true;
      changed.notify_all();
    }
    reader.join();
    if (sender.joinable()) sender.join();
    // The hook captures this iteration's locals, so it is cleared before they go out of scope.
    daemon_->messages.readers().setSnapshotHookForTest(nullptr);
    ASSERT_FALSE(during.empty());

    ASSERT_TRUE(page.is_object());
    std::vector<std::string> ids;
    for (const nlohmann::json& message : page["messages"]) ids.push_back(message["id"]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), before), ids.end());
    // The send that completed during the read is absent from the page. The next full read shows
    // exactly one more message, that send, at the end.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), during), ids.end()) << "seen outside the snapshot";
    nlohmann::json next = ResultOf(Call(c.op, {{"limit", 200}}, c.profile));
    ASSERT_TRUE(next.is_object());
    ASSERT_EQ(next["messages"].size(), ids.size() + 1);
    EXPECT_EQ(next["messages"].back()["id"], during);
  }
}

TEST_F(MessageQueriesTest, WaitTimesOutOnAnEmptyQueue) {
  const auto start = std::chrono::steady_clock::now();
  // With a one-second timeout and nothing ready, the call answers only the timeout marker, after
  // at least that second and well under five.
  SocketResponse response = Call("messages.wait", {{"kinds", {"message"}}, {"timeout_ms", 1000}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(response.OK) << (response.Error ? response.Error->Message : "");
  EXPECT_EQ(response.Result->dump(), R"({"timeout":true})");
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 5s);

  // Without a timeout: one check (and the owner's empty cloud pass), at once.
  SocketResponse now = Call("messages.wait", nlohmann::json::object());
  ASSERT_TRUE(now.OK) << (now.Error ? now.Error->Message : "");
  EXPECT_EQ(now.Result->dump(), R"({"timeout":true})");
}

TEST_F(MessageQueriesTest, WaitAnswersTheSummaryOfTheOldestReadyMessage) {
  const std::string first = SendToWorker("first");
  const std::string second = SendToWorker("second");
  ASSERT_FALSE(second.empty());
  const int64_t events = Count("SELECT COUNT(*) FROM events");

  // Both the timed wait for the message kind and the bare wait with no params must answer with the
  // same summary of the first send.
  for (const nlohmann::json& params :
       {nlohmann::json{{"kinds", {"message"}}, {"timeout_ms", 1000}}, nlohmann::json::object()}) {
    SCOPED_TRACE(params.dump());
    SocketResponse response = Call("messages.wait", params);
    ASSERT_TRUE(response.OK) << (response.Error ? response.Error->Message : "");
    std::vector<std::string> keys;
    for (auto it = response.Result->begin(); it != response.Result->end(); ++it) {
      keys.push_back(it.key());
    }
    // The summary has exactly these keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"message_id", "profile", "bot_name", "kind", "source",
                                              "created_at"}));
    nlohmann::json summary = ResultOf(response);
    EXPECT_EQ(summary["message_id"], first);
    EXPECT_EQ(summary["profile"], "acme.worker");
    EXPECT_EQ(summary["bot_name"], "worker");
    EXPECT_EQ(summary["kind"], "message");
    EXPECT_EQ(summary["source"], "local");
    // Only the 30-character length of created_at is checked, not its value.
    EXPECT_EQ(summary["created_at"].get<std::string>().size(), 30u);
  }
  // A wait claims nothing and marks nothing read.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'unclaimed' "
                  "AND read_at IS NULL"),
            2);
  // Neither wait wrote an event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);

  // A wait for another kind does not see it.
  SocketResponse other = Call("messages.wait", {{"kinds", {"kestrune.task"}}, {"timeout_ms", 200}});
  ASSERT_TRUE(other.OK) << (other.Error ? other.Error->Message : "");
  EXPECT_EQ(other.Result->dump(), R"({"timeout":true})");

  // Once the oldest is claimed under a live lease, the next is the head.
  ASSERT_TRUE(ResultOf(Call("messages.receive", {{"message_id", first}})).is_object());
  // With first claimed, the wait skips it and reports second.
  EXPECT_EQ(ResultOf(Call("messages.wait", nlohmann::json::object()))["message_id"], second);
}

TEST_F(MessageQueriesTest, WaitSeesAMessageSentWhileWaiting) {
  std::optional<SocketResponse> waited;
  // The wait may start before or after the send. With a 30-second timeout it should answer with
  // the sent message either way; a timeout answer carries no message_id and fails the check below.
  std::thread waiter([&] {
    waited = Call("messages.wait", {{"kinds", {"message"}}, {"timeout_ms", 30000}});
  });
  // The send lands while the wait is between checks.
  const std::string id = SendToWorker("late");
  waiter.join();
  ASSERT_TRUE(waited && waited->OK) << (waited && waited->Error ? waited->Error->Message : "");
  EXPECT_EQ(ResultOf(*waited)["message_id"], id);
}

TEST_F(MessageQueriesTest, WaitEndsSoonAfterItsClientHangsUp) {
  // A long wait whose client closes its socket: the daemon stops waiting
  // within a check or two, and its (failed) answer is written then rather
  // than at the end of the timeout.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, paths_.Socket.c_str(), sizeof(addr.sun_path) - 1);
  // A raw socket is used instead of Call so that the client can close without ever reading the
  // reply.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  SocketRequest request =
      OwnerRequest("messages.wait", {{"kinds", {"message"}}, {"timeout_ms", 60000}});
  const std::string line = EncodeSocketRequest(request) + "\n";
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the whole request line must
  // go out before the close.
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  ::close(fd);
  const auto closed = std::chrono::steady_clock::now();

  // The daemon's answer can only be observed through its log, since the client socket is gone.
  auto waitAnswered = [&] {
    for (const nlohmann::json& entry : LogEvents("socket.response.write")) {
      if (entry["data"]["op"] == "messages.wait") return true;
    }
    return false;
  };
  const auto deadline = closed + 10s;
  // Polls every 20ms for up to 10 seconds. The answer must then have come within 5 seconds of the
  // close, far short of the 60-second timeout.
  while (!waitAnswered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waitAnswered());
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
  // Every response-write entry logged here must be the failed write to the closed socket.
  for (const nlohmann::json& entry : LogEvents("socket.response.write")) {
    EXPECT_EQ(entry["data"]["ok"], false);
    EXPECT_EQ(entry["data"]["error_kind"], "write_failed");
  }
}

TEST_F(MessageQueriesTest, ActivityCompleteAcksAClaimedLocalMessage) {
  const std::string id = SendToWorker();
  ASSERT_FALSE(id.empty());
  // Not claimed yet: nothing to complete.
  ExpectError(Call("activity.complete", {{"message_id", id}, {"profile", "acme.worker"}}),
              "CONFLICT", "message state conflict");
  // A well-formed id that was never sent answers not found rather than conflict.
  ExpectError(Call("activity.complete",
                   {{"message_id", "msg_" + std::string(28, 'z')}, {"profile", "acme.worker"}}),
              "NOT_FOUND", "message not found");
  ASSERT_TRUE(ResultOf(Call("messages.receive", {{"message_id", id}})).is_object());

  // Once the message is claimed, an op_id is refused for a local message with the same text that
  // finishLocalMessage returns.
  ExpectError(Call("activity.complete", {{"message_id", id},
                                         {"profile", "acme.worker"},
                                         {"op_id", "op_" + std::string(28, 'x')}}),
              "VALIDATION_ERROR", "op_id is only supported for cloud-backed messages");
  // Another profile does not see the worker's message at all, so the answer is not found rather
  // than forbidden.
  ExpectError(
      Call("activity.complete", {{"message_id", id}, {"profile", "acme.other"}}, "acme.other"),
      "NOT_FOUND", "message not found");

  // Completing twice answers acked both times, but only one message.acked event is written and
  // only one recipient row is acked.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    SocketResponse response =
        Call("activity.complete", {{"message_id", id}, {"profile", "acme.worker"}});
    nlohmann::json result = ResultOf(response);
    ASSERT_TRUE(result.is_object()) << (response.Error ? response.Error->Message : "");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["message_id"], id);
    EXPECT_EQ(result["state"], "acked");
    EXPECT_EQ(result["delivery"]["state"], "acked");
    // The claim holder comes from the owner's receive for the acme.worker profile.
    EXPECT_EQ(result["delivery"]["claim_holder"], "owner:acme.worker");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.acked'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'acked'"), 1);
}

TEST_F(MessageQueriesTest, CloudMessagesInWaitAndActivityComplete) {
  // Five cloud rows of one kind, one for each case the test needs: ready, the caller's live claim,
  // the caller's expired claim, another holder's claim, and one already acked.
  const std::string ready = "msg_" + std::string(28, 'c');
  const std::string mine = "msg_" + std::string(28, 'd');
  const std::string expired = "msg_" + std::string(28, 'e');
  const std::string others = "msg_" + std::string(28, 'f');
  const std::string acked = "msg_" + std::string(28, 'g');
  InsertCloudMessage("doc.mention", ready, "unclaimed", "", daemon_->Now() + 10min);
  InsertCloudMessage("doc.mention", mine, "claimed", "owner:acme.worker", daemon_->Now() + 10min);
  InsertCloudMessage("doc.mention", expired, "claimed", "owner:acme.worker", daemon_->Now() - 1min);
  InsertCloudMessage("doc.mention", others, "claimed", "owner:acme.other", daemon_->Now() + 10min);
  InsertCloudMessage("doc.mention", acked, "acked", "owner:acme.worker", daemon_->Now() + 10min);
  // InsertCloudMessage reports failure through gtest assertions, so the test stops here if any
  // insert failed.
  if (HasFatalFailure()) return;
  // The ready head keeps its private metadata, so the wait does not quarantine
  // it; the expired and the other holder's claims keep theirs too, so that
  // completing them reaches the state check.
  for (const std::string& id : {ready, expired, others}) {
    PrivateCloudMessageMetadata metadata;
    metadata.LocalMessageID = id;
    metadata.Source = "vantle";
    metadata.Profile = "acme.worker";
    metadata.BaseURL = "https://api.example.test";
    // Each id repeats one letter after its msg_ prefix, so substr(4, 1) gives that letter; for the
    // ready row this yields ntf_c and clm_c.
    metadata.NotificationID = "ntf_" + id.substr(4, 1);
    metadata.ClaimID = "clm_" + id.substr(4, 1);
    metadata.ClaimedAt = busTime(daemon_->Now());
    metadata.LeaseExpiresAt = busTime(daemon_->Now() + 10min);
    ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, metadata));
  }

  // The summary of a cloud head carries no lease.
  SocketResponse waited = Call("messages.wait", {{"timeout_ms", 1000}});
  ASSERT_TRUE(waited.OK) << (waited.Error ? waited.Error->Message : "");
  nlohmann::json summary = ResultOf(waited);
  // ready is the only unclaimed row, so it is the head.
  EXPECT_EQ(summary["message_id"], ready);
  EXPECT_EQ(summary["source"], "vantle");
  EXPECT_EQ(summary["kind"], "doc.mention");
  EXPECT_FALSE(summary.contains("lease_expires_at"));

  // Unclaimed, expired and another holder's claim all answer conflict.
  for (const std::string& id : {ready, expired, others}) {
    SCOPED_TRACE(id);
    ExpectError(Call("activity.complete", {{"message_id", id}, {"profile", "acme.worker"}}),
                "CONFLICT", "message state conflict");
  }
  // The caller's live claim without metadata: the lookup of a pending ack
  // needs it first.
  ExpectError(Call("activity.complete", {{"message_id", mine}, {"profile", "acme.worker"}}),
              "UPSTREAM_ERROR", "could not read notification metadata", true);
  // The already acked row gets as far as publishing and fails there with a retryable upstream
  // error.
  ExpectError(Call("activity.complete", {{"message_id", acked}, {"profile", "acme.worker"}}),
              "UPSTREAM_ERROR", "could not publish handling completion", true);
  // None of the failed completions changed any state or wrote an event; the one acked row is the
  // inserted one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'acked'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
  // No failing path left the bus mutex held.
  std::unique_lock<Mutex> bus(daemon_->messages.mu(), std::try_to_lock);
  EXPECT_TRUE(bus.owns_lock());
}

TEST(CloudNotificationWaitBudgetTest, BudgetFollowsTheTimeLeft) {
  const monotonicTime now = std::chrono::steady_clock::now();
  // The cases show the budget as the time left minus 100ms, capped at one second, with no run when
  // that comes to zero or less. For example, 1099ms left gives 999ms, shortened, while 1100ms
  // gives the full 1s. A zero timeout gets a 250ms pass that is not counted as shortened.
  struct Case {
    Duration timeout;
    Duration left;
    Duration budget;
    bool run;
    bool shortened;  // by the wait's deadline, below a full pass's budget
  } cases[] = {
      {0ms, 0ms, 250ms, true, false},    {5000ms, 150ms, 50ms, true, true},
      {5000ms, 100ms, 0ms, false, true}, {5000ms, 90ms, 0ms, false, true},
      {5000ms, 3s, 1s, true, false},     {5000ms, 800ms, 700ms, true, true},
      {5000ms, 1100ms, 1s, true, false}, {5000ms, 1099ms, 999ms, true, true},
  };
  for (const Case& c : cases) {
    cloudNotificationWaitBudget got =
        cloudNotificationWaitContextTimeout(c.timeout, now + c.left, now);
    EXPECT_EQ(got.run, c.run) << c.left.count();
    if (c.run) {
      EXPECT_EQ(got.budget, c.budget) << c.left.count();
      EXPECT_EQ(got.shortened, c.shortened) << c.left.count();
    }
  }
  // 120s is cut to 65s, while 2s and 0s pass unchanged.
  EXPECT_EQ(normalizedCloudNotificationWaitOperationTimeout(120s), 65s);
  EXPECT_EQ(normalizedCloudNotificationWaitOperationTimeout(2s), 2s);
  EXPECT_EQ(normalizedCloudNotificationWaitOperationTimeout(0s), 0s);
  // Cloud messages are ingested for an empty kinds list or for one that names a kind besides
  // message, but not for message alone.
  EXPECT_TRUE(shouldIngestCloudMessageKinds({}));
  EXPECT_TRUE(shouldIngestCloudMessageKinds({"message", "kestrune.task"}));
  EXPECT_FALSE(shouldIngestCloudMessageKinds({"message"}));
}

}  // namespace message_queries_test
}  // namespace vantle::bus
