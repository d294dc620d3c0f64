/*
 * Tests the cloud message store operations against a fixture database. A fixture class builds a
 * record that passes every rule, inserts it, optionally has a session claim it at kT0, and reads
 * rows and audit events back through SQL. Each test puts a message into a known state with those
 * helpers, calls one operation, then compares the encoded envelope or delivery JSON and the events
 * table against the expected values. Whole-envelope JSON taken before and after a call proves that
 * a refused call changed nothing.
 */
#include "store/cloud_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/bus_time.h"
#include "store/claims.h"
#include "store/local_insert.h"
#include "home/session_record.h"
#include "testing/message_rows.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace cloud_messages_test {

using std::chrono::minutes;
using std::chrono::seconds;

using Events = std::vector<std::pair<std::string, std::string>>;

using ::vantle::testing::At;

// The fixed "now" that most calls pass, so that lease checks and event times are predictable.
const Time kT0 = At("2026-03-01T09:15:00Z");
// The cloud lease every message gets unless a test says otherwise.
const std::string kLeaseText = "2026-03-01T10:20:00+01:00";  // kT0 + 5 min
// kLeaseText rewritten as bus time: 10:20 at +01:00 is 09:20 UTC, written with nine fractional
// digits and a Z.
const std::string kLease = "2026-03-01T09:20:00.000000000Z";

constexpr char kProfile[] = "acme.worker";
constexpr char kBot[] = "worker";
// A claim holder that belongs to no session; the tests pair it with a null session and no scope or
// generation when they claim.
const std::string kOwner = "owner:acme.worker";

// Builds a 32-byte id, "msg_" plus 28 copies of c, so each letter gives a distinct id.
std::string MsgID(char c) { return "msg_" + std::string(28, c); }

// A session whose id and generation both come from the letter, so sessions with different letters
// are different claim holders.
SessionRecord Session(char letter) {
  SessionRecord r;
  r.SessionID = "sess_" + std::string(28, letter);
  r.Generation = "gen_" + std::string(24, letter);
  r.Profile = kProfile;
  r.BotName = kBot;
  r.ScopeType = "profile";
  r.ScopeID = kProfile;
  return r;
}

// Tests compare holders only through sessionClaimHolder, so they never depend on its text form.
std::string Holder(const SessionRecord& s) { return sessionClaimHolder(s.SessionID, s.Generation); }

// The streamed text is evaluated only when the assertion fails, which is when got holds a value,
// so reading got's delivery there is valid. ASSERT_FALSE leaves only this helper, not the calling
// test.
void ExpectConflict(const Result<MessageEnvelope>& got) {
  ASSERT_FALSE(got) << "unexpected success, state " << got->Delivery.State;
  EXPECT_TRUE(got.error().Is(errMessageConflict())) << got.error().message();
}

class CloudMessagesTest : public ::vantle::testing::StoreFixture {
 public:
  // A record that passes every check.
  static CloudMessageRecord Record(const std::string& id) {
    // Lease kT0 + 5 min and Now kT0, so the inserted message is ready and its lease is still live
    // for five minutes.
    CloudMessageRecord r;
    r.ID = id;
    r.Profile = kProfile;
    r.BotName = kBot;
    r.Kind = "doc.mention";
    r.Sender = "@acme.boss";
    r.BodyFormat = "markdown";
    r.BodyContent = "Please look at **section 2**.";
    r.Refs = SortedJSON{{"doc", "design-notes"}};
    r.NotificationID = "ntf_0001";
    r.CreatedAt = "2026-03-01T09:00:00Z";
    r.LeaseExpiresAt = kLeaseText;
    r.Now = kT0;
    return r;
  }

  // Uses EXPECT rather than ASSERT and returns an empty envelope on failure, so a broken insert is
  // recorded and the test still runs on.
  MessageEnvelope Insert(const std::string& id) {
    Result<MessageEnvelope> env = InsertCloudNotificationMessage(store(), Record(id));
    EXPECT_TRUE(env) << env.error().message();
    return env.value_or(MessageEnvelope{});
  }

  // Inserts a cloud message and has session claim it at kT0.
  MessageEnvelope InsertClaimed(const std::string& id, const SessionRecord& session) {
    // The claimed message keeps the cloud lease kLease as its expiry. Later tests rely on that
    // expiry passing at kT0 + 5 min.
    Insert(id);
    Result<MessageEnvelope> env =
        ClaimMessage(store(), kProfile, id, Holder(session), &session, session.ScopeType,
                     session.ScopeID, session.Generation, Duration::zero(), kT0);
    EXPECT_TRUE(env) << env.error().message();
    return env.value_or(MessageEnvelope{});
  }

  // Returns the error text when the read fails, so a before and after comparison still yields a
  // string to compare.
  std::string Stored(const std::string& id) {
    Result<MessageEnvelope> env = queryMessageEnvelope(db(), id, kProfile);
    if (!env) return env.error().message();
    return EncodeJSON(messageEnvelopeJSON(*env));
  }

