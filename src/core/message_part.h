// The daemon's message part: the message store, its background WAL
// checkpointer, the read-only connections that read pages beside it, the
// bus lock, and the signals that tell waits of messages entering a ready
// queue. The bus lock also serialises the claim-operation journal; it is
// never held across a notification API call or while typing into tmux.
#ifndef VANTLE_CORE_MESSAGE_PART_H_
#define VANTLE_CORE_MESSAGE_PART_H_

#include <atomic>
#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/diagnostics_part.h"
#include "core/ready_queue_signals.h"
#include "store/store.h"
#include "store/store_readers.h"
#include "store/wal_checkpointer.h"

namespace vantle::bus {

class MessagePart {
 public:
  // A part with no store yet; its lock waits and stages are timed through diagnostics.
  explicit MessagePart(DiagnosticsPart& diagnostics) : diagnostics_(diagnostics) {}
  MessagePart(const MessagePart&) = delete;
  MessagePart& operator=(const MessagePart&) = delete;

  // The bus lock. Taken after the session lock, before the profile lock.
  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

  // The open store, or null before start-up and after close. The caller holds mu().
  Store* store() REQUIRES(mu_) { return store_.get(); }
  // Installs the store opened at start-up, stopping the checkpointer of the
  // store it replaces, and points the readers at its file. The caller holds mu().
  void setStore(std::unique_ptr<Store> store) REQUIRES(mu_) {
    stopCheckpointer();
    store_ = std::move(store);
    if (store_) {
      readers_.Open(store_->Path());
    } else {
      readers_.Close();
    }
    int version = 0;
    if (store_) {
      if (Result<int> read = store_->SchemaVersion()) version = *read;
    }
    schemaVersion_.store(version, std::memory_order_relaxed);
  }
  // The installed store's schema version, read when it was installed (nothing
  // changes it while the store is open); 0 when no store is open or it could
  // not be read. Needs no lock, so that health never waits for the bus lock.
  int schemaVersion() const { return schemaVersion_.load(std::memory_order_relaxed); }
  // Starts the background WAL checkpointer on the installed store: its
  // commits then never checkpoint on a request's path. When the checkpointer
  // cannot start, the store keeps SQLite's automatic checkpoint and the error
  // is returned. The caller holds mu().
  Status startCheckpointer() REQUIRES(mu_) {
    stopCheckpointer();
    if (!store_) return Ok();
    Result<std::unique_ptr<WalCheckpointer>> started = WalCheckpointer::Start(*store_);
    if (!started) return Fail(started.error());
    checkpointer_ = std::move(*started);
    return Ok();
  }
  // The running checkpointer, or null. The caller holds mu().
  WalCheckpointer* checkpointer() REQUIRES(mu_) { return checkpointer_.get(); }
  // Closes the readers (a read under way ends on its own connection), stops
  // the checkpointer (its thread joined), then closes the store's database
  // (nothing when none is open). The closed store stays installed, so a
  // request still waiting for the lock fails on it rather than finding no
  // store. The caller holds mu().
  Status closeStore() REQUIRES(mu_) {
    readers_.Close();
    stopCheckpointer();
    schemaVersion_.store(0, std::memory_order_relaxed);
    return store_ ? store_->Close() : Ok();
  }

  // The read-only connections to the installed store's file: a read through
  // them is one snapshot of the store and takes no bus lock, so the writer
  // goes on meanwhile. They fail while no store is open. Needs no lock.
  StoreReaders& readers() { return readers_; }

  // The diagnostics every timed bus-lock wait and store stage reports to.
  DiagnosticsPart& diagnostics() { return diagnostics_; }

  // Raised for a profile once a local change has put a message into its
  // ready queue (a send, a release, a requeue). Needs no lock; its own is a
  // leaf, so it may be raised under the bus lock.
  ReadyQueueSignals& readyQueueSignals() { return readyQueueSignals_; }

 private:
  // Stops and drops the checkpointer, if any. The caller holds mu().
  void stopCheckpointer() REQUIRES(mu_) { checkpointer_.reset(); }

  DiagnosticsPart& diagnostics_;
  Mutex mu_;
  std::unique_ptr<Store> store_ GUARDED_BY(mu_);
  std::atomic<int> schemaVersion_{0};
  StoreReaders readers_;
  ReadyQueueSignals readyQueueSignals_;
  // Declared after the store: destroyed (stopped) before it.
  std::unique_ptr<WalCheckpointer> checkpointer_ GUARDED_BY(mu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_CORE_MESSAGE_PART_H_
