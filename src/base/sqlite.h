// A small owning wrapper over the SQLite C API: one connection, prepared
// statements and a transaction guard. Errors carry SQLite's own message and the
// name of its primary result code ("SQLITE_BUSY", "SQLITE_CONSTRAINT", ...) as
// the error's code().
#ifndef VANTLE_BASE_SQLITE_H_
#define VANTLE_BASE_SQLITE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantle {

class Statement;

// One SQLite connection, closed when destroyed. Move-only. Not locked: callers
// that share a Database between threads serialise their use of it.
class Database {
 public:
  // Whether Open may create a missing database file, or only reads. A
  // read-only open also refuses a symbolic link in place of the file where
  // SQLite can tell.
  enum class OpenMode { kReadWriteCreate, kReadWrite, kReadOnly };

  // Opens the database file at path (a plain file name, never a URI). The
  // descriptors SQLite opens for it are close-on-exec.
  static Result<Database> Open(const std::string& path, OpenMode mode = OpenMode::kReadWriteCreate);

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // True until Close (or a move away).
  bool is_open() const { return db_ != nullptr; }
  // Closes the connection; statements still alive stay usable until destroyed.
  // A closed database closes again without error.
  Status Close();
  // Runs one or more SQL statements that return no rows needed by the caller.
  Status Exec(std::string_view sql);
  // Compiles one SQL statement.
  Result<Statement> Prepare(std::string_view sql);
  // True while an explicit transaction is open on this connection.
  bool InTransaction() const;
  // The raw handle, for calls this wrapper does not cover; null when closed.
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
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
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error LastError(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
};

// An explicit transaction on a Database, rolled back when destroyed unless
// Commit succeeded. The Database must outlive the guard.
class Transaction {
 public:
  // Runs BEGIN on db.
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
