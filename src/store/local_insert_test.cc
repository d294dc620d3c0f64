/*
 * Runs InsertLocalMessages and localSendFingerprint against a real store from StoreFixture and
 * checks the stored rows with plain SQL, not through the store's own read paths. Each test builds
 * a request, mostly TwoRecipientSend, runs the insert, then compares whole rows joined into one
 * string, so a single comparison covers every column. Counts() takes a snapshot of the four tables
 * and is the main check that replays, conflicts and failed sends store nothing. The fingerprint
 * test recomputes the digest on its own with OpenSSL, which pins the exact JSON bytes that are
 * hashed.
 */
#include "store/local_insert.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "store/bus_time.h"
#include "store/ids.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/message_rows.h"
#include "testing/temp_dir.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace local_insert_test {

using ::vantle::testing::TempDir;

using ::vantle::testing::At;

// kT0Bus is the same instant in the bus form, with nine fractional digits (".25" becomes
// ".250000000"). Every created_at column and envelope CreatedAt should hold that form.
const Time kT0 = At("2026-03-01T09:15:00.25Z");
constexpr char kT0Bus[] = "2026-03-01T09:15:00.250000000Z";

// Hashes the bytes with OpenSSL's one-shot EVP_Digest and writes each byte as two hex digits, high
// nibble first: byte 0xa3 gives "a3". SHA-256 yields 32 bytes, so the result has 64 characters,
// the length localSendFingerprint promises.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// A send from alice to carol and then bob (not in profile order) under a key.
LocalMessageSendRequest TwoRecipientSend() {
  LocalMessageSendRequest req;
  req.SenderProfile = "alice";
  req.SenderBot = "alice-bot";
  // The list has carol before bob on purpose. Results and the outbox row keep this request order,
  // while the fingerprint sorts by profile, so each test can tell which order was used.
  req.Recipients = {{"carol", "carol-bot"}, {"bob", "bob-bot"}};
  // The <, > and & in the body show where the fingerprint escapes characters and where the stored
  // body keeps them as they are.
  req.BodyContent = "please review <doc> & reply";
  // The refs are built with "doc" before "anchor", so the key-sorted output ("anchor" first)
  // proves that sorting happens.
  req.Refs = SortedJSON{{"doc", "d1"}, {"anchor", 3}};
  req.ThreadID = "thr_1";
  req.IdempotencyKey = "op_AAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  req.CreatedAt = kT0;
  return req;
}

// The fingerprint of req, or "<error: ...>".
std::string Fp(const LocalMessageSendRequest& req) {
  Result<std::string> fp = localSendFingerprint(req);
  // The error text stands in for the digest so that EXPECT_EQ and EXPECT_NE stay one-liners and a
  // failure still prints something readable.
  return fp ? *fp : "<error: " + fp.error().message() + ">";
}

class LocalInsertTest : public ::vantle::testing::StoreFixture {
 protected:

  // The rows of the first column of sql, NULL as "<null>".
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    // A failed prepare is reported and gives no rows. Inside the loop, value_or(false) treats a
    // step error like the end of the rows.
    Result<Statement> st = db().Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return out;
    while (st->Step().value_or(false)) out.push_back(st->ColumnText(0).value_or("<null>"));
    return out;
  }
  std::string One(const std::string& sql) {
    std::vector<std::string> rows = Column(sql);
    EXPECT_EQ(rows.size(), 1u) << sql;
    // After flagging a row count other than one, it returns "" when there is no row, so callers
    // never index an empty vector.
    return rows.empty() ? "" : rows[0];
  }
  // Row counts of the four message tables, "messages/recipients/events/outbox".
  std::string Counts() {
    // One SELECT of four subqueries joined with '/'. After one keyed send to two recipients it
    // reads "2/2/2/1".
    return One("SELECT (SELECT COUNT(*) FROM messages) || '/' || "
               "(SELECT COUNT(*) FROM message_recipients) || '/' || "
               "(SELECT COUNT(*) FROM events) || '/' || (SELECT COUNT(*) FROM outbox)");
  }

};

