/*
 * Exercises the SQLite wrapper against real database files in a temporary directory. It covers
 * binding and reading values, error codes and messages, open modes, transactions that roll back
 * unless committed, close-on-exec descriptors and the statement cache. Helpers reach under the
 * wrapper through db.handle() to list the connection's compiled statements with sqlite3_next_stmt
 * and read their run counts with sqlite3_stmt_status. That lets tests check that cached statements
 * are reused rather than compiled again, and that each is idle once its lease ends. CloseProbe
 * hooks SQLite's close trace to count the statements still held at the moment the connection
 * closes.
 */
#include "base/sqlite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantle {
namespace sqlite_test {

using ::vantle::testing::TempDir;

// Opens path with Database::Open's default mode, recording a non-fatal test failure with SQLite's
// message when the open fails.
Database OpenOrDie(const std::string& path) {
  Result<Database> db = Database::Open(path);
  if (!db) ADD_FAILURE() << db.error().message();
  return std::move(*db);
}

// The table name is spliced into the SQL text rather than bound, since SQLite binds only values,
// not identifiers.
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
  // Three bytes with a NUL in the middle, to show BindText and ColumnText go by length rather than
  // stopping at the first zero byte.
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(insert->BindText(1, "text"));
  ASSERT_TRUE(insert->BindText(2, with_nul));
  // INT64_MIN here and INT64_MAX below check that both ends of the 64-bit range round-trip.
  ASSERT_TRUE(insert->BindInt64(3, INT64_MIN));
  // Step yields false when the statement finishes without producing a row, as an INSERT does.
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
  // Column n is left unbound after the Reset, so this row stores NULL for n.
  ASSERT_TRUE(insert->StepAll());

  // ORDER BY k returns "empty", "null", "text", the order the steps below check.
  Result<Statement> select = db.Prepare("SELECT k, v, n FROM t ORDER BY k");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->ColumnCount(), 3);
  ASSERT_EQ(select->Step(), true);
  EXPECT_EQ(select->ColumnText(0), "empty");
  // An empty string reads back as an empty value, distinct from NULL, which reads back as nullopt
  // two rows on.
  EXPECT_EQ(select->ColumnText(1), std::optional<std::string>(""));
  EXPECT_TRUE(select->ColumnIsNull(2));
  ASSERT_EQ(select->Step(), true);
  EXPECT_EQ(select->ColumnText(0), "null");
  EXPECT_EQ(select->ColumnText(1), std::nullopt);
  EXPECT_EQ(select->ColumnInt64(2), INT64_MAX);
  ASSERT_EQ(select->Step(), true);
  EXPECT_EQ(select->ColumnText(1), with_nul);
  EXPECT_EQ(select->ColumnInt64(2), INT64_MIN);
  // A fourth Step yields false: exactly three rows were stored.
  EXPECT_EQ(select->Step(), false);
}

