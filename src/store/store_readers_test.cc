#include "store/store_readers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/inbox.h"
#include "testing/message_rows.h"
#include "testing/store_fixture.h"

namespace vantle::bus {
namespace store_readers_test {

using ::vantle::testing::InsertMessageRow;
using ::vantle::testing::MessageRow;

std::string MessageID(char c) { return "msg_" + std::string(28, c); }

// The ids of the worker's inbox page read on store.
Result<std::vector<std::string>> InboxIDs(Store& store) {
  Result<std::vector<MessageEnvelope>> page =
      ListInboxMessages(store, {.Profile = "acme.worker"}, Time{});
  if (!page) return Fail(page.error());
  std::vector<std::string> ids;
  for (const MessageEnvelope& message : *page) ids.push_back(message.ID);
  return ids;
}

class StoreReadersTest : public ::vantle::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    InsertMessageRow(db(), MessageRow{.id = MessageID('a')});
    readers_.Open(store().Path());
  }

  void TearDown() override { readers_.Close(); }

  StoreReaders readers_;
};

// Every query of one read sees the store as it was when the read began, while
// the store's own connection commits meanwhile; the next read sees the commit.
TEST_F(StoreReadersTest, AReadIsOneSnapshotWhileTheWriterGoesOn) {
  Result<std::vector<std::string>> during = readers_.Read<std::vector<std::string>>(
      [&](Store& reader) -> Result<std::vector<std::string>> {
        Result<std::vector<std::string>> first = InboxIDs(reader);
        if (!first) return first;
        InsertMessageRow(db(), MessageRow{.id = MessageID('b'),
                                          .created = "2026-03-01T09:00:01.000000000Z"});
        Result<std::vector<std::string>> second = InboxIDs(reader);
        if (!second) return second;
        EXPECT_EQ(*first, *second) << "the commit is not seen inside the read";
        return second;
      });
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(*during, std::vector<std::string>{MessageID('a')});

  Result<std::vector<std::string>> after =
      readers_.Read<std::vector<std::string>>([](Store& reader) { return InboxIDs(reader); });
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, (std::vector<std::string>{MessageID('a'), MessageID('b')}));
}

// The connections never write: a write inside a read fails and changes nothing.
TEST_F(StoreReadersTest, ReadersCannotWrite) {
  Result<int> written = readers_.Read<int>([](Store& reader) -> Result<int> {
    Status s = reader.db().Exec("DELETE FROM messages");
    if (!s) return Fail(s.error());
    return 0;
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), "SQLITE_READONLY") << written.error().message();
  Result<std::vector<std::string>> ids = InboxIDs(store());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{MessageID('a')});
}

// Reads that overlap each get a connection of their own; at most kMaxIdle
// stay open afterwards, and a failed read gives its connection back too.
TEST_F(StoreReadersTest, OverlappingReadsUseConnectionsOfTheirOwn) {
  std::vector<const Store*> used;
  std::function<Result<int>(Store&)> nested = [&](Store& reader) -> Result<int> {
    used.push_back(&reader);
    if (used.size() < StoreReaders::kMaxIdle + 1) {
      Result<int> inner = readers_.Read<int>(nested);
      if (!inner) return inner;
    }
    return static_cast<int>(used.size());
  };
  Result<int> depth = readers_.Read<int>(nested);
  ASSERT_TRUE(depth) << depth.error().message();
  ASSERT_EQ(used.size(), StoreReaders::kMaxIdle + 1);
  for (size_t i = 1; i < used.size(); ++i) EXPECT_NE(used[i], used[i - 1]);
  EXPECT_EQ(readers_.idleForTest(), StoreReaders::kMaxIdle);

  Result<int> failed = readers_.Read<int>([](Store&) -> Result<int> { return Fail("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(readers_.idleForTest(), StoreReaders::kMaxIdle);
}

// Before Open and after Close nothing is read; a read under way at Close
// finishes on its connection, which is then closed rather than kept.
TEST_F(StoreReadersTest, ClosedReadersReadNothing) {
  StoreReaders unopened;
  Result<int> early = unopened.Read<int>([](Store&) -> Result<int> { return 1; });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "message store is not open");

  Result<std::vector<std::string>> during = readers_.Read<std::vector<std::string>>(
      [&](Store& reader) {
        readers_.Close();
        return InboxIDs(reader);
      });
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(*during, std::vector<std::string>{MessageID('a')});
  EXPECT_EQ(readers_.idleForTest(), 0u);
  Result<int> late = readers_.Read<int>([](Store&) -> Result<int> { return 1; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "message store is not open");

  readers_.Open(store().Path());
  EXPECT_TRUE(readers_.Read<int>([](Store&) -> Result<int> { return 1; }));
}

}  // namespace store_readers_test
}  // namespace vantle::bus