TEST_F(LocalInsertTest, SendToTwoRecipientsStoresEveryRowOnce) {
  Result<LocalMessageSendResult> res = InsertLocalMessages(store(), TwoRecipientSend());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->OutboxID, "op_AAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(res->Replayed);
  EXPECT_TRUE(res->DispatchErrors.empty());
  ASSERT_EQ(res->Messages.size(), 2u);
  // The two ids must differ and must both pass ValidateLocalID with the "msg" prefix.
  const std::string id1 = res->Messages[0].ID, id2 = res->Messages[1].ID;
  EXPECT_NE(id1, id2);
  EXPECT_TRUE(ValidateLocalID("msg", id1));
  EXPECT_TRUE(ValidateLocalID("msg", id2));

  // Results in request order, in the sender view.
  EXPECT_EQ(res->Messages[0].Profile, "carol");
  EXPECT_EQ(res->Messages[1].Profile, "bob");
  // Every returned envelope is in sender view: state "sent" and all claim, lease and session
  // fields null, even though the stored recipient row says "unclaimed".
  for (const MessageEnvelope& env : res->Messages) {
    EXPECT_EQ(env.Source, "local");
    EXPECT_EQ(env.Kind, "message");
    EXPECT_EQ(env.From, "@alice");
    EXPECT_EQ(env.CreatedAt, kT0Bus);
    EXPECT_EQ(env.ThreadID, "thr_1");
    EXPECT_EQ(env.Body.Format, "markdown");
    EXPECT_EQ(EncodeJSON(env.Refs), R"({"anchor":3,"doc":"d1"})");
    EXPECT_EQ(EncodeJSON(messageDeliveryJSON(env.Delivery)),
              R"({"state":"sent","claim_holder":null,"session_id":null,)"
              R"("session_scope":{"type":null,"id":null},"session_generation":null,)"
              R"("read_at":null,"lease_expires_at":null})");
  }

  // ORDER BY profile DESC puts carol before bob, so the expected rows line up with request order
  // and with id1 and id2 without relying on rowids. Both rows share one created_at and the
  // "default" retention bucket.
  EXPECT_EQ(Column("SELECT id || ' ' || source || ' ' || kind || ' ' || thread_id || ' ' || "
                   "sender || ' ' || profile || ' ' || bot_name || ' ' || body_format || ' ' || "
                   "refs_json || ' ' || created_at || ' ' || retention_bucket FROM messages "
                   "ORDER BY profile DESC"),
            (std::vector<std::string>{
                id1 + R"( local message thr_1 @alice carol carol-bot markdown {"anchor":3,"doc":"d1"} )" +
                    kT0Bus + " default",
                id2 + R"( local message thr_1 @alice bob bob-bot markdown {"anchor":3,"doc":"d1"} )" +
                    kT0Bus + " default"}));
  // The body is stored as given: <, > and & are not escaped here, unlike in the fingerprint JSON.
  EXPECT_EQ(Column("SELECT body_content FROM messages"),
            (std::vector<std::string>(2, "please review <doc> & reply")));
  // COALESCE over all the claim, lease, session and read columns yields 'nulls' only when each of
  // them is NULL, so that one word proves the row is fully unclaimed.
  EXPECT_EQ(Column("SELECT message_id || ' ' || profile || ' ' || handle || ' ' || delivery_state "
                   "|| ' ' || COALESCE(claim_holder, lease_expires_at, session_id, "
                   "session_scope_type, session_scope_id, session_generation, read_at, 'nulls') "
                   "FROM message_recipients ORDER BY profile DESC"),
            (std::vector<std::string>{id1 + " carol carol unclaimed nulls",
                                      id2 + " bob bob unclaimed nulls"}));
  // The event JSON carries only kind, message_id, profile and source, with its keys sorted.
  // Neither body nor refs appear in it.
  EXPECT_EQ(Column("SELECT message_id || ' ' || profile || ' ' || event_type || ' ' || "
                   "redacted_json || ' ' || created_at FROM events ORDER BY profile DESC"),
            (std::vector<std::string>{
                id1 + " carol message.sent {\"kind\":\"message\",\"message_id\":\"" + id1 +
                    "\",\"profile\":\"carol\",\"source\":\"local\"} " + kT0Bus,
                id2 + " bob message.sent {\"kind\":\"message\",\"message_id\":\"" + id2 +
                    "\",\"profile\":\"bob\",\"source\":\"local\"} " + kT0Bus}));

  Result<std::string> fp = localSendFingerprint(TwoRecipientSend());
  ASSERT_TRUE(fp);
  // created_at equals updated_at. recipient_profiles_json lists the recipients and message ids in
  // request order (carol, bob) and adds the fingerprint recomputed here.
  EXPECT_EQ(One("SELECT idempotency_key || ' ' || sender_profile || ' ' || state || ' ' || "
                "created_at || ' ' || updated_at || ' ' || recipient_profiles_json FROM outbox"),
            std::string("op_AAAAAAAAAAAAAAAAAAAAAAAAAAAA alice done ") + kT0Bus + " " + kT0Bus +
                R"( {"recipients":["carol","bob"],"message_ids":[")" + id1 + R"(",")" + id2 +
                R"("],"fingerprint":")" + *fp + R"("})");
}

