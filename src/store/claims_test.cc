/*
 * Tests the store's claim transitions against the database of StoreFixture. Each test inserts
 * recipient rows directly, runs transitions at fixed offsets from kT0, and checks three things:
 * the returned envelope, the raw recipient columns through Snapshot, and the audit trail through
 * Events. A refusal is checked through ExpectConflict together with an unchanged Snapshot and
 * event list, so a refused call that writes anything fails. The last test also compares every
 * answer, cloud transitions included, with a fresh queryMessageEnvelope read, and checks that a
 * stale read handed in by the caller is refused.
 */
#include "store/claims.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/bus_time.h"
#include "store/cloud_messages.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/message_rows.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace claims_test {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::vantle::testing::TempDir;

using Text = std::optional<std::string>;

using ::vantle::testing::At;

// Fixed start time; every test states its times as offsets from it, so leases and event times are
// exact and no test depends on the clock, except ZeroNowMeansTheCurrentTime.
const Time kT0 = At("2026-03-01T09:15:00Z");

constexpr char kProfile[] = "acme.worker";
constexpr char kBot[] = "worker";
// Holder strings as the store receives them; only claimHeldBy's exact comparison distinguishes
// them, so kSessionA and kSessionB differ only in their letters.
const std::string kOwner = "owner:acme.worker";
// Laid out as "session:" (8 characters), a 33-character session id, ":", then the generation from
// offset 42; InsertClaimed slices these offsets back out, so the lengths here and in Session must
// agree.
const std::string kSessionA = "session:sess_AAAAAAAAAAAAAAAAAAAAAAAAAAAA:gen_AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kSessionB = "session:sess_BBBBBBBBBBBBBBBBBBBBBBBBBBBB:gen_BBBBBBBBBBBBBBBBBBBBBBBB";

// Builds the managed session whose ids match kSessionA or kSessionB when letter is "A" or "B": 28
// and 24 repeats of the first character after the "sess_" and "gen_" prefixes. Scope is the
// profile itself.
SessionRecord Session(const std::string& letter) {
  SessionRecord r;
  r.SessionID = "sess_" + std::string(28, letter[0]);
  r.Generation = "gen_" + std::string(24, letter[0]);
  r.Profile = kProfile;
  r.BotName = kBot;
  r.ScopeType = "profile";
  r.ScopeID = kProfile;
  return r;
}

using Row = ::vantle::testing::MessageRow;

// Message ids differ only in the repeated letter, so letter order is id order;
// ReleaseClaimsForHolderTakesOnlyItsLocalClaims relies on this for its sorted result.
std::string MsgID(char c) { return "msg_" + std::string(28, c); }

// Adds row helpers and raw readers over the fixture's database, so checks see the stored columns
// rather than only what a transition returns.
class ClaimsTest : public ::vantle::testing::StoreFixture {
 public:

  // Writes one message and its recipient row straight into the database, bypassing every
  // transition; fields left unset keep the MessageRow defaults, which the tests use as an
  // unclaimed message.
  void Insert(const Row& r) { ::vantle::testing::InsertMessageRow(db(), r); }

  // A local message claimed by holder with the given lease.
  void InsertClaimed(const std::string& id, const std::string& holder, Time lease,
                     const std::string& source = "local", const std::string& bot = kBot) {
    // readAt is set ten minutes before the lease, as a claim with the default lease would leave
    // it. For a session holder, the session id is kSessionA's characters 8..40 and the generation
    // starts at 42, so the row looks as if that session claimed it.
    Row r;
    r.id = id;
    r.source = source;
    r.bot = bot;
    r.state = "claimed";
    r.holder = holder;
    r.lease = busTime(lease);
    r.readAt = busTime(lease - minutes(10));
    if (holder.starts_with("session:")) {
      r.session = holder.substr(8, 33);
      r.scopeType = "profile";
      r.scopeID = kProfile;
      r.generation = holder.substr(42);
    }
    Insert(r);
  }

