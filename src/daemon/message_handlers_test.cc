/*
 * Exercises the message handlers end to end through a local bus daemon fixture: each test makes
 * socket calls (send, receive, renew, ack, release, list, activity completion), then checks the
 * answers, the store's rows, the events table and the daemon's JSON log lines. EnvelopeReadTrace
 * hooks a SQLite statement trace onto the daemon's store connection and counts envelope reads by
 * message id, so a test can assert how often one request reads each message. Cloud messages are
 * written straight into the store to show that their mutations fail without private metadata and
 * quarantine the message. The fixture's helpers (Call, ResultOf, ExpectError, Count, LogEvents,
 * SendToWorker, InsertCloudMessage) do the wiring.
 */
#include "daemon/message_handlers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/patterns.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "store/bus_time.h"
#include "daemon/daemon_start.h"
#include "store/local_insert.h"
#include "proto/socket_client.h"
#include "testing/local_bus_daemon.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace message_handlers_test {

using namespace std::chrono_literals;
using vantle::testing::ReadFileOrEmpty;
using vantle::testing::TempDir;
using vantle::testing::WriteFileOrDie;

using MessageHandlersTest = ::vantle::testing::LocalBusDaemonTest;

// Counts, per message id, the envelope reads by id (the 19-column envelope
// select with "WHERE m.id = ?") that run on the daemon's store connection
// while it lives.
class EnvelopeReadTrace {
 public:
  // Installs the callback under the bus lock, so no handler stage is running a statement on the
  // connection while it changes; SQLITE_TRACE_STMT calls Seen as each statement starts, with this
  // as its context.
  explicit EnvelopeReadTrace(Daemon& d) : d_(d) {
    MutexLock bus(d_.messages.mu());
    sqlite3_trace_v2(d_.messages.store()->db().handle(), SQLITE_TRACE_STMT, &EnvelopeReadTrace::Seen,
                     this);
  }
  // Removes the callback under the bus lock (mask 0, null callback), so Seen can no longer run
  // with a pointer to a destroyed trace.
  ~EnvelopeReadTrace() {
    MutexLock bus(d_.messages.mu());
    sqlite3_trace_v2(d_.messages.store()->db().handle(), 0, nullptr, nullptr);
  }
  // Not copyable: the connection holds a raw pointer to this very object.
  EnvelopeReadTrace(const EnvelopeReadTrace&) = delete;
  EnvelopeReadTrace& operator=(const EnvelopeReadTrace&) = delete;

  // The reads counted since the last call, by message id; starts afresh.
  std::map<std::string, int> Take() {
    // Seen runs on whatever thread executes the statement, which can be a daemon handler thread,
    // while Take runs on the test thread; mu_ keeps the map consistent between them.
    std::lock_guard<std::mutex> lock(mu_);
    // Hands back the counts and leaves an empty map, so each Take covers only the requests made
    // since the previous one.
    return std::exchange(reads_, {});
  }

 private:
  // The SQLite trace callback; for SQLITE_TRACE_STMT the third argument is the prepared statement.
  // It always returns 0, which SQLite ignores for trace callbacks.
  static int Seen(unsigned, void* self, void* stmt, void*) {
    auto* trace = static_cast<EnvelopeReadTrace*>(self);
    auto* statement = static_cast<sqlite3_stmt*>(stmt);
    // sqlite3_sql gives the text as prepared, with ? placeholders, so the filter below matches the
    // statement's shape whatever the bound values are.
    const std::string sql = sqlite3_sql(statement);
    // Counts only the envelope select narrowed to one id; list pages and every other query are
    // skipped.
    if (!sql.starts_with(messageEnvelopeSelectSQL) ||
        sql.find("WHERE m.id = ?") == std::string::npos) {
      return 0;
    }
    // The message id, from the statement's bound text.
    std::string boundID;
    // sqlite3_expanded_sql substitutes the bound values and returns memory that must be released
    // with sqlite3_free; when it returns null, boundID stays empty and the read is counted under
    // "".
    if (char* expanded = sqlite3_expanded_sql(statement)) {
      const std::string text = expanded;
      sqlite3_free(expanded);
      const size_t at = text.find("WHERE m.id = '");
      if (at != std::string::npos) {
        // 14 is the length of "WHERE m.id = '", so from points at the id's first character: for
        // "... WHERE m.id = 'msg_a' ..." the substring is msg_a. Without a closing quote, npos -
        // from exceeds the rest and substr takes the text to the end.
        const size_t from = at + 14;
        boundID = text.substr(from, text.find('\'', from) - from);
      }
    }
    std::lock_guard<std::mutex> lock(trace->mu_);
    ++trace->reads_[boundID];
    return 0;
  }

