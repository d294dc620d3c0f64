#include "store/wal_checkpointer.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/store_fixture.h"

namespace vantle::bus {
namespace wal_checkpointer_test {

using namespace std::chrono_literals;

// The size of the file at path, 0 when it is missing.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

class WalCheckpointerTest : public ::vantle::testing::StoreFixture {
 protected:
  int64_t AutoCheckpoint() {
    Result<Statement> st = db().Prepare("PRAGMA wal_autocheckpoint");
    EXPECT_TRUE(st && st->Step().value_or(false));
    return st ? st->ColumnInt64(0) : -1;
  }

  // One commit that leaves more than 1000 pages in the log (about 4.9 MB of
  // rows, whatever the page size).
  void WriteManyPages(const std::string& prefix) {
    ASSERT_TRUE(db().Exec("CREATE TABLE IF NOT EXISTS filler (k TEXT PRIMARY KEY, v BLOB)"));
    Result<Transaction> tx = Transaction::Begin(db());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1200; ++i) {
      Result<CachedStatement> st =
          db().PrepareCached("INSERT INTO filler (k, v) VALUES (?, zeroblob(4000))");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->BindText(1, prefix + std::to_string(i)));
      ASSERT_TRUE(st->StepAll());
    }
    ASSERT_TRUE(tx->Commit());
  }

  const std::string& dbPath() { return store().Path(); }
};

// The store's own connection never copies the log into the database file,
// however large the log grows; the checkpointer does it once the log passes
// its threshold, and stops on request, leaving the connection with SQLite's
// automatic checkpoint again.
TEST_F(WalCheckpointerTest, CheckpointsOffTheStoreConnectionPastTheThreshold) {
  ASSERT_EQ(AutoCheckpoint(), 1000) << "a store opened as usual checkpoints on its own";

  // A threshold never reached: nothing copies the log.
  {
    Result<std::unique_ptr<WalCheckpointer>> idle = WalCheckpointer::Start(store(), INT_MAX);
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_EQ(AutoCheckpoint(), 0);
    const int64_t before = FileSize(dbPath());
    ASSERT_NO_FATAL_FAILURE(WriteManyPages("a"));
    EXPECT_EQ(FileSize(dbPath()), before) << "the commit checkpointed on the store's connection";
    EXPECT_GT(FileSize(dbPath() + "-wal"), 1000 * 4096);
    EXPECT_EQ((*idle)->completedCheckpoints(), 0u);
    (*idle)->Stop();
    EXPECT_EQ(AutoCheckpoint(), 1000);
  }

  // The default threshold: the log written above and the next commit's are
  // copied by the thread.
  Result<std::unique_ptr<WalCheckpointer>> checkpointer = WalCheckpointer::Start(store());
  ASSERT_TRUE(checkpointer) << checkpointer.error().message();
  ASSERT_NO_FATAL_FAILURE(WriteManyPages("b"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((*checkpointer)->completedCheckpoints() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE((*checkpointer)->completedCheckpoints(), 1u);
  EXPECT_GT(FileSize(dbPath()), 2 * 1000 * 4096) << "both fills are in the database file";

  // Stopping joins the thread at once; the store goes on working and closes
  // with nothing left busy.
  const auto stopStart = std::chrono::steady_clock::now();
  checkpointer->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 5s);
  EXPECT_EQ(AutoCheckpoint(), 1000);
  ASSERT_NO_FATAL_FAILURE(WriteManyPages("c"));
  EXPECT_TRUE(store().Close());
}

TEST_F(WalCheckpointerTest, StartOnAClosedStoreFailsAndStopAfterCloseIsSafe) {
  Result<std::unique_ptr<WalCheckpointer>> checkpointer = WalCheckpointer::Start(store());
  ASSERT_TRUE(checkpointer);
  ASSERT_TRUE(store().Close());
  checkpointer->reset();  // the store's connection is gone: nothing to give back
  EXPECT_FALSE(WalCheckpointer::Start(store()));
}

}  // namespace wal_checkpointer_test
}  // namespace vantle::bus
