/*
 * Each Subscription files its end function under its profile with a fresh id. Raise calls the
 * matching ones under the same mutex, and the destructor removes the entry and drops an emptied
 * profile.
 */
#include "core/ready_queue_signals.h"

#include <utility>

namespace vantle::bus {

ReadyQueueSignals::Subscription::Subscription(ReadyQueueSignals& signals, std::string_view profile,
                                              std::string_view bot, CancelFunc end)
    : signals_(signals), profile_(profile) {
  MutexLock lock(signals_.mu_);
  // Ids start at 1 and only grow, so two subscriptions for one profile and bot never collide.
  id_ = ++signals_.lastID_;
  signals_.waiters_[profile_].emplace(id_, Waiter{std::string(bot), std::move(end)});
}

ReadyQueueSignals::Subscription::~Subscription() {
  MutexLock lock(signals_.mu_);
  auto profile = signals_.waiters_.find(profile_);
  if (profile == signals_.waiters_.end()) return;
  profile->second.erase(id_);
  if (profile->second.empty()) signals_.waiters_.erase(profile);
}

void ReadyQueueSignals::Raise(std::string_view profile, std::string_view bot) {
  MutexLock lock(mu_);
  auto found = waiters_.find(profile);
  if (found == waiters_.end()) return;
  for (const auto& [id, waiter] : found->second) {
    // An empty waiter bot matches every bot.
    if (!waiter.bot.empty() && waiter.bot != bot) continue;
    if (waiter.end) waiter.end();
  }
}

}  // namespace vantle::bus
