#include "cloud/notification_pollers.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vantle::bus {

namespace {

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

void activateNotificationPollers(CloudPart& cloud) {
  if (!cloud.pollersConfigured()) return;
  {
    std::lock_guard<std::mutex> lock(cloud.pollerMu());
    cloud.pollersActive() = true;
  }
  syncNotificationPollersFromProfileState(cloud);
}

void syncNotificationPollersFromProfileState(CloudPart& cloud) {
  if (!cloud.pollersConfigured()) return;
  std::map<std::string, std::string> desired;
  {
    std::shared_lock<std::shared_mutex> lock(cloud.profiles().mu());
    desired = desiredNotificationPollers(cloud.profiles().state());
  }
  syncNotificationPollers(cloud, desired);
}

void syncNotificationPollers(CloudPart& cloud, const std::map<std::string, std::string>& desired) {
  std::vector<std::shared_ptr<NotificationPoller>> removed;
  {
    std::lock_guard<std::mutex> lock(cloud.pollerMu());
    if (!cloud.pollersActive()) return;
    for (auto it = cloud.pollers().begin(); it != cloud.pollers().end();) {
      auto want = desired.find(it->first);
      if (want == desired.end() || want->second != it->second->status.BotName) {
        removed.push_back(std::move(it->second));
        it = cloud.pollers().erase(it);
      } else {
        ++it;
      }
    }
    // Polling the notification API is not part of this build, so the desired
    // profiles that have no poller get none here.
  }
  stopPollers(removed);
}

void stopAllNotificationPollers(CloudPart& cloud) {
  std::vector<std::shared_ptr<NotificationPoller>> removed;
  {
    std::lock_guard<std::mutex> lock(cloud.pollerMu());
    cloud.pollersActive() = false;
    for (auto& [profile, poller] : cloud.pollers()) removed.push_back(std::move(poller));
    cloud.pollers().clear();
  }
  stopPollers(removed);
}

NotificationPollerHealth notificationPollerHealth(CloudPart& cloud) {
  NotificationPollerHealth health;
  health.Enabled = cloud.pollersConfigured();
  std::lock_guard<std::mutex> lock(cloud.pollerMu());
  for (const auto& [profile, poller] : cloud.pollers()) {
    health.Pollers.push_back(poller->status);  // the map keeps profile order
  }
  return health;
}

}  // namespace vantle::bus