  MessageEnvelope Read(const std::string& id) {
    Result<MessageEnvelope> env = queryMessageEnvelope(db(), id, kProfile);
    EXPECT_TRUE(env) << env.error().message();
    return env.value_or(MessageEnvelope{});
  }

  // The (type, data) of every event of message id in insertion order.
  Events EventsOf(const std::string& id) {
    // Ordering by rowid gives insertion order, so the last element is the most recent event.
    Result<Statement> st = db().Prepare(
        "SELECT event_type, redacted_json FROM events WHERE message_id = ? ORDER BY rowid");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->BindText(1, id));
    Events out;
    while (st->Step().value_or(false)) out.emplace_back(*st->ColumnText(0), *st->ColumnText(1));
    return out;
  }

  // Binds only parameter 1 and reads only the first row and column. The markers "<no row>" and
  // "<null>" make a mismatch show up in the expectation's output.
  std::string QueryText(const std::string& sql, const std::string& id) {
    Result<Statement> st = db().Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->BindText(1, id));
    if (!st->Step().value_or(false)) return "<no row>";
    return st->ColumnText(0).value_or("<null>");
  }

  // Rows about id in messages, message_recipients and events together.
  int64_t RowsAbout(const std::string& id) {
    return std::stoll(
        QueryText("SELECT (SELECT COUNT(*) FROM messages WHERE id = ?1) + "
                  "(SELECT COUNT(*) FROM message_recipients WHERE message_id = ?1) + "
                  "(SELECT COUNT(*) FROM events WHERE message_id = ?1)",
                  id));
  }
};

// The expected redacted event data. Its keys come out in sorted order (kind, message_id, profile,
// reason, source, state), so rest must begin with a comma and carry the keys that sort after
// profile.
std::string Data(const std::string& id, const std::string& rest) {
  return R"({"message_id":")" + id + R"(","profile":"acme.worker")" + rest + "}";
}

// Both input times are converted to UTC bus time: the lease 11:00 at +02:00 becomes 09:00Z, and
// the creation time 09:30:00.25 at +01:00 becomes 08:30:00.250000000Z. The refs object is written
// with sorted keys. The event's time comes from record.Now (kT0), not from CreatedAt.
TEST_F(CloudMessagesTest, InsertStoresTheRecordUnderItsCloudLease) {
  const std::string id = MsgID('A');
  CloudMessageRecord r = Record(id);
  r.LeaseExpiresAt = "2026-03-01T11:00:00+02:00";
  r.CreatedAt = "2026-03-01T09:30:00.25+01:00";
  r.ThreadID = "thr-7";
  r.Refs = SortedJSON{{"line", 12}, {"doc", "design-notes"}, {"draft", true}};
  Result<MessageEnvelope> env = InsertCloudNotificationMessage(store(), r);
  ASSERT_TRUE(env) << env.error().message();

  EXPECT_EQ(EncodeJSON(messageEnvelopeJSON(*env)),
            R"({"id":")" + id +
                R"(","version":1,"kind":"doc.mention","source":"vantle","profile":"acme.worker",)"
                R"("bot_name":"worker","from":"@acme.boss","to":["@acme.worker"],)"
                R"("thread_id":"thr-7","created_at":"2026-03-01T08:30:00.250000000Z",)"
                R"("body":{"format":"markdown","content":"Please look at **section 2**."},)"
                R"("refs":{"doc":"design-notes","draft":true,"line":12},)"
                R"("delivery":{"state":"unclaimed","claim_holder":null,"session_id":null,)"
                R"("session_scope":{"type":null,"id":null},"session_generation":null,)"
                R"("read_at":null,"lease_expires_at":"2026-03-01T09:00:00.000000000Z"}})");
  EXPECT_EQ(QueryText("SELECT refs_json FROM messages WHERE id = ?", id),
            R"({"doc":"design-notes","draft":true,"line":12})");
  EXPECT_EQ(QueryText("SELECT handle FROM message_recipients WHERE message_id = ?", id), kProfile);
  EXPECT_EQ(QueryText("SELECT retention_bucket FROM messages WHERE id = ?", id), "default");
  EXPECT_EQ(EventsOf(id),
            (Events{{"message.ingested", R"({"kind":"doc.mention","message_id":")" + id +
                                             R"(","profile":"acme.worker","source":"vantle"})"}}));
  EXPECT_EQ(QueryText("SELECT created_at FROM events WHERE message_id = ?", id), busTime(kT0));
}

