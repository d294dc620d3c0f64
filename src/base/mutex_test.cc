#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace vantle {
namespace mutex_test {

// Whether another thread can take mu right now (it lets go at once).
bool FreeForAnotherThread(Mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.try_lock()) return false;
           mu.unlock();
           return true;
         }).get();
}

// Unlock frees the lock inside the scope, Lock takes it again, and the
// destructor frees it whether or not it is held then.
TEST(MutexTest, ScopedLockReleasesAndRetakes) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeForAnotherThread(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForAnotherThread(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForAnotherThread(mu));
  }
  EXPECT_TRUE(FreeForAnotherThread(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(FreeForAnotherThread(mu));
}

// A wait lets go of the lock while it sleeps, so the signalling thread can
// change the condition, and holds it again when it returns.
TEST(MutexTest, CondVarWaitReleasesTheLockAndRetakesIt) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::promise<bool> heldAfterWait;
  std::thread waiter([&] {
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
    heldAfterWait.set_value(!FreeForAnotherThread(mu));
  });
  {
    MutexLock lock(mu);
    ready = true;
  }
  cv.SignalAll();
  EXPECT_TRUE(heldAfterWait.get_future().get());
  waiter.join();
  EXPECT_TRUE(FreeForAnotherThread(mu));
}

// A holder handed to a function: adopted there and released by the new
// holder; the one moved from lets go of nothing. A holder handed by
// reference is released and taken again under the lock's name.
void releaseHanded(Mutex& mu, MutexLock handed, bool* freeInside) RELEASE(mu) {
  MutexLock lock(std::move(handed), mu);
  EXPECT_TRUE(lock.held());
  lock.Unlock();
  *freeInside = FreeForAnotherThread(mu);
}

void releaseAndRetakeBorrowed(Mutex& mu, MutexLock& lock, bool* freeInside) REQUIRES(mu) {
  lock.Unlock(mu);
  *freeInside = FreeForAnotherThread(mu);
  lock.Lock(mu);
}

TEST(MutexTest, ScopedLockTravelsBetweenFunctions) {
  Mutex mu;
  {
    MutexLock lock(mu);
    bool freeInside = false;
    releaseAndRetakeBorrowed(mu, lock, &freeInside);
    EXPECT_TRUE(freeInside);
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(FreeForAnotherThread(mu));

    releaseHanded(mu, std::move(lock), &freeInside);
    EXPECT_TRUE(freeInside);
    EXPECT_TRUE(FreeForAnotherThread(mu));
  }
  // The moved-from holder did not unlock again: the lock works as before.
  EXPECT_TRUE(FreeForAnotherThread(mu));
  {
    MutexLock lock(mu, mu);  // one lock under two names
    EXPECT_FALSE(FreeForAnotherThread(mu));
  }
  EXPECT_TRUE(FreeForAnotherThread(mu));
}

TEST(MutexDeathTest, ScopedLockRefusesTwoNamesOfDifferentLocks) {
  Mutex a;
  Mutex b;
  EXPECT_DEATH({ MutexLock lock(a, b); }, "");
  EXPECT_DEATH(
      {
        MutexLock lock(a);
        lock.Unlock(b);
      },
      "");
}

// The timed waits: false once the time is over with the condition still
// false, true as soon as a signal finds it true; the lock is held on return
// either way.
TEST(MutexTest, CondVarTimedWaitsTakeAPredicate) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(
        cv.WaitFor(mu, std::chrono::milliseconds(20), [&]() REQUIRES(mu) { return ready; }));
    EXPECT_FALSE(FreeForAnotherThread(mu));
    EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(20),
                              [&]() REQUIRES(mu) { return ready; }));
    EXPECT_FALSE(FreeForAnotherThread(mu));
  }

  for (bool until : {false, true}) {
    SCOPED_TRACE(until ? "WaitUntil" : "WaitFor");
    {
      MutexLock lock(mu);
      ready = false;
    }
    std::promise<bool> met;
    std::promise<bool> heldAfterWait;
    std::thread waiter([&] {
      MutexLock lock(mu);
      auto isReady = [&]() REQUIRES(mu) { return ready; };
      constexpr auto kLong = std::chrono::seconds(60);  // never reached: the signal comes first
      met.set_value(until ? cv.WaitUntil(mu, std::chrono::steady_clock::now() + kLong, isReady)
                          : cv.WaitFor(mu, kLong, isReady));
      heldAfterWait.set_value(!FreeForAnotherThread(mu));
    });
    {
      MutexLock lock(mu);
      ready = true;
    }
    cv.SignalAll();
    EXPECT_TRUE(met.get_future().get());
    EXPECT_TRUE(heldAfterWait.get_future().get());
    waiter.join();
  }
}

}  // namespace mutex_test
}  // namespace vantle
