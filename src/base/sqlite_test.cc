#include "base/sqlite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantle {
namespace {

using ::vantle::testing::TempDir;

Database OpenOrDie(const std::string& path) {
  Result<Database> db = Database::Open(path);
  if (!db) ADD_FAILURE() << db.error().message();
  return std::move(*db);
}

int64_t CountRows(Database& db, const std::string& table) {
  Result<Statement> st = db.Prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->Step().value_or(false));
  return st->ColumnInt64(0);
}

TEST(SqliteTest, BindStepAndColumnsRoundTrip) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, n INTEGER)"));

  Result<Statement> insert = db.Prepare("INSERT INTO t (k, v, n) VALUES (?, ?, ?)");
  ASSERT_TRUE(insert) << insert.error().message();
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(insert->BindText(1, "text"));
  ASSERT_TRUE(insert->BindText(2, with_nul));
  ASSERT_TRUE(insert->BindInt64(3, INT64_MIN));
  ASSERT_EQ(insert->Step(), false);
  // Reset clears the bindings: the reused statement binds afresh.
  ASSERT_TRUE(insert->Reset());
  ASSERT_TRUE(insert->BindText(1, "null"));
  ASSERT_TRUE(insert->BindNull(2));
  ASSERT_TRUE(insert->BindInt64(3, INT64_MAX));
  ASSERT_TRUE(insert->StepAll());
  ASSERT_TRUE(insert->Reset());
  ASSERT_TRUE(insert->BindText(1, "empty"));
  ASSERT_TRUE(insert->BindText(2, ""));
  ASSERT_TRUE(insert->StepAll());

  Result<Statement> select = db.Prepare("SELECT k, v, n FROM t ORDER BY k");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->ColumnCount(), 3);
  ASSERT_EQ(select->Step(), true);
  EXPECT_EQ(select->ColumnText(0), "empty");
  EXPECT_EQ(select->ColumnText(1), std::optional<std::string>(""));
  EXPECT_TRUE(select->ColumnIsNull(2));
  ASSERT_EQ(select->Step(), true);
  EXPECT_EQ(select->ColumnText(0), "null");
  EXPECT_EQ(select->ColumnText(1), std::nullopt);
  EXPECT_EQ(select->ColumnInt64(2), INT64_MAX);
  ASSERT_EQ(select->Step(), true);
  EXPECT_EQ(select->ColumnText(1), with_nul);
  EXPECT_EQ(select->ColumnInt64(2), INT64_MIN);
  EXPECT_EQ(select->Step(), false);
}

TEST(SqliteTest, ErrorsCarrySqliteMessageAndCodeName) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));

  Result<Statement> bad = db.Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "SQLITE_ERROR");
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();

  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('x')"));
  Status dup = db.Exec("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "SQLITE_CONSTRAINT");
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);

  Result<Statement> insert = db.Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->BindText(1, "x"));
  Result<bool> step = insert->Step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().code(), "SQLITE_CONSTRAINT");

  ASSERT_TRUE(db.Close());
  EXPECT_TRUE(db.Close()) << "closing twice is harmless";
  EXPECT_FALSE(db.Exec("SELECT 1"));
  EXPECT_FALSE(db.Prepare("SELECT 1"));
}

TEST(SqliteTest, OpenWithoutCreateNeverMakesAFile) {
  TempDir dir;
  std::string path = dir.Join("missing.sqlite");
  Result<Database> db = Database::Open(path, Database::OpenMode::kReadWrite);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), "SQLITE_CANTOPEN");
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT)"));
  {
    Result<Transaction> tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.InTransaction());
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('dropped')"));
  }
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(CountRows(db, "t"), 0);
  {
    Result<Transaction> tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('kept')"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit()) << "a finished transaction cannot commit again";
  }
  EXPECT_EQ(CountRows(db, "t"), 1);
  {
    Result<Transaction> tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('rolled')"));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(CountRows(db, "t"), 1);
}

// The daemon starts child processes; none may inherit the database's
// descriptors (main file, WAL and shared-memory index).
TEST(SqliteTest, DescriptorsAreCloseOnExec) {
  TempDir dir;
  std::string path = dir.Join("a.sqlite");
  Database db = OpenOrDie(path);
  ASSERT_TRUE(db.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('x')"));

  int found = 0;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = readdir(fds)) {
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    std::string name(target, static_cast<size_t>(n));
    if (name.rfind(path, 0) != 0) continue;
    ++found;
    int fd = std::stoi(entry->d_name);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << name << " is inherited by children";
  }
  closedir(fds);
  EXPECT_GE(found, 3) << "expected the main, -wal and -shm descriptors";
}

}  // namespace
}  // namespace vantle
