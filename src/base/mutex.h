// Locks that clang's thread-safety analysis follows: Mutex and SharedMutex
// over the standard library's, the scoped holders MutexLock, ReaderMutexLock
// and WriterMutexLock, and CondVar, whose waits release and retake a held
// Mutex. Members a lock guards are marked GUARDED_BY it and functions that
// expect it held REQUIRES it (base/thread_annotations.h); `make test` checks
// every tier against them.
//
// A lock the analysis checks is held through a scoped holder, never a
// std::unique_lock with a statement that the lock is held (AssertHeld): the
// analysis cannot see the unlock of a std::unique_lock, so such a statement
// would hide every line after it. A lock released and taken again inside
// one function is held by a MutexLock, whose Unlock and Lock the analysis
// follows. A lock that goes from one function to another travels as a
// MutexLock too, returned by the function that takes it or handed to the
// function that releases it, with those functions annotated so that the
// analysis follows it (see MutexLock). `make test` also checks that a read
// after an unlock is reported (scripts/thread-safety-check.sh).
//
// The analysis knows a lock by the expression that names it. The same lock
// reached another way is another name to it: the cloud part reaches the bus
// lock as cloud.messages().mu() and the session lock as
// cloud.sessions().sessionMu(), where the daemon says d.messages.mu() and
// d.sessions.mu(). Code that calls work naming a lock the other way takes it
// under both names at once (MutexLock's two-name constructor, or a function
// that returns such a holder), so that an unlock releases both.
#ifndef VANTLE_BASE_MUTEX_H_
#define VANTLE_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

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
  // Tells the analysis that the calling thread holds the lock, which a
  // caller took where the analysis does not follow it; checks nothing at run
  // time and hides any unlock after it, so it is only for a lock no line
  // after it releases (see above).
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

  // The same under the standard names, for std::unique_lock and std::shared_lock.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from its construction to its destruction, and may release
// it and take it again in between (Unlock, Lock); the destructor releases it
// only when it is held then. The analysis follows every one of these steps,
// so a read of guarded state after an Unlock is reported.
//
// A holder may travel from one function to another, in ways the analysis
// follows too:
//  - a function that takes the lock returns the holder it builds, annotated
//    ACQUIRE of the lock (the analysis does not follow the holder out of
//    that function's own body, which is marked NO_THREAD_SAFETY_ANALYSIS);
//  - a function that keeps the lock to the end, releasing it on the way,
//    takes the holder by value, annotated RELEASE of the lock, and adopts it
//    at once into a holder of its own: MutexLock held(std::move(lock), mu);
//  - a function that gives the lock back held takes the holder by reference,
//    annotated REQUIRES of the lock, and releases and retakes it naming the
//    lock: lock.Unlock(mu) ... lock.Lock(mu).
// Moved-from holders hold nothing. Not copied.
class SCOPED_CAPABILITY MutexLock {
 public:
  // Takes mu.
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu_->Lock(); }
  // Takes mu, which alias names too (the same lock reached another way;
  // see above): the holder stands for both names. Aborts when they differ.
  MutexLock(Mutex& mu, Mutex& alias) ACQUIRE(mu, alias) : mu_(&mu) {
    checkSame(mu, alias);
    mu_->Lock();
  }
  // Takes over mu, which the calling thread has just taken.
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(&mu) {}
  // Takes over from's hold of mu, which the calling thread holds there;
  // aborts when from holds another lock or none.
  MutexLock(MutexLock&& from, Mutex& mu) REQUIRES(mu) : mu_(from.mu_), held_(from.held_) {
    from.held_ = false;
    checkHolds(mu);
  }
  // The same for a holder that holds mu under two names.
  MutexLock(MutexLock&& from, Mutex& mu, Mutex& alias) REQUIRES(mu, alias)
      : MutexLock(std::move(from), mu) {
    checkSame(mu, alias);
  }
  // The analysis does not follow a plain move: use it only to hand a holder
  // to a function (see above).
  MutexLock(MutexLock&& from) noexcept : mu_(from.mu_), held_(from.held_) { from.held_ = false; }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  MutexLock& operator=(MutexLock&&) = delete;

  // Releases the lock before the scope ends; it must be held.
  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  // Takes the lock again after Unlock.
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }
  // The same for a holder handed in by reference, which the analysis knows
  // only by the lock it holds: mu names that lock (aborts when it is another).
  void Unlock(Mutex& mu) RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS {
    checkHolds(mu);
    Unlock();
  }
  void Lock(Mutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != &mu) std::abort();
    Lock();
  }
  // True while the lock is held through this holder.
  bool held() const { return held_; }

 private:
  static void checkSame(Mutex& mu, Mutex& alias) {
    if (&mu != &alias) std::abort();
  }
  void checkHolds(Mutex& mu) const {
    if (mu_ != &mu || !held_) std::abort();
  }

  Mutex* mu_;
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
// caller holds (directly or through a MutexLock): it is released while the
// thread sleeps and held again when the wait returns, so the analysis sees
// it held throughout. Wait may return without a signal; callers loop on
// their condition:
//   while (!ready_) cv_.Wait(mu_);
// The timed waits take the condition as a predicate:
//   cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return ready_; });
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
  // Sleeps until pred() holds, a signal and pred() at a time, or until
  // timeout has passed (from the call); true when pred() holds. pred runs
  // with mu held (annotate it REQUIRES(mu) when it reads what mu guards).
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred)
      REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, std::move(pred));
  }
  // The same until deadline on its clock.
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool met = cv_.wait_until(lock, deadline, std::move(pred));
    lock.release();
    return met;
  }
  // Wakes one waiting thread; all of them.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_MUTEX_H_
