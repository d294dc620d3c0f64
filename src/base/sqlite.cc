#include "base/sqlite.h"

#include <sqlite3.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vantle {

// The compiled statements of one connection, by SQL text: the idle ones of
// each text, ready to lease, and the count of leases out. Shared by the
// Database and its leases, so that a lease ending after the connection's close
// still finds it (and then finalises its statement).
class StatementCache {
 public:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* db = nullptr;  // null once detached from a closed connection
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle;
  size_t leased = 0;

  // Finalises every idle statement; the texts stay known while leases are out,
  // since those leases point at their text's list.
  void FinalizeIdle() {
    for (auto& [text, pool] : idle) {
      for (sqlite3_stmt* stmt : pool) sqlite3_finalize(stmt);
      pool.clear();
    }
    if (leased == 0) idle.clear();
  }
};

namespace {

// The most distinct texts a connection keeps compiled. The store's texts are
// a small fixed set (plus a few variants of its filtered lists); past the
// bound a new text is compiled for its one lease and finalised after it.
constexpr size_t kMaxCachedTexts = 256;

Error SqliteError(int rc, std::string message) {
  return Error::Coded(std::string(SqliteCodeName(rc)), std::move(message));
}

Error DatabaseError(sqlite3* db, int rc) {
  return SqliteError(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

std::string_view SqliteCodeName(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    case SQLITE_NOTICE: return "SQLITE_NOTICE";
    case SQLITE_WARNING: return "SQLITE_WARNING";
    case SQLITE_ROW: return "SQLITE_ROW";
    case SQLITE_DONE: return "SQLITE_DONE";
    default: return "SQLITE_UNKNOWN";
  }
}

// ---- Database ----

Result<Database> Database::Open(const std::string& path, OpenMode mode, Links links) {
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::kReadWriteCreate) flags |= SQLITE_OPEN_CREATE;
  if (mode == OpenMode::kReadOnly) flags = SQLITE_OPEN_READONLY;
  if (mode == OpenMode::kReadOnly || links == Links::kRefuse) {
#ifdef SQLITE_OPEN_NOFOLLOW
    flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = DatabaseError(db, rc);
    sqlite3_close_v2(db);  // a handle is returned even on failure; null is harmless
    return Fail(std::move(err));
  }
  return Database(db);
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {
  cache_->db = db;
}

Database::~Database() {
  if (db_ == nullptr) return;
  DetachCache();
  // close_v2 defers the release until the last statement is finalised.
  sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) {
      DetachCache();
      sqlite3_close_v2(db_);
    }
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Database::DetachCache() {
  if (!cache_) return;
  cache_->FinalizeIdle();
  cache_->db = nullptr;
  cache_.reset();
}

Status Database::Close() {
  if (db_ == nullptr) return Ok();
  const size_t leased = cache_ ? cache_->leased : 0;
  DetachCache();
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return Ok();
  if (rc != SQLITE_BUSY) return Fail(SqliteError(rc, sqlite3_errstr(rc)));
  // Statements are still alive. The connection is released once the last of
  // them is finalised, so destroying them later stays safe. A one-off
  // Statement may outlive the connection by design; a cached statement still
  // leased is a fault of the caller and is reported.
  std::string detail = sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  if (leased == 0) return Ok();
  return Fail(SqliteError(rc, detail + " (" + std::to_string(leased) +
                                  " cached statement(s) still leased)"));
}

Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return Fail(SqliteError(SQLITE_MISUSE, "sql: database is closed"));
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Fail(SqliteError(rc, std::move(detail)));
  }
  return Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(SqliteError(SQLITE_MISUSE, "sql: database is closed"));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = DatabaseError(db_, rc);
    sqlite3_finalize(stmt);
    return Fail(std::move(err));
  }
  if (stmt == nullptr) return Fail(SqliteError(SQLITE_MISUSE, "sql: empty statement"));
  return Statement(stmt);
}

Status Database::ExecCached(std::string_view sql) {
  Result<CachedStatement> stmt = PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  return stmt->StepAll();
}

Result<CachedStatement> Database::PrepareCached(std::string_view sql) {
  if (db_ == nullptr) return Fail(SqliteError(SQLITE_MISUSE, "sql: database is closed"));
  StatementCache& cache = *cache_;
  std::vector<sqlite3_stmt*>* pool = nullptr;
  if (auto it = cache.idle.find(sql); it != cache.idle.end()) {
    pool = &it->second;
    if (!pool->empty()) {
      sqlite3_stmt* stmt = pool->back();
      pool->pop_back();
      ++cache.leased;
      return CachedStatement(stmt, cache_, pool);
    }
  }
  const bool keep = pool != nullptr || cache.idle.size() < kMaxCachedTexts;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = DatabaseError(db_, rc);
    sqlite3_finalize(stmt);
    return Fail(std::move(err));
  }
  if (stmt == nullptr) return Fail(SqliteError(SQLITE_MISUSE, "sql: empty statement"));
  if (keep && pool == nullptr) pool = &cache.idle.try_emplace(std::string(sql)).first->second;
  ++cache.leased;
  return CachedStatement(stmt, cache_, pool);
}

void Database::FinalizeCachedStatements() {
  if (cache_) cache_->FinalizeIdle();
}

size_t Database::CachedStatementCount() const {
  if (!cache_) return 0;
  size_t count = cache_->leased;
  for (const auto& [text, pool] : cache_->idle) count += pool.size();
  return count;
}

bool Database::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Error Statement::LastError(int rc) const {
  return DatabaseError(sqlite3_db_handle(stmt_), rc);
}

Status Statement::BindText(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Status Statement::BindInt64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Status Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  return Ok();
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(LastError(rc));
}

Status Statement::StepAll() {
  for (;;) {
    Result<bool> row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
  }
}

Status Statement::Reset() {
  // The result of reset repeats the last step's error, which Step reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return Ok();
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache,
                                 std::vector<sqlite3_stmt*>* pool)
    : Statement(stmt), cache_(std::move(cache)), pool_(pool) {}

CachedStatement::~CachedStatement() { Release(); }

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : Statement(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      pool_(std::exchange(other.pool_, nullptr)) {}

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

void CachedStatement::Release() noexcept {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  std::shared_ptr<StatementCache> cache = std::move(cache_);
  std::vector<sqlite3_stmt*>* pool = std::exchange(pool_, nullptr);
  if (stmt == nullptr) return;
  if (cache) --cache->leased;
  if (cache && cache->db != nullptr && pool != nullptr) {
    // Whatever the lease left (rows not read, an error), the next lease starts
    // from a rewound statement with no bindings; the reset also ends any read
    // the statement held open.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    try {
      pool->push_back(stmt);
      return;
    } catch (...) {
      // No room to keep it: finalised below.
    }
  }
  sqlite3_finalize(stmt);
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::ColumnIsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::optional<std::string> Statement::ColumnText(int index) const {
  if (ColumnIsNull(index)) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

int64_t Statement::ColumnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db) {
  if (Status s = db.ExecCached("BEGIN IMMEDIATE"); !s) return Fail(s.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)Rollback();
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Status Transaction::Commit() {
  if (db_ == nullptr) return Fail(SqliteError(SQLITE_MISUSE, "sql: transaction has already been committed or rolled back"));
  if (Status s = db_->ExecCached("COMMIT"); !s) return s;  // still open: the destructor rolls back
  db_ = nullptr;
  return Ok();
}

Status Transaction::Rollback() {
  if (db_ == nullptr) return Ok();
  Database* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own (after some errors).
  if (!db->InTransaction()) return Ok();
  return db->ExecCached("ROLLBACK");
}

}  // namespace vantle
