/*
 * Tests the envelope readers against a real store: each test writes message and recipient rows
 * through the fixture's InsertMessageRow helper, reads them back with queryMessageEnvelope,
 * queryMessageEnvelopeAnyProfile or scanMessageEnvelopes, and compares the encoded JSON text byte
 * for byte. Row holds one row's columns with defaults, so each test changes only the fields it
 * checks. The suite also covers refs decoding limits, the active-claim query, NULL binding of
 * empty texts, identity tests of the store errors and the claim holder forms.
 */
#include "store/message.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "store/bus_time.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/message_rows.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace message_test {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using ::vantle::testing::TempDir;

using Text = std::optional<std::string>;

// The stored columns of one message and its recipient row, with this suite's
// defaults.
struct Row {
  // Tests that insert several rows give each its own id, since messages is keyed on id.
  std::string id = "msg_AAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  std::string source = "local";
  std::string kind = "message";
  Text thread;
  std::string sender = "@bob";
  std::string profile = "alice";
  std::string bot = "alice-bot";
  std::string body = "hello <world> & more";
  // Stored as refs_json text; RefsReadBack and the depth test put other texts here to exercise
  // decoding.
  std::string refs = "{}";
  std::string created = "2026-03-01T09:15:00.000000000Z";
  std::string state = "unclaimed";
  // Left unset, these read back as null in the envelope, as the first test shows.
  Text holder, lease, session, scopeType, scopeID, generation, readAt;
};

class MessageStoreTest : public ::vantle::testing::StoreFixture {
 protected:

  void Insert(const Row& r) { ::vantle::testing::InsertMessageRow(db(), r); }

  // Returns "" after a failed expectation when the read fails, so a missing row gives a readable
  // mismatch instead of dereferencing an error result.
  std::string EnvelopeText(const std::string& id, const std::string& profile) {
    Result<MessageEnvelope> env = queryMessageEnvelope(db(), id, profile);
    EXPECT_TRUE(env) << env.error().message();
    return env ? EncodeJSON(messageEnvelopeJSON(*env)) : "";
  }

};

// With the default Row, "to" is built from the profile as ["@alice"], version is 1, and every
// unset delivery field and the thread id appear as null, not left out.
TEST_F(MessageStoreTest, EnvelopeWritesEveryKeyInOrderWithNulls) {
  Insert(Row{});
  EXPECT_EQ(EnvelopeText("msg_AAAAAAAAAAAAAAAAAAAAAAAAAAAA", "alice"),
            R"({"id":"msg_AAAAAAAAAAAAAAAAAAAAAAAAAAAA","version":1,"kind":"message",)"
            R"("source":"local","profile":"alice","bot_name":"alice-bot","from":"@bob",)"
            R"("to":["@alice"],"thread_id":null,"created_at":"2026-03-01T09:15:00.000000000Z",)"
            R"("body":{"format":"markdown","content":"hello \u003cworld\u003e \u0026 more"},)"
            R"("refs":{},"delivery":{"state":"unclaimed","claim_holder":null,"session_id":null,)"
            R"("session_scope":{"type":null,"id":null},"session_generation":null,"read_at":null,)"
            R"("lease_expires_at":null}})");
}

