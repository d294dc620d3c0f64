#include "core/ready_queue_signals.h"

#include <utility>

namespace vantle::bus {

ReadyQueueSignals::Subscription::Subscription(ReadyQueueSignals& signals,
                                              std::string_view profile, CancelFunc end)
    : signals_(signals), profile_(profile) {
  MutexLock lock(signals_.mu_);
  id_ = ++signals_.lastID_;
  signals_.ends_[profile_].emplace(id_, std::move(end));
}

ReadyQueueSignals::Subscription::~Subscription() {
  MutexLock lock(signals_.mu_);
  auto profile = signals_.ends_.find(profile_);
  if (profile == signals_.ends_.end()) return;
  profile->second.erase(id_);
  if (profile->second.empty()) signals_.ends_.erase(profile);
}

void ReadyQueueSignals::Raise(std::string_view profile) {
  MutexLock lock(mu_);
  auto found = ends_.find(profile);
  if (found == ends_.end()) return;
  for (const auto& [id, end] : found->second) {
    if (end) end();
  }
}

}  // namespace vantle::bus
