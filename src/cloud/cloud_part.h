// The daemon's cloud part: the notification API client and the table of
// per-profile notification pollers with its lock. It holds the other parts the
// cloud work reads and what it needs of managed sessions, handed over when the
// daemon record is built.
#ifndef VANTLE_CLOUD_CLOUD_PART_H_
#define VANTLE_CLOUD_CLOUD_PART_H_

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cloud/cloud_sessions.h"
#include "cloud/notification_client.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/profile_part.h"
#include "home/paths.h"
#include "home/registry.h"
#include "proto/protocol.h"
#include "store/inbox.h"
#include "store/message.h"

namespace vantle::bus {

// One entry of the poller table (defined with the pollers).
struct NotificationPoller;

// One profile's cloud-wait token: a queue with room for exactly one token,
// which the ingests of that profile take in turn (cloud_ingest.h).
struct CloudWaitToken {
  Mutex mu;
  CondVar cv;  // signalled when the token comes back or a waiter's context ends
  bool available GUARDED_BY(mu) = true;  // the token is in the queue
};

// The pauses of a notification poller and its wake-wait limit (tests shorten them).
struct NotificationPollerTimings {
  Duration idlePause = std::chrono::milliseconds(250);  // no wake wait, no target, an empty wait
  Duration errorPause = std::chrono::seconds(5);        // an ingest, dispatch or wake error
  Duration revokedPause = std::chrono::seconds(300);    // revoked credentials
  Duration wakeLimit = std::chrono::seconds(900);       // one wake wait; 0 or less: no limit
};

class CloudPart {
 public:
  // The parts are borrowed and must outlive this one; sessions is only
  // called once the daemon serves. client may be null (no cloud work);
  // pollersEnabled says whether pollers may run at all.
  CloudPart(const Paths& paths, const Clock& clock, DiagnosticsPart& diagnostics,
            MessagePart& messages, ProfilePart& profiles, CloudSessions& sessions,
            std::shared_ptr<NotificationClient> client, bool pollersEnabled)
      : paths_(paths),
        clock_(clock),
        diagnostics_(diagnostics),
        messages_(messages),
        profiles_(profiles),
        sessions_(sessions),
        client_(std::move(client)),
        pollersEnabled_(pollersEnabled) {}
  // Stops every poller still running (defined with the pollers).
  ~CloudPart();
  CloudPart(const CloudPart&) = delete;
  CloudPart& operator=(const CloudPart&) = delete;

  // The notification API client, or null when none is configured.
  NotificationClient* client() const { return client_.get(); }
  // Whether pollers may run: enabled at start-up and a client is present.
  bool pollersConfigured() const { return pollersEnabled_ && client_ != nullptr; }

  // The poller lock: a leaf, never held while a poller is cancelled or awaited.
  Mutex& pollerMu() RETURN_CAPABILITY(pollerMu_) { return pollerMu_; }
  // Whether pollers are running (between activation and stop). The caller holds pollerMu().
  bool& pollersActive() REQUIRES(pollerMu_) { return pollersActive_; }
  // The running pollers by profile handle. The caller holds pollerMu().
  std::map<std::string, std::shared_ptr<NotificationPoller>>& pollers() REQUIRES(pollerMu_) {
    return pollers_;
  }

  // A handle that keeps the daemon record alive while a background task of
  // this part runs; null when none was set. Set once, by the record's
  // builder, before the daemon serves; read without a lock afterwards.
  std::shared_ptr<const void> keepAlive() const { return keepAlive_ ? keepAlive_() : nullptr; }
  void setKeepAlive(std::function<std::shared_ptr<const void>()> keepAlive) {
    keepAlive_ = std::move(keepAlive);
  }

  // The per-profile cloud-wait tokens: created on a profile's first ingest,
  // never removed. The caller holds cloudWaitMu().
  Mutex& cloudWaitMu() RETURN_CAPABILITY(cloudWaitMu_) { return cloudWaitMu_; }
  std::map<std::string, std::shared_ptr<CloudWaitToken>>& cloudWaitLocks() REQUIRES(cloudWaitMu_) {
    return cloudWaitLocks_;
  }

  // The pollers' pauses and wake limit. Set before pollers start (tests);
  // read without a lock afterwards.
  const NotificationPollerTimings& pollerTimings() const { return pollerTimings_; }
  void setPollerTimings(NotificationPollerTimings timings) { pollerTimings_ = timings; }

  // The notification client, shared, for background tasks that may outlive a call.
  const std::shared_ptr<NotificationClient>& clientShared() const { return client_; }

  // The Vantle home (the claim-operation journal lives in it), the daemon's
  // clock and the borrowed parts.
  const Paths& paths() const { return paths_; }
  Time now() const { return clock_.Now(); }
  const Clock& clock() const { return clock_; }
  CloudSessions& sessions() { return sessions_; }
  DiagnosticsPart& diagnostics() { return diagnostics_; }
  MessagePart& messages() { return messages_; }
  ProfilePart& profiles() { return profiles_; }

 private:
  const Paths& paths_;
  const Clock& clock_;
  DiagnosticsPart& diagnostics_;
  MessagePart& messages_;
  ProfilePart& profiles_;
  CloudSessions& sessions_;
  const std::shared_ptr<NotificationClient> client_;
  const bool pollersEnabled_;
  std::function<std::shared_ptr<const void>()> keepAlive_;
  NotificationPollerTimings pollerTimings_;
  Mutex cloudWaitMu_;
  std::map<std::string, std::shared_ptr<CloudWaitToken>> cloudWaitLocks_ GUARDED_BY(cloudWaitMu_);
  Mutex pollerMu_;
  bool pollersActive_ GUARDED_BY(pollerMu_) = false;
  std::map<std::string, std::shared_ptr<NotificationPoller>> pollers_ GUARDED_BY(pollerMu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_PART_H_