  // Every column of the recipient row, NULL shown as "<null>".
  std::string Snapshot(const std::string& id) {
    // Reads the eight claim-related columns in a fixed order and joins them with a trailing "|"
    // each. Equality of two snapshots therefore means no claim column changed, and "<missing>"
    // marks an absent row.
    Result<Statement> st = db().Prepare(
        "SELECT delivery_state, claim_holder, lease_expires_at, session_id, session_scope_type, "
        "session_scope_id, session_generation, read_at FROM message_recipients "
        "WHERE message_id = ?");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->BindText(1, id));
    if (!st->Step().value_or(false)) return "<missing>";
    std::string out;
    // A NULL column prints "<null>", so a fully cleared row reads "unclaimed|" followed by seven
    // "<null>|" entries.
    for (int i = 0; i < 8; ++i) out += st->ColumnText(i).value_or("<null>") + "|";
    return out;
  }

  // The (type, data) of every event of message id in insertion order.
  std::vector<std::pair<std::string, std::string>> Events(const std::string& id) {
    Result<Statement> st = db().Prepare(
        "SELECT event_type, redacted_json, created_at, message_id, profile FROM events "
        "WHERE message_id = ? ORDER BY rowid");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->BindText(1, id));
    std::vector<std::pair<std::string, std::string>> out;
    while (st->Step().value_or(false)) {
      // Every event of a message must carry the test profile; the check runs on each row read, so
      // an event written under another profile fails here.
      EXPECT_EQ(st->ColumnText(4).value_or(""), kProfile);
      out.emplace_back(*st->ColumnText(0), *st->ColumnText(1));
    }
    return out;
  }

  // created_at of the newest event, taken from the first row of the descending rowid order; fails
  // the expectation when the message has no event.
  std::string EventTime(const std::string& id) {
    Result<Statement> st =
        db().Prepare("SELECT created_at FROM events WHERE message_id = ? ORDER BY rowid DESC");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->BindText(1, id));
    EXPECT_TRUE(st->Step().value_or(false));
    return st->ColumnText(0).value_or("");
  }

  // With no session the claim stores no scope or generation (all nullopt, written as NULL); with a
  // session it passes the session's own scope and generation, as a managed session's claim would.
  Result<MessageEnvelope> Claim(const std::string& id, const std::string& holder,
                                const SessionRecord* session, Duration lease, Time now) {
    if (session == nullptr) {
      return ClaimMessage(store(), kProfile, id, holder, nullptr, std::nullopt, std::nullopt,
                          std::nullopt, lease, now);
    }
    return ClaimMessage(store(), kProfile, id, holder, session, session->ScopeType,
                        session->ScopeID, session->Generation, lease, now);
  }

};

// A conflict must fail, match errMessageConflict(), and carry the exact text "message conflict".
// The success message reads got only in the branch where got holds a value.
void ExpectConflict(const Result<MessageEnvelope>& got) {
  ASSERT_FALSE(got) << "unexpected success, state " << got->Delivery.State;
  EXPECT_TRUE(got.error().Is(errMessageConflict())) << got.error().message();
  EXPECT_EQ(got.error().message(), "message conflict");
}