TEST_F(LocalInsertTest, ReplayReturnsTheFirstSendAndStoresNothing) {
  Result<LocalMessageSendResult> first = InsertLocalMessages(store(), TwoRecipientSend());
  ASSERT_TRUE(first) << first.error().message();
  // The recipient acknowledges one message; the replay still shows "sent".
  ASSERT_TRUE(db().Exec("UPDATE message_recipients SET delivery_state = 'acked', "
                        "claim_holder = 'owner:bob', lease_expires_at = 'x' WHERE profile = 'bob'"));
  const std::string before = Counts();

  // The repeated send differs only in things outside the fingerprint: recipient order, time,
  // sender bot and an explicit default format.
  LocalMessageSendRequest again = TwoRecipientSend();
  std::swap(again.Recipients[0], again.Recipients[1]);  // order does not matter
  again.CreatedAt = kT0 + std::chrono::hours(1);
  again.SenderBot = "another-bot";  // not part of the content
  again.BodyFormat = "markdown";    // the same as the default
  Result<LocalMessageSendResult> replay = InsertLocalMessages(store(), again);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->Replayed);
  EXPECT_EQ(replay->OutboxID, "op_AAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(messageIDs(replay->Messages), messageIDs(first->Messages));
  ASSERT_EQ(replay->Messages.size(), 2u);
  // Order follows the first send (carol, bob) even though this request lists bob first.
  EXPECT_EQ(replay->Messages[0].Profile, "carol");
  EXPECT_EQ(replay->Messages[1].Profile, "bob");
  // The replay keeps the first send's time, not the one an hour later.
  EXPECT_EQ(replay->Messages[1].CreatedAt, kT0Bus);
  for (const MessageEnvelope& env : replay->Messages) {
    EXPECT_EQ(env.Delivery.State, "sent");
    EXPECT_FALSE(env.Delivery.ClaimHolder);
    EXPECT_FALSE(env.Delivery.LeaseExpiresAt);
  }
  EXPECT_EQ(Counts(), before);
  // Besides matching the snapshot, the exact count shows that the first send stored one row per
  // table per recipient and one outbox row.
  EXPECT_EQ(Counts(), "2/2/2/1");
}