// Every optional field is left empty, and Now is Time{}, so the store must fall back to markdown,
// no thread, {} refs and the current time.
TEST_F(CloudMessagesTest, InsertDefaults) {
  const std::string id = MsgID('A');
  CloudMessageRecord r = Record(id);
  r.BodyFormat.clear();
  r.CreatedAt.clear();
  r.Refs = nullptr;
  r.ThreadID = "";
  r.NotificationID.clear();
  r.Now = Time{};
  // Reads the clock before and after the insert, so the "now" the store picked must fall between
  // the two readings.
  const Time before = SystemClock().Now();
  Result<MessageEnvelope> env = InsertCloudNotificationMessage(store(), r);
  const Time after = SystemClock().Now();
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Body.Format, "markdown");
  EXPECT_EQ(env->ThreadID, std::nullopt);
  EXPECT_EQ(env->Refs, SortedJSON::object());
  EXPECT_EQ(QueryText("SELECT refs_json FROM messages WHERE id = ?", id), "{}");
  // The creation time and the event are both "now".
  EXPECT_GE(env->CreatedAt, busTime(before));
  EXPECT_LE(env->CreatedAt, busTime(after));
  // The event's time equals the message's creation time, so both come from the same single "now".
  EXPECT_EQ(QueryText("SELECT created_at FROM events WHERE message_id = ?", id), env->CreatedAt);
}

// Every field's rule: a refused record answers "message conflict" and leaves
// no row behind.
TEST_F(CloudMessagesTest, InsertValidation) {
  // A capability-shaped token; every text field that may hold no secret (body, sender, refs,
  // thread) must refuse it.
  const std::string cap = "cap_" + std::string(24, 'Q');
  struct Case {
    const char* name;
    std::function<void(CloudMessageRecord&)> change;
    // Whether the insert must succeed; false means a conflict and no rows at all.
    bool stored;
  };
  // Limits are tested in pairs at the boundary: a body of 1,000,000 bytes passes and 1,000,001
  // fails; "@" plus 255 bytes makes a 256-byte sender that passes, while 257 bytes fails; the
  // thread id follows the same 256-byte limit.
  const std::vector<Case> cases = {
      {"body of exactly 1,000,000 bytes",
       [](CloudMessageRecord& r) { r.BodyContent = std::string(1'000'000, 'b'); }, true},
      {"body one byte longer",
       [](CloudMessageRecord& r) { r.BodyContent = std::string(1'000'001, 'b'); }, false},
      {"body with NUL", [](CloudMessageRecord& r) { r.BodyContent = std::string("a\0b", 3); },
       false},
      {"body with a capability token",
       [&](CloudMessageRecord& r) { r.BodyContent = "use " + cap + " to get in"; }, false},
      {"sender of 256 bytes", [](CloudMessageRecord& r) { r.Sender = "@" + std::string(255, 's'); },
       true},
      {"empty sender", [](CloudMessageRecord& r) { r.Sender.clear(); }, false},
      {"sender of 257 bytes", [](CloudMessageRecord& r) { r.Sender = "@" + std::string(256, 's'); },
       false},
      {"sender with a line break", [](CloudMessageRecord& r) { r.Sender = "@acme.boss\n"; }, false},
      {"sender with a token", [&](CloudMessageRecord& r) { r.Sender = "@acme.boss " + cap; },
       false},
      {"every kind", [](CloudMessageRecord& r) { r.Kind = "doc.review_requested"; }, true},
      {"unknown kind", [](CloudMessageRecord& r) { r.Kind = "doc.comment"; }, false},
      {"format not markdown", [](CloudMessageRecord& r) { r.BodyFormat = "html"; }, false},
      {"format in capitals", [](CloudMessageRecord& r) { r.BodyFormat = "Markdown"; }, false},
      {"refs with a token",
       [&](CloudMessageRecord& r) {
         r.Refs = SortedJSON{{"note", cap}};
       },
       false},
      {"refs with a list value",
       [](CloudMessageRecord& r) {
         r.Refs = SortedJSON{{"doc", SortedJSON::array()}};
       },
       false},
      {"refs not an object", [](CloudMessageRecord& r) { r.Refs = SortedJSON::array(); }, false},
      {"notification id of another form",
       [](CloudMessageRecord& r) { r.NotificationID = "clm_0001"; }, false},
      {"missing lease", [](CloudMessageRecord& r) { r.LeaseExpiresAt.clear(); }, false},
      {"lease without a zone",
       [](CloudMessageRecord& r) { r.LeaseExpiresAt = "2026-03-01T09:20:00"; }, false},
      {"creation time that does not parse",
       [](CloudMessageRecord& r) { r.CreatedAt = "yesterday"; }, false},
      {"thread of 256 bytes", [](CloudMessageRecord& r) { r.ThreadID = std::string(256, 't'); },
       true},
      {"thread of 257 bytes", [](CloudMessageRecord& r) { r.ThreadID = std::string(257, 't'); },
       false},
      {"thread with CR", [](CloudMessageRecord& r) { r.ThreadID = "thr\r1"; }, false},
      {"thread with a token", [&](CloudMessageRecord& r) { r.ThreadID = cap; }, false},
      {"id of another form", [](CloudMessageRecord& r) { r.ID = "evt_" + std::string(28, 'e'); },
       false},
      {"profile that is no handle", [](CloudMessageRecord& r) { r.Profile = "worker"; }, false},
      {"bot name too short", [](CloudMessageRecord& r) { r.BotName = "wk"; }, false},
  };
  // Each case gets an id of its own, so a case that stores a row cannot collide with a later one.
  char letter = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudMessageRecord r = Record(MsgID(letter++));
    c.change(r);
    Result<MessageEnvelope> got = InsertCloudNotificationMessage(store(), r);
    if (c.stored) {
      ASSERT_TRUE(got) << got.error().message();
      // A stored case keeps the body and the sender exactly as given.
      EXPECT_EQ(Read(r.ID).Body.Content, r.BodyContent);
      EXPECT_EQ(Read(r.ID).From, r.Sender);
      continue;
    }
    ExpectConflict(got);
    // A refused record must roll back the whole transaction: no message row, recipient row or
    // event.
    EXPECT_EQ(RowsAbout(r.ID), 0);
  }
}

