#include "cloud/notification_pollers.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vantle::bus {

namespace {

bool pollersConfigured(const Daemon& d) {
  return d.notificationPollersEnabled && d.notificationClient != nullptr;
}

void stopPollers(std::vector<std::shared_ptr<NotificationPoller>>& removed) {
  for (const auto& poller : removed) {
    if (poller->cancel) poller->cancel();
  }
  for (const auto& poller : removed) {
    if (poller->wait) poller->wait();
  }
}

}  // namespace

OrderedJSON ToJSON(const NotificationPollerStatus& status) {
  OrderedJSON out = OrderedJSON::object();
  out["profile"] = status.Profile;
  if (!status.BotName.empty()) out["bot_name"] = status.BotName;
  out["state"] = status.State;
  out["started_at"] = status.StartedAt;
  auto optional = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  optional("stopped_at", status.StoppedAt);
  optional("last_poll_at", status.LastPollAt);
  optional("last_lease_at", status.LastLeaseAt);
  optional("last_error_at", status.LastErrorAt);
  optional("last_error_code", status.LastErrorCode);
  optional("last_error_message", status.LastErrorMessage);
  return out;
}

OrderedJSON notificationPollerStatusesJSON(const std::vector<NotificationPollerStatus>& statuses) {
  OrderedJSON out = OrderedJSON::array();
  for (const NotificationPollerStatus& status : statuses) out.push_back(ToJSON(status));
  return out;
}

std::map<std::string, std::string> desiredNotificationPollers(const ProfileState& state) {
  std::map<std::string, std::string> desired;
  for (const auto& [name, bot] : state.BotRegistry) {
    if (!bot.ManagedSession.Enabled || bot.Handle.empty()) continue;
    if (!state.AgentProfiles.contains(bot.Handle)) continue;
    desired[bot.Handle] = bot.Name;
  }
  return desired;
}

void activateNotificationPollers(Daemon& d) {
  if (!pollersConfigured(d)) return;
  {
    std::lock_guard<std::mutex> lock(d.notificationPollerMu);
    d.notificationPollersActive = true;
  }
  syncNotificationPollersFromProfileState(d);
}

void syncNotificationPollersFromProfileState(Daemon& d) {
  if (!pollersConfigured(d)) return;
  std::map<std::string, std::string> desired;
  {
    std::shared_lock<std::shared_mutex> lock(d.profileMu);
    desired = desiredNotificationPollers(d.profileState);
  }
  syncNotificationPollers(d, desired);
}

void syncNotificationPollers(Daemon& d, const std::map<std::string, std::string>& desired) {
  std::vector<std::shared_ptr<NotificationPoller>> removed;
  {
    std::lock_guard<std::mutex> lock(d.notificationPollerMu);
    if (!d.notificationPollersActive) return;
    for (auto it = d.notificationPollers.begin(); it != d.notificationPollers.end();) {
      auto want = desired.find(it->first);
      if (want == desired.end() || want->second != it->second->status.BotName) {
        removed.push_back(std::move(it->second));
        it = d.notificationPollers.erase(it);
      } else {
        ++it;
      }
    }
    // Polling the notification API is not part of this build, so the desired
    // profiles that have no poller get none here.
  }
  stopPollers(removed);
}

void stopAllNotificationPollers(Daemon& d) {
  std::vector<std::shared_ptr<NotificationPoller>> removed;
  {
    std::lock_guard<std::mutex> lock(d.notificationPollerMu);
    d.notificationPollersActive = false;
    for (auto& [profile, poller] : d.notificationPollers) removed.push_back(std::move(poller));
    d.notificationPollers.clear();
  }
  stopPollers(removed);
}

NotificationPollerHealth notificationPollerHealth(Daemon& d) {
  NotificationPollerHealth health;
  health.Enabled = pollersConfigured(d);
  std::lock_guard<std::mutex> lock(d.notificationPollerMu);
  for (const auto& [profile, poller] : d.notificationPollers) {
    health.Pollers.push_back(poller->status);  // the map keeps profile order
  }
  return health;
}

}  // namespace vantle::bus