// Sets every optional delivery column, so every delivery key carries a value; the stored refs
// {"z":[1,2],"a":{"y":true,"b":null}} read back with keys sorted at every level as
// {"a":{"b":null,"y":true},"z":[1,2]}.
TEST_F(MessageStoreTest, ClaimedEnvelopeAndItsSenderView) {
  Row r;
  r.kind = "doc.mention";
  r.source = "vantle";
  r.thread = "thr_1";
  r.refs = R"({"z":[1,2],"a":{"y":true,"b":null}})";
  r.state = "acked";
  r.holder = "session:sess_X:gen_Y";
  r.lease = "2026-03-01T09:20:00.000000000Z";
  r.session = "sess_X";
  r.scopeType = "bot";
  r.scopeID = "";  // an empty text stays an empty text
  r.generation = "gen_Y";
  r.readAt = "2026-03-01T09:16:00.000000000Z";
  Insert(r);

  Result<MessageEnvelope> env = queryMessageEnvelope(db(), r.id, "alice");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(EncodeJSON(messageEnvelopeJSON(*env)),
            R"({"id":"msg_AAAAAAAAAAAAAAAAAAAAAAAAAAAA","version":1,"kind":"doc.mention",)"
            R"("source":"vantle","profile":"alice","bot_name":"alice-bot","from":"@bob",)"
            R"("to":["@alice"],"thread_id":"thr_1","created_at":"2026-03-01T09:15:00.000000000Z",)"
            R"("body":{"format":"markdown","content":"hello \u003cworld\u003e \u0026 more"},)"
            R"("refs":{"a":{"b":null,"y":true},"z":[1,2]},)"
            R"("delivery":{"state":"acked","claim_holder":"session:sess_X:gen_Y",)"
            R"("session_id":"sess_X","session_scope":{"type":"bot","id":""},)"
            R"("session_generation":"gen_Y","read_at":"2026-03-01T09:16:00.000000000Z",)"
            R"("lease_expires_at":"2026-03-01T09:20:00.000000000Z"}})");

  // The sender's view keeps state "sent" and writes every other delivery field as null, even
  // though this row has them all set.
  const OrderedJSON sent = messageEnvelopeJSON(senderVisibleEnvelope(*env));
  EXPECT_EQ(EncodeJSON(sent["delivery"]),
            R"({"state":"sent","claim_holder":null,"session_id":null,)"
            R"("session_scope":{"type":null,"id":null},"session_generation":null,)"
            R"("read_at":null,"lease_expires_at":null})");
  // Dropping "delivery" from both JSON forms and comparing the rest shows that the sender view
  // changes nothing outside the delivery.
  OrderedJSON rest = sent;
  rest.erase("delivery");
  OrderedJSON original = messageEnvelopeJSON(*env);
  original.erase("delivery");
  EXPECT_EQ(rest, original);
}

// null reads as {}, keys come back sorted, and an array, a string, malformed text or an empty text
// each fail with a "decode message refs" error.
TEST_F(MessageStoreTest, RefsReadBack) {
  struct Case {
    const char* stored;
    const char* want;  // nullptr: the read fails with a decoding error
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"null", "{}"},
      {R"({"b":"x","a":1})", R"({"a":1,"b":"x"})"},
      {"[]", nullptr},
      {"\"text\"", nullptr},
      {"{", nullptr},
      {"", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    Row r;
    // A counter gives each case its own id, for example "msg_REFS3" followed by 20 A's for the
    // fourth case.
    r.id = "msg_REFS" + std::to_string(n++) + "AAAAAAAAAAAAAAAAAAAA";
    r.refs = c.stored;
    Insert(r);
    Result<MessageEnvelope> env = queryMessageEnvelope(db(), r.id, "alice");
    if (c.want == nullptr) {
      ASSERT_FALSE(env) << c.stored;
      // The row exists, so a decode failure must not be reported as not found.
      EXPECT_FALSE(env.error().Is(errMessageNotFound())) << c.stored;
      EXPECT_TRUE(env.error().message().starts_with("decode message refs")) << c.stored;
    } else {
      ASSERT_TRUE(env) << c.stored << ": " << env.error().message();
      EXPECT_EQ(EncodeJSON(messageEnvelopeJSON(*env)["refs"]), c.want) << c.stored;
    }
  }
}

TEST_F(MessageStoreTest, RefsNestingDepthIsBounded) {
  // The refs object is one level: 999 arrays inside it fit, 1000 do not.
  auto refs = [](int arrays) {
    // refs(2) gives {"k":[[]]}; the object plus 999 arrays is 1,000 levels, within the limit, and
    // 1,000 arrays make 1,001.
    return R"({"k":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  Row fits;
  fits.id = "msg_REFSDEPTH1AAAAAAAAAAAAAAAAA";
  fits.refs = refs(999);
  Insert(fits);
  Result<MessageEnvelope> env = queryMessageEnvelope(db(), fits.id, "alice");
  ASSERT_TRUE(env) << env.error().message();
  // Only one key and no whitespace, so the decoded refs re-encode to exactly the stored text.
  EXPECT_EQ(EncodeJSON(env->Refs), fits.refs);

  Row deep;
  deep.id = "msg_REFSDEPTH2AAAAAAAAAAAAAAAAA";
  deep.refs = refs(1000);
  Insert(deep);
  env = queryMessageEnvelope(db(), deep.id, "alice");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), "decode message refs: nested too deeply");
}