  // The daemon must outlive the trace, since the destructor uses its store connection.
  Daemon& d_;
  // Guards reads_ only; the bus lock is separate and held just in the constructor and destructor.
  std::mutex mu_;
  std::map<std::string, int> reads_;
};

TEST_F(MessageHandlersTest, SendStoresOneMessagePerRecipientAndReplaysItsKey) {
  // "op_" plus 28 characters makes a 31-character key of the operation id form.
  const std::string key = "op_" + std::string(28, 'K');
  SocketResponse first =
      Call("messages.send", SendParams({"acme.worker", "@acme.other", "acme.worker"}, "hello", key),
           "acme.sender");
  nlohmann::json result = ResultOf(first);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["outbox_id"], key);
  ASSERT_EQ(result["messages"].size(), 2u) << "a repeated recipient gets one message";
  EXPECT_EQ(result["messages"][0]["profile"], "acme.worker");
  EXPECT_EQ(result["messages"][1]["profile"], "acme.other");
  // Every message of one send carries the same created_at, checked again in the store below.
  EXPECT_EQ(result["messages"][0]["created_at"], result["messages"][1]["created_at"]);
  EXPECT_EQ(result["messages"][0]["refs"], nlohmann::json::object());
  EXPECT_TRUE(result["messages"][0]["thread_id"].is_null());

  // One outbox row per send, one message and one message.sent event per recipient.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT created_at) FROM messages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'unclaimed'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.sent'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox"), 1);

  // The same key and content with the recipients reordered is the same send.
  SocketResponse replay =
      Call("messages.send", SendParams({"acme.other", "acme.worker"}, "hello", key), "acme.sender");
  nlohmann::json replayed = ResultOf(replay);
  ASSERT_TRUE(replayed.is_object());
  EXPECT_EQ(replayed["outbox_id"], key);
  ASSERT_EQ(replayed["messages"].size(), 2u);
  // The replay answers the stored send, so the ids match position by position in the first send's
  // order, even though this call lists acme.other first.
  EXPECT_EQ(replayed["messages"][0]["id"], result["messages"][0]["id"]);
  EXPECT_EQ(replayed["messages"][1]["id"], result["messages"][1]["id"]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2);
  // The replay adds no events: all rows, the two message.sent events included, date from the first
  // send.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 2);

  // The same key with another body is refused and stores nothing.
  ExpectError(Call("messages.send", SendParams({"acme.worker", "acme.other"}, "changed", key),
                   "acme.sender"),
              "CONFLICT", "message state conflict");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2);

  std::vector<nlohmann::json> writes = LogEvents("bus.local_write");
  // Four write lines: the first comes from the original send (replayed false) and the last two
  // from the replay (replayed true).
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0]["data"]["replayed"], false);
  EXPECT_EQ(writes[0]["data"]["outbox_id"], key);
  EXPECT_EQ(writes[0]["data"]["from_profile"], "acme.sender");
  EXPECT_EQ(writes[0]["data"]["from_bot"], "sender");
  EXPECT_EQ(writes[2]["data"]["replayed"], true);
  EXPECT_EQ(writes[3]["data"]["replayed"], true);

  // Each of the three sends, the refused one too, logs both a request start and a request end.
  int starts = 0;
  for (const nlohmann::json& line : LogEvents("socket.request.start")) {
    starts += line["data"].value("op", "") == "messages.send";
  }
  int ends = 0;
  for (const nlohmann::json& line : LogEvents("socket.request.end")) {
    ends += line["data"].value("op", "") == "messages.send";
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(ends, 3);
}