// Owner path with the default lease: a zero lease gives 600 s, so the lease lies 600 s after
// read_at, which is kT0 written with nanoseconds (30 characters).
TEST_F(ClaimsTest, OwnerReceiveRenewAckAndLateRelease) {
  const std::string id = MsgID('A');
  Insert({.id = id});

  Result<MessageEnvelope> claimed = Claim(id, kOwner, nullptr, Duration::zero(), kT0);
  ASSERT_TRUE(claimed) << claimed.error().message();
  const MessageDelivery& d = claimed->Delivery;
  EXPECT_EQ(d.State, "claimed");
  EXPECT_EQ(d.ClaimHolder, kOwner);
  ASSERT_TRUE(d.ReadAt && d.LeaseExpiresAt);
  EXPECT_EQ(d.ReadAt->size(), 30u);
  EXPECT_EQ(d.LeaseExpiresAt->size(), 30u);
  EXPECT_EQ(*d.ReadAt, "2026-03-01T09:15:00.000000000Z");
  EXPECT_EQ(ParseRFC3339(*d.LeaseExpiresAt).value() - ParseRFC3339(*d.ReadAt).value(),
            seconds(600));
  // An owner claim passes no session, so every session column stays NULL.
  EXPECT_FALSE(d.SessionID || d.SessionScope.Type || d.SessionScope.ID || d.SessionGeneration);
  EXPECT_EQ(Events(id), (std::vector<std::pair<std::string, std::string>>{
                            {"message.received",
                             R"({"message_id":")" + id +
                                 R"(","profile":"acme.worker","state":"claimed"})"}}));

  // Renewal at +30 s for 1.5 s sets the lease to 31.5 s after kT0, while read_at keeps the claim
  // time; the event time is the renewal time, not the claim's.
  const Time renewAt = kT0 + seconds(30);
  Result<MessageEnvelope> renewed =
      RenewMessage(store(), kProfile, id, kOwner, milliseconds(1500), renewAt);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->Delivery.LeaseExpiresAt, "2026-03-01T09:15:31.500000000Z");
  EXPECT_EQ(renewed->Delivery.ReadAt, d.ReadAt);
  EXPECT_EQ(Events(id).back().first, "message.renewed");
  EXPECT_EQ(Events(id).back().second, R"({"message_id":")" + id + R"(","profile":"acme.worker"})");
  EXPECT_EQ(EventTime(id), busTime(renewAt));

  // At +31 s the lease, which ends at +31.5 s, is still live, so the ack is accepted.
  const Time ackAt = kT0 + seconds(31);
  Result<MessageEnvelope> acked = AckMessage(store(), kProfile, id, kOwner, ackAt);
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_EQ(acked->Delivery.State, "acked");
  // The claim columns keep what they held at the ack.
  EXPECT_EQ(acked->Delivery.ClaimHolder, kOwner);
  EXPECT_EQ(acked->Delivery.LeaseExpiresAt, renewed->Delivery.LeaseExpiresAt);
  EXPECT_EQ(acked->Delivery.ReadAt, d.ReadAt);
  EXPECT_EQ(Events(id).back().second,
            R"({"message_id":")" + id + R"(","profile":"acme.worker","state":"acked"})");
  const size_t eventsAfterAck = Events(id).size();

  // A repeat, even after the lease passed, answers the same and records nothing.
  Result<MessageEnvelope> again = AckMessage(store(), kProfile, id, kOwner, kT0 + minutes(30));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(messageEnvelopeJSON(*again), messageEnvelopeJSON(*acked));
  EXPECT_EQ(Events(id).size(), eventsAfterAck);

  const std::string before = Snapshot(id);
  // After the ack every change is refused: release by the holder, ack by a different owner, and a
  // new claim. Snapshot and event count prove nothing was written.
  ExpectConflict(ReleaseMessage(store(), kProfile, id, kOwner, "", kT0 + seconds(32)));
  ExpectConflict(AckMessage(store(), kProfile, id, "owner:acme.other", kT0 + seconds(32)));
  ExpectConflict(Claim(id, kOwner, nullptr, Duration::zero(), kT0 + seconds(32)));
  EXPECT_EQ(Snapshot(id), before);
  EXPECT_EQ(Events(id).size(), eventsAfterAck);
}

// A managed session may hold one unexpired claim per bot; the limit is keyed by the holder and the
// message's bot, not by the message.
TEST_F(ClaimsTest, SessionHoldsOneClaimPerBotAndOthersWaitForTheLease) {
  const std::string first = MsgID('A'), second = MsgID('B'), otherBot = MsgID('C');
  Insert({.id = first});
  Insert({.id = second});
  Insert({.id = otherBot, .bot = "other"});
  const SessionRecord a = Session("A");
  const SessionRecord b = Session("B");

  // The session's claim stores the session id, scope and generation passed through Claim from the
  // SessionRecord.
  Result<MessageEnvelope> held = Claim(first, kSessionA, &a, Duration::zero(), kT0);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->Delivery.SessionID, a.SessionID);
  EXPECT_EQ(held->Delivery.SessionScope.Type, "profile");
  EXPECT_EQ(held->Delivery.SessionScope.ID, kProfile);
  EXPECT_EQ(held->Delivery.SessionGeneration, a.Generation);

  // A second message of the same bot is refused; another bot's is not.
  const std::string secondBefore = Snapshot(second);
  ExpectConflict(Claim(second, kSessionA, &a, Duration::zero(), kT0 + seconds(1)));
  EXPECT_EQ(Snapshot(second), secondBefore);
  EXPECT_TRUE(Events(second).empty());
  // otherBot belongs to bot "other", so A's live claim on first does not block it.
  EXPECT_TRUE(Claim(otherBot, kSessionA, &a, Duration::zero(), kT0 + seconds(1)));

  // Receiving the held message again restarts its lease and moves read_at.
  Result<MessageEnvelope> again = Claim(first, kSessionA, &a, Duration::zero(), kT0 + seconds(5));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Delivery.ReadAt, busTime(kT0 + seconds(5)));
  EXPECT_EQ(again->Delivery.LeaseExpiresAt, busTime(kT0 + seconds(605)));
  EXPECT_EQ(Events(first).size(), 2u);

  // Another session waits until the lease has passed (a lease equal to now has).
  ExpectConflict(Claim(first, kSessionB, &b, Duration::zero(), kT0 + seconds(604)));
  Result<MessageEnvelope> taken = Claim(first, kSessionB, &b, seconds(60), kT0 + seconds(605));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->Delivery.ClaimHolder, kSessionB);
  EXPECT_EQ(taken->Delivery.SessionID, b.SessionID);
  EXPECT_EQ(taken->Delivery.SessionGeneration, b.Generation);
  EXPECT_EQ(taken->Delivery.LeaseExpiresAt, busTime(kT0 + seconds(665)));

  // The old holder can no longer act on it, and is free to take the next one.
  ExpectConflict(RenewMessage(store(), kProfile, first, kSessionA, Duration::zero(),
                              kT0 + seconds(606)));
  ExpectConflict(AckMessage(store(), kProfile, first, kSessionA, kT0 + seconds(606)));
  // A still holds otherBot's message, but that is bot "other"; A no longer holds a live kBot
  // claim, so the second kBot message is allowed.
  EXPECT_TRUE(Claim(second, kSessionA, &a, Duration::zero(), kT0 + seconds(606)));
}

