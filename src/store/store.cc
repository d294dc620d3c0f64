#include "store/store.h"

#include <sys/stat.h>

#include <stdlib.h>

#include <cerrno>
#include <string_view>

#include "base/filepath.h"


namespace vantle::bus {
namespace {

// Connection settings, each its own statement, in this order.
constexpr std::string_view kConnectionSettings[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA foreign_keys = ON",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
};

// The schema; every statement creates only what is missing.
constexpr std::string_view kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  thread_id TEXT,
  sender TEXT NOT NULL,
  profile TEXT NOT NULL,
  bot_name TEXT NOT NULL,
  body_format TEXT NOT NULL,
  body_content TEXT NOT NULL,
  refs_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  retention_bucket TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS message_recipients (
  message_id TEXT NOT NULL,
  profile TEXT NOT NULL,
  handle TEXT NOT NULL,
  delivery_state TEXT NOT NULL,
  claim_holder TEXT,
  lease_expires_at TEXT,
  session_id TEXT,
  session_scope_type TEXT,
  session_scope_id TEXT,
  session_generation TEXT,
  read_at TEXT,
  PRIMARY KEY (message_id, profile)
))",
    R"(CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  message_id TEXT,
  profile TEXT,
  event_type TEXT NOT NULL,
  redacted_json TEXT NOT NULL,
  created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  profile TEXT NOT NULL,
  bot_name TEXT NOT NULL,
  scope_type TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  tmux_session TEXT NOT NULL,
  pane_target TEXT NOT NULL,
  generation TEXT NOT NULL,
  runtime TEXT NOT NULL,
  state TEXT NOT NULL,
  last_nudge_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS outbox (
  idempotency_key TEXT PRIMARY KEY,
  sender_profile TEXT NOT NULL,
  recipient_profiles_json TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS transient_runtimes (
  run_id TEXT PRIMARY KEY,
  profile TEXT NOT NULL,
  role TEXT NOT NULL,
  bot_name TEXT NOT NULL,
  session_name TEXT NOT NULL,
  pane_target TEXT NOT NULL,
  runtime TEXT NOT NULL,
  runtime_command_json TEXT NOT NULL,
  runtime_command_path TEXT NOT NULL,
  vantle_command_path TEXT NOT NULL,
  output_log_path TEXT NOT NULL,
  runtime_path TEXT NOT NULL,
  cwd TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_transient_runtimes_profile_role ON "
    "transient_runtimes(profile, role)",
};

// Indexes of the message queries, applied after the schema: the recipient rows
// of a profile by delivery state (ready queues, cloud notifications), claimed
// rows by holder (claimed lists, active-claim checks), and messages in creation
// order per recipient profile (inbox pages) and per sender (sent pages).
constexpr std::string_view kMessageIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_message_recipients_profile_state ON "
    "message_recipients(profile, delivery_state)",
    "CREATE INDEX IF NOT EXISTS idx_message_recipients_state_holder ON "
    "message_recipients(delivery_state, claim_holder)",
    "CREATE INDEX IF NOT EXISTS idx_messages_profile_created ON "
    "messages(profile, created_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_sender_created ON "
    "messages(sender, created_at, id)",
};

// Closes db after a failed step; the step's error is what the caller sees.
std::unexpected<Error> CloseAndFail(Database& db, Error err) {
  (void)db.Close();
  return Fail(std::move(err));
}

Result<int> ReadUserVersion(Database& db) {
  Result<CachedStatement> st = db.PrepareCached("PRAGMA user_version");
  if (!st) return Fail(st.error());
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail("vantle bus sqlite user_version returned no row");
  return static_cast<int>(st->ColumnInt64(0));
}

}  // namespace

const Error& ErrStoreNotInitialized() {
  static const Error err("vantle bus sqlite history is not initialized");
  return err;
}

Status validateSupportedSchemaVersion(int version) {
  if (version > kSupportedSchemaVersion) {
    return Fail("vantle bus sqlite schema version " + std::to_string(version) +
                " is newer than supported version " + std::to_string(kSupportedSchemaVersion));
  }
  return Ok();
}

Result<Database> openSQLite(const std::string& path, Database::OpenMode mode) {
  // SQLite's no-follow open refuses a link anywhere in the path: it is given
  // the file's name in the resolved directory, so only a link in place of the
  // file itself is refused (a home reached through a linked ancestor is fine).
  std::string opened = path;
  if (char* dir = ::realpath(DirName(path).c_str(), nullptr); dir != nullptr) {
    opened = JoinPath(dir, BaseName(path));
    ::free(dir);
  }
  // One Database is one connection: the store never holds more than that.
  Result<Database> db = Database::Open(opened, mode, Database::Links::kRefuse);
  if (!db) {
    struct stat st;
    if (::lstat(opened.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail("vantle bus sqlite history must not be a symlink: " + path);
    }
  }
  return db;
}

Status Store::Close() { return db_.Close(); }

Result<int> Store::SchemaVersion() { return ReadUserVersion(db_); }

Status Store::init() {
  Result<int> version = SchemaVersion();
  if (!version) return Fail(version.error());
  if (Status s = validateSupportedSchemaVersion(*version); !s) return s;
  for (std::string_view setting : kConnectionSettings) {
    if (Status s = db_.Exec(setting); !s) return s;
  }
  Result<Transaction> tx = Transaction::Begin(db_);
  if (!tx) return Fail(tx.error());
  for (std::string_view statement : kSchema) {
    if (Status s = db_.Exec(statement); !s) return s;  // tx rolls back
  }
  for (std::string_view statement : kMessageIndexes) {
    if (Status s = db_.Exec(statement); !s) return s;  // tx rolls back
  }
  if (*version == 0) {
    if (Status s = db_.Exec("PRAGMA user_version = " + std::to_string(kSupportedSchemaVersion));
        !s) {
      return s;
    }
  }
  return tx->Commit();
}

Result<std::unique_ptr<Store>> OpenStore(const Paths& paths) {
  // The base directories include the bus directory that holds the database.
  if (Status s = EnsureBaseDirs(paths); !s) return Fail(s.error());
  Result<Database> db = openSQLite(paths.History);
  if (!db) return Fail(db.error());
  auto store = std::make_unique<Store>(std::move(*db), paths.History);
  if (Status s = store->init(); !s) return CloseAndFail(store->db(), s.error());
  if (chmod(paths.History.c_str(), 0600) != 0) {
    return CloseAndFail(store->db(), Error::Errno(errno, "chmod", paths.History));
  }
  return store;
}

Result<std::unique_ptr<Store>> OpenExistingStore(const Paths& paths) {
  struct stat st;
  if (stat(paths.History.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(ErrStoreNotInitialized());
    return Fail(Error::Errno(errno, "stat", paths.History));
  }
  Result<Database> db = openSQLite(paths.History, Database::OpenMode::kReadWrite);
  if (!db) return Fail(db.error());
  auto store = std::make_unique<Store>(std::move(*db), paths.History);
  Result<int> version = store->SchemaVersion();
  if (!version) return CloseAndFail(store->db(), version.error());
  if (*version == 0) return CloseAndFail(store->db(), ErrStoreNotInitialized());
  if (Status s = validateSupportedSchemaVersion(*version); !s) {
    return CloseAndFail(store->db(), s.error());
  }
  return store;
}

}  // namespace vantle::bus