TEST_F(MessageHandlersTest, SecretShapedKeysAreRefusedAndNeitherStoredNorLogged) {
  // "op_" and an agent secret fits the operation id form.
  const std::string secretKey = "op_" + BuildSecretPrefixes().agent_secret + std::string(28, 'S');
  // The key is refused by its shape before anything is written, so neither a message nor an outbox
  // row exists.
  ExpectError(Call("messages.send", SendParams({"acme.worker"}, "hello", secretKey), "acme.sender"),
              "VALIDATION_ERROR", "invalid idempotency_key");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox"), 0);

  const std::string id = SendToWorker();
  ASSERT_FALSE(id.empty());
  for (const char* op : {"messages.renew", "messages.ack", "messages.release"}) {
    SCOPED_TRACE(op);
    // The op_id form check runs before the cloud-only check seen in the local message test, so
    // this error wins even on a local message, and the message stays unclaimed.
    ExpectError(Call(op, {{"message_id", id}, {"op_id", secretKey}}), "VALIDATION_ERROR",
                "invalid op_id");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'unclaimed'"), 1);

  // Reads the raw log file rather than parsed events, so the secret prefix is searched for in
  // every line, whatever its event.
  const std::string log = ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl");
  EXPECT_FALSE(LogEvents("bus.local_write").empty()) << "the log is written";
  EXPECT_EQ(log.find(BuildSecretPrefixes().agent_secret), std::string::npos) << log;
}

TEST_F(MessageHandlersTest, StoreFailureBehindMessageOperationFailedIsLogged) {
  ASSERT_FALSE(SendToWorker().empty());
  {
    // The store can grow no further: the next write meets a full database,
    // as it would a full disk.
    MutexLock bus(daemon_->messages.mu());
    ::vantle::Database& db = daemon_->messages.store()->db();
    // Caps max_page_count at the current page count under the bus lock, since the daemon shares
    // this connection; any write needing a new page then fails with SQLITE_FULL.
    Result<Statement> pages = db.Prepare("PRAGMA page_count");
    ASSERT_TRUE(pages && *pages->Step());
    ASSERT_TRUE(db.Exec("PRAGMA max_page_count = " + std::to_string(pages->ColumnInt64(0))));
  }
  // A 256 KiB body cannot fit in the pages already present, so the insert is bound to need new
  // ones.
  const std::string body = "large body " + std::string(256 * 1024, 'b');
  ExpectError(Call("messages.send", SendParams({"acme.worker"}, body), "acme.sender"),
              "UPSTREAM_ERROR", "message operation failed", /*retryable=*/true);

  std::vector<nlohmann::json> failures = LogEvents("message.store_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "warn");
  EXPECT_EQ(failures[0]["data"]["op"], "messages.send");
  EXPECT_EQ(failures[0]["data"]["auth_mode"], "owner");
  const std::string error = failures[0]["data"].value("error", "");
  // "database or disk is full" is SQLite's text for SQLITE_FULL, kept in the log's error field.
  EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
  const std::string log = ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl");
  // The warning carries the cause but neither the message body nor the fixture's owner_ value.
  EXPECT_EQ(log.find("large body"), std::string::npos);
  EXPECT_EQ(log.find(owner_), std::string::npos);

  // Answers that carry their own cause are not logged as store failures.
  ExpectError(Call("messages.ack", {{"message_id", "msg_" + std::string(28, 'n')}}), "NOT_FOUND",
              "message not found");
  EXPECT_EQ(LogEvents("message.store_failed").size(), 1u);
}

TEST_F(MessageHandlersTest, OwnerSendAnswersEnvelopesAndDispatchErrors) {
  nlohmann::json params = SendParams({"acme.worker"}, "see the doc");
  params["refs"] = {{"doc", "handbook"}};
  params["thread_id"] = "thread-1";
  SocketResponse sent = Call("messages.send", params, "acme.sender");
  nlohmann::json result = ResultOf(sent);
  ASSERT_TRUE(result.is_object()) << (sent.Error ? sent.Error->Message : "");

  // Keys in ascending order, dispatch_errors present since the worker's
  // profile-only bot has no managed session to deliver to.
  const OrderedJSON& wire = *sent.Result;
  std::vector<std::string> keys;
  for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dispatch_errors", "messages", "outbox_id"}));
  EXPECT_TRUE(MatchesWhole(Patterns().operationIDPattern, result["outbox_id"].get<std::string>()));
  // 31 characters: "op_" and 28 more, the same form a caller's key must have.
  EXPECT_EQ(result["outbox_id"].get<std::string>().size(), 31u);
  EXPECT_TRUE(result["outbox_id"].get<std::string>().starts_with("op_"));

  ASSERT_EQ(result["messages"].size(), 1u);
  const nlohmann::json& message = result["messages"][0];
  EXPECT_EQ(message["source"], "local");
  EXPECT_EQ(message["profile"], "acme.worker");
  EXPECT_EQ(message["bot_name"], "worker");
  EXPECT_EQ(message["from"], "@acme.sender");
  EXPECT_EQ(message["to"], nlohmann::json::array({"@acme.worker"}));
  EXPECT_EQ(message["thread_id"], "thread-1");
  EXPECT_EQ(message["refs"], (nlohmann::json{{"doc", "handbook"}}));
  EXPECT_EQ(message["body"], (nlohmann::json{{"format", "markdown"}, {"content", "see the doc"}}));
  // Comparing the dumped text fixes both key order and nulls: the sender view has state "sent" and
  // every claim field null, session_scope included.
  EXPECT_EQ(wire["messages"][0]["delivery"].dump(),
            R"({"state":"sent","claim_holder":null,"session_id":null,)"
            R"("session_scope":{"type":null,"id":null},"session_generation":null,)"
            R"("read_at":null,"lease_expires_at":null})");

  ASSERT_EQ(result["dispatch_errors"].size(), 1u);
  // The dispatch error names the message and recipient profile and is not retryable; it does not
  // fail the send.
  EXPECT_EQ(wire["dispatch_errors"][0].dump(),
            R"({"message_id":")" + message["id"].get<std::string>() +
                R"(","profile":"acme.worker","code":"NOT_FOUND",)"
                R"("message":"bot profile is not loaded","retryable":false})");

  // Without a key each send is its own.
  SocketResponse again = Call("messages.send", params, "acme.sender");
  nlohmann::json second = ResultOf(again);
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["outbox_id"], result["outbox_id"]);
  EXPECT_NE(second["messages"][0]["id"], message["id"]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(MessageHandlersTest, SendRefusesUnknownRecipientsAndForeignSenders) {
  // One unknown recipient refuses the whole send: the check at the end finds no message stored for
  // acme.worker either.
  ExpectError(
      Call("messages.send", SendParams({"acme.worker", "acme.nobody"}, "hi"), "acme.sender"),
      "NOT_FOUND", "bot profile is not loaded");
  // An empty caller profile, the last Call argument, gives the sender no profile or bot to send
  // as.
  ExpectError(Call("messages.send", SendParams({"acme.worker"}, "hi"), ""), "VALIDATION_ERROR",
              "message operation requires a profile or bot");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(MessageHandlersTest, ReceiveRenewAckAndReleaseALocalMessage) {
  const std::string id = SendToWorker();
  ASSERT_FALSE(id.empty());

  SocketResponse received = Call("messages.receive", {{"message_id", id}});
  nlohmann::json result = ResultOf(received);
  ASSERT_TRUE(result.is_object()) << (received.Error ? received.Error->Message : "");
  const nlohmann::json& delivery = result["message"]["delivery"];
  EXPECT_EQ(delivery["state"], "claimed");
  // An owner's claim holder is "owner:" followed by the recipient profile, and no session id is
  // set.
  EXPECT_EQ(delivery["claim_holder"], "owner:acme.worker");
  EXPECT_TRUE(delivery["session_id"].is_null());
  const std::string readAt = delivery["read_at"].get<std::string>();
  const std::string leaseAt = delivery["lease_expires_at"].get<std::string>();
  EXPECT_EQ(readAt.size(), 30u);
  EXPECT_EQ(leaseAt.size(), 30u);
  Result<Time> read = ParseRFC3339(readAt);
  Result<Time> lease = ParseRFC3339(leaseAt);
  ASSERT_TRUE(read && lease);
  // The lease ends exactly kReceiveLease (600 s) after read_at, so both stamps come from one
  // reading of now.
  EXPECT_EQ(*lease - *read, std::chrono::seconds(600));
  ASSERT_EQ(LogEvents("message.received").size(), 1u);
  EXPECT_EQ(LogEvents("message.received")[0]["data"]["claim_holder_type"], "owner");

  // The owner's receive of its own claim restarts it; renew moves the lease.
  SocketResponse renewed = Call("messages.renew", {{"message_id", id}, {"lease_ttl_ms", 1500}});
  nlohmann::json renewal = ResultOf(renewed);
  ASSERT_TRUE(renewal.is_object()) << (renewed.Error ? renewed.Error->Message : "");
  EXPECT_EQ(renewal["message_id"], id);
  Result<Time> moved = ParseRFC3339(renewal["lease_expires_at"].get<std::string>());
  ASSERT_TRUE(moved);
  // now + 1.5 s, where now is at or after the receive and well before its lease.
  EXPECT_GE(*moved - *read, 1500ms);
  EXPECT_LT(*moved, *lease);
  EXPECT_EQ(renewal["delivery"]["lease_expires_at"], renewal["lease_expires_at"]);
  EXPECT_EQ(renewal["delivery"]["state"], "claimed");
  EXPECT_EQ(LogEvents("lease.renewed").size(), 1u);

  // op_id belongs to cloud messages only, and changes nothing here.
  const std::string opID = "op_" + std::string(28, 'x');
  for (const char* op : {"messages.renew", "messages.ack", "messages.release"}) {
    SCOPED_TRACE(op);
    ExpectError(Call(op, {{"message_id", id}, {"op_id", opID}}), "VALIDATION_ERROR",
                "op_id is only supported for cloud-backed messages");
  }
  // None of the three refused calls changed the claim.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'claimed'"), 1);

  // Acks twice: the second, by the same holder, answers the acknowledged message again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    SocketResponse acked = Call("messages.ack", {{"message_id", id}});
    nlohmann::json ack = ResultOf(acked);
    ASSERT_TRUE(ack.is_object()) << (acked.Error ? acked.Error->Message : "");
    EXPECT_EQ(ack["ok"], true);
    EXPECT_EQ(ack["message_id"], id);
    EXPECT_EQ(ack["state"], "acked");
    EXPECT_EQ(ack["delivery"]["state"], "acked");
  }
  // The repeated ack writes no second event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.acked'"), 1);

  // Once acked, the message can be neither released nor received.
  ExpectError(Call("messages.release", {{"message_id", id}}), "CONFLICT", "message state conflict");
  ExpectError(Call("messages.receive", {{"message_id", id}}), "CONFLICT", "message state conflict");
}

TEST_F(MessageHandlersTest, ReleaseGivesTheMessageBackToItsQueue) {
  const std::string id = SendToWorker();
  ASSERT_TRUE(ResultOf(Call("messages.receive", {{"message_id", id}})).is_object());

  SocketResponse released = Call("messages.release", {{"message_id", id}, {"reason", "not mine"}});
  nlohmann::json result = ResultOf(released);
  ASSERT_TRUE(result.is_object()) << (released.Error ? released.Error->Message : "");
  // Released by its holder, a local message goes back to unclaimed with no holder and no lease.
  EXPECT_EQ(result["state"], "unclaimed");
  EXPECT_TRUE(result["delivery"]["claim_holder"].is_null());
  EXPECT_TRUE(result["delivery"]["lease_expires_at"].is_null());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.released'"), 1);

  // Renew and ack need a live claim; the message can be received again.
  ExpectError(Call("messages.renew", {{"message_id", id}}), "CONFLICT", "message state conflict");
  ExpectError(Call("messages.ack", {{"message_id", id}}), "CONFLICT", "message state conflict");
  nlohmann::json again = ResultOf(Call("messages.receive", {{"message_id", id}}));
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["message"]["delivery"]["state"], "claimed");
}

