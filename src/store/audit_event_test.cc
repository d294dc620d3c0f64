/*
 * Tests the audit trail against a real store: rows written inside a transaction appear after
 * commit and vanish on rollback. Each append gets its own id, a repeated insert fails with a
 * constraint error, and non-object data is refused. Events reads the table back in insertion order
 * for comparison.
 */
#include "store/audit_event.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/ids.h"
#include "home/paths.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace audit_event_test {

using ::vantle::testing::TempDir;

// The fixture provides db(), an open store database with the events table.
class AuditEventTest : public ::vantle::testing::StoreFixture {
 protected:

  // Every events row as "id|message_id|profile|event_type|redacted_json|created_at".
  std::vector<std::vector<std::string>> Events() {
    // Rows come back in rowid order, which is insertion order, with a NULL column shown as
    // "<null>".
    std::vector<std::vector<std::string>> rows;
    Result<Statement> st = db().Prepare(
        "SELECT id, message_id, profile, event_type, redacted_json, created_at FROM events "
        "ORDER BY rowid");
    EXPECT_TRUE(st) << st.error().message();
    // A failing step ends the loop as if there were no more rows.
    while (st->Step().value_or(false)) {
      std::vector<std::string> row;
      for (int i = 0; i < 6; ++i) row.push_back(st->ColumnText(i).value_or("<null>"));
      rows.push_back(row);
    }
    return rows;
  }

  // A +02:00 offset, so the created_at check shows the conversion to UTC: 11:15:00.25+02:00 is
  // 09:15:00.25Z.
  const Time now_ = *ParseRFC3339("2026-03-01T11:15:00.25+02:00");
};

TEST_F(AuditEventTest, AppendWritesOneRowInsideTheCallersTransaction) {
  Result<Transaction> tx = Transaction::Begin(db());
  ASSERT_TRUE(tx) << tx.error().message();
  // Keys given out of order and a reason with "<", ">" and "&" test that the stored JSON is
  // key-sorted and escaped.
  SortedJSON data = {{"state", "unclaimed"},
                     {"profile", "alice"},
                     {"message_id", "msg_A"},
                     {"reason", "<lease> & more"}};
  ASSERT_TRUE(appendMessageEvent(db(), "msg_A", "alice", kEventMessageReleased, data, now_));
  ASSERT_TRUE(tx->Commit());

  const auto rows = Events();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_TRUE(ValidateLocalID("evt", row[0])) << row[0];
  // "evt_" is 4 characters, followed by 28 generated ones.
  EXPECT_EQ(row[0].size(), 4u + 28u);
  EXPECT_EQ(row[1], "msg_A");
  EXPECT_EQ(row[2], "alice");
  EXPECT_EQ(row[3], "message.released");
  // Compact, keys sorted, escaped as every other output.
  EXPECT_EQ(row[4],
            R"({"message_id":"msg_A","profile":"alice","reason":"\u003clease\u003e \u0026 more",)"
            R"("state":"unclaimed"})");
  EXPECT_EQ(row[5], "2026-03-01T09:15:00.250000000Z");
}

TEST_F(AuditEventTest, RolledBackChangeLeavesNoEvent) {
  {
    Result<Transaction> tx = Transaction::Begin(db());
    ASSERT_TRUE(tx);
    // Two events for one change inside a transaction that is destroyed without commit.
    ASSERT_TRUE(appendMessageEvent(db(), "msg_A", "alice", kEventMessageAcked,
                                   {{"state", "acked"}}, now_));
    ASSERT_TRUE(appendMessageEvent(db(), "msg_A", "alice", kEventMessageAcked,
                                   {{"state", "acked"}}, now_));
    // Destroyed without commit: rolled back.
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(AuditEventTest, EachEventGetsItsOwnId) {
  for (int i = 0; i < 3; ++i) {
    // Three appends of the same change and data still give three rows with distinct ids.
    ASSERT_TRUE(appendMessageEvent(db(), "msg_A", "alice", kEventMessageRenewed,
                                   SortedJSON::object(), now_));
  }
  const auto rows = Events();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0][0], rows[1][0]);
  EXPECT_NE(rows[1][0], rows[2][0]);
  // An empty object encodes as "{}", the same text as null data.
  EXPECT_EQ(rows[0][4], "{}");
}

TEST_F(AuditEventTest, InsertErrorIsReturned) {
  Result<MessageEvent> event =
      newMessageEvent("msg_A", "alice", kEventMessageSent, nullptr, now_);
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->RedactedJSON, "{}");
  ASSERT_TRUE(insertMessageEvent(db(), *event));
  // The same built event keeps its id, so the second insert violates the primary key and leaves
  // only one row.
  Status again = insertMessageEvent(db(), *event);  // same primary key
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "SQLITE_CONSTRAINT");
  EXPECT_EQ(Events().size(), 1u);
}

TEST(MessageEventTest, DataMustBeAnObject) {
  const Time now = *ParseRFC3339("2026-03-01T09:15:00Z");
  // Array, string and number data are each refused.
  for (const SortedJSON& bad : {SortedJSON::array(), SortedJSON("x"), SortedJSON(1)}) {
    EXPECT_FALSE(newMessageEvent("msg_A", "alice", kEventMessageSent, bad, now)) << EncodeJSON(bad);
  }
}

}  // namespace audit_event_test
}  // namespace vantle::bus
