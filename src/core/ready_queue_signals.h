// Word that a message has entered a profile's ready queue through a local
// change (a send, a release, a requeue), for the waits that would not see it
// otherwise: a main runtime's queue poller asleep on the service's wake socket
// is woken through it. The message part keeps the daemon's one registry.
#ifndef VANTLE_CORE_READY_QUEUE_SIGNALS_H_
#define VANTLE_CORE_READY_QUEUE_SIGNALS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vantle::bus {

class ReadyQueueSignals {
 public:
  // One waiter's registration for a profile: from its construction until its
  // destruction, every Raise of that profile calls its end function.
  class Subscription {
   public:
    // Registers end (typically a context's cancel function) for profile; end
    // runs under the registry's lock, so it must not call into the registry.
    Subscription(ReadyQueueSignals& signals, std::string_view profile, CancelFunc end);
    // Unregisters: end is not called after this returns.
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    ReadyQueueSignals& signals_;
    const std::string profile_;
    uint64_t id_ = 0;
  };

  ReadyQueueSignals() = default;
  ReadyQueueSignals(const ReadyQueueSignals&) = delete;
  ReadyQueueSignals& operator=(const ReadyQueueSignals&) = delete;

  // Calls the end function of every subscription of profile. Raised once the
  // change is committed, so that a waiter that subscribed before it read the
  // queue either saw the message or is ended. Its lock is a leaf: may be
  // called with any other lock held.
  void Raise(std::string_view profile) EXCLUDES(mu_);

 private:
  Mutex mu_;
  uint64_t lastID_ GUARDED_BY(mu_) = 0;
  // The end functions by profile, then by subscription id.
  std::map<std::string, std::map<uint64_t, CancelFunc>, std::less<>> ends_ GUARDED_BY(mu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_CORE_READY_QUEUE_SIGNALS_H_
