// The daemon's cloud part: the notification API client and the table of
// per-profile notification pollers with its lock. It holds the other parts the
// cloud work reads, handed over at start-up.
#ifndef VANTLE_CLOUD_CLOUD_PART_H_
#define VANTLE_CLOUD_CLOUD_PART_H_

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "cloud/notification_client.h"
#include "core/diagnostics_part.h"
#include "core/kestrune_orientation.h"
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
  std::mutex mu;
  std::condition_variable cv;
  bool available GUARDED_BY(mu) = true;  // the token is in the queue
};

// What the cloud intake's local-ready check finds at the head of a bot's
// ready queue.
struct CloudReadyHead {
  bool ready = false;          // a head exists
  std::string staleMessageID;  // set instead when the head is a bot task whose target changed
};

// The outcome of handing a bot's ready-queue head to its managed session.
struct CloudHeadDispatch {
  std::string messageID;             // the head found; "" when none
  std::optional<SocketError> error;  // unset on success
};

// The pauses of a notification poller and its wake-wait limit (tests shorten them).
struct NotificationPollerTimings {
  Duration idlePause = std::chrono::milliseconds(250);  // no wake wait, no target, an empty wait
  Duration errorPause = std::chrono::seconds(5);        // an ingest, dispatch or wake error
  Duration revokedPause = std::chrono::seconds(300);    // revoked credentials
  Duration wakeLimit = std::chrono::seconds(900);       // one wake wait; 0 or less: no limit
};

// Whether a claim counts as abandoned, and why: reason is one of the fixed
// abandonment texts, "" when not abandoned.
struct ClaimAbandonment {
  std::string reason;
  bool abandoned = false;
};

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

  // The following serve the notification intake and its pollers.
  // Takes the session lock (taken before the bus lock). Unset: no lock.
  std::function<std::unique_lock<std::mutex>()> lockSession;
  // The head of profile's (and botName's, "" for any) ready queue at now for
  // the intake's local-ready check; a cloud head whose metadata is gone is
  // quarantined first. Called with the bus lock held. Unset: no head.
  std::function<Result<CloudReadyHead>(const Context& ctx, Time now, std::string_view profile,
                                       std::string_view botName)>
      readyHeadLocked;
  // The session rows of the adopt decision, for message claimed under a live
  // lease by a managed session: true (requeue and adopt) when that session is
  // gone, not alive, of another generation, or its pane is unusable (its
  // record then written back "stale"); false when it still holds the claim.
  // Errors: "could not read session", "could not inspect tmux session",
  // "could not mark session stale" (UPSTREAM_ERROR, retryable) or the runtime
  // check's own. Called with the session lock and the bus lock held. Unset:
  // every such session counts as holding its claim.
  std::function<std::expected<bool, SocketError>(const MessageEnvelope& message)>
      claimingSessionGoneLocked;
  // Writes message's spool file. Called with the bus lock held. Unset: none written.
  std::function<Status(const MessageEnvelope& message)> writeSpool;
  // The bot's brain projection folder, for a bot task's orientation. Unset:
  // the orientation is skipped (its failure logged).
  BrainProjectionCheck brainProjectionRoot;
  // Logs "lease.acquired" for message with mode ("new" or "refresh"). Unset: nothing logged.
  std::function<void(const MessageEnvelope& message, std::string_view mode)> leaseAcquired;
  // Hands the head of profile's and botName's ready queue to the bot's
  // managed session. Called with no lock held. Unset: nothing is dispatched.
  std::function<CloudHeadDispatch(const Context& ctx, std::string_view profile,
                                  std::string_view botName)>
      dispatchReadyHead;
  // The locked abandonment check of message's claim at now (the session
  // record, its tmux session and its runtime): report makes a failed tmux or
  // runtime check an error instead of "not abandoned", recover chooses the
  // recovering tmux check over the read-only one. Called with the session
  // lock and the bus lock held. Unset: no claim counts as abandoned.
  std::function<Result<ClaimAbandonment>(Time now, bool report, bool recover,
                                         const MessageEnvelope& message)>
      claimAbandonmentLocked;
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
  // Stops every poller still running (defined with the pollers).
  ~CloudPart();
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

  // The per-profile cloud-wait tokens: created on a profile's first ingest,
  // never removed. The caller holds cloudWaitMu().
  std::mutex& cloudWaitMu() RETURN_CAPABILITY(cloudWaitMu_) { return cloudWaitMu_; }
  std::map<std::string, std::shared_ptr<CloudWaitToken>>& cloudWaitLocks() REQUIRES(cloudWaitMu_) {
    return cloudWaitLocks_;
  }

  // The pollers' pauses and wake limit. Set before pollers start (tests);
  // read without a lock afterwards.
  const NotificationPollerTimings& pollerTimings() const { return pollerTimings_; }
  void setPollerTimings(NotificationPollerTimings timings) { pollerTimings_ = timings; }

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
  NotificationPollerTimings pollerTimings_;
  std::mutex cloudWaitMu_;
  std::map<std::string, std::shared_ptr<CloudWaitToken>> cloudWaitLocks_ GUARDED_BY(cloudWaitMu_);
  std::mutex pollerMu_;
  bool pollersActive_ GUARDED_BY(pollerMu_) = false;
  std::map<std::string, std::shared_ptr<NotificationPoller>> pollers_ GUARDED_BY(pollerMu_);
};

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_PART_H_