TEST(SqliteTest, ErrorsCarrySqliteMessageAndCodeName) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));

  // The misspelt keyword makes Prepare fail with SQLite's syntax error.
  Result<Statement> bad = db.Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  // The error code is the name of SQLite's result code, as text.
  EXPECT_EQ(bad.error().code(), "SQLITE_ERROR");
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();

  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('x')"));
  Status dup = db.Exec("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "SQLITE_CONSTRAINT");
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);

  // The same duplicate key through a prepared statement: the constraint error surfaces from Step,
  // after Prepare and BindText succeed.
  Result<Statement> insert = db.Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->BindText(1, "x"));
  Result<bool> step = insert->Step();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().code(), "SQLITE_CONSTRAINT");

  ASSERT_TRUE(db.Close());
  EXPECT_TRUE(db.Close()) << "closing twice is harmless";
  // After Close, both Exec and Prepare report failure.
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
  // stat failing shows no file was left behind at path.
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT)"));
  {
    // Leaving this block without Commit rolls the insert back, as the zero count below shows.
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
    // An explicit Rollback discards only this block's insert; "kept" stays, so the count remains
    // one.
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
  // WAL mode makes SQLite open path-wal and path-shm beside the main file; the write puts them to
  // use.
  ASSERT_TRUE(db.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('x')"));

  int found = 0;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  // Each entry of /proc/self/fd is a link to what that descriptor has open.
  while (dirent* entry = readdir(fds)) {
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    // readlink does not NUL-terminate, so n bounds the string; n <= 0 skips entries like "." and
    // "..", which are not links.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    std::string name(target, static_cast<size_t>(n));
    // A prefix match on path covers the main file as well as path-wal and path-shm.
    if (name.rfind(path, 0) != 0) continue;
    ++found;
    int fd = std::stoi(entry->d_name);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << name << " is inherited by children";
  }
  closedir(fds);
  EXPECT_GE(found, 3) << "expected the main, -wal and -shm descriptors";
}

// Reads every key of t in key order through a cached statement, with a NULL key shown as "<null>".
std::vector<std::string> Keys(Database& db) {
  std::vector<std::string> keys;
  Result<CachedStatement> st = db.PrepareCached("SELECT k FROM t ORDER BY k");
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return keys;
  while (st->Step().value_or(false)) keys.push_back(st->ColumnText(0).value_or("<null>"));
  return keys;
}

// Inserts one key through the cached insert, returning a failed bind or step as it is so callers
// can inspect its code.
Status InsertKey(Database& db, std::string_view key) {
  Result<CachedStatement> st = db.PrepareCached("INSERT INTO t (k) VALUES (?)");
  if (!st) return Fail(st.error());
  if (Status s = st->BindText(1, key); !s) return s;
  return st->StepAll();
}

// How many times the cached statement of sql has run, or -1 when there is none.
int RunsOf(Database& db, std::string_view sql) {
  // Only the first statement whose text matches exactly is counted, so two statements of one text
  // would split the runs between them.
  for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(db.handle(), st)) {
    if (sql == sqlite3_sql(st)) return sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0);
  }
  return -1;
}

// Counts, when SQLite starts closing the connection, the statements it still
// has: the close succeeds only when there are none.
struct CloseProbe {
  // Registers OnClose for SQLITE_TRACE_CLOSE with this probe as its context, so the probe must
  // outlive the Close it watches.
  explicit CloseProbe(Database& db) {
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_CLOSE, &CloseProbe::OnClose, this);
  }
  // For SQLITE_TRACE_CLOSE SQLite passes the connection as the third argument; it ignores the
  // callback's return value.
  static int OnClose(unsigned, void* self, void* db, void*) {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(static_cast<sqlite3*>(db), nullptr); st != nullptr;
         st = sqlite3_next_stmt(static_cast<sqlite3*>(db), st)) {
      ++n;
    }
    static_cast<CloseProbe*>(self)->statementsAtClose = n;
    return 0;
  }
  int statementsAtClose = -1;  // -1 until the close
};

// The number of compiled statements of the connection whose text is sql.
int StatementsOf(Database& db, std::string_view sql) {
  int n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(db.handle(), st)) {
    if (sql == sqlite3_sql(st)) ++n;
  }
  return n;
}

