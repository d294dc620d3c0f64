/*
 * Tests the inbox queries against a store seeded with raw message and recipient rows: paging by
 * cursor, limit normalization, filters, the ready queue, the wait summary, cloud notifications,
 * and the claimed and sent lists. InboxTest builds rows from Row defaults and turns each result
 * into a list of ids, so every check compares order as well as membership. Every query is asked at
 * kNow, with leases placed minutes or a nanosecond around it. The later tests hook SQLite's
 * statement trace to capture the SQL a call runs. They check its EXPLAIN QUERY PLAN, and for lists
 * by state they compare each page with a rebuilt walk over the profile's messages.
 */
#include "store/inbox.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "store/bus_time.h"
#include "store/local_insert.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/message_rows.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace inbox_test {

using std::chrono::minutes;
using std::chrono::seconds;
using ::vantle::testing::TempDir;

using Text = std::optional<std::string>;

using ::vantle::testing::At;

// Creation times are offsets from kT0. kNow, three hours later, is the time every query is asked
// at, so a lease after kNow is live and one before it has passed.
const Time kT0 = At("2026-03-01T09:00:00Z");
const Time kNow = At("2026-03-01T12:00:00Z");

// An id that sorts by n.
std::string NumberedID(int n) {
  // Eight bytes hold the zero-padded number and its terminator. "%04d" pads to four digits, so ids
  // from 0 to 9999 sort as their numbers do: NumberedID(7) ends in "0007" and sorts before
  // NumberedID(12), which ends in "0012". Numbers of 10000 and above get more digits and lose that
  // order.
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", n);
  // For numbers below 10000, every id has the same prefix and length and differs only in its last
  // four characters.
  return "msg_" + std::string(24, 'N') + digits;
}

// The stored columns of one message and its recipient row.
struct Row {
  // The defaults describe an unclaimed local message of kind message from @sender to alice's
  // alice-bot, created at kT0, with empty refs and no holder or lease. Tests override fields with
  // designated initializers, which C++ requires to follow this declaration order.
  std::string id;
  std::string source = "local";
  std::string kind = "message";
  std::string sender = "@sender";
  std::string profile = "alice";
  std::string bot = "alice-bot";
  std::string refs = "{}";
  std::string created = busTime(kT0);
  std::string state = "unclaimed";
  // These stay unset unless a test gives them. The ready-queue helper sets holder only for states
  // other than unclaimed and released.
  Text holder, lease;
};

// Keeps the envelopes' order, so comparing these lists checks ordering as well as content.
std::vector<std::string> IDs(const std::vector<MessageEnvelope>& envs) {
  std::vector<std::string> out;
  for (const MessageEnvelope& e : envs) out.push_back(e.ID);
  return out;
}

// StoreFixture supplies store(), db(), store_ and paths_. Each helper below asks its query at
// kNow.
class InboxTest : public ::vantle::testing::StoreFixture {
 protected:

  // Writes one message and its recipient row from r. Every seeded body is the same text, since no
  // test here reads it.
  void Insert(const Row& r) {
    ::vantle::testing::InsertMessageRow(db(), ::vantle::testing::MessageRow{.id = r.id,
                                                                         .source = r.source,
                                                                         .kind = r.kind,
                                                                         .sender = r.sender,
                                                                         .profile = r.profile,
                                                                         .bot = r.bot,
                                                                         .body = "body",
                                                                         .refs = r.refs,
                                                                         .created = r.created,
                                                                         .state = r.state,
                                                                         .holder = r.holder,
                                                                         .lease = r.lease});
  }

  // n local messages for profile (sent by sender), one second apart from kT0.
  void InsertMany(int n, const std::string& profile, const std::string& sender = "@sender",
                  int firstNumber = 0) {
    // All n inserts run in one transaction, so a batch of hundreds commits once instead of once
    // per row.
    ASSERT_TRUE(db().Exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      Row r;
      // Numbers start at firstNumber so batches stay distinct: bob's 30 messages get ids 500 to
      // 529 while alice's are 0 to 119. Creation times advance with the same number, so id order
      // and time order agree.
      r.id = NumberedID(firstNumber + i);
      r.profile = profile;
      r.bot = profile + "-bot";
      r.sender = sender;
      r.created = busTime(kT0 + seconds(firstNumber + i));
      Insert(r);
    }
    ASSERT_TRUE(db().Exec("COMMIT"));
  }

  // Uses the public list. A failed call records a non-fatal failure and yields an empty list, so
  // later checks still run.
  std::vector<std::string> Inbox(MessageListFilter f) {
    Result<std::vector<MessageEnvelope>> envs = ListInboxMessages(store(), f, kNow);
    EXPECT_TRUE(envs) << envs.error().message();
    return envs ? IDs(*envs) : std::vector<std::string>{};
  }