TEST_F(MessageStoreTest, LookupByIdAndProfile) {
  // One send to two recipients: two rows with their own ids.
  Row a;
  a.thread = "thr_1";
  Row b = a;
  b.id = "msg_BBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  b.profile = "carol";
  Insert(a);
  Insert(b);

  Result<MessageEnvelope> env = queryMessageEnvelope(db(), b.id, "carol");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->To, std::vector<std::string>{"@carol"});

  struct Miss {
    std::string id, profile;
  };
  // Right id with the wrong profile, an unknown id, and empty id and profile all give
  // errMessageNotFound.
  for (const Miss& m : {Miss{a.id, "carol"}, Miss{"msg_CCCCCCCCCCCCCCCCCCCCCCCCCCCC", "alice"},
                        Miss{"", ""}}) {
    Result<MessageEnvelope> got = queryMessageEnvelope(db(), m.id, m.profile);
    ASSERT_FALSE(got) << m.id << " " << m.profile;
    EXPECT_TRUE(got.error().Is(errMessageNotFound()));
  }

  // Without a profile, the id alone finds carol's row.
  Result<MessageEnvelope> any = queryMessageEnvelopeAnyProfile(db(), b.id);
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(any->Profile, "carol");
  Result<MessageEnvelope> none = queryMessageEnvelopeAnyProfile(db(), "msg_none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errMessageNotFound()));
}

TEST_F(MessageStoreTest, ScanListReadsInOrderAndStopsAtTheFirstBadRow) {
  auto list = [this]() {
    // Readers append their own WHERE to the shared select; ordering by created_at then id makes
    // the list order fixed.
    Result<Statement> st = db().Prepare(std::string(messageEnvelopeSelectSQL) +
                                        "WHERE r.profile = ? ORDER BY m.created_at, m.id");
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->BindText(1, "alice"));
    return scanMessageEnvelopes(*st);
  };

  Result<std::vector<MessageEnvelope>> empty = list();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(EncodeJSON(messageEnvelopesJSON(*empty)), "[]");

  Row first;
  first.id = "msg_2AAAAAAAAAAAAAAAAAAAAAAAAAAA";
  Row second;
  second.id = "msg_1AAAAAAAAAAAAAAAAAAAAAAAAAAA";
  second.created = "2026-03-01T09:15:00.000000001Z";
  // Inserted in reverse: first has the earlier created_at but the larger id ("msg_2" > "msg_1"),
  // so its leading place shows created_at decides before id.
  Insert(second);
  Insert(first);
  Result<std::vector<MessageEnvelope>> two = list();
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].ID, first.id);
  EXPECT_EQ((*two)[1].ID, second.id);

  Row bad;
  bad.id = "msg_3AAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // A minute earlier, so the bad row sorts first, and its array refs make the whole list fail
  // instead of returning the two good rows.
  bad.created = "2026-03-01T09:14:00.000000000Z";
  bad.refs = "[1]";
  Insert(bad);
  Result<std::vector<MessageEnvelope>> failed = list();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("decode message refs"));
}

TEST_F(MessageStoreTest, ScanRefusesASelectOfAnotherShape) {
  // A row is there, so the error from scanning a one-column select must not be reported as not
  // found.
  Insert(Row{});
  Result<Statement> st = db().Prepare("SELECT id FROM messages");
  ASSERT_TRUE(st);
  Result<MessageEnvelope> env = scanMessageEnvelope(*st);
  ASSERT_FALSE(env);
  EXPECT_FALSE(env.error().Is(errMessageNotFound()));
}