// The second record passes every field rule and fails only at the database. It must return
// SQLite's constraint code rather than a conflict, and leave the first row and its single ingested
// event intact.
TEST_F(CloudMessagesTest, DuplicateIDFailsWithTheConstraintError) {
  const std::string id = MsgID('A');
  Insert(id);
  const std::string before = Stored(id);
  CloudMessageRecord again = Record(id);
  again.BodyContent = "another body";
  Result<MessageEnvelope> got = InsertCloudNotificationMessage(store(), again);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "SQLITE_CONSTRAINT") << got.error().message();
  EXPECT_FALSE(got.error().Is(errMessageConflict()));
  EXPECT_EQ(Stored(id), before);
  EXPECT_EQ(EventsOf(id).size(), 1u);
}

TEST_F(CloudMessagesTest, LeaseRefreshByState) {
  // Each message is claimed by a session of its own letter, so that no claim
  // stands in the way of the next.
  auto sessionOf = [](const std::string& id) { return Session(id.back()); };
  // The new lease is 09:50:00.5 at -01:00, which becomes 10:50:00.500000000Z in bus time, as
  // newLease shows.
  const std::string newLeaseText = "2026-03-01T09:50:00.5-01:00";
  const std::string newLease = "2026-03-01T10:50:00.500000000Z";
  // The data of the requeue event; it has no state key, unlike the local requeue's event.
  const std::string requeued = R"(,"reason":"cloud_lease_refreshed","source":"vantle")";
  enum class Want { kLeaseOnly, kRequeued, kUnchanged };
  struct Case {
    const char* name;
    std::function<void(CloudMessagesTest&, const std::string&)> setup;
    Time now;
    bool force;
    Want want;
    // Defaults to false, so the case lines without a last value are ordinary refreshes.
    bool sameClaim = false;  // the lease is the claim the message already holds
  };
  auto unclaimed = [](CloudMessagesTest& t, const std::string& id) { t.Insert(id); };
  auto claimed = [sessionOf](CloudMessagesTest& t, const std::string& id) {
    t.InsertClaimed(id, sessionOf(id));
  };
  // A quarantine leaves the message "released" with no holder, which is the state a refresh must
  // take back.
  auto quarantined = [](CloudMessagesTest& t, const std::string& id) {
    t.Insert(id);
    ASSERT_TRUE(
        QuarantineCloudMessage(t.store(), kProfile, id, "private_metadata_unavailable", kT0));
  };
  auto released = [sessionOf](CloudMessagesTest& t, const std::string& id) {
    t.InsertClaimed(id, sessionOf(id));
    ASSERT_TRUE(ReleaseCloudMessage(t.store(), kProfile, id, Holder(sessionOf(id)), "", kT0));
  };
  auto acked = [sessionOf](CloudMessagesTest& t, const std::string& id) {
    t.InsertClaimed(id, sessionOf(id));
    ASSERT_TRUE(AckCloudMessage(t.store(), kProfile, id, Holder(sessionOf(id)), kT0));
  };
  // The claim's lease ends at kT0 + 5 min. At + 4 min it is live, so only the expiry moves unless
  // force is set. At exactly + 5 min it counts as passed and the message is requeued. An acked
  // message stays as it is even with force.
  const std::vector<Case> cases = {
      {"unclaimed", unclaimed, kT0, false, Want::kLeaseOnly},
      {"released", quarantined, kT0, false, Want::kRequeued},
      {"released by its holder", released, kT0, false, Want::kRequeued},
      {"claimed under a live lease", claimed, kT0 + minutes(4), false, Want::kLeaseOnly},
      {"claimed under a live lease, forced", claimed, kT0 + minutes(4), true, Want::kRequeued},
      {"claimed, lease passed", claimed, kT0 + minutes(5), false, Want::kRequeued},
      {"acked", acked, kT0, true, Want::kUnchanged},
      // The claim it already holds, answered again: only a message that nothing
      // has moved on since it took that claim takes the answer.
      {"unclaimed, same claim", unclaimed, kT0, false, Want::kLeaseOnly, true},
      {"released, same claim", quarantined, kT0, false, Want::kUnchanged, true},
      {"released by its holder, same claim", released, kT0, false, Want::kUnchanged, true},
      {"claimed under a live lease, same claim", claimed, kT0 + minutes(4), false, Want::kUnchanged,
       true},
      {"claimed under a live lease, forced, same claim", claimed, kT0 + minutes(4), true,
       Want::kUnchanged, true},
      {"claimed, lease passed, same claim", claimed, kT0 + minutes(5), false, Want::kUnchanged,
       true},
      {"acked, same claim", acked, kT0, true, Want::kUnchanged, true},
  };
  char letter = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = MsgID(letter++);
    c.setup(*this, id);
    // Snapshots the message and its event count after setup, so each outcome is measured only
    // against the refresh.
    const MessageEnvelope before = Read(id);
    const size_t eventsBefore = EventsOf(id).size();

    Status s = RefreshCloudNotificationLease(store(), kProfile, id, newLeaseText, c.now, c.force,
                                             c.sameClaim);
    ASSERT_TRUE(s) << s.error().message();
    const MessageEnvelope after = Read(id);
    const Events events = EventsOf(id);
    switch (c.want) {
      // The envelope must be identical apart from the lease, and no event is written.
      case Want::kLeaseOnly: {
        MessageEnvelope expected = before;
        expected.Delivery.LeaseExpiresAt = newLease;
        EXPECT_EQ(messageEnvelopeJSON(after), messageEnvelopeJSON(expected));
        EXPECT_EQ(events.size(), eventsBefore);
        break;
      }
      // Every claim column is cleared except the new lease, and exactly one requeue event is
      // added.
      case Want::kRequeued: {
        MessageDelivery expected;
        expected.State = "unclaimed";
        expected.LeaseExpiresAt = newLease;
        EXPECT_EQ(messageDeliveryJSON(after.Delivery), messageDeliveryJSON(expected));
        ASSERT_EQ(events.size(), eventsBefore + 1);
        EXPECT_EQ(events.back(),
                  std::make_pair(std::string("message.requeued"), Data(id, requeued)));
        break;
      }
      case Want::kUnchanged:
        EXPECT_EQ(messageEnvelopeJSON(after), messageEnvelopeJSON(before));
        EXPECT_EQ(events.size(), eventsBefore);
        break;
    }
  }

  // A lease that does not parse changes nothing.
  const std::string id = MsgID('A');
  // Reuses message 'A' from the first case. A lease with no 'T' and no zone is refused before the
  // message is read, even with force.
  const std::string before = Stored(id);
  Status bad =
      RefreshCloudNotificationLease(store(), kProfile, id, "2026-03-01 10:00", kT0, true, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errMessageConflict()));
  EXPECT_EQ(Stored(id), before);
}