TEST_F(MessageHandlersTest, MessagesAreReadOnlyThroughTheirRecipientProfile) {
  const std::string id = SendToWorker();
  // The sender's own inbox has no such message.
  ExpectError(Call("messages.receive", {{"message_id", id}}, "acme.sender"), "NOT_FOUND",
              "message not found");
  ExpectError(Call("messages.receive", {{"message_id", "msg_" + std::string(28, 'z')}}),
              "NOT_FOUND", "message not found");
  // An owner auth confined to one profile cannot act for another.
  ExpectError(
      Call("messages.receive", {{"message_id", id}, {"profile", "acme.worker"}}, "acme.other"),
      "FORBIDDEN", "owner profile does not match operation profile");
  // None of these refused receives claimed the message.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'claimed'"), 0);
}

TEST_F(MessageHandlersTest, OwnerNamingABotActsOnlyOnThatBotsMessages) {
  const std::string id = SendToWorker();
  // The worker's profile is now served by a registry bot of another name; the
  // stored message still belongs to the profile-only bot "worker".
  {
    // The profiles writer lock guards the registry while a bot "helper" is given acme.worker's
    // handle.
    WriterMutexLock profiles(daemon_->profiles.mu());
    BotRegistryEntry bot;
    bot.Name = "helper";
    bot.Handle = "acme.worker";
    daemon_->profiles.mutableState().BotRegistry["helper"] = bot;
  }
  for (const char* op :
       {"messages.receive", "messages.renew", "messages.ack", "messages.release"}) {
    SCOPED_TRACE(op);
    // Each operation compares the stored message's bot ("worker") with the selected bot and
    // refuses before any state change.
    ExpectError(Call(op, {{"message_id", id}, {"bot", "helper"}}), "FORBIDDEN",
                "message bot does not match selected bot");
  }
  // Without "bot" the owner acts on any message of the profile.
  nlohmann::json received = ResultOf(Call("messages.receive", {{"message_id", id}}));
  ASSERT_TRUE(received.is_object());
  EXPECT_EQ(received["message"]["delivery"]["claim_holder"], "owner:acme.worker");
}

