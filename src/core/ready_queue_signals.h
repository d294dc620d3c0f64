// Word that a message has entered the ready queue of a profile and bot
// through a local change (a new message sent, a release, a requeue), for the
// waits that would not see it otherwise: a main runtime's queue poller asleep
// on the service's wake socket is woken through it. The message part keeps
// the daemon's one registry.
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
  // One waiter's registration for the ready queue of a profile and bot: from
  // its construction until its destruction, every Raise of that queue calls
  // its end function.
  class Subscription {
   public:
    // Registers end (typically a context's cancel function) for the queue of
    // profile and bot, or of every bot of profile when bot is empty; end runs
    // under the registry's lock, so it must not call into the registry.
    Subscription(ReadyQueueSignals& signals, std::string_view profile, std::string_view bot,
                 CancelFunc end);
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

  // Calls the end function of every subscription of profile whose bot is bot
  // or empty. Raised once the change that put a message of that bot into the
  // profile's ready queue is committed, so that a waiter that subscribed
  // before it read the queue either saw the message or is ended. Its lock is
  // a leaf: may be called with any other lock held.
  void Raise(std::string_view profile, std::string_view bot) EXCLUDES(mu_);

 private:
  Mutex mu_;
  uint64_t lastID_ GUARDED_BY(mu_) = 0;
  // A subscription's bot (empty: every bot) and end function.
  struct Waiter {
    std::string bot;
    CancelFunc end;
  };
  // The waiters by profile, then by subscription id.
  std::map<std::string, std::map<uint64_t, Waiter>, std::less<>> waiters_ GUARDED_BY(mu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_CORE_READY_QUEUE_SIGNALS_H_
