// Read-only connections to the message store's file, for reads that run
// beside the store's own connection without the bus lock. In WAL mode a read
// transaction sees the last commit made before it began and nothing after, so
// a read of several queries is one consistent snapshot while the writer goes
// on; the connections never write.
#ifndef VANTLE_STORE_STORE_READERS_H_
#define VANTLE_STORE_STORE_READERS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/store.h"

namespace vantle::bus {

class StoreReaders {
 public:
  // Connections kept open between reads, at most; others are closed when
  // their read ends.
  static constexpr std::size_t kMaxIdle = 2;

  // Readers of no store yet: Read fails until Open.
  StoreReaders() = default;
  StoreReaders(const StoreReaders&) = delete;
  StoreReaders& operator=(const StoreReaders&) = delete;

  // Reads the store file at path (a store's Path(), already initialised) from
  // now on, closing the idle connections to any earlier file.
  void Open(std::string path) EXCLUDES(mu_);
  // Closes the idle connections; Read fails from now on, and a connection
  // still reading is closed when its read ends.
  void Close() EXCLUDES(mu_);

  // Runs read (Result<T>(Store&), given a read-only store) inside one read
  // transaction on a connection that no other read uses meanwhile: an idle
  // one, or a new one (busy timeout 5 s) opened without following a link in
  // place of the file. The transaction's snapshot is taken before read runs.
  // Fails with "message store is not open" before Open and after Close, or
  // with the error of opening the connection or of beginning or ending the
  // transaction. Needs no lock; the caller may hold any.
  template <typename T, typename F>
  Result<T> Read(F&& read) EXCLUDES(mu_) {
    Result<std::unique_ptr<Store>> reader = beginRead();
    if (!reader) return Fail(reader.error());
    Result<T> out = std::forward<F>(read)(**reader);
    Status ended = endRead(std::move(*reader));
    if (out && !ended) return Fail(ended.error());
    return out;
  }

  // Test seam: hook (when set) runs on the reading thread once a read's
  // snapshot is taken, before the read itself.
  void setSnapshotHookForTest(std::function<void()> hook) EXCLUDES(mu_);

  // Connections open now and idle, for tests.
  std::size_t idleForTest() EXCLUDES(mu_);

 private:
  // Takes or opens a connection and begins its read transaction.
  Result<std::unique_ptr<Store>> beginRead() EXCLUDES(mu_);
  // Ends reader's transaction and keeps the connection idle (the cache of a
  // large read released) or closes it.
  Status endRead(std::unique_ptr<Store> reader) EXCLUDES(mu_);

  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Store>> idle_ GUARDED_BY(mu_);  // all of path_
  std::function<void()> snapshotHook_ GUARDED_BY(mu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_STORE_STORE_READERS_H_