TEST_F(MessageHandlersTest, ListLimitsOutsideTheRangeAreRefused) {
  // 0, -1 and 201 are all refused as out of range before any store read.
  for (int limit : {0, -1, 201}) {
    SCOPED_TRACE(limit);
    ExpectError(Call("messages.list", {{"limit", limit}}), "VALIDATION_ERROR", "invalid limit");
  }
}

TEST_F(MessageHandlersTest, CloudMessagesAreNotMutatedWithoutCloudOperations) {
  const std::string unclaimed = "msg_" + std::string(28, 'c');
  const std::string claimed = "msg_" + std::string(28, 'd');
  // Both cloud messages are inserted directly with a lease ten minutes ahead; the claimed one
  // names owner:acme.worker as its holder.
  InsertCloudMessage("doc.mention", unclaimed, "unclaimed", "", daemon_->Now() + 10min);
  InsertCloudMessage("doc.mention", claimed, "claimed", "owner:acme.worker", daemon_->Now() + 10min);
  // InsertCloudMessage may fail with a fatal assertion; the rest would then run against missing
  // rows.
  if (HasFatalFailure()) return;

  // The claimed message is in the store but the daemon holds no live lease on it, so receive
  // refuses it as a state conflict.
  ExpectError(Call("messages.receive", {{"message_id", claimed}}), "CONFLICT",
              "message state conflict");
  // Without private metadata the first receive quarantines the message, and
  // then it is no longer receivable.
  ExpectError(Call("messages.receive", {{"message_id", unclaimed}}), "UPSTREAM_ERROR",
              "could not read notification metadata", true);
  ExpectError(Call("messages.receive", {{"message_id", unclaimed}}), "CONFLICT",
              "message state conflict");
  // Renew, ack and release need the metadata before anything else.
  for (const char* op : {"messages.renew", "messages.ack", "messages.release"}) {
    SCOPED_TRACE(op);
    ExpectError(Call(op, {{"message_id", claimed}}), "UPSTREAM_ERROR",
                "could not read notification metadata", true);
  }
  // The quarantined message is now released, and the claimed one is unchanged by the failed renew,
  // ack and release.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'released'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM message_recipients WHERE delivery_state = 'claimed'"), 1);
  // The one quarantine writes the only event, a release whose reason is
  // private_metadata_unavailable.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE event_type = 'message.released' AND "
                  "json_extract(redacted_json, '$.reason') = 'private_metadata_unavailable'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 1);

  // The bus lock is free again after every cloud answer.
  std::unique_lock<Mutex> bus(daemon_->messages.mu(), std::try_to_lock);
  EXPECT_TRUE(bus.owns_lock());
}

