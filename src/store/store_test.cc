#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "store/claims.h"
#include "store/inbox.h"
#include "store/local_insert.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace store_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Resolves the paths of a home named "home" inside dir. It does not create the home, as the
// fresh-home test confirms after OpenExistingStore.
Paths HomePaths(const TempDir& dir) {
  Result<Paths> paths = ResolvePaths(dir.Join("home"));
  if (!paths) ADD_FAILURE() << paths.error().message();
  return *paths;
}

// True for any entry that stat can reach; stat follows symbolic links.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Masks st_mode with 07777 so a check against 0600 or 0700 ignores the file-type bits. A missing
// path gives 0, which no expected mode equals, so the check fails.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names come out as "type:name", for example "table:messages". SQLite's internal objects, whose
// names start with "sqlite_", are left out. value_or(false) ends the loop both on the last row and
// on a step error.
std::set<std::string> SchemaObjects(Database& db) {
  std::set<std::string> names;
  Result<Statement> st =
      db.Prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st);
  while (st->Step().value_or(false)) names.insert(*st->ColumnText(0));
  return names;
}

// Returns the first column of the first row as text, or "<null>" when that value is NULL.
std::string QueryText(Database& db, const std::string& sql) {
  Result<CachedStatement> st = db.PrepareCached(sql);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Step().value_or(false));
  return st->ColumnText(0).value_or("<null>");
}

// A database file at path whose user_version is version, with one table.
void MakeDatabase(const std::string& path, int version) {
  // Database::Open is used rather than the store's open, so no store settings or schema are
  // applied. The foreign_thing table marks the file as not written by the store.
  Result<Database> db = Database::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->Exec("CREATE TABLE foreign_thing (x TEXT); PRAGMA user_version = " +
                       std::to_string(version)));
  ASSERT_TRUE(db->Close());
}

TEST(StoreTest, OpenStoreInitialisesANewHome) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  Result<std::unique_ptr<Store>> store = OpenStore(paths);
  ASSERT_TRUE(store) << store.error().message();

  EXPECT_EQ(ModeOf(paths.Home), 0700u);
  EXPECT_EQ(ModeOf(paths.Bus), 0700u);
  EXPECT_EQ(ModeOf(paths.History), 0600u);
  EXPECT_EQ((*store)->Path(), paths.History);
  EXPECT_EQ((*store)->SchemaVersion(), 1);
  EXPECT_EQ(SchemaObjects((*store)->db()),
            (std::set<std::string>{"table:messages", "table:message_recipients", "table:events",
                                   "table:sessions", "table:outbox", "table:transient_runtimes",
                                   "index:idx_transient_runtimes_profile_role",
                                   "index:idx_message_recipients_profile_state",
                                   "index:idx_message_recipients_state_holder",
                                   "index:idx_messages_profile_created",
                                   "index:idx_messages_sender_created"}));
  Database& db = (*store)->db();
  EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(QueryText(db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(QueryText(db, "PRAGMA busy_timeout"), "5000");
  // The init transaction was committed, not left open.
  EXPECT_FALSE(db.InTransaction());
  EXPECT_TRUE((*store)->Close());
}

// OpenStore on an initialised file must neither reset nor migrate it. The row and version 1
// survive both open paths.
TEST(StoreTest, ReopeningKeepsRowsAndVersion) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  {
    Result<std::unique_ptr<Store>> store = OpenStore(paths);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->db().Exec(
        "INSERT INTO outbox VALUES ('k1', 'alice', '[\"bob\"]', 'sent', 't1', 't2')"));
    ASSERT_TRUE((*store)->Close());
  }
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "OpenExistingStore" : "OpenStore");
    Result<std::unique_ptr<Store>> store = existing ? OpenExistingStore(paths) : OpenStore(paths);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->SchemaVersion(), 1);
    EXPECT_EQ(QueryText((*store)->db(), "SELECT group_concat(idempotency_key) FROM outbox"), "k1");
    ASSERT_TRUE((*store)->Close());
  }
}

