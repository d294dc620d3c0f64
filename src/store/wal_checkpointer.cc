#include "store/wal_checkpointer.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

namespace vantle::bus {

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::Start(Store& store,
                                                                int thresholdPages) {
  Database& storeDB = store.db();
  if (!storeDB.is_open()) return Fail(Error::Coded("SQLITE_MISUSE", "sql: database is closed"));
  Result<Database> own = Database::Open(store.Path(), Database::OpenMode::kReadWrite);
  if (!own) return Fail(own.error());
  // A first read opens the connection's view of the log, which the
  // checkpoints then work on.
  if (Status s = own->Exec("SELECT count(*) FROM sqlite_master"); !s) return Fail(s.error());
  std::unique_ptr<WalCheckpointer> checkpointer(
      new WalCheckpointer(storeDB, std::move(*own), thresholdPages));
  try {
    checkpointer->thread_ = std::thread([c = checkpointer.get()] { c->run(); });
  } catch (const std::system_error& e) {
    checkpointer->stopped_ = true;  // nothing hooked, no thread to join
    return Fail(Error(std::string("start checkpoint thread: ") + e.what()));
  }
  // Replaces SQLite's automatic checkpoint, which is itself a commit hook.
  sqlite3_wal_autocheckpoint(storeDB.handle(), 0);
  sqlite3_wal_hook(storeDB.handle(), &WalCheckpointer::onCommit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(Database& storeDB, Database own, int thresholdPages)
    : storeDB_(storeDB), own_(std::move(own)), thresholdPages_(thresholdPages) {}

WalCheckpointer::~WalCheckpointer() { Stop(); }

int WalCheckpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages >= c->thresholdPages_) {
    {
      MutexLock lock(c->mu_);
      c->pending_ = true;
    }
    c->wake_.Signal();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!pending_ && !stopping_) wake_.Wait(mu_);
    if (stopping_) return;
    pending_ = false;
    lock.Unlock();
    // A busy or interrupted checkpoint is simply tried again on the next
    // commit past the threshold.
    int rc = sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                       nullptr);
    if (rc == SQLITE_OK) completed_.fetch_add(1);
    lock.Lock();
  }
}

void WalCheckpointer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.Signal();
  // The connection stays open until the join, so the interrupt is safe; it
  // ends a checkpoint in progress at its next page.
  sqlite3_interrupt(own_.handle());
  if (thread_.joinable()) thread_.join();
  (void)own_.Close();
  if (storeDB_.is_open()) {
    sqlite3_wal_autocheckpoint(storeDB_.handle(), kDefaultThresholdPages);
  }
}

}  // namespace vantle::bus