// Each request reads each message it works on once: the preflight's read is
// what the transition checks and answers from, and a send reads each message
// only for its spool step.
TEST_F(MessageHandlersTest, EachRequestReadsEachMessageOnce) {
  // Starts counting before the send, so the send's spool reads are seen too.
  EnvelopeReadTrace trace(*daemon_);
  nlohmann::json sent =
      ResultOf(Call("messages.send", SendParams({"acme.worker", "acme.other"}, "count me"),
                    "acme.sender"));
  ASSERT_TRUE(sent.is_object());
  const std::string first = sent["messages"][0]["id"];
  const std::string second = sent["messages"][1]["id"];
  // A two-recipient send reads each of its messages exactly once.
  EXPECT_EQ(trace.Take(), (std::map<std::string, int>{{first, 1}, {second, 1}}));
  const std::string third = SendToWorker("and me");
  ASSERT_FALSE(third.empty());
  (void)trace.Take();

  const struct {
    const char* op;
    std::string id;
    const char* state;
  } steps[] = {
      {"messages.receive", first, "claimed"},  {"messages.renew", first, "claimed"},
      {"messages.ack", first, "acked"},        {"messages.ack", first, "acked"},
      {"messages.receive", third, "claimed"},  {"messages.release", third, "unclaimed"},
      {"messages.receive", third, "claimed"},  {"activity.complete", third, "acked"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.id);
    nlohmann::json params = {{"message_id", step.id}};
    // An owner's completion names the profile it acts for.
    if (std::string(step.op) == "activity.complete") params["profile"] = "acme.worker";
    SocketResponse response = Call(step.op, params);
    nlohmann::json result = ResultOf(response);
    ASSERT_TRUE(result.is_object()) << (response.Error ? response.Error->Message : "");
    // Receive wraps its answer in "message"; the other operations put delivery at the top level.
    const nlohmann::json& delivery =
        result.contains("message") ? result["message"]["delivery"] : result["delivery"];
    EXPECT_EQ(delivery["state"], step.state);
    EXPECT_EQ(trace.Take(), (std::map<std::string, int>{{step.id, 1}}));
  }
  // A refused transition reads once too.
  ExpectError(Call("messages.release", {{"message_id", first}}), "CONFLICT",
              "message state conflict");
  EXPECT_EQ(trace.Take(), (std::map<std::string, int>{{first, 1}}));
}

}  // namespace message_handlers_test
}  // namespace vantle::bus