// A null session skips the one-claim-per-bot check, so the owner takes two messages of the same
// bot.
TEST_F(ClaimsTest, OwnerMayHoldSeveralClaims) {
  Insert({.id = MsgID('A')});
  Insert({.id = MsgID('B')});
  ASSERT_TRUE(Claim(MsgID('A'), kOwner, nullptr, Duration::zero(), kT0));
  EXPECT_TRUE(Claim(MsgID('B'), kOwner, nullptr, Duration::zero(), kT0));
}

// Cloud message with an unexpired cloud lease 3 min ahead: the claim ignores the 30 min requested
// and keeps that lease, while read_at is the claim time.
TEST_F(ClaimsTest, CloudClaimKeepsTheCloudLease) {
  const std::string id = MsgID('A');
  const std::string cloudLease = busTime(kT0 + minutes(3));
  Insert({.id = id, .source = "vantle", .kind = "doc.mention", .lease = cloudLease});
  const SessionRecord a = Session("A");

  Result<MessageEnvelope> got = Claim(id, kSessionA, &a, minutes(30), kT0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Delivery.State, "claimed");
  EXPECT_EQ(got->Delivery.LeaseExpiresAt, cloudLease);
  EXPECT_EQ(got->Delivery.ReadAt, busTime(kT0));

  // Already claimed, even by the same session: refused.
  ExpectConflict(Claim(id, kSessionA, &a, Duration::zero(), kT0 + seconds(1)));
}

