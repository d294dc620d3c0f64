// Checkpoints of the store's write-ahead log, kept off the request path: the
// store's connection no longer copies the log into the database file on a
// commit; its commit hook only wakes a background thread, which runs a passive
// checkpoint (it never waits for a reader or a writer) on a second connection
// of its own to the same file. The journal mode and the synchronous setting of
// the store stay as they are.
#ifndef VANTLE_STORE_WAL_CHECKPOINTER_H_
#define VANTLE_STORE_WAL_CHECKPOINTER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace vantle::bus {

class WalCheckpointer {
 public:
  // SQLite's own automatic checkpoint threshold, in log pages.
  static constexpr int kDefaultThresholdPages = 1000;

  // Opens the second connection to store's file and starts the thread, then
  // turns off the automatic checkpoint of store's connection and hooks its
  // commits: a commit that leaves thresholdPages or more in the log wakes the
  // thread. On failure nothing of store's connection has changed. The caller
  // serialises this with every other use of store's connection (the daemon:
  // the bus lock), and store outlives the checkpointer.
  static Result<std::unique_ptr<WalCheckpointer>> Start(
      Store& store, int thresholdPages = kDefaultThresholdPages);

  // Stop().
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Ends the thread, cutting short a checkpoint in progress (what it copied
  // stays valid), and joins it; closes the second connection; and, when
  // store's connection is still open, gives it back SQLite's automatic
  // checkpoint in place of the hook. Returns promptly; later calls do
  // nothing. The caller serialises it as for Start.
  void Stop();

  // The checkpoints that ran to the end so far, whether or not a reader kept
  // some of the log from being copied.
  uint64_t completedCheckpoints() const { return completed_.load(); }

 private:
  WalCheckpointer(Database& storeDB, Database own, int thresholdPages);
  // The commit hook of store's connection (sqlite3_wal_hook).
  static int onCommit(void* self, struct sqlite3* db, const char* name, int pages);
  void run();

  Database& storeDB_;
  Database own_;  // the second connection; only the thread uses it, until Stop
  const int thresholdPages_;
  Mutex mu_;
  CondVar wake_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> completed_{0};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vantle::bus

#endif  // VANTLE_STORE_WAL_CHECKPOINTER_H_