// Whatever a lease leaves its statement in (an error inside a transaction
// that is then rolled back, rows not read, a failed step, bindings never
// used), the next lease of the same text runs from a clean start.
TEST(SqliteTest, CachedStatementIsCleanOnTheNextLease) {
  // Each case spoils the cached statements in a different way after x and y are inserted; want is
  // t's keys once the spoiling is done.
  const struct {
    const char* name;
    std::function<void(Database&)> spoil;
    std::vector<std::string> want;  // the keys of t afterwards, before the check's insert
  } cases[] = {
      {"constraint failure, then rollback",
       [](Database& db) {
         Result<Transaction> tx = Transaction::Begin(db);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(InsertKey(db, "a"));
         // x already exists, so the cached insert fails mid-transaction; the Rollback then
         // discards "a" too.
         Status dup = InsertKey(db, "x");
         ASSERT_FALSE(dup);
         EXPECT_EQ(dup.error().code(), "SQLITE_CONSTRAINT");
         ASSERT_TRUE(tx->Rollback());
       },
       {"x", "y"}},
      {"constraint failure, guard rolls back",
       [](Database& db) {
         Result<Transaction> tx = Transaction::Begin(db);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(InsertKey(db, "a"));
         // y is a duplicate; tx is dropped without Commit, so its guard alone rolls "a" back.
         ASSERT_FALSE(InsertKey(db, "y"));
       },
       {"x", "y"}},
      {"constraint failure, then commit of the rest",
       [](Database& db) {
         Result<Transaction> tx = Transaction::Begin(db);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(InsertKey(db, "a"));
         ASSERT_FALSE(InsertKey(db, "x"));
         // A constraint failure undoes only the failing statement, not the transaction, so
         // committing keeps "a": want is a, x, y.
         ASSERT_TRUE(tx->Commit());
       },
       {"a", "x", "y"}},
      {"rows left unread",
       [](Database& db) {
         Result<CachedStatement> st = db.PrepareCached("SELECT k FROM t ORDER BY k");
         ASSERT_TRUE(st);
         // Stops after the first row, leaving the select mid-result when its lease ends.
         ASSERT_EQ(st->Step(), true);
       },
       {"x", "y"}},
      {"failed step",
       [](Database& db) {
         Result<CachedStatement> st = db.PrepareCached("INSERT INTO t (k) VALUES (?)");
         ASSERT_TRUE(st);
         // NULL breaks the NOT NULL on k, so Step fails with SQLITE_CONSTRAINT.
         ASSERT_TRUE(st->BindNull(1));
         Result<bool> step = st->Step();
         ASSERT_FALSE(step);
         EXPECT_EQ(step.error().code(), "SQLITE_CONSTRAINT");
       },
       {"x", "y"}},
      {"bound, never stepped",
       [](Database& db) {
         {
           // The inner lease binds "z" and ends without stepping; the outer lease of the same text
           // must get that statement back with the binding gone, so "? IS NULL" yields 1.
           Result<CachedStatement> st = db.PrepareCached("SELECT ? IS NULL");
           ASSERT_TRUE(st);
           ASSERT_TRUE(st->BindText(1, "z"));
         }
         Result<CachedStatement> st = db.PrepareCached("SELECT ? IS NULL");
         ASSERT_TRUE(st);
         ASSERT_EQ(st->Step(), true);
         EXPECT_EQ(st->ColumnInt64(0), 1) << "the binding of the earlier lease is cleared";
         EXPECT_EQ(RunsOf(db, "SELECT ? IS NULL"), 1) << "the same statement, run once";
       },
       {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Database db = OpenOrDie(dir.Join("a.sqlite"));
    // Each case gets a fresh file, so neither rows nor statements carry over from one case to the
    // next.
    ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL)"));
    ASSERT_TRUE(InsertKey(db, "x"));
    ASSERT_TRUE(InsertKey(db, "y"));
    EXPECT_EQ(Keys(db), (std::vector<std::string>{"x", "y"}));

    c.spoil(db);
    // Every case must end with no transaction open, including the one where only the guard rolls
    // back.
    EXPECT_FALSE(db.InTransaction());
    EXPECT_EQ(Keys(db), c.want);
    // The next transaction through the same statements sees no leftover
    // binding, row or transaction state.
    {
      Result<Transaction> tx = Transaction::Begin(db);
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(InsertKey(db, "b"));
      ASSERT_TRUE(tx->Commit());
    }
    std::vector<std::string> want = c.want;
    // "b" sorts after "a" but before "x": it goes second when want starts with "a", first
    // otherwise; {a, x, y} becomes {a, b, x, y}.
    want.insert(want.begin() + (want.front() == "a" ? 1 : 0), "b");
    EXPECT_EQ(Keys(db), want);
    // Nothing leased: every cached statement is idle and rewound.
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(db.handle(), st)) {
      // sqlite3_stmt_busy is non-zero for a statement stepped but not reset or finished; zero for
      // all shows every lease rewound its statement.
      EXPECT_EQ(sqlite3_stmt_busy(st), 0) << sqlite3_sql(st);
    }
    // The spoiled statements were reused, not compiled again.
    EXPECT_EQ(StatementsOf(db, "INSERT INTO t (k) VALUES (?)"), 1);
    EXPECT_EQ(StatementsOf(db, "SELECT k FROM t ORDER BY k"), 1);
    ASSERT_TRUE(db.Close());
  }
}

