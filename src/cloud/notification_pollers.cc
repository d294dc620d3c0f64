/*
 * Runs the per-profile notification pollers. The sync and stop functions edit the poller table
 * under the poller lock and start each poller's loop on a detached thread with a cancellable
 * context of its own; they cancel and await removed pollers only after that lock is released. Each
 * loop cycle ingests one notification and dispatches the bot's ready head. When nothing was leased
 * and the client can announce wakes, the cycle then waits on the wake socket. Status writes are
 * applied only while the table still holds that very poller, so a removed poller's late writes are
 * dropped.
 */
#include "cloud/notification_pollers.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/detached_thread.h"
#include "base/sleep_context.h"
#include "cloud/cloud_ingest.h"
#include "core/notification_target.h"
#include "cloud/notification_wake.h"
#include "home/log.h"
#include "store/bus_time.h"

namespace vantle::bus {

namespace {

// Defined below.
void runNotificationPoller(CloudPart& cloud, const Context& ctx, const NotificationPoller& poller);

// The wall clock as bus time, for status stamps.
std::string pollerStamp() {
  // busTime is given a nanosecond time_point, so the system clock's native period is cast to it
  // first.
  return busTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void pollerLog(CloudPart& cloud, std::string_view level, std::string_view event, const SortedJSON& data) {
  // A part with no logger drops the event.
  if (structuredLogger* log = cloud.diagnostics().logger()) log->write(level, event, data);
}

// The signal a poller's task gives when it has ended.
struct pollerDone {
  std::mutex mu;
  std::condition_variable cv;
  // done never goes back to false, so wait returns at once for any waiter that arrives after
  // close.
  bool done = false;
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Setting done under mu before notifying means a waiter cannot test the flag and then miss
      // the wakeup.
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

// A new poller of profile for botName, its task started on a context that
// derives from no other (only its cancel ends it). The caller holds the
// poller lock and puts the poller in the table.
std::shared_ptr<NotificationPoller> startNotificationPoller(CloudPart& cloud, const std::string& profile,
                                                            const std::string& botName) {
  auto poller = std::make_shared<NotificationPoller>();
  poller->status.Profile = profile;
  poller->status.BotName = botName;
  poller->status.State = "starting";
  poller->status.StartedAt = pollerStamp();
  // The context derives from Background, not from the caller's, so the poller outlives whichever
  // call triggered the sync and ends only through its own cancel.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::make_shared<pollerDone>();
  poller->cancel = cancel;
  // wait holds done by shared_ptr, so it still works after the thread has exited and the table
  // entry is gone.
  poller->wait = [done] { done->wait(); };
  // The thread holds the poller by shared_ptr, keeping it alive after removal from the table, but
  // it holds cloud by reference, so the part's destructor has to stop every poller first.
  Status started = StartDetachedThread([&cloud, ctx, poller, done]() {
    runNotificationPoller(cloud, ctx, *poller);
    done->close();
  });
  // If the thread could not start, marking done now keeps wait from blocking forever; the poller
  // stays in the table with state "starting".
  if (!started) done->close();
  return poller;
}

void stopPollers(std::vector<std::shared_ptr<NotificationPoller>>& removed) {
  // Every poller is cancelled before any is awaited, so they wind down together and the total wait
  // is the longest one rather than the sum.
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
    // Keyed by handle: two bots with the same handle give one entry, and the one iterated last
    // wins.
    desired[bot.Handle] = bot.Name;
  }
  return desired;
}

void activateNotificationPollers(CloudPart& cloud) {
  if (!cloud.pollersConfigured()) return;
  {
    // The flag is set before syncing because syncNotificationPollers returns without doing
    // anything while pollers are inactive.
    MutexLock lock(cloud.pollerMu());
    cloud.pollersActive() = true;
  }
  syncNotificationPollersFromProfileState(cloud);
}

void syncNotificationPollersFromProfileState(CloudPart& cloud) {
  if (!cloud.pollersConfigured()) return;
  std::map<std::string, std::string> desired;
  {
    // The profile read lock is released before syncNotificationPollers takes the poller lock, so
    // the two locks are never held together.
    ReaderMutexLock lock(cloud.profiles().mu());
    desired = desiredNotificationPollers(cloud.profiles().state());
  }
  syncNotificationPollers(cloud, desired);
}

void syncNotificationPollers(CloudPart& cloud, const std::map<std::string, std::string>& desired) {
  std::vector<std::shared_ptr<NotificationPoller>> removed;
  {
    MutexLock lock(cloud.pollerMu());
    // Inactive means either activate has not run yet or stopAllNotificationPollers has; in both
    // cases no poller may be started.
    if (!cloud.pollersActive()) return;
    for (auto it = cloud.pollers().begin(); it != cloud.pollers().end();) {
      auto want = desired.find(it->first);
      // Example: the table has "alice" with bot "a" and desired maps "alice" to "b". The old
      // poller is removed here, and the loop below starts a new one for "b", because the entry is
      // gone.
      if (want == desired.end() || want->second != it->second->status.BotName) {
        removed.push_back(std::move(it->second));
        it = cloud.pollers().erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [profile, botName] : desired) {
      if (cloud.pollers().contains(profile)) continue;
      // The new thread's first status write takes the poller lock, so it waits until this entry is
      // in the table; it is never dropped as if from a stranger.
      cloud.pollers()[profile] = startNotificationPoller(cloud, profile, botName);
    }
  }
  // Stopping happens after the unlock because a loop's final status write needs the poller lock;
  // awaiting while holding it would deadlock.
  stopPollers(removed);
}

void stopAllNotificationPollers(CloudPart& cloud) {
  std::vector<std::shared_ptr<NotificationPoller>> removed;
  {
    MutexLock lock(cloud.pollerMu());
    // Clearing the flag first makes a concurrent sync return instead of starting pollers that
    // nothing would stop.
    cloud.pollersActive() = false;
    for (auto& [profile, poller] : cloud.pollers()) removed.push_back(std::move(poller));
    cloud.pollers().clear();
  }
  stopPollers(removed);
}

namespace {

// Applies change to poller's status under the poller lock, only while the
// table's entry for its profile is this very poller. No lock held.
void updateNotificationPollerStatus(CloudPart& cloud, const NotificationPoller& poller,
                                    const std::function<void(NotificationPollerStatus&)>& change) {
  MutexLock lock(cloud.pollerMu());
  auto it = cloud.pollers().find(poller.status.Profile);
  // The pointer test keeps an old poller of a profile from overwriting the status of its
  // replacement, for example with its closing "stopped".
  if (it == cloud.pollers().end() || it->second.get() != &poller) return;
  change(it->second->status);
}

// One poller's loop; its status changes go through updateNotificationPollerStatus.
class notificationPollerLoop {
 public:
  notificationPollerLoop(CloudPart& cloud, const Context& ctx, const NotificationPoller& poller)
      : cloud_(cloud),
        ctx_(ctx),
        poller_(poller),
        profile_(poller.status.Profile),
        botName_(poller.status.BotName),
        timings_(cloud.pollerTimings()) {}

  void run() {
    setState("polling");
    // Wakes are awaited only when the client also implements NotificationWakeClient; otherwise
    // each idle cycle just pauses. The client is read once per loop.
    wakes_ = dynamic_cast<NotificationWakeClient*>(cloud_.client());
    while (!ctx_.Done()) cycle();
    update([](NotificationPollerStatus& s) {
      s.State = "stopped";
      s.StoppedAt = pollerStamp();
    });
  }

 private:
  void cycle() {
    update([](NotificationPollerStatus& s) {
      s.State = "polling";
      s.LastPollAt = pollerStamp();
    });
    std::expected<bool, SocketError> ingested = ingest();
    if (!ingested) {
      recordError(ingested.error());
      pause(timings_.errorPause);
      return;
    }
    // true counts as a lease: the state goes back to "polling" and the last error is cleared.
    if (*ingested) recordLease();

    // The dispatch runs even when nothing was ingested, so a head queued earlier still reaches the
    // session.
    CloudHeadDispatch dispatched = cloud_.sessions().dispatchReadyHead(ctx_, profile_, botName_);
    if (dispatched.error) {
      const SocketError& err = *dispatched.error;
      update([&err](NotificationPollerStatus& s) {
        s.State = "dispatch_error";
        s.LastErrorAt = pollerStamp();
        s.LastErrorCode = err.Code;
        s.LastErrorMessage = err.Message;
      });
      SortedJSON data = SortedJSON::object();
      data["profile"] = profile_;
      data["bot"] = botName_;
      data["message_id"] = dispatched.messageID;
      data["code"] = err.Code;
      data["retryable"] = err.Retryable;
      pollerLog(cloud_, "warn", "notification.poller_dispatch_failed", data);
      pause(timings_.errorPause);
      return;
    }
    // After a lease the cycle polls again at once, without waiting, so a backlog drains one
    // notification per cycle.
    if (*ingested) return;
    if (wakes_ == nullptr) {
      pause(timings_.idlePause);
      return;
    }
    CloudNotificationTarget target = cloudNotificationTarget(cloud_.profiles(), profile_, botName_, true);
    if (!target.ok) {
      pause(timings_.idlePause);
      return;
    }

    setState("waiting_wake");
    Context waitCtx = ctx_;
    CancelFunc endWait = [] {};
    // A zero or negative wakeLimit means no time limit; the wait context still gets a cancel so
    // that endWait has something to end.
    if (timings_.wakeLimit > Duration::zero()) {
      std::tie(waitCtx, endWait) = WithTimeout(ctx_, timings_.wakeLimit);
    } else {
      std::tie(waitCtx, endWait) = WithCancel(ctx_);
    }
    Result<CloudNotificationWake> wake = wakes_->WaitNotificationWake(waitCtx, target.Profile);
    // This is computed before endWait, because cancelling waitCtx makes it Done whether or not the
    // limit was reached.
    const bool limitReached = waitCtx.Done() && !ctx_.Done();
    endWait();

    if (ctx_.Done()) return;
    // Reaching the limit is not an error: the next cycle simply ingests again to catch anything
    // the socket missed.
    if (limitReached) {
      SortedJSON data = SortedJSON::object();
      data["profile"] = profile_;
      pollerLog(cloud_, "info", "notification.poller_wake_reconcile", data);
      return;
    }
    // A wake does no leasing here; the next cycle's ingest takes the announced notification in.
    if (wake) {
      // The wake names the newest notification id, as the service sends it;
      // the log line carries it unchanged.
      SortedJSON data = SortedJSON::object();
      data["profile"] = profile_;
      data["unread_count"] = wake->UnreadCount;
      data["newest_notification_id"] = wake->NewestNotificationID;
      pollerLog(cloud_, "info", "notification.poller_wake", data);
      return;
    }
    // Revoked credentials are marked not retryable and paused for revokedPause instead of the
    // error pause.
    if (wake.error().Is(errNotificationWakeAuthRevoked())) {
      SortedJSON data = SortedJSON::object();
      data["profile"] = profile_;
      data["remediation"] =
          "re-issue agent credentials (e.g. `vantle register` or rotate the agent secret)";
      pollerLog(cloud_, "warn", "notification.poller_auth_revoked", data);
      recordError(socketError(kAgentAuthRevoked,
                              "agent credentials were revoked; re-issue credentials to resume", false));
      setState("auth_revoked");
      pause(timings_.revokedPause);
      return;
    }
    // The socket failed: whatever it would have announced is leased now.
    ingested = ingest();
    if (!ingested) {
      recordError(ingested.error());
      pause(timings_.errorPause);
      return;
    }
    if (*ingested) {
      recordLease();
      return;
    }
    // This is reached only when the wake failed and the fallback ingest leased nothing.
    recordError(socketError(kUpstreamError, "notification wake failed", true));
    setState("wake_error");
    pause(timings_.errorPause);
  }

  std::expected<bool, SocketError> ingest() {
    return ingestCloudNotification(cloud_, ctx_, profile_, botName_, true, Duration::zero(), {});
  }

  // Sleeps d; an ended context is seen by the loop's own test.
  void pause(Duration d) { (void)sleepWithContext(ctx_, d); }

  void update(const std::function<void(NotificationPollerStatus&)>& change) {
    updateNotificationPollerStatus(cloud_, poller_, change);
  }
  void setState(std::string_view state) {
    update([state](NotificationPollerStatus& s) { s.State = std::string(state); });
  }
  void recordError(const SocketError& err) {
    update([&err](NotificationPollerStatus& s) {
      s.State = "error";
      s.LastErrorAt = pollerStamp();
      s.LastErrorCode = err.Code;
      s.LastErrorMessage = err.Message;
    });
    SortedJSON data = SortedJSON::object();
    data["profile"] = profile_;
    data["code"] = err.Code;
    data["retryable"] = err.Retryable;
    pollerLog(cloud_, "warn", "notification.poller_error", data);
  }
  void recordLease() {
    update([](NotificationPollerStatus& s) {
      s.State = "polling";
      s.LastLeaseAt = pollerStamp();
      s.LastErrorAt.reset();
      s.LastErrorCode.reset();
      s.LastErrorMessage.reset();
    });
  }

  CloudPart& cloud_;
  const Context& ctx_;
  const NotificationPoller& poller_;
  const std::string profile_;
  const std::string botName_;
  // The timings are copied at construction, so a later change reaches only pollers started after
  // it.
  const NotificationPollerTimings timings_;
  NotificationWakeClient* wakes_ = nullptr;
};

// The task of one poller until ctx ends; the poller was put in the table by
// syncNotificationPollers. No lock held.
void runNotificationPoller(CloudPart& cloud, const Context& ctx, const NotificationPoller& poller) {
  notificationPollerLoop(cloud, ctx, poller).run();
}

}  // namespace

NotificationPollerHealth notificationPollerHealth(CloudPart& cloud) {
  NotificationPollerHealth health;
  health.Enabled = cloud.pollersConfigured();
  MutexLock lock(cloud.pollerMu());
  for (const auto& [profile, poller] : cloud.pollers()) {
    // Statuses are copied under the poller lock, so the result does not change while health reads
    // it.
    health.Pollers.push_back(poller->status);  // the map keeps profile order
  }
  return health;
}

}  // namespace vantle::bus

namespace vantle::bus {

// A part going away stops its pollers first, so that no task outlives what
// it reads (the daemon's shutdown has normally stopped them already).
CloudPart::~CloudPart() { stopAllNotificationPollers(*this); }

}  // namespace vantle::bus
