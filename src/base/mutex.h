// Locks that clang's thread-safety analysis follows: Mutex and SharedMutex
// over the standard library's, the scoped holders MutexLock, ReaderMutexLock
// and WriterMutexLock, and CondVar, whose waits release and retake a held
// Mutex. Members a lock guards are marked GUARDED_BY it and functions that
// expect it held REQUIRES it (base/thread_annotations.h); `make test` checks
// every tier against them.
//
// A lock taken and released in one function is held by a scoped holder, which
// the analysis follows. A lock that moves from one function to another (taken
// in one, released in its caller or callee) is held by a std::unique_lock or
// std::shared_lock over these types instead: the analysis cannot follow a
// holder across functions, so the code that holds one states it with
// AssertHeld (or AssertReaderHeld) before it touches what the lock guards.
//
// The analysis knows a lock by the expression that names it. The same lock
// reached another way is another name to it: the cloud part reaches the bus
// lock as cloud.messages().mu() and the session lock as
// cloud.sessions().sessionMu(), where the daemon says d.messages.mu() and
// d.sessions.mu(). Code holding a lock under one name states it under the
// other with AssertHeld before it calls work that names it so.
#ifndef VANTLE_BASE_MUTEX_H_
#define VANTLE_BASE_MUTEX_H_

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace vantle {

class CondVar;

// An exclusive lock over std::mutex; not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, waiting as long as it takes.
  void Lock() ACQUIRE() { mu_.lock(); }
  // Releases the lock, which the calling thread holds.
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling thread holds the lock, where it
  // cannot see that (see above); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The same under the standard names, for std::unique_lock.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A reader-writer lock over std::shared_mutex: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Takes the lock for writing; releases it.
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes the lock for reading; releases it.
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  // Tell the analysis that the calling thread holds the lock for writing, or
  // at least for reading; check nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

  // The same under the standard names, for std::unique_lock and std::shared_lock.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from its construction to its destruction. Unlock and Lock
// release and take it again inside the scope; the destructor releases it
// only when it is held then. Neither copied nor moved; a function may return
// one it builds (the function is then annotated ACQUIRE of the lock).
class SCOPED_CAPABILITY MutexLock {
 public:
  // Takes mu.
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  // Takes over mu, which the calling thread has just taken.
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the lock before the scope ends; it must be held.
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  // Takes the lock again after Unlock.
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex for reading from its construction to its destruction.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderMutexLock() RELEASE() { mu_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for writing from its construction to its destruction.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex. A wait names the Mutex, which the
// caller holds: it is released while the thread sleeps and held again when
// the wait returns, so the analysis sees it held throughout. Waits may return
// without a signal; callers loop on their condition:
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Sleeps until a signal (or a spurious wake-up).
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Wakes one waiting thread; all of them.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_MUTEX_H_