// Every refused transition answers "message conflict" and leaves the row and
// the audit trail as they were.
TEST_F(ClaimsTest, RefusedTransitionsChangeNothing) {
  // live is 5 min ahead and gone 1 s behind; cloudExpired's lease equals now, which counts as
  // expired, as with the local lease in the session test.
  const Time now = kT0;
  const Time live = now + minutes(5);
  const Time gone = now - seconds(1);
  struct Case {
    const char* name;
    Row row;
    std::function<Result<MessageEnvelope>(ClaimsTest&, const std::string&)> op;
  };
  const std::string local = "local";
  // Builds a claimed row whose read_at lies ten minutes before its lease, like InsertClaimed but
  // without session columns, for either source.
  auto claimedRow = [](const std::string& holder, Time lease, const std::string& source) {
    Row r;
    r.source = source;
    r.state = "claimed";
    r.holder = holder;
    r.lease = busTime(lease);
    r.readAt = busTime(lease - minutes(10));
    return r;
  };
  Row acked = claimedRow(kOwner, live, local);
  acked.state = "acked";
  Row unclaimedLocal;
  Row releasedLocal;
  releasedLocal.state = "released";
  Row cloudExpired;
  cloudExpired.source = "vantle";
  cloudExpired.lease = busTime(now);
  Row cloudNoLease;
  cloudNoLease.source = "vantle";
  Row cloudReleased;
  cloudReleased.source = "vantle";
  cloudReleased.state = "released";

  // Each factory's inner lambda copies holder and now, so each case's op carries its own values
  // after the factory returns.
  auto claimBy = [&](const std::string& holder) {
    return [holder, now](ClaimsTest& t, const std::string& id) {
      return t.Claim(id, holder, nullptr, Duration::zero(), now);
    };
  };
  auto renewBy = [&](const std::string& holder) {
    return [holder, now](ClaimsTest& t, const std::string& id) {
      return RenewMessage(t.store(), kProfile, id, holder, Duration::zero(), now);
    };
  };
  auto ackBy = [&](const std::string& holder) {
    return [holder, now](ClaimsTest& t, const std::string& id) {
      return AckMessage(t.store(), kProfile, id, holder, now);
    };
  };
  auto releaseBy = [&](const std::string& holder) {
    return [holder, now](ClaimsTest& t, const std::string& id) {
      return ReleaseMessage(t.store(), kProfile, id, holder, "done", now);
    };
  };
  // An empty reason requests the default; only the refusal matters in these cases.
  auto requeue = [now](ClaimsTest& t, const std::string& id) {
    return RequeueClaimedMessage(t.store(), kProfile, id, "", now);
  };

  // Twenty-two refusals across claim, renew, ack, release and requeue, covering wrong state, wrong
  // holder, expired lease and wrong source. Each must leave row and events untouched.
  const std::vector<Case> cases = {
      {"claim acked", acked, claimBy(kOwner)},
      {"claim another holder's live claim", claimedRow(kSessionA, live, local), claimBy(kOwner)},
      {"claim released local", releasedLocal, claimBy(kOwner)},
      {"claim cloud with expired lease", cloudExpired, claimBy(kOwner)},
      {"claim cloud without lease", cloudNoLease, claimBy(kOwner)},
      {"claim released cloud", cloudReleased, claimBy(kOwner)},
      {"claim claimed cloud", claimedRow(kOwner, live, "vantle"), claimBy(kOwner)},
      {"renew unclaimed", unclaimedLocal, renewBy(kOwner)},
      {"renew another's claim", claimedRow(kSessionA, live, local), renewBy(kSessionB)},
      {"renew expired claim", claimedRow(kOwner, gone, local), renewBy(kOwner)},
      {"renew acked", acked, renewBy(kOwner)},
      {"ack unclaimed", unclaimedLocal, ackBy(kOwner)},
      {"ack another's claim", claimedRow(kSessionA, live, local), ackBy(kSessionB)},
      {"ack expired claim", claimedRow(kOwner, gone, local), ackBy(kOwner)},
      {"ack acked by another holder", acked, ackBy("owner:acme.other")},
      {"release unclaimed as session", unclaimedLocal, releaseBy(kSessionA)},
      {"release another's claim", claimedRow(kSessionA, live, local), releaseBy(kOwner)},
      {"release expired claim", claimedRow(kOwner, gone, local), releaseBy(kOwner)},
      {"release acked", acked, releaseBy(kOwner)},
      {"requeue unclaimed", unclaimedLocal, requeue},
      {"requeue acked", acked, requeue},
      {"requeue cloud claim", claimedRow(kOwner, live, "vantle"), requeue},
  };
  // Each case gets its own message, lettered A to V, so a write by one case cannot disturb
  // another's snapshot.
  char letter = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row = c.row;
    row.id = MsgID(letter++);
    Insert(row);
    const std::string before = Snapshot(row.id);
    ExpectConflict(c.op(*this, row.id));
    EXPECT_EQ(Snapshot(row.id), before);
    EXPECT_TRUE(Events(row.id).empty());
  }
}

// Every operation, given an id the profile does not have, answers errMessageNotFound(), not a
// conflict.
TEST_F(ClaimsTest, UnknownMessageIsNotFound) {
  Insert({.id = MsgID('A')});
  struct Case {
    const char* name;
    std::function<Result<MessageEnvelope>()> op;
  };
  const std::vector<Case> cases = {
      {"claim other profile",
       [&] {
         // The message exists, but under kProfile, so asking for it under another profile is not
         // found.
         return ClaimMessage(store(), "acme.other", MsgID('A'), kOwner, nullptr, std::nullopt,
                             std::nullopt, std::nullopt, Duration::zero(), kT0);
       }},
      {"claim", [&] { return Claim(MsgID('Z'), kOwner, nullptr, Duration::zero(), kT0); }},
      {"renew",
       [&] { return RenewMessage(store(), kProfile, MsgID('Z'), kOwner, Duration::zero(), kT0); }},
      {"ack", [&] { return AckMessage(store(), kProfile, MsgID('Z'), kOwner, kT0); }},
      {"release", [&] { return ReleaseMessage(store(), kProfile, MsgID('Z'), kOwner, "", kT0); }},
      {"requeue", [&] { return RequeueClaimedMessage(store(), kProfile, MsgID('Z'), "", kT0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MessageEnvelope> got = c.op();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errMessageNotFound())) << got.error().message();
  }
}

// The claim's lease is at +10 s. Renewing at +5 s with zero gives 5 + 600 = 605 s, which moves the
// lease past the one InsertClaimed set.
TEST_F(ClaimsTest, RenewWithZeroGivesTenMinutes) {
  const std::string id = MsgID('A');
  InsertClaimed(id, kOwner, kT0 + seconds(10));
  Result<MessageEnvelope> got =
      RenewMessage(store(), kProfile, id, kOwner, Duration::zero(), kT0 + seconds(5));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Delivery.LeaseExpiresAt, busTime(kT0 + seconds(605)));
  // A lease may also be shortened; only the lease moves.
  got = RenewMessage(store(), kProfile, id, kOwner, milliseconds(1500), kT0 + seconds(6));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Delivery.LeaseExpiresAt, "2026-03-01T09:15:07.500000000Z");
  EXPECT_EQ(got->Delivery.ReadAt, busTime(kT0 + seconds(10) - minutes(10)));
}

