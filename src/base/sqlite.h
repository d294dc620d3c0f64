// A small owning wrapper over the SQLite C API: one connection, prepared
// statements (one-off, or cached per connection and reused) and a transaction
// guard. Errors carry SQLite's own message and the
// name of its primary result code ("SQLITE_BUSY", "SQLITE_CONSTRAINT", ...) as
// the error's code().
#ifndef VANTLE_BASE_SQLITE_H_
#define VANTLE_BASE_SQLITE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantle {

class Statement;
class CachedStatement;
class StatementCache;

// One SQLite connection, closed when destroyed. Move-only. Not locked: callers
// that share a Database between threads serialise their use of it.
class Database {
 public:
  // Whether Open may create a missing database file, or only reads. A
  // read-only open also refuses a symbolic link in place of the file where
  // SQLite can tell.
  enum class OpenMode { kReadWriteCreate, kReadWrite, kReadOnly };
  // Whether a read-write open goes through symbolic links in the path. SQLite
  // refuses a link anywhere in the path, so a caller that refuses links passes
  // a path whose directories are already resolved.
  enum class Links { kFollow, kRefuse };

  // Opens the database file at path (a plain file name, never a URI). The
  // descriptors SQLite opens for it are close-on-exec.
  static Result<Database> Open(const std::string& path, OpenMode mode = OpenMode::kReadWriteCreate,
                               Links links = Links::kFollow);

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // True until Close (or a move away).
  bool is_open() const { return db_ != nullptr; }
  // Finalises every cached statement, then closes the connection. A cached
  // statement still leased makes SQLite report the connection busy: that is
  // returned as an SQLITE_BUSY error (the connection is released once the
  // lease ends). One-off statements still alive stay usable until destroyed.
  // A closed database closes again without error.
  Status Close();
  // Runs one or more SQL statements that return no rows needed by the caller;
  // compiled afresh on every call (set-up and one-off statements).
  Status Exec(std::string_view sql);
  // Runs one SQL statement that returns no rows needed by the caller through
  // the statement cache (see PrepareCached).
  Status ExecCached(std::string_view sql);
  // Compiles one SQL statement, finalised with the returned Statement.
  Result<Statement> Prepare(std::string_view sql);
  // Leases the compiled form of the one SQL statement sql from this
  // connection's cache, compiling it on first use. The lease hands the
  // statement back when it ends, reset and with its bindings cleared, whatever
  // state it was left in (mid-step, after an error). The same text leased
  // again while an earlier lease lives gets a statement of its own. Past a
  // bound on distinct texts, new texts are compiled for the one lease only.
  Result<CachedStatement> PrepareCached(std::string_view sql);
  // Finalises every cached statement not leased now; later uses compile them
  // again. Close does this itself.
  void FinalizeCachedStatements();
  // The number of cached statements: idle ones plus those leased now.
  size_t CachedStatementCount() const;
  // True while an explicit transaction is open on this connection.
  bool InTransaction() const;
  // The raw handle, for calls this wrapper does not cover; null when closed.
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  // Finalises the cache's idle statements and detaches the cache from the
  // connection, so that leases still alive finalise theirs when they end.
  void DetachCache();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // set while open
};

// One compiled statement, finalised when destroyed. Move-only. Parameter and
// column indexes follow SQLite: parameters from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Bind parameter index (from 1) to a text (copied), an integer or NULL.
  Status BindText(int index, std::string_view value);
  Status BindInt64(int index, int64_t value);
  Status BindNull(int index);
  // Runs the statement one step: true when a row is ready, false when done.
  Result<bool> Step();
  // Runs the statement to its end, discarding any rows.
  Status StepAll();
  // Rewinds the statement for another run and clears its bindings.
  Status Reset();

  // The number of columns of the result.
  int ColumnCount() const;
  // True when column index of the current row is NULL.
  bool ColumnIsNull(int index) const;
  // Column index of the current row as text; nullopt for NULL.
  std::optional<std::string> ColumnText(int index) const;
  // Column index of the current row as an integer (NULL reads as 0).
  int64_t ColumnInt64(int index) const;

 private:
  friend class Database;
  friend class CachedStatement;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error LastError(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement leased from a Database's statement cache (PrepareCached): used
// like a Statement, and handed back to the cache, reset and with its bindings
// cleared, when the lease is destroyed or assigned over. Move-only. A lease
// may outlive Close of its Database; its statement is then finalised when the
// lease ends.
class CachedStatement : public Statement {
 public:
  CachedStatement() = default;
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

 private:
  friend class Database;
  // pool: the cache's list of idle statements of this text, or null for a
  // statement compiled for this lease only.
  CachedStatement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache,
                  std::vector<sqlite3_stmt*>* pool);
  // Hands the statement back (or finalises it); the lease is empty afterwards.
  void Release() noexcept;
  std::shared_ptr<StatementCache> cache_;
  std::vector<sqlite3_stmt*>* pool_ = nullptr;
};

// An explicit transaction on a Database, rolled back when destroyed unless
// Commit succeeded. BEGIN, COMMIT and ROLLBACK run through the statement
// cache. The Database must outlive the guard.
class Transaction {
 public:
  // Runs BEGIN IMMEDIATE on db: the write lock is taken at the start (waiting
  // out the busy timeout while another connection holds it), so a transaction
  // that reads before it writes never fails on a lock it cannot upgrade.
  static Result<Transaction> Begin(Database& db);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Runs COMMIT. On failure the transaction is rolled back by the destructor.
  Status Commit();
  // Rolls the transaction back now; later calls and the destructor do nothing.
  Status Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

// The name of SQLite's primary result code for rc ("SQLITE_BUSY"), or
// "SQLITE_UNKNOWN" for codes it does not name.
std::string_view SqliteCodeName(int rc);

}  // namespace vantle

#endif  // VANTLE_BASE_SQLITE_H_