TEST(StoreTest, NewerSchemaIsRefusedByBothOpensAndLeftAlone) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  // The bus directory must exist before MakeDatabase can create the file there.
  ASSERT_TRUE(EnsureBaseDirs(paths));
  MakeDatabase(paths.History, 2);
  const std::string before = ReadFileOrEmpty(paths.History);
  ASSERT_FALSE(before.empty());

  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "OpenExistingStore" : "OpenStore");
    Result<std::unique_ptr<Store>> store = existing ? OpenExistingStore(paths) : OpenStore(paths);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(),
              "vantle bus sqlite schema version 2 is newer than supported version 1");
  }
  EXPECT_EQ(ReadFileOrEmpty(paths.History), before);
  Result<Database> db = Database::Open(paths.History, Database::OpenMode::kReadWrite);
  ASSERT_TRUE(db);
  EXPECT_EQ(SchemaObjects(*db), std::set<std::string>{"table:foreign_thing"});
}

TEST(StoreTest, OpenExistingStoreOnAFreshHomeCreatesNothing) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  Result<std::unique_ptr<Store>> store = OpenExistingStore(paths);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Is(ErrStoreNotInitialized()));
  EXPECT_EQ(store.error().message(), "vantle bus sqlite history is not initialized");
  // The failure is reported before anything is made; not even the home directory is created.
  EXPECT_FALSE(Exists(paths.History));
  EXPECT_FALSE(Exists(paths.Home));
}

TEST(StoreTest, VersionZeroIsUninitialisedForExistingAndNewForOpenStore) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  ASSERT_TRUE(EnsureBaseDirs(paths));
  // Both an empty file and a database that was never given a version.
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty file" : "tables but version 0");
    if (empty) {
      // The mode 0644 lets the check at 559 show that OpenStore tightens an existing file to 0600.
      WriteFileOrDie(paths.History, "", 0644);
    } else {
      // This removes the previous iteration's store and its WAL and shared-memory files, so the
      // version-0 database starts without that store's log files.
      ASSERT_EQ(unlink(paths.History.c_str()), 0);
      for (const char* suffix : {"-wal", "-shm"}) unlink((paths.History + suffix).c_str());
      MakeDatabase(paths.History, 0);
    }
    Result<std::unique_ptr<Store>> existing = OpenExistingStore(paths);
    ASSERT_FALSE(existing);
    EXPECT_TRUE(existing.error().Is(ErrStoreNotInitialized()));

    Result<std::unique_ptr<Store>> store = OpenStore(paths);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->SchemaVersion(), 1);
    EXPECT_EQ(ModeOf(paths.History), 0600u);
    EXPECT_TRUE(SchemaObjects((*store)->db()).contains("table:messages"));
    ASSERT_TRUE((*store)->Close());
    EXPECT_TRUE(OpenExistingStore(paths)) << "initialised now";
  }
}

TEST(StoreTest, ValidateSupportedSchemaVersion) {
  // Version 0 is not an error here; the open functions decide whether 0 means a new database or an
  // uninitialised one.
  EXPECT_TRUE(validateSupportedSchemaVersion(0));
  EXPECT_TRUE(validateSupportedSchemaVersion(1));
  Status newer = validateSupportedSchemaVersion(7);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(),
            "vantle bus sqlite schema version 7 is newer than supported version 1");
}

// The statements of the connection that SQLite still holds: each one cached.
std::set<sqlite3_stmt*> LiveStatements(sqlite3* db) {
  // sqlite3_next_stmt walks every statement on the connection that is not yet finalised. The
  // pointers act as identities, so the sets can be compared across cycles.
  std::set<sqlite3_stmt*> out;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr;
       st = sqlite3_next_stmt(db, st)) {
    out.insert(st);
  }
  return out;
}