TEST_F(ClaimsTest, ReleaseClearsTheClaim) {
  const std::string withReason = MsgID('A'), withoutReason = MsgID('B'), unclaimed = MsgID('C');
  InsertClaimed(withReason, kSessionA, kT0 + minutes(1));
  InsertClaimed(withoutReason, kOwner, kT0 + minutes(1));
  Insert({.id = unclaimed});

  // A session's release clears every delivery column, including lease and read_at. The event
  // records the non-empty reason.
  Result<MessageEnvelope> got =
      ReleaseMessage(store(), kProfile, withReason, kSessionA, "handing back", kT0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(EncodeJSON(messageDeliveryJSON(got->Delivery)),
            R"({"state":"unclaimed","claim_holder":null,"session_id":null,)"
            R"("session_scope":{"type":null,"id":null},"session_generation":null,)"
            R"("read_at":null,"lease_expires_at":null})");
  EXPECT_EQ(Events(withReason).back().second,
            R"({"message_id":")" + withReason +
                R"(","profile":"acme.worker","reason":"handing back","state":"unclaimed"})");

  // An empty reason is left out of the event data rather than recorded as "".
  ASSERT_TRUE(ReleaseMessage(store(), kProfile, withoutReason, kOwner, "", kT0));
  EXPECT_EQ(Events(withoutReason).back(),
            (std::pair<std::string, std::string>{
                "message.released", R"({"message_id":")" + withoutReason +
                                        R"(","profile":"acme.worker","state":"unclaimed"})"}));

  // The owner releasing a message nobody holds: answered, nothing recorded.
  Result<MessageEnvelope> idle = ReleaseMessage(store(), kProfile, unclaimed, kOwner, "x", kT0);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_EQ(idle->Delivery.State, "unclaimed");
  EXPECT_TRUE(Events(unclaimed).empty());
}

// Requeue ignores holder and lease: the expired and the live claim of two different sessions both
// return to unclaimed.
TEST_F(ClaimsTest, RequeueReturnsAnyLocalClaim) {
  const std::string expired = MsgID('A'), live = MsgID('B');
  InsertClaimed(expired, kSessionA, kT0 - minutes(1));
  InsertClaimed(live, kSessionB, kT0 + minutes(1));

  Result<MessageEnvelope> got = RequeueClaimedMessage(store(), kProfile, expired, "", kT0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Delivery.State, "unclaimed");
  EXPECT_FALSE(got->Delivery.ClaimHolder || got->Delivery.LeaseExpiresAt ||
               got->Delivery.SessionID || got->Delivery.ReadAt);
  // The empty reason becomes kDefaultRequeueReason, and the event also names the source.
  EXPECT_EQ(Events(expired).back(),
            (std::pair<std::string, std::string>{
                "message.requeued",
                R"({"message_id":")" + expired +
                    R"(","profile":"acme.worker","reason":"startup_reconciliation","source":"local"})"}));

  // A reason that is given replaces the default.
  ASSERT_TRUE(RequeueClaimedMessage(store(), kProfile, live, "repair", kT0));
  EXPECT_NE(Events(live).back().second.find(R"("reason":"repair")"), std::string::npos);
}

