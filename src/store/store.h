// The bus message store: opening history.sqlite, its connection settings, its
// schema and the schema version guard.
#ifndef VANTLE_STORE_STORE_H_
#define VANTLE_STORE_STORE_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/sqlite.h"
#include "home/paths.h"

namespace vantle::bus {

// The only schema version this program writes and reads.
inline constexpr int kSupportedSchemaVersion = 1;

// "vantle bus sqlite history is not initialized": the database file is missing
// or was never initialised. Callers test for it by identity.
const Error& ErrStoreNotInitialized();

// The open message store: one connection to history.sqlite. Not locked; the
// daemon serialises its store work with the bus lock.
class Store {
 public:
  Store(Database db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database connection and returns its error.
  Status Close();
  // The database's user_version.
  Result<int> SchemaVersion();
  // The file path of the database.
  const std::string& Path() const { return path_; }
  // The connection, for the store's queries.
  Database& db() { return db_; }

  // Checks the version, applies the connection settings and the schema, and
  // sets the version of a new database, all but the settings in one transaction.
  Status init();

 private:
  Database db_;
  std::string path_;
};

// Creates the home's base directories and the database if missing, initialises
// it and sets the file's mode to 0600.
Result<std::unique_ptr<Store>> OpenStore(const Paths& paths);
// Opens a store that is already initialised; never creates a file and runs no
// setting or schema statement. ErrStoreNotInitialized for a missing file or
// version 0.
Result<std::unique_ptr<Store>> OpenExistingStore(const Paths& paths);
// Opens the database file at path in mode (creating it only with
// kReadWriteCreate). A symbolic link in place of the file is refused, its
// target untouched: "vantle bus sqlite history must not be a symlink: PATH".
Result<Database> openSQLite(const std::string& path,
                            Database::OpenMode mode = Database::OpenMode::kReadWriteCreate);
// An error for a version newer than kSupportedSchemaVersion.
Status validateSupportedSchemaVersion(int version);

}  // namespace vantle::bus

#endif  // VANTLE_STORE_STORE_H_