  // Calls the lower-level list on the raw database with its flag set to true, the form the
  // ready-queue test relies on. A limit of 200, the largest kept, fits the whole queue on one
  // page.
  std::vector<std::string> ReadyQueue(MessageListFilter f) {
    f.Limit = 200;
    Result<std::vector<MessageEnvelope>> envs = listInboxMessages(db(), true, f, kNow);
    EXPECT_TRUE(envs) << envs.error().message();
    return envs ? IDs(*envs) : std::vector<std::string>{};
  }

  // Returns the first waiting message's summary. nullopt stands both for an empty queue and, after
  // a recorded failure, for an error.
  std::optional<MessageWaitSummary> Head(MessageListFilter f) {
    Result<std::optional<MessageWaitSummary>> head = WaitMessageSummary(store(), f, kNow);
    EXPECT_TRUE(head) << head.error().message();
    return head ? *head : std::nullopt;
  }

};

// 120 messages at a limit of 50 come as pages of 50, 50 and 20. The fourth call, made after the
// last id, is empty and ends the loop.
TEST_F(InboxTest, PagesThroughTheCursor) {
  InsertMany(120, "alice");
  InsertMany(30, "bob", "@sender", 500);  // another profile's messages never show
  std::vector<std::string> all;
  std::vector<size_t> sizes;
  MessageListFilter f{.Profile = "alice", .Limit = 50};
  for (;;) {
    std::vector<std::string> page = Inbox(f);
    if (page.empty()) break;
    sizes.push_back(page.size());
    all.insert(all.end(), page.begin(), page.end());
    // Each next page starts after the last id of the previous one.
    f.Cursor = page.back();
    // Stops the test if the cursor never advances, instead of looping forever.
    ASSERT_LT(sizes.size(), 5u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  ASSERT_EQ(all.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(all[i], NumberedID(i));

  // A cursor that matches no message yields an empty page, not an error, and that page encodes as
  // an empty JSON array.
  f.Cursor = "msg_UNKNOWN";
  Result<std::vector<MessageEnvelope>> unknown = ListInboxMessages(store(), f, kNow);
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_TRUE(unknown->empty());
  EXPECT_EQ(EncodeJSON(messageEnvelopesJSON(*unknown)), "[]");
}

// 210 messages let a limit of 200 fill. Zero, negative and above-200 limits, up to the largest
// int64, all become 50, while 1 to 200 stay as given. The inbox, the sent list and
// MessageListFilter::normalize share this rule.
TEST_F(InboxTest, LimitsOutsideTheRangeMeanFifty) {
  InsertMany(210, "alice", "@carol");
  const struct {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 50},   {-1, 50},  {201, 50}, {std::numeric_limits<int64_t>::max(), 50},
               {1, 1},    {200, 200}, {37, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(normalizeMessageListLimit(c.limit), static_cast<int64_t>(c.want));
    EXPECT_EQ(Inbox({.Profile = "alice", .Limit = c.limit}).size(), c.want);
    // The sent list takes the profile without its at sign, while the stored sender is "@carol".
    Result<std::vector<MessageEnvelope>> sent = ListSentMessages(store(), "carol", c.limit, "");
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->size(), c.want);
    MessageListFilter f{.Limit = c.limit};
    f.normalize();
    EXPECT_EQ(f.Limit, static_cast<int64_t>(c.want));
  }
}

// msg_B is inserted before msg_A, so the expected order comes from the ids and not from insertion
// order.
TEST_F(InboxTest, EqualTimesComeInIDOrderAndTheCursorSplitsThem) {
  const std::string late = busTime(kT0 + minutes(5));
  Insert({.id = "msg_B", .created = late});
  Insert({.id = "msg_A", .created = late});
  Insert({.id = "msg_Z", .created = busTime(kT0)});
  // A message of another profile, between A and B in (created_at, id) order.
  Insert({.id = "msg_AB", .profile = "bob", .created = late});

  // msg_Z is five minutes older and leads. The two later messages tie on created_at and go by id.
  EXPECT_EQ(Inbox({.Profile = "alice"}), (std::vector<std::string>{"msg_Z", "msg_A", "msg_B"}));
  EXPECT_EQ(Inbox({.Profile = "alice", .Cursor = "msg_Z"}),
            (std::vector<std::string>{"msg_A", "msg_B"}));
  EXPECT_EQ(Inbox({.Profile = "alice", .Cursor = "msg_A"}), (std::vector<std::string>{"msg_B"}));
  // The cursor is looked up by id alone, whatever its recipient.
  EXPECT_EQ(Inbox({.Profile = "alice", .Cursor = "msg_AB"}), (std::vector<std::string>{"msg_B"}));
  // The last message as cursor leaves nothing after it.
  EXPECT_EQ(Inbox({.Profile = "alice", .Cursor = "msg_B"}), (std::vector<std::string>{}));
}

// Five rows are alice's and one is bob's. The lease times sit five minutes either side of kNow.
TEST_F(InboxTest, FiltersNarrowTheInbox) {
  const std::string live = busTime(kNow + minutes(5)), past = busTime(kNow - minutes(5));
  Insert({.id = "msg_1", .created = busTime(kT0 + seconds(1))});
  Insert({.id = "msg_2", .kind = "doc.mention", .bot = "other-bot",
          .created = busTime(kT0 + seconds(2))});
  Insert({.id = "msg_3", .created = busTime(kT0 + seconds(3)), .state = "claimed",
          .holder = "owner:alice", .lease = live});
  Insert({.id = "msg_4", .kind = "system", .created = busTime(kT0 + seconds(4)),
          .state = "claimed", .holder = "owner:alice", .lease = past});
  Insert({.id = "msg_5", .created = busTime(kT0 + seconds(5)), .state = "acked",
          .holder = "session:s:g", .lease = live});
  Insert({.id = "msg_6", .profile = "bob", .created = busTime(kT0 + seconds(6))});

  // Each filter narrows alice's list. An empty profile matches nothing rather than every profile.
  // The active-lease filter keeps msg_3 and msg_5, whose leases end after kNow, whatever their
  // state, and drops msg_4 with its passed lease. Several kinds match any one of them. The
  // combined case leaves only msg_3.
  const struct {
    const char* name;
    MessageListFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"profile", {.Profile = "alice"}, {"msg_1", "msg_2", "msg_3", "msg_4", "msg_5"}},
      {"empty profile", {}, {}},
      {"bot", {.Profile = "alice", .BotName = "other-bot"}, {"msg_2"}},
      {"state", {.Profile = "alice", .State = "claimed"}, {"msg_3", "msg_4"}},
      {"holder", {.Profile = "alice", .ClaimHolder = "owner:alice"}, {"msg_3", "msg_4"}},
      {"active lease", {.Profile = "alice", .ActiveLeaseOnly = true}, {"msg_3", "msg_5"}},
      {"kinds", {.Profile = "alice", .Kinds = {"system", "doc.mention"}}, {"msg_2", "msg_4"}},
      {"all together",
       {.Profile = "alice", .BotName = "alice-bot", .State = "claimed",
        .ClaimHolder = "owner:alice", .ActiveLeaseOnly = true, .Cursor = "msg_1",
        .Kinds = {"message"}},
       {"msg_3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Inbox(c.filter), c.want);
  }
}

// Pins the edges of the ready queue: a lease one nanosecond after kNow is live, and one exactly at
// kNow counts as ended.
TEST_F(InboxTest, ReadyQueueHoldsOpenLocalAndLeasedCloudMessages) {
  // This differs from nowText only if busTime keeps nanoseconds; otherwise msg_cloud_leased would
  // land on the at-now edge.
  const std::string live = busTime(kNow + std::chrono::nanoseconds(1));
  const std::string nowText = busTime(kNow), past = busTime(kNow - minutes(5));
  // Each row is created one second after the previous one, so the expected queue order is the
  // order of the calls below.
  int n = 0;
  auto row = [&](const std::string& id, const std::string& source, const std::string& state,
                 Text lease) {
    Row r{.id = id, .source = source, .created = busTime(kT0 + seconds(++n)), .state = state,
          .lease = std::move(lease)};
    // Claimed and acked rows get an owner; unclaimed and released rows keep no holder.
    if (state != "unclaimed" && state != "released") r.holder = "owner:alice";
    Insert(r);
  };
  row("msg_local_unclaimed", "local", "unclaimed", std::nullopt);
  row("msg_local_claim_live", "local", "claimed", live);
  row("msg_local_claim_expired", "local", "claimed", past);
  row("msg_local_claim_at_now", "local", "claimed", nowText);
  row("msg_local_claim_nolease", "local", "claimed", std::nullopt);
  row("msg_local_acked", "local", "acked", past);
  row("msg_cloud_leased", "vantle", "unclaimed", live);
  row("msg_cloud_lease_passed", "vantle", "unclaimed", past);
  row("msg_cloud_lease_at_now", "vantle", "unclaimed", nowText);
  row("msg_cloud_no_lease", "vantle", "unclaimed", std::nullopt);
  row("msg_cloud_claimed", "vantle", "claimed", past);
  row("msg_cloud_released", "vantle", "released", std::nullopt);
  // Created at kT0, a second before every other row, for another of alice's bots.
  Insert({.id = "msg_other_bot", .bot = "other-bot", .created = busTime(kT0)});

  // Only four rows are ready: the unclaimed local message, the local claims whose lease ended at
  // or before kNow, and the unclaimed cloud message whose lease is still live. A local claim
  // without a lease, acked rows, a cloud lease that passed or ends exactly at kNow, and claimed or
  // released cloud rows all stay out.
  EXPECT_EQ(ReadyQueue({.Profile = "alice", .BotName = "alice-bot"}),
            (std::vector<std::string>{"msg_local_unclaimed", "msg_local_claim_expired",
                                      "msg_local_claim_at_now", "msg_cloud_leased"}));
  // Without a bot filter every bot of the profile counts, and the oldest row comes first.
  EXPECT_EQ(ReadyQueue({.Profile = "alice"}).front(), "msg_other_bot");
  EXPECT_TRUE(ReadyQueue({.Profile = "bob"}).empty());

  // The head is the first row the ready queue would list.
  std::optional<MessageWaitSummary> head = Head({.Profile = "alice", .BotName = "alice-bot"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->MessageID, "msg_local_unclaimed");
  EXPECT_FALSE(Head({.Profile = "bob"}));
  // The cursor and kinds of the filter apply to the queue as well.
  head = Head({.Profile = "alice", .BotName = "alice-bot", .Cursor = "msg_local_claim_at_now"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->MessageID, "msg_cloud_leased");
}

// Three messages, one per bot, show which keys the summary writes.
TEST_F(InboxTest, WaitSummaryShowsTheCallersLeaseOnly) {
  const std::string past = busTime(kNow - minutes(5)), live = busTime(kNow + minutes(5));
  Insert({.id = "msg_cloud", .source = "vantle", .kind = "doc.mention", .bot = "cloud-bot",
          .refs = R"({"doc":"d1","anchor":"a<1>"})", .created = busTime(kT0), .lease = live});
  Insert({.id = "msg_expired", .bot = "local-bot", .created = busTime(kT0), .state = "claimed",
          .holder = "owner:alice", .lease = past});
  Insert({.id = "msg_plain", .bot = "plain-bot", .refs = "null", .created = busTime(kT0)});

  // Encodes the head summary for the given bot, or returns an empty text after recording a
  // failure.
  auto text = [&](const std::string& bot) {
    std::optional<MessageWaitSummary> head = Head({.Profile = "alice", .BotName = bot});
    EXPECT_TRUE(head) << bot;
    return head ? EncodeJSON(messageWaitSummaryJSON(*head)) : "";
  };
  const std::string t0 = busTime(kT0);
  EXPECT_EQ(text("cloud-bot"),
            R"({"message_id":"msg_cloud","profile":"alice","bot_name":"cloud-bot",)"
            R"("kind":"doc.mention","source":"vantle","created_at":")" + t0 +
                R"(","refs":{"anchor":"a\u003c1\u003e","doc":"d1"}})");
  // The expired local claim does show its lease_expires_at, and its default empty refs are left
  // out.
  EXPECT_EQ(text("local-bot"),
            R"({"message_id":"msg_expired","profile":"alice","bot_name":"local-bot",)"
            R"("kind":"message","source":"local","created_at":")" + t0 +
                R"(","lease_expires_at":")" + past + R"("})");
  // Refs stored as null are left out as well.
  EXPECT_EQ(text("plain-bot"),
            R"({"message_id":"msg_plain","profile":"alice","bot_name":"plain-bot",)"
            R"("kind":"message","source":"local","created_at":")" + t0 + R"("})");
}

// msg_c_ready is the only alice-bot row meant to match. The others have a passed lease, a claim, a
// local source or another bot.
TEST_F(InboxTest, CloudNotificationIsTheOldestUnderALiveLease) {
  const std::string live = busTime(kNow + minutes(5)), past = busTime(kNow - minutes(5));
  auto at = [](int s) { return busTime(kT0 + seconds(s)); };
  Insert({.id = "msg_c_passed", .source = "vantle", .created = at(1), .lease = past});
  Insert({.id = "msg_c_claimed", .source = "vantle", .created = at(2), .state = "claimed",
          .holder = "owner:alice", .lease = live});
  Insert({.id = "msg_local", .created = at(3)});
  Insert({.id = "msg_c_other_bot", .source = "vantle", .bot = "other-bot", .created = at(4),
          .lease = live});
  Insert({.id = "msg_c_ready", .source = "vantle", .created = at(5), .lease = live});

  auto find = [&](const std::string& profile, const std::string& bot) -> std::string {
    Result<std::optional<MessageEnvelope>> env =
        WaitCloudNotificationMessage(store(), profile, bot, kNow);
    EXPECT_TRUE(env) << env.error().message();
    return env && *env ? (*env)->ID : "<none>";
  };
  // An empty bot name matches any bot, so msg_c_other_bot, created at second 4, wins over
  // msg_c_ready at second 5.
  EXPECT_EQ(find("alice", ""), "msg_c_other_bot");
  EXPECT_EQ(find("alice", "alice-bot"), "msg_c_ready");
  EXPECT_EQ(find("alice", "nobody-bot"), "<none>");
  EXPECT_EQ(find("bob", ""), "<none>");
  // Once its lease has passed, a cloud message is neither a notification nor ready.
  Result<std::optional<MessageEnvelope>> later =
      WaitCloudNotificationMessage(store(), "alice", "", kNow + minutes(10));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  // Ten minutes later, msg_c_other_bot has also left the ready queue.
  Result<std::optional<MessageWaitSummary>> head =
      WaitMessageSummary(store(), {.Profile = "alice", .BotName = "other-bot"}, kNow + minutes(10));
  ASSERT_TRUE(head);
  EXPECT_FALSE(*head);
}

// With no rows, the claimed list is empty rather than an error.
TEST_F(InboxTest, ClaimedListCoversEveryProfileAndSource) {
  Result<std::vector<MessageEnvelope>> none = ListClaimedMessages(store());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  const std::string past = busTime(kNow - minutes(5));
  auto at = [](int s) { return busTime(kT0 + seconds(s)); };
  // The ids run opposite to the creation times, so the expected order msg_3, msg_2, msg_1 proves
  // sorting by created_at. Other profiles, cloud rows and claims without a lease all count; acked
  // and unclaimed rows do not.
  Insert({.id = "msg_3", .profile = "bob", .created = at(1), .state = "claimed",
          .holder = "owner:bob", .lease = past});
  Insert({.id = "msg_2", .source = "vantle", .created = at(2), .state = "claimed",
          .holder = "session:s:g", .lease = past});
  Insert({.id = "msg_1", .created = at(3), .state = "claimed", .holder = "owner:alice"});
  Insert({.id = "msg_0", .created = at(0), .state = "acked", .holder = "owner:alice"});
  Insert({.id = "msg_9", .created = at(0)});
  Result<std::vector<MessageEnvelope>> claimed = ListClaimedMessages(store());
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(IDs(*claimed), (std::vector<std::string>{"msg_3", "msg_2", "msg_1"}));
}

// The first send goes to carol and bob at kT0, the second to bob ten seconds later.
TEST_F(InboxTest, SentListShowsOnlyTheSendersLocalMessages) {
  LocalMessageSendRequest send;
  send.SenderProfile = "alice";
  send.Recipients = {{"carol", "carol-bot"}, {"bob", "bob-bot"}};
  send.BodyContent = "hello";
  send.CreatedAt = kT0;
  Result<LocalMessageSendResult> first = InsertLocalMessages(store(), send);
  ASSERT_TRUE(first) << first.error().message();
  send.Recipients = {{"bob", "bob-bot"}};
  send.CreatedAt = kT0 + seconds(10);
  Result<LocalMessageSendResult> second = InsertLocalMessages(store(), send);
  ASSERT_TRUE(second) << second.error().message();
  // bob's send reuses the second request, so it differs only in sender and recipient, and it must
  // not show in alice's list.
  LocalMessageSendRequest fromBob = send;
  fromBob.SenderProfile = "bob";
  fromBob.Recipients = {{"alice", "alice-bot"}};
  ASSERT_TRUE(InsertLocalMessages(store(), fromBob));
  // A cloud message with sender @alice, created between the two sends, is left out because only
  // local messages count.
  Insert({.id = "msg_cloud", .source = "vantle", .sender = "@alice", .profile = "bob",
          .created = busTime(kT0 + seconds(5)), .lease = busTime(kNow)});
  // bob acknowledges what alice sent him; alice still sees "sent".
  ASSERT_TRUE(db().Exec("UPDATE message_recipients SET delivery_state = 'acked', "
                        "claim_holder = 'owner:bob', read_at = 'x' WHERE profile = 'bob'"));

  std::vector<std::string> want = IDs(first->Messages);
  std::sort(want.begin(), want.end());  // equal created_at: id order
  // The second send is ten seconds later, so it comes last.
  want.push_back(second->Messages[0].ID);
  // A limit of 0 becomes 50, enough for all three messages.
  Result<std::vector<MessageEnvelope>> sent = ListSentMessages(store(), "alice", 0, "");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(IDs(*sent), want);
  // Whatever the recipient did, the sender's view reports state "sent" with no claim holder and no
  // read time.
  for (const MessageEnvelope& env : *sent) {
    EXPECT_EQ(env.From, "@alice");
    EXPECT_EQ(env.Delivery.State, "sent");
    EXPECT_FALSE(env.Delivery.ClaimHolder);
    EXPECT_FALSE(env.Delivery.ReadAt);
  }
  // With want[0] as cursor and a limit of 2, the page holds the next two ids.
  Result<std::vector<MessageEnvelope>> page = ListSentMessages(store(), "alice", 2, want[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{want[1], want[2]}));
  Result<std::vector<MessageEnvelope>> nobody = ListSentMessages(store(), "carol", 50, "");
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

// Collects the SQL of every statement the connection runs while it lives.
class StatementRecorder {
 public:
  // Registers OnTrace for statement-start events, with this object as context. SQLite keeps one
  // trace callback per connection, so a second recorder would replace the first.
  explicit StatementRecorder(Database& db) : db_(db) {
    sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, &StatementRecorder::OnTrace, this);
  }
  // Turns tracing off, so the connection never calls back into a destroyed recorder.
  ~StatementRecorder() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int OnTrace(unsigned, void* self, void* stmt, void*) {
    // sqlite3_sql gives the statement's text as prepared, with placeholders rather than bound
    // values.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr) static_cast<StatementRecorder*>(self)->statements_.emplace_back(sql);
    return 0;
  }
  Database& db_;
  std::vector<std::string> statements_;
};

// The query plan of sql with every parameter bound to a text: one line per step.
std::vector<std::string> QueryPlan(Database& db, const std::string& sql) {
  std::vector<std::string> plan;
  sqlite3_stmt* stmt = nullptr;
  // The EXPLAIN QUERY PLAN prefix makes SQLite return the plan instead of running the query.
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  // A failed prepare leaves stmt null. The parameter count is then 0, stepping fails, and the plan
  // comes back empty with the error recorded.
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), explain.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.handle());
  // Parameter numbers start at 1. Each one gets the text "x", which SQLITE_TRANSIENT makes SQLite
  // copy.
  for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i) {
    sqlite3_bind_text(stmt, i, "x", -1, SQLITE_TRANSIENT);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 3 of the plan output is the step's detail text, such as "SEARCH m USING INDEX ...".
    plan.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
  }
  sqlite3_finalize(stmt);
  return plan;
}