TEST(SqliteTest, SameTextLeasedTwiceGetsTwoStatements) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL)"));
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(InsertKey(db, k));
  {
    // outer is left mid-result after "a"; Keys then leases the same SELECT text while outer is
    // still busy.
    Result<CachedStatement> outer = db.PrepareCached("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(outer);
    ASSERT_EQ(outer->Step(), true);
    EXPECT_EQ(outer->ColumnText(0), "a");
    // The same text while the outer lease is mid-step: a statement of its own.
    EXPECT_EQ(Keys(db), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(outer->Step(), true);
    EXPECT_EQ(outer->ColumnText(0), "b");
  }
  // Taken once both statements exist; the later Keys must reuse one of them, leaving the count
  // unchanged.
  const size_t both = db.CachedStatementCount();
  EXPECT_EQ(Keys(db), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(db.CachedStatementCount(), both) << "both statements are kept and reused";
  ASSERT_TRUE(db.Close());
}

TEST(SqliteTest, TransactionsRunBeginAndCommitFromTheCache) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL)"));
  for (const char* k : {"a", "b", "c"}) {
    Result<Transaction> tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(InsertKey(db, k));
    ASSERT_TRUE(tx->Commit());
  }
  {
    Result<Transaction> tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(InsertKey(db, "dropped"));
  }
  EXPECT_EQ(Keys(db), (std::vector<std::string>{"a", "b", "c"}));
  // One compiled statement each, run once per use.
  EXPECT_EQ(RunsOf(db, "BEGIN IMMEDIATE"), 4);
  EXPECT_EQ(RunsOf(db, "COMMIT"), 3);
  EXPECT_EQ(RunsOf(db, "ROLLBACK"), 1);
  // Four inserts (a, b, c and "dropped"); the run that was rolled back still counts.
  EXPECT_EQ(RunsOf(db, "INSERT INTO t (k) VALUES (?)"), 4);
  ASSERT_TRUE(db.Close());
}

TEST(SqliteTest, CloseFinalisesCachedStatementsAndReportsALeaseStillOut) {
  TempDir dir;
  Database db = OpenOrDie(dir.Join("a.sqlite"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL)"));
  ASSERT_TRUE(InsertKey(db, "a"));
  EXPECT_EQ(Keys(db), (std::vector<std::string>{"a"}));
  // By now at least the insert and the select are in the cache.
  ASSERT_GE(db.CachedStatementCount(), 2u);
  db.FinalizeCachedStatements();
  // A null first statement shows the connection holds no statements at all, not just none in the
  // cache.
  EXPECT_EQ(sqlite3_next_stmt(db.handle(), nullptr), nullptr);
  EXPECT_EQ(db.CachedStatementCount(), 0u);
  // Compiled again on the next use, and finalised by Close itself: SQLite's
  // close finds no statement left.
  EXPECT_EQ(Keys(db), (std::vector<std::string>{"a"}));
  {
    Result<Transaction> tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(InsertKey(db, "b"));
    ASSERT_TRUE(tx->Commit());
  }
  // Zero statements when SQLite begins its close means Close finalised the recompiled entries
  // before closing the handle.
  CloseProbe probe(db);
  ASSERT_TRUE(db.Close());
  EXPECT_EQ(probe.statementsAtClose, 0);
  // A closed connection no longer hands out cached statements.
  EXPECT_FALSE(db.PrepareCached("SELECT 1"));

  // A lease still out when the connection closes is a fault the close
  // reports; the lease stays safe to end afterwards.
  Database other = OpenOrDie(dir.Join("b.sqlite"));
  Result<CachedStatement> held = other.PrepareCached("SELECT 1");
  ASSERT_TRUE(held);
  // held has been stepped and is still out, so SQLite cannot finish closing this connection.
  ASSERT_EQ(held->Step(), true);
  Status closed = other.Close();
  ASSERT_FALSE(closed);
  // The close reports SQLITE_BUSY, yet the wrapper treats the connection as closed from then on.
  EXPECT_EQ(closed.error().code(), "SQLITE_BUSY");
  EXPECT_FALSE(other.is_open());
  // The held statement can still read its current row after the failed close.
  EXPECT_EQ(held->ColumnInt64(0), 1);
  *held = CachedStatement();
}

}  // namespace sqlite_test
}  // namespace vantle
