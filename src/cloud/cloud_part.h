// The daemon's cloud part: the notification API client and the table of
// per-profile notification pollers with its lock. It holds the other parts the
// cloud work reads, handed over at start-up.
#ifndef VANTLE_CLOUD_CLOUD_PART_H_
#define VANTLE_CLOUD_CLOUD_PART_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "cloud/notification_client.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "home/paths.h"
#include "home/registry.h"
#include "store/message.h"

namespace vantle::bus {

// One entry of the poller table (defined with the pollers).
struct NotificationPoller;

// What the cloud work needs of its sibling tiers, handed in by the daemon.
// Each member left unset takes the answer named beside it.
struct CloudPartHooks {
  // Refreshes or removes a message's spool file after a delivery change named
  // by action ("quarantine", ...). Called with the bus lock held; never fails
  // its caller. Unset: no spool file is touched.
  std::function<void(const Context& ctx, std::string_view action, const MessageEnvelope& message)>
      syncSpool;
  // Checks that bot's brain folder is the library projection its registry
  // entry names. Unset: every check fails, so no bot-task target is current.
  std::function<Status(const Paths& paths, const BotRegistryEntry& bot)> brainProjectionCheck;
  // A handle that keeps the daemon record alive while a background task of
  // this part runs. Unset: the task holds no such handle.
  std::function<std::shared_ptr<const void>()> keepAlive;
};

class CloudPart {
 public:
  // The parts are borrowed and must outlive this one. client may be null (no
  // cloud work); pollersEnabled says whether pollers may run at all.
  CloudPart(const Paths& paths, DiagnosticsPart& diagnostics, MessagePart& messages,
            ProfilePart& profiles, std::shared_ptr<NotificationClient> client,
            bool pollersEnabled)
      : paths_(paths),
        diagnostics_(diagnostics),
        messages_(messages),
        profiles_(profiles),
        client_(std::move(client)),
        pollersEnabled_(pollersEnabled) {}
  CloudPart(const CloudPart&) = delete;
  CloudPart& operator=(const CloudPart&) = delete;

  // The notification API client, or null when none is configured.
  NotificationClient* client() const { return client_.get(); }
  // Whether pollers may run: enabled at start-up and a client is present.
  bool pollersConfigured() const { return pollersEnabled_ && client_ != nullptr; }

  // The poller lock: a leaf, never held while a poller is cancelled or awaited.
  std::mutex& pollerMu() RETURN_CAPABILITY(pollerMu_) { return pollerMu_; }
  // Whether pollers are running (between activation and stop). The caller holds pollerMu().
  bool& pollersActive() REQUIRES(pollerMu_) { return pollersActive_; }
  // The running pollers by profile handle. The caller holds pollerMu().
  std::map<std::string, std::shared_ptr<NotificationPoller>>& pollers() REQUIRES(pollerMu_) {
    return pollers_;
  }

  // The hooks into the sibling tiers. Set once by the daemon before it serves
  // (tests set their own); read without a lock afterwards.
  const CloudPartHooks& hooks() const { return hooks_; }
  void setHooks(CloudPartHooks hooks) { hooks_ = std::move(hooks); }

  // The notification client, shared, for background tasks that may outlive a call.
  const std::shared_ptr<NotificationClient>& clientShared() const { return client_; }

  // The Vantle home (the claim-operation journal lives in it) and the borrowed parts.
  const Paths& paths() const { return paths_; }
  DiagnosticsPart& diagnostics() { return diagnostics_; }
  MessagePart& messages() { return messages_; }
  ProfilePart& profiles() { return profiles_; }

 private:
  const Paths& paths_;
  DiagnosticsPart& diagnostics_;
  MessagePart& messages_;
  ProfilePart& profiles_;
  const std::shared_ptr<NotificationClient> client_;
  const bool pollersEnabled_;
  CloudPartHooks hooks_;
  std::mutex pollerMu_;
  bool pollersActive_ GUARDED_BY(pollerMu_) = false;
  std::map<std::string, std::shared_ptr<NotificationPoller>> pollers_ GUARDED_BY(pollerMu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_PART_H_