// The plan of the one statement that call runs.
template <typename F>
std::vector<std::string> PlanOf(Database& db, F call) {
  // The recorder lives only in this block, so tracing stops before QueryPlan prepares its own
  // EXPLAIN statement, which would otherwise be recorded too.
  std::vector<std::string> statements;
  {
    StatementRecorder recorder(db);
    call();
    statements = recorder.statements();
  }
  // Each call checked here must run exactly one statement. With none the plan is empty; with more,
  // only the first is explained.
  EXPECT_EQ(statements.size(), 1u);
  if (statements.empty()) return {};
  return QueryPlan(db, statements.front());
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  // The joined text is both searched for an index name and printed when a check fails.
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Twenty messages and a cursor at the fourth are enough to make each plan; the checks read only
// the plan text.
TEST_F(InboxTest, QueriesSeekByIndexInsteadOfScanningHistory) {
  InsertMany(20, "alice", "@carol");
  const MessageListFilter filter{.Profile = "alice", .BotName = "alice-bot", .Limit = 50,
                                 .Cursor = NumberedID(3)};
  const struct {
    const char* name;
    std::function<void()> call;
    const char* index;
    bool sorted;  // whether the rows come from the index in page order
  } cases[] = {
      {"ready head", [&] { (void)WaitMessageSummary(store(), filter, kNow); },
       "SEARCH r USING INDEX idx_message_recipients_profile_state (profile=? AND delivery_state=?)",
       false},
      {"inbox page", [&] { (void)ListInboxMessages(store(), {.Profile = "alice"}, kNow); },
       "SEARCH m USING INDEX idx_messages_profile_created (profile=?)", true},
      {"inbox page after cursor", [&] { (void)ListInboxMessages(store(), filter, kNow); },
       "SEARCH m USING INDEX idx_messages_profile_created (profile=? AND created_at>?)", true},
      {"cloud notification",
       [&] { (void)WaitCloudNotificationMessage(store(), "alice", "alice-bot", kNow); },
       "SEARCH r USING INDEX idx_message_recipients_profile_state (profile=? AND delivery_state=?)",
       false},
      {"claimed", [&] { (void)ListClaimedMessages(store()); },
       "SEARCH r USING INDEX idx_message_recipients_state_holder (delivery_state=?)", false},
      {"sent", [&] { (void)ListSentMessages(store(), "carol", 50, NumberedID(3)); },
       "SEARCH m USING INDEX idx_messages_sender_created (sender=? AND created_at>?)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> plan = PlanOf(db(), c.call);
    const std::string text = Joined(plan);
    // The expected index must appear, and no step may scan a whole table. For pages read in index
    // order, no temporary B-tree may sort them afterwards.
    EXPECT_NE(text.find(c.index), std::string::npos) << text;
    for (const std::string& line : plan) EXPECT_FALSE(line.starts_with("SCAN")) << text;
    if (c.sorted) {
      EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
    }
  }
}

// The list page as the creation-order walk over the profile's history reads
// it: the statement that list ran (its values inlined) with the join driven
// from messages again.
std::string HistoryWalkOf(const std::string& expandedSQL) {
  // Only the presence of FROM and WHERE is checked.
  const size_t from = expandedSQL.find("FROM ");
  const size_t where = expandedSQL.find("WHERE ");
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(where, std::string::npos);
  std::string_view plain = messageEnvelopeSelectSQL;
  // The text from the first "WHERE " on, with its inlined values, is appended to
  // messageEnvelopeSelectSQL in place of the list's own select and join. Without a "WHERE ",
  // substr at npos throws std::out_of_range.
  return std::string(plain) + expandedSQL.substr(where);
}

// The last envelope select the connection runs while it lives, values inlined.
class ListRecorder {
 public:
  // Starts recording at construction. Only one ListRecorder or StatementRecorder can trace a
  // connection at a time.
  explicit ListRecorder(Database& db) : db_(db) {
    sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, &ListRecorder::OnTrace, this);
  }
  ~ListRecorder() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
  std::string expanded;  // the last envelope select
  std::vector<std::string> statements;  // every statement's SQL

 private:
  static int OnTrace(unsigned, void* self, void* p, void*) {
    auto* recorder = static_cast<ListRecorder*>(self);
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    recorder->statements.emplace_back(sqlite3_sql(stmt));
    // The envelope select is recognized by its leading "SELECT m.id". Other statements, such as
    // the row count, are only added to statements.
    if (recorder->statements.back().starts_with("SELECT m.id")) {
      // sqlite3_expanded_sql inlines the bound values and returns memory that must be released
      // with sqlite3_free. It may return null, which leaves an empty text.
      char* text = sqlite3_expanded_sql(stmt);
      recorder->expanded = text != nullptr ? text : "";
      sqlite3_free(text);
    }
    return 0;
  }
  Database& db_;
};

// A list by state returns what the creation-order walk returns, row for row,
// for every state, cursor (in the state, outside it, another profile's, none
// that exists), page size and the narrower filters a session caller and the
// owner add; a state with few rows is read from its recipient rows, the dense
// acked history by walking the profile's messages in page order.
TEST_F(InboxTest, ListByStateMatchesTheHistoryWalk) {
  // 1300 rows, nearly all acked, so the acked state is dense and the others sparse.
  const std::string live = busTime(kNow + minutes(5)), past = busTime(kNow - minutes(5));
  ASSERT_TRUE(db().Exec("BEGIN"));
  for (int i = 0; i < 1300; ++i) {
    // Pairs share a creation time, so ties are everywhere.
    Row r{.id = NumberedID(i), .created = busTime(kT0 + seconds(i / 2)), .state = "acked",
          .holder = "owner:alice", .lease = past};
    // Every third row is a system message, and every fourth belongs to other-bot.
    if (i % 3 == 0) r.kind = "system";
    if (i % 4 == 0) r.bot = "other-bot";
    // The branches are tried in order, so a number that matches two keeps the first: row 0 is
    // unclaimed although 0 % 89 and 0 % 131 are 0 too.
    if (i % 97 == 0) {
      r.state = "unclaimed";
      r.holder.reset();
      r.lease.reset();
    } else if (i % 89 == 0) {
      // Row 178 becomes a session claim with a live lease, and row 267 an owner claim with a
      // passed one.
      r.state = "claimed";
      r.holder = i % 2 == 0 ? "session:s:g" : "owner:alice";
      r.lease = i % 3 == 0 ? past : live;
    } else if (i % 131 == 0) {
      // Row 131 becomes an unclaimed cloud row and row 262 a released one, both with a live lease.
      r.source = "vantle";
      r.state = i % 2 == 0 ? "released" : "unclaimed";
      r.holder.reset();
      r.lease = live;
    } else if (i % 50 == 7) {
      // Rows 7, 57, 107 and so on go to bob, unless an earlier branch took them.
      r.profile = "bob";
      r.bot = "bob-bot";
      r.state = "unclaimed";
    }
    Insert(r);
  }
  ASSERT_TRUE(db().Exec("COMMIT"));

  // 485 is 97 * 5, an unclaimed alice row. 601 matches no branch and stays acked. 457 is 50 * 9 +
  // 7 and belongs to bob.
  const std::string inState = NumberedID(97 * 5), acked = NumberedID(601),
                    bobs = NumberedID(457), missing = "msg_missing";
  // Four states times five cursors times four limits make 80 filters; two more per state make 88,
  // and the two below make 90.
  std::vector<MessageListFilter> filters;
  for (const char* state : {"unclaimed", "claimed", "acked", "released"}) {
    for (const std::string& cursor : {std::string(), inState, acked, bobs, missing}) {
      for (int64_t limit : {1, 7, 50, 200}) {
        filters.push_back({.Profile = "alice", .State = state, .Limit = limit, .Cursor = cursor});
      }
    }
    filters.push_back({.Profile = "alice", .BotName = "alice-bot", .State = state, .Limit = 200,
                       .Kinds = {"system"}});
    // bob's list, with alice's acked row as the cursor.
    filters.push_back({.Profile = "bob", .State = state, .Limit = 3, .Cursor = acked});
  }
  // A session caller's list: its own live claims.
  filters.push_back({.Profile = "alice", .State = "claimed", .ClaimHolder = "session:s:g",
                     .ActiveLeaseOnly = true, .Limit = 50});
  // Every acked row keeps the passed lease, so this page comes back empty and checks that an empty
  // walk agrees too.
  filters.push_back({.Profile = "alice", .State = "acked", .ClaimHolder = "owner:alice",
                     .ActiveLeaseOnly = true, .Limit = 50, .Cursor = acked});

  size_t nonEmpty = 0;
  for (const MessageListFilter& f : filters) {
    SCOPED_TRACE(f.Profile + " " + f.State + " cursor=" + f.Cursor + " limit=" +
                 std::to_string(f.Limit));
    // A fresh recorder per filter keeps only this call's last envelope select.
    ListRecorder recorder(db());
    Result<std::vector<MessageEnvelope>> got = ListInboxMessages(store(), f, kNow);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(recorder.expanded.empty());
    // The walk rebuilt from the expanded select is run and read with the same row reader, and both
    // pages must encode to the same JSON.
    Result<Statement> walk = db().Prepare(HistoryWalkOf(recorder.expanded));
    ASSERT_TRUE(walk) << walk.error().message();
    Result<std::vector<MessageEnvelope>> want = scanMessageEnvelopes(*walk);
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(messageEnvelopesJSON(*got).dump(), messageEnvelopesJSON(*want).dump());
    if (!got->empty()) ++nonEmpty;
  }
  // More than half of the 90 pages must hold rows, so the comparison is not mostly between empty
  // lists.
  EXPECT_GT(nonEmpty, filters.size() / 2) << "the table should mostly compare real pages";

  // The plans: a state with few rows seeks its recipient rows; the acked
  // history is walked in page order from the cursor; neither scans a table.
  const struct {
    const char* state;
    const char* index;
  } plans[] = {
      {"unclaimed",
       "SEARCH r USING INDEX idx_message_recipients_profile_state (profile=? AND delivery_state=?)"},
      {"claimed",
       "SEARCH r USING INDEX idx_message_recipients_profile_state (profile=? AND delivery_state=?)"},
      {"released",
       "SEARCH r USING INDEX idx_message_recipients_profile_state (profile=? AND delivery_state=?)"},
      {"acked", "SEARCH m USING INDEX idx_messages_profile_created (profile=? AND created_at>?)"},
  };
  // Each state is listed from alice's acked cursor with the default limit.
  for (const auto& c : plans) {
    SCOPED_TRACE(c.state);
    ListRecorder recorder(db());
    ASSERT_TRUE(ListInboxMessages(store(), {.Profile = "alice", .State = c.state, .Cursor = acked},
                                  kNow));
    ASSERT_EQ(recorder.statements.size(), 2u) << "the state's row count, then the page";
    // The first statement counts the state's rows from the recipient index alone. The second is
    // the page, whose index must match the state.
    const std::string count = Joined(QueryPlan(db(), recorder.statements[0]));
    EXPECT_NE(count.find("USING COVERING INDEX idx_message_recipients_profile_state"),
              std::string::npos)
        << count;
    std::vector<std::string> plan = QueryPlan(db(), recorder.statements[1]);
    const std::string text = Joined(plan);
    EXPECT_NE(text.find(c.index), std::string::npos) << text;
    for (const std::string& line : plan) EXPECT_FALSE(line.starts_with("SCAN")) << text;
  }
}

// Closes and drops the store, then opens it again from the same paths, and checks that it keeps
// schema version 1 and all four message indexes.
TEST_F(InboxTest, IndexesSurviveReopeningAtVersionOne) {
  ASSERT_TRUE(store_->Close());
  store_.reset();
  Result<std::unique_ptr<Store>> again = OpenStore(paths_);
  ASSERT_TRUE(again) << again.error().message();
  store_ = std::move(*again);
  EXPECT_EQ(store().SchemaVersion(), 1);
  Result<Statement> st = db().Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_message%' "
      "ORDER BY name");
  ASSERT_TRUE(st);
  // The loop below stops at a step error just as it does after the last row.
  std::vector<std::string> names;
  while (st->Step().value_or(false)) names.push_back(*st->ColumnText(0));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_message_recipients_profile_state",
                                             "idx_message_recipients_state_holder",
                                             "idx_messages_profile_created",
                                             "idx_messages_sender_created"}));
}

}  // namespace inbox_test
}  // namespace vantle::bus