// A quarantine empties the delivery to "released" from both the unclaimed and the claimed state.
TEST_F(CloudMessagesTest, QuarantineReleasesOnceAndRefusesAnAckedMessage) {
  const SessionRecord a = Session('A');
  const std::string unclaimed = MsgID('A'), claimed = MsgID('B'), acked = MsgID('C');
  Insert(unclaimed);
  InsertClaimed(claimed, a);
  for (const std::string& id : {unclaimed, claimed}) {
    SCOPED_TRACE(id);
    Result<MessageEnvelope> first =
        QuarantineCloudMessage(store(), kProfile, id, "kestrune_task_target_stale", kT0);
    ASSERT_TRUE(first) << first.error().message();
    MessageDelivery released;
    released.State = "released";
    EXPECT_EQ(messageDeliveryJSON(first->Delivery), messageDeliveryJSON(released));

    // A repeat with a different reason returns the same envelope. The last event still carries the
    // first reason, so the repeat wrote nothing.
    Result<MessageEnvelope> second =
        QuarantineCloudMessage(store(), kProfile, id, "private_metadata_unavailable", kT0);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(messageEnvelopeJSON(*second), messageEnvelopeJSON(*first));
    EXPECT_EQ(
        EventsOf(id).back(),
        std::make_pair(std::string("message.released"),
                       Data(id, R"(,"reason":"kestrune_task_target_stale","source":"vantle")")));
    // The claimed message has one more event, from its claim.
    EXPECT_EQ(EventsOf(id).size(), id == claimed ? 3u : 2u);  // ingested, [received,] released
  }

  // An acked message is refused, and its stored envelope stays byte for byte the same.
  InsertClaimed(acked, Session('C'));
  ASSERT_TRUE(AckCloudMessage(store(), kProfile, acked, Holder(Session('C')), kT0));
  const std::string before = Stored(acked);
  ExpectConflict(
      QuarantineCloudMessage(store(), kProfile, acked, "private_metadata_unavailable", kT0));
  EXPECT_EQ(Stored(acked), before);
}