TEST_F(LocalInsertTest, KeyReusedWithOtherContentOrSenderConflicts) {
  ASSERT_TRUE(InsertLocalMessages(store(), TwoRecipientSend()));
  struct Case {
    const char* name;
    void (*change)(LocalMessageSendRequest&);
  };
  // Each case changes one input of the fingerprint, or the sender. "no refs" conflicts because
  // only null and {} are the same, and the stored refs are not empty. "other bot" shows that a
  // recipient's BotName counts even though SenderBot does not.
  const Case cases[] = {
      {"body", [](LocalMessageSendRequest& r) { r.BodyContent = "other"; }},
      {"body format", [](LocalMessageSendRequest& r) { r.BodyFormat = "text"; }},
      {"thread", [](LocalMessageSendRequest& r) { r.ThreadID = "thr_2"; }},
      {"no thread", [](LocalMessageSendRequest& r) { r.ThreadID.reset(); }},
      {"refs", [](LocalMessageSendRequest& r) { r.Refs["doc"] = "d2"; }},
      {"no refs", [](LocalMessageSendRequest& r) { r.Refs = nullptr; }},
      {"fewer recipients", [](LocalMessageSendRequest& r) { r.Recipients.pop_back(); }},
      {"other bot", [](LocalMessageSendRequest& r) { r.Recipients[1].BotName = "bob-two"; }},
      {"sender", [](LocalMessageSendRequest& r) { r.SenderProfile = "mallory"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalMessageSendRequest req = TwoRecipientSend();
    c.change(req);
    Result<LocalMessageSendResult> res = InsertLocalMessages(store(), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(errMessageConflict())) << res.error().message();
    // Every rejected reuse leaves the table counts of the first send untouched.
    EXPECT_EQ(Counts(), "2/2/2/1");
  }
}

TEST_F(LocalInsertTest, FingerprintEncodesTheSortedContent) {
  LocalMessageSendRequest req;
  req.SenderProfile = "alice";
  req.SenderBot = "ignored";
  req.Recipients = {{"zed", "z-bot"}, {"bob", "b-bot"}};
  req.BodyContent = "a<b>&c";
  req.Refs = SortedJSON{{"z", "x"}, {"a", SortedJSON{{"y", 1}, {"b", true}}}};
  const std::string expected = Sha256Hex(
      R"({"sender_profile":"alice","recipients":[{"Profile":"bob","BotName":"b-bot"},)"
      R"({"Profile":"zed","BotName":"z-bot"}],"body":{"format":"markdown","content":)"
      R"("a\u003cb\u003e\u0026c"},"refs":{"a":{"b":true,"y":1},"z":"x"},"thread_id":null})");
  Result<std::string> fp = localSendFingerprint(req);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, expected);
  // 64 hex digits: 32 digest bytes, two digits each.
  EXPECT_EQ(fp->size(), 64u);

  // Recipient order, sender bot and an explicit default format change nothing.
  LocalMessageSendRequest same = req;
  std::swap(same.Recipients[0], same.Recipients[1]);
  same.SenderBot = "";
  same.BodyFormat = "markdown";
  EXPECT_EQ(Fp(same), expected);

  // Absent refs and an empty object are the same content.
  LocalMessageSendRequest noRefs = req, emptyRefs = req;
  // Null refs and an empty object both encode as {}, so they hash alike, but differently from the
  // non-empty refs in req.
  noRefs.Refs = nullptr;
  emptyRefs.Refs = SortedJSON::object();
  EXPECT_EQ(Fp(noRefs), Fp(emptyRefs));
  EXPECT_NE(Fp(noRefs), expected);

  LocalMessageSendRequest threaded = req;
  threaded.ThreadID = "thr_1";
  EXPECT_NE(Fp(threaded), expected);

  // DEL and a C1 control are digested as the bytes they are, as they always
  // were, though output writes them as escapes.
  LocalMessageSendRequest controls = req;
  // The expected JSON below holds these same bytes unescaped inside the content string, so they
  // are hashed as raw bytes.
  controls.BodyContent =
      "d\x7f"
      "e\xc2\x9b";
  EXPECT_EQ(
      Fp(controls),
      Sha256Hex(R"({"sender_profile":"alice","recipients":[{"Profile":"bob","BotName":"b-bot"},)"
                R"({"Profile":"zed","BotName":"z-bot"}],"body":{"format":"markdown","content":)"
                "\"d\x7f"
                "e\xc2\x9b\""
                R"(},"refs":{"a":{"b":true,"y":1},"z":"x"},"thread_id":null})"));

  LocalMessageSendRequest badRefs = req;
  // An array is neither null nor an object, so computing the fingerprint fails.
  badRefs.Refs = SortedJSON::array({1, 2});
  EXPECT_FALSE(localSendFingerprint(badRefs));
}

TEST_F(LocalInsertTest, DefaultsWithoutKeyRefsThreadOrTime) {
  LocalMessageSendRequest req;
  req.SenderProfile = "alice";
  req.Recipients = {{"bob", "bob-bot"}};
  req.BodyContent = "hi";
  // Without a CreatedAt the store reads the clock, so the stored time must fall between these two
  // readings.
  const Time before = SystemClock().Now();
  Result<LocalMessageSendResult> res = InsertLocalMessages(store(), req);
  const Time after = SystemClock().Now();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->OutboxID, "");
  EXPECT_FALSE(res->Replayed);
  ASSERT_EQ(res->Messages.size(), 1u);
  EXPECT_FALSE(res->Messages[0].ThreadID);
  // An absent thread is stored as SQL NULL, null refs as "{}", and an empty format as "markdown".
  EXPECT_EQ(One("SELECT COALESCE(thread_id, 'NULL') || ' ' || refs_json || ' ' || body_format "
                "FROM messages"),
            "NULL {} markdown");
  const std::string created = res->Messages[0].CreatedAt;
  // 30 characters is the same fixed-width shape as kT0Bus. Because the width is fixed, the string
  // comparisons below order the times correctly.
  EXPECT_EQ(created.size(), 30u);
  EXPECT_GE(created, busTime(before));
  EXPECT_LE(created, busTime(after));
  // The event row shares the message's created_at.
  EXPECT_EQ(One("SELECT created_at FROM events"), created);

  // Without a key the same send is stored again, and no outbox row is written.
  ASSERT_TRUE(InsertLocalMessages(store(), req));
  EXPECT_EQ(Counts(), "2/2/2/0");
}