// Inserted as C, A, B, D, E. A's lease has passed, B belongs to another bot, D is a cloud claim,
// and E belongs to session B.
TEST_F(ClaimsTest, ReleaseClaimsForHolderTakesOnlyItsLocalClaims) {
  // Inserted out of id order; one expired, one cloud, one of another holder.
  InsertClaimed(MsgID('C'), kSessionA, kT0 + minutes(1));
  InsertClaimed(MsgID('A'), kSessionA, kT0 - minutes(1));
  InsertClaimed(MsgID('B'), kSessionA, kT0 + minutes(1), "local", "other");
  InsertClaimed(MsgID('D'), kSessionA, kT0 + minutes(1), "vantle");
  InsertClaimed(MsgID('E'), kSessionB, kT0 + minutes(1));
  const std::string cloudBefore = Snapshot(MsgID('D'));
  const std::string otherBefore = Snapshot(MsgID('E'));

  // Only the local claims of session A, expired or not and of any bot, are released, and their ids
  // come back sorted, not in insertion order.
  Result<std::vector<std::string>> got = ReleaseClaimsForHolder(store(), kSessionA, "", kT0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{MsgID('A'), MsgID('B'), MsgID('C')}));
  for (char c : {'A', 'B', 'C'}) {
    EXPECT_EQ(Snapshot(MsgID(c)), "unclaimed|<null>|<null>|<null>|<null>|<null>|<null>|<null>|");
    // Unlike ReleaseMessage, this path records the reason even when it is empty.
    EXPECT_EQ(Events(MsgID(c)),
              (std::vector<std::pair<std::string, std::string>>{
                  {"message.released", R"({"message_id":")" + MsgID(c) +
                                           R"(","profile":"acme.worker","reason":"","state":"unclaimed"})"}}));
  }
  EXPECT_EQ(Snapshot(MsgID('D')), cloudBefore);
  EXPECT_EQ(Snapshot(MsgID('E')), otherBefore);

  // The holder now holds nothing, so the second call succeeds with an empty list rather than an
  // error.
  Result<std::vector<std::string>> none = ReleaseClaimsForHolder(store(), kSessionA, "x", kT0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(ClaimsTest, ActiveClaimChecks) {
  // A is live (lease +1 min, kBot); B has expired (lease -1 min, bot "other").
  InsertClaimed(MsgID('A'), kSessionA, kT0 + minutes(1));
  InsertClaimed(MsgID('B'), kSessionA, kT0 - minutes(1), "local", "other");
  EXPECT_TRUE(HasActiveSessionClaim(store(), kSessionA, "", kT0).value());
  EXPECT_TRUE(HasActiveSessionClaim(store(), kSessionA, kBot, kT0).value());
  // Only B is of bot "other", and its lease has passed, so there is no active claim for that bot.
  EXPECT_FALSE(HasActiveSessionClaim(store(), kSessionA, "other", kT0).value());
  // At +1 min A's lease equals now; only a lease after now counts as active.
  EXPECT_FALSE(HasActiveSessionClaim(store(), kSessionA, kBot, kT0 + minutes(1)).value());
  EXPECT_FALSE(HasActiveSessionClaim(store(), kSessionB, "", kT0).value());
  // Leaving out A leaves only the expired B, so the answer is false; leaving out B keeps the live
  // A.
  EXPECT_FALSE(HasActiveSessionClaimExcluding(store(), kSessionA, "", MsgID('A'), kT0).value());
  EXPECT_TRUE(HasActiveSessionClaimExcluding(store(), kSessionA, "", MsgID('B'), kT0).value());
}

TEST_F(ClaimsTest, ZeroNowMeansTheCurrentTime) {
  const std::string id = MsgID('A');
  Insert({.id = id});
  // Time{} makes the claim use the current time, so read_at must fall between two clock readings
  // taken around the call.
  const Time before = SystemClock().Now();
  Result<MessageEnvelope> got = Claim(id, kOwner, nullptr, Duration::zero(), Time{});
  const Time after = SystemClock().Now();
  ASSERT_TRUE(got) << got.error().message();
  Time readAt = ParseRFC3339(*got->Delivery.ReadAt).value();
  EXPECT_GE(readAt, before);
  EXPECT_LE(readAt, after);
}

// A transition answers the message exactly as reading it back would, whether
// it reads the message itself or is handed the caller's read; handed a read
// that the row no longer matches, it refuses and changes nothing.
TEST_F(ClaimsTest, TransitionsAnswerWhatAReadBackGivesAndRefuseAStaleRead) {
  const SessionRecord a = Session("A");
  const std::string cloudLease = busTime(kT0 + minutes(3));
  const std::string local = MsgID('A'), released = MsgID('B'), requeued = MsgID('C');
  const std::string cloud = MsgID('D'), cloudReleased = MsgID('E'), quarantined = MsgID('F');
  Insert({.id = local, .thread = "t-1", .refs = R"({"doc":"handbook","n":1.5})"});
  Insert({.id = released, .bot = "other"});
  InsertClaimed(requeued, kSessionB, kT0 + minutes(5), "local", "third");
  Insert({.id = cloud, .source = "vantle", .kind = "doc.mention", .lease = cloudLease});
  InsertClaimed(cloudReleased, kOwner, kT0 + minutes(5), "vantle");
  Insert({.id = quarantined, .source = "vantle", .kind = "system", .lease = cloudLease});

  // A failed read fails the test but yields an empty envelope, so the comparison still runs and
  // reports the difference.
  auto read = [&](const std::string& id) {
    Result<MessageEnvelope> env = queryMessageEnvelope(db(), id, kProfile);
    EXPECT_TRUE(env) << id;
    return env.value_or(MessageEnvelope{});
  };
  using Step = std::function<Result<MessageEnvelope>()>;
  // The steps run in order and build on each other, and each step's own read is the current read.
  // Step 4 repeats the ack and step 7 releases an already unclaimed message as owner; both return
  // the row unchanged.
  const std::vector<std::pair<std::string, Step>> steps = {
      {local, [&] { return ClaimMessage(store(), read(local), kSessionA, &a, a.ScopeType,
                                        a.ScopeID, a.Generation, Duration::zero(), kT0); }},
      {local, [&] { return RenewMessage(store(), read(local), kSessionA, seconds(90),
                                        kT0 + seconds(1)); }},
      {local, [&] { return AckMessage(store(), read(local), kSessionA, kT0 + seconds(2)); }},
      {local, [&] { return AckMessage(store(), read(local), kSessionA, kT0 + seconds(3)); }},
      {released, [&] { return ClaimMessage(store(), read(released), kOwner, nullptr, std::nullopt,
                                           std::nullopt, std::nullopt, minutes(1), kT0); }},
      {released, [&] { return ReleaseMessage(store(), read(released), kOwner, "busy",
                                             kT0 + seconds(1)); }},
      {released, [&] { return ReleaseMessage(store(), read(released), kOwner, "", kT0); }},
      {requeued, [&] { return RequeueClaimedMessage(store(), kProfile, requeued, "", kT0); }},
      {cloud, [&] { return Claim(cloud, kSessionA, &a, Duration::zero(), kT0); }},
      {cloud, [&] { return RenewCloudMessage(store(), kProfile, cloud, kSessionA,
                                             "2026-03-01T11:00:00+02:00", kT0); }},
      {cloud, [&] { return AckCloudMessage(store(), kProfile, cloud, kSessionA, kT0); }},
      {cloudReleased, [&] { return ReleaseCloudMessage(store(), kProfile, cloudReleased, kOwner,
                                                       "gone", kT0); }},
      {quarantined, [&] { return QuarantineCloudMessage(store(), kProfile, quarantined,
                                                        "private_metadata_unavailable", kT0); }},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    Result<MessageEnvelope> got = steps[i].second();
    ASSERT_TRUE(got) << got.error().message();
    // The envelope JSON of the answer must equal that of a fresh read of the same message.
    EXPECT_EQ(messageEnvelopeJSON(*got).dump(), messageEnvelopeJSON(read(steps[i].first)).dump());
  }

  // A read the row has moved on from: refused, the row and events unchanged.
  const std::string stale = MsgID('G');
  Insert({.id = stale});
  const MessageEnvelope before = read(stale);
  // Session B claims the message after `before` was read as unclaimed, so `before` is now stale
  // for the claim that follows.
  ASSERT_TRUE(Claim(stale, kSessionB, nullptr, Duration::zero(), kT0));
  const std::string row = Snapshot(stale);
  const size_t events = Events(stale).size();
  // The row no longer shows `before`'s state, holder and lease, so updateRecipientAsRead matches
  // no row and the claim is refused.
  ExpectConflict(ClaimMessage(store(), before, kOwner, nullptr, std::nullopt, std::nullopt,
                              std::nullopt, Duration::zero(), kT0 + seconds(1)));
  MessageEnvelope claimedRead = read(stale);
  // The release clears the claim that claimedRead shows, so renew and ack with that read must both
  // be refused.
  ASSERT_TRUE(ReleaseMessage(store(), kProfile, stale, kSessionB, "", kT0 + seconds(2)));
  ExpectConflict(RenewMessage(store(), claimedRead, kSessionB, Duration::zero(), kT0 + seconds(3)));
  ExpectConflict(AckMessage(store(), claimedRead, kSessionB, kT0 + seconds(3)));
  EXPECT_NE(Snapshot(stale), row);
  EXPECT_EQ(Snapshot(stale), "unclaimed|<null>|<null>|<null>|<null>|<null>|<null>|<null>|");
  // Of all these calls only the release wrote: the row is cleared and exactly one event was added.
  EXPECT_EQ(Events(stale).size(), events + 1);
}

}  // namespace claims_test
}  // namespace vantle::bus
