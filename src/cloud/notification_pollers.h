// The per-profile cloud notification pollers: which profiles should have one,
// the daemon's table of running pollers, each poller's loop and its health
// view. A poller takes its profile's notifications in one at a time (the
// intake), hands the bot's ready-queue head to its managed session, and
// between cycles waits on the notification wake socket.
//
// The poller lock guards the table, the active flag and every status; it is
// a leaf, never held while ingesting, dispatching, waiting, sleeping,
// cancelling or awaiting a poller, nor together with the profile lock.
#ifndef VANTLE_CLOUD_NOTIFICATION_POLLERS_H_
#define VANTLE_CLOUD_NOTIFICATION_POLLERS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cloud/cloud_part.h"
#include "home/profile_state.h"

namespace vantle::bus {

// What health shows of one poller.
struct NotificationPollerStatus {
  std::string Profile;                          // "profile"
  std::string BotName;                          // "bot_name", left out when empty
  std::string State;                            // "state"
  std::string StartedAt;                        // "started_at", bus time
  std::optional<std::string> StoppedAt;         // "stopped_at", left out when unset
  std::optional<std::string> LastPollAt;        // "last_poll_at", left out when unset
  std::optional<std::string> LastLeaseAt;       // "last_lease_at", left out when unset
  std::optional<std::string> LastErrorAt;       // "last_error_at", left out when unset
  std::optional<std::string> LastErrorCode;     // "last_error_code", left out when unset
  std::optional<std::string> LastErrorMessage;  // "last_error_message", left out when unset
};

// The record with its keys in field order.
OrderedJSON ToJSON(const NotificationPollerStatus& status);
// A JSON array of statuses; [] when empty.
OrderedJSON notificationPollerStatusesJSON(const std::vector<NotificationPollerStatus>& statuses);

// One entry of the daemon's poller table. cancel ends the poller's task and
// wait returns once it has ended; either may be unset. status changes only
// through updateNotificationPollerStatus.
struct NotificationPoller {
  NotificationPollerStatus status;
  std::function<void()> cancel;
  std::function<void()> wait;
};

// Profile handle to bot name for every registry bot with managed sessions
// enabled, a non-empty handle and a loaded profile of that handle.
std::map<std::string, std::string> desiredNotificationPollers(const ProfileState& state);

// Does nothing unless pollers are enabled and a client is present; otherwise
// marks pollers active and syncs them with the profile state. No lock held.
void activateNotificationPollers(CloudPart& cloud);

// Does nothing unless pollers are enabled and a client is present; otherwise
// builds the desired set under the profile read lock and syncs with it. No lock
// held.
void syncNotificationPollersFromProfileState(CloudPart& cloud);

// Does nothing unless pollers are active; removes every poller whose profile is
// not desired or whose bot differs, starts a poller ("starting", on a context
// of its own) for every desired profile without one, then cancels and awaits
// the removed ones after the poller lock is released. No lock held.
void syncNotificationPollers(CloudPart& cloud, const std::map<std::string, std::string>& desired);

// Marks pollers inactive and removes all of them, then cancels and awaits each.
// No lock held.
void stopAllNotificationPollers(CloudPart& cloud);

// What health shows of the pollers.
struct NotificationPollerHealth {
  bool Enabled = false;                           // enabled and a client is present
  std::vector<NotificationPollerStatus> Pollers;  // ordered by profile; empty when none
};

// Reads the poller table under the poller lock. No lock held.
NotificationPollerHealth notificationPollerHealth(CloudPart& cloud);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_NOTIFICATION_POLLERS_H_