TEST_F(CloudMessagesTest, ListCloudClaimsForHolderInCreationOrder) {
  const SessionRecord a = Session('A');
  const SessionRecord b = Session('B');
  // Three claims of the owner, created out of id order; one of another holder,
  // one unclaimed, one acked and one local claim of the owner.
  struct Cloud {
    char letter;
    const char* created;
  };
  // Creation times: E, F and G at 09:00, C and D at 09:01, B at 09:02.
  for (const Cloud& c : {Cloud{'B', "2026-03-01T09:02:00Z"}, Cloud{'D', "2026-03-01T09:01:00Z"},
                         Cloud{'C', "2026-03-01T09:01:00Z"}, Cloud{'E', "2026-03-01T09:00:00Z"},
                         Cloud{'F', "2026-03-01T09:00:00Z"}, Cloud{'G', "2026-03-01T09:00:00Z"}}) {
    CloudMessageRecord r = Record(MsgID(c.letter));
    r.CreatedAt = c.created;
    ASSERT_TRUE(InsertCloudNotificationMessage(store(), r));
  }
  // The owner claims B, C, D and G with no session. G is then acked, E goes to session b, and F
  // stays unclaimed.
  for (char letter : {'B', 'C', 'D', 'G'}) {
    ASSERT_TRUE(ClaimMessage(store(), kProfile, MsgID(letter), kOwner, nullptr, std::nullopt,
                             std::nullopt, std::nullopt, Duration::zero(), kT0));
  }
  ASSERT_TRUE(AckCloudMessage(store(), kProfile, MsgID('G'), kOwner, kT0));
  ASSERT_TRUE(ClaimMessage(store(), kProfile, MsgID('E'), Holder(b), &b, b.ScopeType, b.ScopeID,
                           b.Generation, Duration::zero(), kT0));
  // A local message created at 08:45, earlier than every cloud message, and claimed by the owner.
  // It must still be left out of the list.
  LocalMessageSendRequest local;
  local.SenderProfile = "acme.boss";
  local.Recipients = {{kProfile, kBot}};
  local.BodyContent = "local";
  local.CreatedAt = kT0 - minutes(30);
  Result<LocalMessageSendResult> sent = InsertLocalMessages(store(), local);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(ClaimMessage(store(), kProfile, sent->Messages[0].ID, kOwner, nullptr, std::nullopt,
                           std::nullopt, std::nullopt, Duration::zero(), kT0));

  Result<std::vector<MessageEnvelope>> owner = ListCloudClaimsForHolder(store(), kOwner);
  ASSERT_TRUE(owner) << owner.error().message();
  std::vector<std::string> ids;
  for (const MessageEnvelope& e : *owner) ids.push_back(e.ID);
  // C and D share 09:01, so the id breaks the tie and puts C before D. B at 09:02 comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{MsgID('C'), MsgID('D'), MsgID('B')}));

  Result<std::vector<MessageEnvelope>> nobody = ListCloudClaimsForHolder(store(), Holder(a));
  ASSERT_TRUE(nobody) << nobody.error().message();
  // A holder with no claims gets an empty list, not an error.
  EXPECT_TRUE(nobody->empty());
}

TEST_F(CloudMessagesTest, LocalRequeueKeepsTheCloudLease) {
  const SessionRecord a = Session('A');
  const SessionRecord b = Session('B');
  const std::string id = MsgID('A');
  const MessageEnvelope claimed = InsertClaimed(id, a);
  ASSERT_EQ(claimed.Delivery.SessionID, a.SessionID);

  // Only the holder's own claim goes back.
  const std::string before = Stored(id);
  // Session b does not hold the claim, so the requeue is refused and the stored row is unchanged.
  ExpectConflict(RequeueCloudMessageLocally(store(), kProfile, id, Holder(b), "session_ended",
                                            kT0 + minutes(1)));
  EXPECT_EQ(Stored(id), before);

  Result<MessageEnvelope> got = RequeueCloudMessageLocally(store(), kProfile, id, Holder(a),
                                                           "session_ended", kT0 + minutes(1));
  ASSERT_TRUE(got) << got.error().message();
  // Holder, session, scope, generation and read time are cleared, while the lease stays kLease.
  MessageDelivery expected;
  expected.State = "unclaimed";
  expected.LeaseExpiresAt = kLease;
  EXPECT_EQ(messageDeliveryJSON(got->Delivery), messageDeliveryJSON(expected));
  EXPECT_EQ(EventsOf(id).back(),
            std::make_pair(
                std::string("message.released"),
                Data(id, R"(,"reason":"session_ended","source":"vantle","state":"unclaimed")")));
  // Newest event first. Its time is the now passed to the requeue, not kT0.
  EXPECT_EQ(QueryText("SELECT created_at FROM events WHERE message_id = ? ORDER BY rowid DESC", id),
            busTime(kT0 + minutes(1)));

  // Ready again until the cloud lease passes: another session receives it.
  ExpectConflict(
      RequeueCloudMessageLocally(store(), kProfile, id, Holder(a), "again", kT0 + minutes(2)));
  // Another session can claim it again at + 2 min, and the claim keeps the same cloud lease.
  Result<MessageEnvelope> taken =
      ClaimMessage(store(), kProfile, id, Holder(b), &b, b.ScopeType, b.ScopeID, b.Generation,
                   Duration::zero(), kT0 + minutes(2));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->Delivery.LeaseExpiresAt, kLease);
}