// Records every statement the connection runs, and what SQLite still holds
// when it starts closing the connection.
class StatementProbe {
 public:
  // Registers OnTrace for each statement start and for the start of closing the connection. The
  // probe must outlive the connection, because SQLite holds this pointer.
  explicit StatementProbe(Database& db) {
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE, &StatementProbe::OnTrace,
                     this);
  }
  std::set<sqlite3_stmt*> run;
  int statementsAtClose = -1;  // -1 until the close

 private:
  // For SQLITE_TRACE_STMT, p is the statement that is starting. For SQLITE_TRACE_CLOSE, p is the
  // connection, and its live statements are counted before SQLite closes it.
  static int OnTrace(unsigned type, void* self, void* p, void*) {
    auto* probe = static_cast<StatementProbe*>(self);
    if (type == SQLITE_TRACE_STMT) probe->run.insert(static_cast<sqlite3_stmt*>(p));
    if (type == SQLITE_TRACE_CLOSE) {
      probe->statementsAtClose = static_cast<int>(LiveStatements(static_cast<sqlite3*>(p)).size());
    }
    return 0;
  }
};

// After a first send, receive, ack and list, the same cycle compiles nothing:
// every statement it runs is one the store already holds. Closing the store
// finalises them all before SQLite closes the connection.
TEST(StoreTest, MessageCycleReusesCompiledStatementsAndCloseFinalisesThem) {
  TempDir dir;
  Paths paths = HomePaths(dir);
  Result<std::unique_ptr<Store>> store = OpenStore(paths);
  ASSERT_TRUE(store) << store.error().message();
  Store& s = **store;
  int sends = 0;
  auto cycle = [&] {
    LocalMessageSendRequest req;
    req.SenderProfile = "acme.boss";
    req.Recipients = {{"acme.worker", "worker"}};
    req.BodyContent = "hello";
    // Each cycle sends with a distinct key, so every cycle adds one new message.
    req.IdempotencyKey = "op_cycle" + std::to_string(sends++);
    Result<LocalMessageSendResult> sent = InsertLocalMessages(s, req);
    ASSERT_TRUE(sent) << sent.error().message();
    const std::string id = sent->Messages.at(0).ID;
    const std::string holder = ownerClaimHolder("acme.worker");
    Result<std::optional<MessageWaitSummary>> head =
        WaitMessageSummary(s, {.Profile = "acme.worker"}, Time{});
    ASSERT_TRUE(head && *head);
    ASSERT_TRUE(ClaimMessage(s, "acme.worker", id, holder, nullptr, std::nullopt, std::nullopt,
                             std::nullopt, Duration::zero(), Time{}));
    ASSERT_TRUE(AckMessage(s, "acme.worker", id, holder, Time{}));
    Result<std::vector<MessageEnvelope>> acked =
        ListInboxMessages(s, {.Profile = "acme.worker", .State = "acked"}, Time{});
    ASSERT_TRUE(acked);
    // The acked list keeps every earlier message, so its size equals the number of sends: 1, then
    // 2, then 3 after the third cycle.
    EXPECT_EQ(acked->size(), static_cast<size_t>(sends));
  };
  ASSERT_NO_FATAL_FAILURE(cycle());
  // Taken after the first cycle, so every statement that the cycle prepares lazily is already
  // cached.
  const std::set<sqlite3_stmt*> compiled = LiveStatements(s.db().handle());
  ASSERT_FALSE(compiled.empty());

  StatementProbe probe(s.db());
  ASSERT_NO_FATAL_FAILURE(cycle());
  ASSERT_NO_FATAL_FAILURE(cycle());
  EXPECT_FALSE(probe.run.empty());
  // A statement prepared again would get a pointer that is not in compiled.
  for (sqlite3_stmt* st : probe.run) {
    EXPECT_TRUE(compiled.contains(st)) << "compiled again: " << sqlite3_sql(st);
  }
  // No statement was added or finalised by the two later cycles.
  EXPECT_EQ(LiveStatements(s.db().handle()), compiled);

  ASSERT_TRUE(s.Close());
  // Zero means Close finalised every cached statement before sqlite3_close ran. SQLite will not
  // fully close a connection that still has unfinalised statements.
  EXPECT_EQ(probe.statementsAtClose, 0);
}

}  // namespace store_test
}  // namespace vantle::bus
