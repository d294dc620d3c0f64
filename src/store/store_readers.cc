#include "store/store_readers.h"

#include <sqlite3.h>

namespace vantle::bus {
namespace {

// The page cache an idle connection keeps, at most.
constexpr int kKeptCacheBytes = 256 * 1024;

// Opens a read-only connection to the store file at path.
Result<std::unique_ptr<Store>> openReader(const std::string& path) {
  Result<Database> db = openSQLite(path, Database::OpenMode::kReadOnly);
  if (!db) return Fail(db.error());
  // A reader waits out the short moments in which the log's index is being
  // rebuilt, as the store's own connection does.
  if (Status s = db->Exec("PRAGMA busy_timeout = 5000"); !s) return Fail(s.error());
  return std::make_unique<Store>(std::move(*db), path);
}

// Begins a read transaction on reader and takes its snapshot: a deferred
// BEGIN fixes the snapshot only at the first read, so one read is made here.
Status beginSnapshot(Store& reader) {
  if (Status s = reader.db().ExecCached("BEGIN"); !s) return s;
  if (Status s = reader.db().ExecCached("SELECT count(*) FROM sqlite_schema"); !s) {
    (void)reader.db().ExecCached("ROLLBACK");
    return s;
  }
  return Ok();
}

}  // namespace

void StoreReaders::Open(std::string path) {
  std::vector<std::unique_ptr<Store>> dropped;
  MutexLock lock(mu_);
  if (path != path_) dropped = std::exchange(idle_, {});
  path_ = std::move(path);
  open_ = true;
}

void StoreReaders::Close() {
  std::vector<std::unique_ptr<Store>> dropped;
  {
    MutexLock lock(mu_);
    open_ = false;
    dropped = std::exchange(idle_, {});
  }
  for (std::unique_ptr<Store>& reader : dropped) (void)reader->Close();
}

void StoreReaders::setSnapshotHookForTest(std::function<void()> hook) {
  MutexLock lock(mu_);
  snapshotHook_ = std::move(hook);
}

std::size_t StoreReaders::idleForTest() {
  MutexLock lock(mu_);
  return idle_.size();
}

Result<std::unique_ptr<Store>> StoreReaders::beginRead() {
  std::unique_ptr<Store> reader;
  std::string path;
  std::function<void()> hook;
  {
    MutexLock lock(mu_);
    if (!open_) return Fail("message store is not open");
    if (!idle_.empty()) {
      reader = std::move(idle_.back());
      idle_.pop_back();
    }
    path = path_;
    hook = snapshotHook_;
  }
  if (!reader) {
    // Opened outside the lock: other reads need not wait for it.
    Result<std::unique_ptr<Store>> opened = openReader(path);
    if (!opened) return Fail(opened.error());
    reader = std::move(*opened);
  }
  if (Status s = beginSnapshot(*reader); !s) return Fail(s.error());
  if (hook) hook();
  return reader;
}

Status StoreReaders::endRead(std::unique_ptr<Store> reader) {
  Status ended = Ok();
  // A failed statement may have ended the transaction already.
  if (reader->db().InTransaction()) ended = reader->db().ExecCached("COMMIT");
  if (ended && !reader->db().InTransaction()) {
    // The pages a large read went through are not kept while the connection
    // waits for the next read; those of an ordinary page are, since giving
    // them back to the system and taking them again costs more than the read.
    int used = 0, highest = 0;
    if (sqlite3_db_status(reader->db().handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest,
                          0) == SQLITE_OK &&
        used > kKeptCacheBytes) {
      sqlite3_db_release_memory(reader->db().handle());
    }
    MutexLock lock(mu_);
    if (open_ && reader->Path() == path_ && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(reader));
      return ended;
    }
  }
  (void)reader->Close();
  return ended;
}

}  // namespace vantle::bus