TEST_F(CloudMessagesTest, RenewIgnoresThePassedLocalLease) {
  const SessionRecord a = Session('A');
  const SessionRecord b = Session('B');
  const std::string id = MsgID('A');
  const MessageEnvelope claimed = InsertClaimed(id, a);
  // Ten minutes in, five minutes after the claim's lease passed.
  const Time late = kT0 + minutes(10);  // the local lease ended at kT0 + 5 min

  const std::string before = Stored(id);
  // A wrong holder and a lease text that does not parse are both refused, and nothing changes.
  ExpectConflict(RenewCloudMessage(store(), kProfile, id, Holder(b), kLeaseText, late));
  ExpectConflict(RenewCloudMessage(store(), kProfile, id, Holder(a), "soon", late));
  EXPECT_EQ(Stored(id), before);

  // The expiry keeps all nine fractional digits of the lease the service granted.
  Result<MessageEnvelope> renewed =
      RenewCloudMessage(store(), kProfile, id, Holder(a), "2026-03-01T09:25:00.000000001Z", late);
  ASSERT_TRUE(renewed) << renewed.error().message();
  // Only the lease differs from the claimed envelope. The renew event carries no state key.
  MessageEnvelope expected = claimed;
  expected.Delivery.LeaseExpiresAt = "2026-03-01T09:25:00.000000001Z";
  EXPECT_EQ(messageEnvelopeJSON(*renewed), messageEnvelopeJSON(expected));
  EXPECT_EQ(EventsOf(id).back(),
            std::make_pair(std::string("message.renewed"), Data(id, R"(,"source":"vantle")")));

  // An unclaimed message has no claim to renew.
  Insert(MsgID('B'));
  // Renew needs a claim, so an unclaimed message is refused.
  ExpectConflict(RenewCloudMessage(store(), kProfile, MsgID('B'), Holder(a), kLeaseText, kT0));
}

TEST_F(CloudMessagesTest, AckKeepsTheClaimAndRepeatsForAnyHolder) {
  const SessionRecord a = Session('A');
  const SessionRecord b = Session('B');
  const std::string id = MsgID('A');
  const MessageEnvelope claimed = InsertClaimed(id, a);

  // A holder that does not hold the claim is refused.
  ExpectConflict(AckCloudMessage(store(), kProfile, id, Holder(b), kT0));
  // Accepted after the local lease passed: the service has the last word.
  Result<MessageEnvelope> acked =
      AckCloudMessage(store(), kProfile, id, Holder(a), kT0 + minutes(9));
  ASSERT_TRUE(acked) << acked.error().message();
  // The ack changes only the state; the holder, session and lease columns stay as they were at the
  // claim.
  MessageEnvelope expected = claimed;
  expected.Delivery.State = "acked";
  EXPECT_EQ(messageEnvelopeJSON(*acked), messageEnvelopeJSON(expected));
  EXPECT_EQ(EventsOf(id).back(), std::make_pair(std::string("message.acked"),
                                                Data(id, R"(,"source":"vantle","state":"acked")")));
  const size_t events = EventsOf(id).size();

  // A repeat ack from a different holder returns the same envelope and writes no event.
  Result<MessageEnvelope> again =
      AckCloudMessage(store(), kProfile, id, Holder(b), kT0 + minutes(10));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(messageEnvelopeJSON(*again), messageEnvelopeJSON(*acked));
  EXPECT_EQ(EventsOf(id).size(), events);
  // Once acked, both release and local requeue are refused, and the event count stays the same.
  ExpectConflict(ReleaseCloudMessage(store(), kProfile, id, Holder(a), "", kT0));
  ExpectConflict(RequeueCloudMessageLocally(store(), kProfile, id, Holder(a), "x", kT0));
  EXPECT_EQ(EventsOf(id).size(), events);
}

TEST_F(CloudMessagesTest, ReleaseClearsTheClaimAndRecordsItsReason) {
  const SessionRecord a = Session('A');
  struct Case {
    std::string reason;
    std::string eventRest;
  };
  const std::vector<Case> cases = {
      {"", R"(,"source":"vantle","state":"released")"},
      {"not_mine", R"(,"reason":"not_mine","source":"vantle","state":"released")"},
  };
  char letter = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string id = MsgID(letter++);
    // Session a can take the second message because its first claim was released in the previous
    // iteration.
    const SessionRecord& holder = a;  // free again once the first claim is released
    InsertClaimed(id, holder);
    // kOwner does not hold the claim, so it is refused while a holds it.
    ExpectConflict(ReleaseCloudMessage(store(), kProfile, id, kOwner, c.reason, kT0));

    Result<MessageEnvelope> released =
        ReleaseCloudMessage(store(), kProfile, id, Holder(holder), c.reason, kT0 + minutes(1));
    ASSERT_TRUE(released) << released.error().message();
    MessageDelivery expected;
    expected.State = "released";
    EXPECT_EQ(messageDeliveryJSON(released->Delivery), messageDeliveryJSON(expected));
    EXPECT_EQ(EventsOf(id).back(),
              std::make_pair(std::string("message.released"), Data(id, c.eventRest)));
    const size_t events = EventsOf(id).size();

    // A repeat by a different holder with a different reason returns the same envelope and adds no
    // event.
    Result<MessageEnvelope> again = ReleaseCloudMessage(store(), kProfile, id, kOwner, "x", kT0);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(messageEnvelopeJSON(*again), messageEnvelopeJSON(*released));
    // A released message cannot be acked.
    ExpectConflict(AckCloudMessage(store(), kProfile, id, Holder(holder), kT0));
    EXPECT_EQ(EventsOf(id).size(), events);
  }

  // "unclaimed" is not an end state. The call fails, but with an error other than a conflict.
  Result<MessageEnvelope> bad =
      finishCloudClaimedMessage(store(), kProfile, MsgID('A'), Holder(a), "unclaimed", "", kT0);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(errMessageConflict()));
}

