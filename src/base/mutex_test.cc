#include "base/mutex.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace mutex_test
}  // namespace vantle