TEST_F(MessageStoreTest, ActiveSessionClaim) {
  const Time now = *ParseRFC3339("2026-03-01T10:00:00Z");
  const std::string holder = sessionClaimHolder("sess_X", "gen_Y");
  auto add = [this](const std::string& id, const std::string& bot, const std::string& state,
                    const Text& holderText, const Text& lease) {
    Row r;
    r.id = id;
    r.bot = bot;
    r.state = state;
    r.holder = holderText;
    r.lease = lease;
    Insert(r);
  };
  // Leases are written in bus time; five minutes after now is the only live lease.
  const std::string later = busTime(now + minutes(5));
  add("msg_live", "bot-a", "claimed", holder, later);
  // A lease equal to now is already expired, because only a lease after now counts.
  add("msg_expired", "bot-b", "claimed", holder, busTime(now));
  // Acked, no lease and another holder each keep a row from counting despite the same bot or a
  // later lease.
  add("msg_acked", "bot-b", "acked", holder, later);
  add("msg_nolease", "bot-b", "claimed", holder, std::nullopt);
  add("msg_other", "bot-b", "claimed", std::string("owner:alice"), later);

  struct Case {
    const char* name;
    std::string exclude, bot;
    Time at;
    bool want;
  };
  const Case cases[] = {
      {"live claim counts", "", "", now, true},
      {"live claim of that bot", "", "bot-a", now, true},
      {"other bot's messages only", "", "bot-b", now, false},
      {"the live one excluded", "msg_live", "", now, false},
      {"another excluded", "msg_expired", "", now, true},
      {"lease just reached", "", "", now + minutes(5), false},
      {"one ns before the lease", "", "", now + minutes(5) - nanoseconds(1), true},
  };
  for (const Case& c : cases) {
    Result<bool> got = hasActiveSessionClaim(db(), holder, c.exclude, c.bot, c.at);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // owner:alice holds msg_other with a live lease.
  Result<bool> owner = hasActiveSessionClaim(db(), "owner:alice", "", "", now);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(*owner);
  // A different generation of the same session is a different holder, as holders compare byte for
  // byte.
  Result<bool> stranger = hasActiveSessionClaim(db(), "session:sess_X:gen_Z", "", "", now);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(*stranger);
}

TEST_F(MessageStoreTest, NullableStringBindsEmptyAsNull) {
  // Bind indexes start at 1 while stringPtrFromNull reads columns from 0.
  Result<Statement> st = db().Prepare("SELECT ?, ?, ?");
  ASSERT_TRUE(st);
  ASSERT_TRUE(bindNullableString(*st, 1, std::nullopt));
  // An empty text binds as NULL, so it reads back unset like the absent value.
  ASSERT_TRUE(bindNullableString(*st, 2, std::string()));
  ASSERT_TRUE(bindNullableString(*st, 3, std::string("x")));
  // value_or(false) turns a step error into a failed assertion rather than an exception.
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(stringPtrFromNull(*st, 0), std::nullopt);
  EXPECT_EQ(stringPtrFromNull(*st, 1), std::nullopt);
  EXPECT_EQ(stringPtrFromNull(*st, 2), "x");
  EXPECT_EQ(stringValue(std::nullopt), "");
  EXPECT_EQ(stringValue(std::string("y")), "y");
}

TEST(MessageErrorTest, StoreErrorsAreTestedByIdentity) {
  EXPECT_EQ(errMessageNotFound().message(), "message not found");
  EXPECT_EQ(errMessageConflict().message(), "message conflict");
  // The accessors hand out the same error every time.
  EXPECT_TRUE(errMessageNotFound().Is(errMessageNotFound()));
  EXPECT_EQ(&errMessageNotFound(), &errMessageNotFound());

  // Wrapping twice still keeps the conflict's identity.
  const Error wrapped = Error::Wrap("receive", Error::Wrap("tx", errMessageConflict()));
  EXPECT_TRUE(wrapped.Is(errMessageConflict()));
  EXPECT_FALSE(wrapped.Is(errMessageNotFound()));
  // Adding a detail keeps the identity too.
  EXPECT_TRUE(Error::WithDetail(errMessageNotFound(), "msg_x").Is(errMessageNotFound()));
  // Equal text is not the same error.
  EXPECT_FALSE(Error("message not found").Is(errMessageNotFound()));
  EXPECT_FALSE(errMessageNotFound().Is(errMessageConflict()));
}

TEST(MessageErrorTest, ClaimHolderForms) {
  EXPECT_EQ(sessionClaimHolder("sess_A", "gen_B"), "session:sess_A:gen_B");
  EXPECT_EQ(ownerClaimHolder("alice"), "owner:alice");
  EXPECT_TRUE(isOwnerClaimHolder(ownerClaimHolder("alice")));
  EXPECT_FALSE(isOwnerClaimHolder(sessionClaimHolder("sess_A", "gen_B")));
  // The prefix test is case-sensitive, and "owner" without its colon is not the owner form.
  EXPECT_FALSE(isOwnerClaimHolder("Owner:alice"));
  EXPECT_FALSE(isOwnerClaimHolder("owner"));
}

}  // namespace message_test
}  // namespace vantle::bus