TEST_F(LocalInsertTest, NoRecipientsIsNotFoundAndStoresNothing) {
  LocalMessageSendRequest req = TwoRecipientSend();
  req.Recipients.clear();
  Result<LocalMessageSendResult> res = InsertLocalMessages(store(), req);
  ASSERT_FALSE(res);
  // An empty recipient list fails with errMessageNotFound and leaves all four tables empty.
  EXPECT_TRUE(res.error().Is(errMessageNotFound()));
  EXPECT_EQ(Counts(), "0/0/0/0");
}

TEST_F(LocalInsertTest, RefsThatAreNotAnObjectStoreNothing) {
  LocalMessageSendRequest req = TwoRecipientSend();
  // A string is not a valid refs object, so the send fails before anything is stored.
  req.Refs = "just text";
  EXPECT_FALSE(InsertLocalMessages(store(), req));
  EXPECT_EQ(Counts(), "0/0/0/0");
}

TEST_F(LocalInsertTest, AFailureLateInTheSendLeavesNoRow) {
  // Each trigger fails one insert after the first recipient's rows are in.
  const char* triggers[] = {
      "CREATE TRIGGER fail BEFORE INSERT ON messages WHEN (SELECT COUNT(*) FROM messages) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'second message refused'); END",
      "CREATE TRIGGER fail BEFORE INSERT ON message_recipients WHEN "
      "(SELECT COUNT(*) FROM message_recipients) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'second recipient refused'); END",
      "CREATE TRIGGER fail BEFORE INSERT ON events WHEN (SELECT COUNT(*) FROM events) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'second event refused'); END",
      "CREATE TRIGGER fail BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox refused'); END",
  };
  for (const char* trigger : triggers) {
    SCOPED_TRACE(trigger);
    ASSERT_TRUE(db().Exec(trigger));
    Result<LocalMessageSendResult> res = InsertLocalMessages(store(), TwoRecipientSend());
    EXPECT_FALSE(res);
    // No transaction may be left open after a failed send, and the counts must be back to zero.
    EXPECT_FALSE(db().InTransaction());
    EXPECT_EQ(Counts(), "0/0/0/0");
    // Each trigger has the same name and must be dropped before the next one is created.
    ASSERT_TRUE(db().Exec("DROP TRIGGER fail"));
  }
  // The key was never bound: the same send now stores fresh rows.
  Result<LocalMessageSendResult> res = InsertLocalMessages(store(), TwoRecipientSend());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->Replayed);
  EXPECT_EQ(Counts(), "2/2/2/1");
}

TEST_F(LocalInsertTest, DamagedOutboxRowFailsTheReplay) {
  LocalMessageSendRequest req = TwoRecipientSend();
  Result<std::string> fp = localSendFingerprint(req);
  ASSERT_TRUE(fp);
  const std::string missing = R"({"recipients":["carol"],"message_ids":["msg_NOPE"],"fingerprint":")" +
                              *fp + R"("})";
  // Three damaged rows: text that is not JSON; JSON with a non-array message_ids and no
  // fingerprint; and a well-formed row with the right fingerprint that names a message that does
  // not exist.
  const std::string rows[] = {"not json", R"({"message_ids":"msg_x"})", missing};
  for (const std::string& payload : rows) {
    SCOPED_TRACE(payload);
    ASSERT_TRUE(db().Exec("DELETE FROM outbox"));
    Result<Statement> st = db().Prepare(
        "INSERT INTO outbox VALUES ('op_AAAAAAAAAAAAAAAAAAAAAAAAAAAA', 'alice', ?, 'done', 'x', 'x')");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->BindText(1, payload));
    ASSERT_TRUE(st->StepAll());
    Result<LocalMessageSendResult> res = InsertLocalMessages(store(), req);
    ASSERT_FALSE(res);
    // None of the damaged rows is reported as a conflict. Only the row that names a missing
    // message fails with errMessageNotFound.
    EXPECT_FALSE(res.error().Is(errMessageConflict())) << res.error().message();
    EXPECT_EQ(res.error().Is(errMessageNotFound()), payload == missing);
    // Nothing is stored apart from the hand-written outbox row.
    EXPECT_EQ(Counts(), "0/0/0/1");
  }
}

}  // namespace local_insert_test
}  // namespace vantle::bus
