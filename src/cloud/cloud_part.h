// The daemon's cloud part: the notification API client and the table of
// per-profile notification pollers with its lock. It holds the other parts the
// cloud work reads, handed over at start-up.
#ifndef VANTLE_CLOUD_CLOUD_PART_H_
#define VANTLE_CLOUD_CLOUD_PART_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread_annotations.h"
#include "cloud/notification_client.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "home/paths.h"

namespace vantle::bus {

// One entry of the poller table (defined with the pollers).
struct NotificationPoller;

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
  std::mutex pollerMu_;
  bool pollersActive_ GUARDED_BY(pollerMu_) = false;
  std::map<std::string, std::shared_ptr<NotificationPoller>> pollers_ GUARDED_BY(pollerMu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_PART_H_