// A local message, even one the caller holds, is refused by every cloud
// operation and left as it was.
TEST_F(CloudMessagesTest, LocalMessageRefusedByEveryOperation) {
  // A local message claimed by kOwner, so that holder checks alone cannot be what refuses the
  // cloud operations.
  LocalMessageSendRequest req;
  req.SenderProfile = "acme.boss";
  req.Recipients = {{kProfile, kBot}};
  req.BodyContent = "local";
  req.CreatedAt = kT0;
  Result<LocalMessageSendResult> sent = InsertLocalMessages(store(), req);
  ASSERT_TRUE(sent) << sent.error().message();
  const std::string id = sent->Messages[0].ID;
  ASSERT_TRUE(ClaimMessage(store(), kProfile, id, kOwner, nullptr, std::nullopt, std::nullopt,
                           std::nullopt, Duration::zero(), kT0));
  const std::string before = Stored(id);
  const size_t events = EventsOf(id).size();

  struct Case {
    const char* name;
    std::function<Result<MessageEnvelope>()> op;
  };
  Store& s = store();
  const std::vector<Case> cases = {
      {"refresh",
       [&]() -> Result<MessageEnvelope> {
         Status st = RefreshCloudNotificationLease(s, kProfile, id, kLeaseText, kT0, true, false);
         if (!st) return Fail(st.error());
         return MessageEnvelope{};
       }},
      {"quarantine", [&] { return QuarantineCloudMessage(s, kProfile, id, "r", kT0); }},
      {"requeue", [&] { return RequeueCloudMessageLocally(s, kProfile, id, kOwner, "r", kT0); }},
      {"renew", [&] { return RenewCloudMessage(s, kProfile, id, kOwner, kLeaseText, kT0); }},
      {"ack", [&] { return AckCloudMessage(s, kProfile, id, kOwner, kT0); }},
      {"release", [&] { return ReleaseCloudMessage(s, kProfile, id, kOwner, "r", kT0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectConflict(c.op());
  }
  // No operation changed the row or wrote an event, and the local claim does not appear in the
  // holder's list.
  EXPECT_EQ(Stored(id), before);
  EXPECT_EQ(EventsOf(id).size(), events);
  Result<std::vector<MessageEnvelope>> listed = ListCloudClaimsForHolder(store(), kOwner);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Two kinds of miss: an id never stored under the right profile, and a stored id asked for under a
// profile that does not receive it.
TEST_F(CloudMessagesTest, UnknownMessageIsNotFound) {
  Insert(MsgID('A'));
  const std::string other = "acme.other";
  struct Case {
    const char* name;
    std::function<Error()> op;
  };
  Store& s = store();
  // Turns a success into an error that is not "not found", so a call that wrongly succeeds fails
  // the Is check.
  auto err = [](const Result<MessageEnvelope>& r) { return r ? Error("succeeded") : r.error(); };
  const std::vector<Case> cases = {
      {"refresh unknown id",
       [&] {
         Status st =
             RefreshCloudNotificationLease(s, kProfile, MsgID('Z'), kLeaseText, kT0, false, false);
         return st ? Error("succeeded") : st.error();
       }},
      {"quarantine for another profile",
       [&] { return err(QuarantineCloudMessage(s, other, MsgID('A'), "r", kT0)); }},
      {"requeue unknown id",
       [&] { return err(RequeueCloudMessageLocally(s, kProfile, MsgID('Z'), kOwner, "r", kT0)); }},
      {"renew for another profile",
       [&] { return err(RenewCloudMessage(s, other, MsgID('A'), kOwner, kLeaseText, kT0)); }},
      {"ack unknown id",
       [&] { return err(AckCloudMessage(s, kProfile, MsgID('Z'), kOwner, kT0)); }},
      {"release for another profile",
       [&] { return err(ReleaseCloudMessage(s, other, MsgID('A'), kOwner, "r", kT0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.op();
    EXPECT_TRUE(e.Is(errMessageNotFound())) << e.message();
  }
}

}  // namespace cloud_messages_test
}  // namespace vantle::bus
