#include "cloud/cloud_ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/context_watch.h"
#include "base/json.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_notification_message.h"
#include "cloud/lease_release.h"
#include "core/notification_target.h"
#include "cloud/notification_wait_operation.h"
#include "cloud/ready_queue_heads.h"
#include "cloud/stale_kestrune_task.h"
#include "core/diagnostics.h"
#include "core/internal_request.h"
#include "core/kestrune_orientation.h"
#include "core/message_log.h"
#include "core/message_spool.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "home/log.h"
#include "store/bus_time.h"
#include "store/cloud_ids.h"
#include "store/cloud_messages.h"
#include "store/ids.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

// The lease time asked for and the lease holder's prefix.
constexpr Duration kCloudIngestLeaseTime = std::chrono::seconds(600);
constexpr std::string_view kCloudIngestLeaseHolderPrefix = "vantle-bus:";

constexpr std::string_view kCloudReadyCheckOp = "messages.cloud_ingest_cloud_ready_check";
constexpr std::string_view kLocalReadyCheckOp = "messages.cloud_ingest_ready_check";
constexpr std::string_view kIngestLocalOp = "cloud.ingest_local";

SocketError ingestError(std::string_view text) { return socketError(kUpstreamError, text, true); }

// The intake reads the system clock, not the daemon's replaceable one.
Time ingestNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The three local locks of the part after the lease (the session lock, the
// bus lock and the profile lock for reading, in this order) and the stage
// they span. Each lock goes into a holder of its own the moment it is taken,
// so that a throw on the way (the report of the bus lock's timed wait, say)
// lets go of those already held. release() drops them and ends the stage,
// once; the destructor does it too. A holder handed to a function by
// reference is released there with release(cloud), which names the locks for
// the analysis.
class SCOPED_CAPABILITY ingestLocalLocks {
 public:
  ingestLocalLocks(CloudPart& cloud, const SocketRequest& request)
      ACQUIRE(cloud.sessions().sessionMu(), cloud.messages().mu())
          ACQUIRE_SHARED(cloud.profiles().mu()) NO_THREAD_SAFETY_ANALYSIS
      : cloud_(&cloud),
        stage_(startSocketStage(cloud.diagnostics(), kIngestLocalOp, request)) {
    session_.emplace(cloud.sessions().sessionMu());
    bus_.emplace(timedLock(cloud.diagnostics(), cloud.messages().mu(), "bus", request));
    profile_.emplace(cloud.profiles().mu());
  }
  ~ingestLocalLocks() RELEASE() { release(); }
  ingestLocalLocks(const ingestLocalLocks&) = delete;
  ingestLocalLocks& operator=(const ingestLocalLocks&) = delete;

  void release() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    profile_.reset();
    bus_.reset();
    session_.reset();
    if (stage_) {
      stage_->done();
      stage_.reset();
    }
  }
  // release() for a holder handed in by reference; cloud is the part the
  // locks were taken from.
  void release(CloudPart& cloud) RELEASE(cloud.sessions().sessionMu(), cloud.messages().mu())
      RELEASE_SHARED(cloud.profiles().mu()) NO_THREAD_SAFETY_ANALYSIS {
    if (&cloud != cloud_) std::abort();
    release();
  }

 private:
  CloudPart* cloud_;
  // Declared in the order of taking: on a throw in the constructor, the
  // holders already built are destroyed in the reverse order.
  std::optional<socketStageTracker> stage_;
  std::optional<MutexLock> session_;
  std::optional<MutexLock> bus_;
  std::optional<ReaderMutexLock> profile_;
};

std::optional<KestruneTaskFields> kestruneTaskFields(const CloudNotification& notification) {
  if (!notification.KestruneTask) return std::nullopt;
  const CloudKestruneTaskNotification& task = *notification.KestruneTask;
  return KestruneTaskFields{task.Kind,     task.RunID,   task.ScheduledFor, task.Cron,
                            task.Timezone, task.BotName, task.BotHandle};
}

// Everything after the lease of one ingest: the decisions under the local
// locks, the releases and the completion of the lease-wait operation.
class ingestLocalPart {
 public:
  ingestLocalPart(CloudPart& cloud, const Context& callerCtx, std::string_view profile,
                  std::string_view botName, bool profileLevel,
                  const std::vector<std::string>& kinds, const CloudNotificationWaitOperation& op,
                  const CloudNotificationTarget& preLease, const CloudNotificationLease& lease)
      : cloud_(cloud),
        callerCtx_(callerCtx),
        profile_(profile),
        botName_(botName),
        profileLevel_(profileLevel),
        kinds_(kinds),
        op_(op),
        preLease_(preLease),
        lease_(lease) {}

  std::expected<bool, SocketError> run() {
    notificationID_ =
        lease_.NotificationID.empty() ? lease_.Notification.ID : lease_.NotificationID;
    // This request and its context stand for the local part alone: they do
    // not derive from the caller's context, so a caller that goes away does
    // not cut the local work short.
    request_ = internalCloudReleaseSocketRequest(kIngestLocalOp, profile_, "");
    localCtx_ = contextWithSocketRequest(Context::Background(), request_);

    if (!isSafeCloudID("notification", notificationID_)) {
      // The lease is left to run out: its id is not one we can journal.
      (void)CompleteCloudNotificationWaitOperation(cloud_.paths(), op_, ingestNow());
      return std::unexpected(ingestError("invalid notification lease"));
    }

    ingestLocalLocks locks(cloud_, request_);
    CloudNotificationTarget current =
        cloudNotificationTargetLocked(cloud_.profiles().state(), profile_, botName_, profileLevel_);
    const std::optional<Error> callerErr = callerCtx_.Err();
    const bool cancelled = callerErr && callerErr->Is(ErrContextCanceled());
    if (cancelled || !current.ok ||
        !sameCloudNotificationTarget(preLease_.Profile, preLease_.Bot, current.Profile,
                                     current.Bot)) {
      locks.release();
      if (std::optional<SocketError> err = releaseStaleCloudNotificationLease(
              cloud_, profile_, notificationID_, ingestNow(), preLease_.Profile, lease_)) {
        return std::unexpected(*err);
      }
      return completeWithoutIngest();
    }
    target_ = std::move(current);

    if (lease_.Notification.Type == "kestrune_task" &&
        !(lease_.Notification.KestruneTask &&
          kestruneTaskNotificationMatchesCurrentTarget(cloud_, *lease_.Notification.KestruneTask,
                                                       target_.Profile, target_.Bot))) {
      Result<std::string> id = GenerateLocalID("msg", 0);
      if (!id) {
        (void)CompleteCloudNotificationWaitOperation(cloud_.paths(), op_, ingestNow());
        return std::unexpected(ingestError("could not allocate message id"));
      }
      return decline(locks, *id);
    }

    Result<std::optional<std::string>> indexed =
        FindPrivateCloudMessageByNotificationID(profile_, notificationID_, cloud_.paths());
    if (!indexed) return std::unexpected(ingestError("could not inspect notification metadata"));
    if (*indexed) {
      request_ = socketRequestWithMessageID(request_, **indexed);
      localCtx_ = contextWithSocketRequest(Context::Background(), request_);
      Result<MessageEnvelope> known = getInboxMessageForContext(
          cloud_.messages(), localCtx_, profile_, **indexed, "cloud.ingest_existing_get_message");
      if (known) return knownNotification(locks, *known);
      if (!known.error().Is(errMessageNotFound())) {
        return std::unexpected(classifyMessageStoreError(known.error()));
      }
    }
    return newNotification(locks);
  }

 private:
  // Lets go of the local locks held in locks and returns answer, which was
  // found under them.
  std::expected<bool, SocketError> unlocked(ingestLocalLocks& locks,
                                            std::expected<bool, SocketError> answer)
      RELEASE(cloud_.sessions().sessionMu(), cloud_.messages().mu())
          RELEASE_SHARED(cloud_.profiles().mu()) {
    locks.release(cloud_);
    return answer;
  }

  std::expected<bool, SocketError> completeWithoutIngest() {
    if (!CompleteCloudNotificationWaitOperation(cloud_.paths(), op_, ingestNow())) {
      return std::unexpected(ingestError("could not complete notification lease"));
    }
    return false;
  }

  // The local locks go before the call to the service; the token stays.
  std::expected<bool, SocketError> decline(ingestLocalLocks& locks, std::string_view localMessageID)
      RELEASE(cloud_.sessions().sessionMu(), cloud_.messages().mu())
          RELEASE_SHARED(cloud_.profiles().mu()) {
    locks.release(cloud_);
    if (std::optional<SocketError> err =
            releaseDeclinedCloudNotificationLease(cloud_, profile_, localMessageID, notificationID_,
                                                  target_.Profile, lease_, ingestNow())) {
      return std::unexpected(*err);
    }
    return completeWithoutIngest();
  }

  std::expected<bool, SocketError> completeIngested(const MessageEnvelope& message,
                                                    std::string_view mode) {
    if (!CompleteCloudNotificationWaitOperation(cloud_.paths(), op_, ingestNow())) {
      return std::unexpected(ingestError("could not complete notification lease"));
    }
    logLeaseAcquired(cloud_.diagnostics(), message, mode);
    return true;
  }

  void writeSpool(const MessageEnvelope& message) {
    (void)WriteMessageSpool(cloud_.paths(), message);
  }

  // The known message's answer to the lease; the local locks held in locks
  // go on every way out (before the call to the service on a decline).
  std::expected<bool, SocketError> knownNotification(ingestLocalLocks& locks,
                                                     const MessageEnvelope& message)
      RELEASE(cloud_.sessions().sessionMu(), cloud_.messages().mu())
          RELEASE_SHARED(cloud_.profiles().mu()) {
    const Time now = ingestNow();
    if (!cloudMessageKindAllowedByFilter(message.Kind, kinds_) ||
        (!botName_.empty() && message.BotName != target_.Bot.Name)) {
      return decline(locks, message.ID);
    }
    std::expected<CloudLeaseAdoption, SocketError> adoption =
        shouldAdoptCloudNotificationLease(cloud_, now, message);
    if (!adoption) return unlocked(locks, std::unexpected(adoption.error()));

    Result<PrivateCloudMessageMetadata> metadata =
        ReadPrivateCloudMessageMetadata(profile_, message.ID, cloud_.paths());
    const bool readable = metadata.has_value();
    Result<std::vector<CloudNotificationClaimOperation>> pending =
        readable
            ? ListPendingCloudNotificationClaimOperationsForMessage(
                  cloud_.paths(), profile_, message.ID, metadata->ClaimID, metadata->NotificationID)
            : ListPendingCloudNotificationClaimOperationsForLocalMessage(cloud_.paths(), profile_,
                                                                         message.ID);
    if (!pending) {
      return unlocked(
          locks, std::unexpected(ingestError("could not inspect pending notification operations")));
    }
    const bool terminal = HasPendingTerminalCloudNotificationClaimOperation(*pending);
    // A message that keeps its own claim keeps its renews, unless that claim
    // is about to end anyway.
    if (adoption->adopt || !readable || terminal) {
      if (!AbandonPendingCloudNotificationRenewOperations(cloud_.paths(), *pending)) {
        return unlocked(locks,
                        std::unexpected(ingestError("could not abandon stale notification renew")));
      }
    }

    if (!readable) {
      if (terminal) return decline(locks, message.ID);
      if (message.Source == kSourceVantle) {
        Result<MessageEnvelope> quarantined =
            quarantineCloudMessageForMissingMetadata(cloud_, localCtx_, profile_, message.ID, now);
        if (!quarantined && !quarantined.error().Is(errMessageConflict())) {
          return unlocked(locks, std::unexpected(classifyMessageStoreError(quarantined.error())));
        }
      }
      return decline(locks, message.ID);
    }
    if (!adoption->adopt) {
      if (shouldReleaseDeclinedCloudNotificationLease(true, now, message, *metadata, lease_)) {
        return decline(locks, message.ID);
      }
      return unlocked(locks, completeWithoutIngest());
    }
    if (terminal) return decline(locks, message.ID);
    // The claim the message already holds, answered again (a lease request
    // replayed after the message was taken in) once a local receive, release
    // or ack had moved the message on: the answer is older than that change,
    // so neither the message nor its metadata take it.
    const bool sameClaim = metadata->ClaimID == lease_.ClaimID;
    if (sameClaim && cloudMessageMovedOnFromItsClaim(message)) {
      std::expected<bool, SocketError> completed = completeWithoutIngest();
      if (completed) logLeaseReplayIgnored(cloud_.diagnostics(), message);
      return unlocked(locks, completed);
    }

    Result<CloudMessageFromLeaseResult> converted =
        CloudMessageFromLease(message.ID, profile_, target_.Bot, target_.Profile, lease_, now);
    if (!converted) {
      (void)CompleteCloudNotificationWaitOperation(cloud_.paths(), op_, ingestNow());
      return unlocked(locks, std::unexpected(ingestError("invalid notification lease")));
    }
    if (!WritePrivateCloudMessageMetadata(cloud_.paths(), converted->Metadata)) {
      return unlocked(locks, std::unexpected(ingestError("could not write notification metadata")));
    }
    Store* store = cloud_.messages().store();
    if (store == nullptr)
      return unlocked(
          locks, std::unexpected(classifyMessageStoreError(Error("message store is not open"))));
    if (Status refreshed = RefreshCloudNotificationLease(*store, profile_, message.ID,
                                                         converted->Metadata.LeaseExpiresAt, now,
                                                         adoption->requeue, sameClaim);
        !refreshed) {
      return unlocked(locks, std::unexpected(classifyMessageStoreError(refreshed.error())));
    }
    Result<MessageEnvelope> updated = getInboxMessageForContext(
        cloud_.messages(), localCtx_, profile_, message.ID, "cloud.ingest_updated_get_message");
    if (!updated) {
      return unlocked(locks, std::unexpected(classifyMessageStoreError(updated.error())));
    }
    writeSpool(*updated);
    return unlocked(locks, completeIngested(*updated, "refresh"));
  }

  // A new message from the lease; the local locks held in locks go on every
  // way out (before the call to the service on a decline).
  std::expected<bool, SocketError> newNotification(ingestLocalLocks& locks)
      RELEASE(cloud_.sessions().sessionMu(), cloud_.messages().mu())
          RELEASE_SHARED(cloud_.profiles().mu()) {
    const Time now = ingestNow();
    Result<std::string> id = GenerateLocalID("msg", 0);
    if (!id) return unlocked(locks, std::unexpected(ingestError("could not allocate message id")));
    Result<CloudMessageFromLeaseResult> converted =
        CloudMessageFromLease(*id, profile_, target_.Bot, target_.Profile, lease_, now);
    if (!converted) {
      locks.release(cloud_);
      (void)releaseDeclinedCloudNotificationLease(cloud_, profile_, *id, notificationID_,
                                                  target_.Profile, lease_, ingestNow());
      (void)CompleteCloudNotificationWaitOperation(cloud_.paths(), op_, ingestNow());
      return std::unexpected(ingestError("invalid notification lease"));
    }
    CloudMessageRecord record = std::move(converted->Record);
    if (record.Kind == "kestrune.task") {
      Result<CloudMessageRecord> expanded = ExpandKestruneTaskMessageBody(
          cloud_.paths(), target_.Bot, record, kestruneTaskFields(lease_.Notification));
      if (expanded) {
        record = std::move(*expanded);
      } else if (structuredLogger* log = cloud_.diagnostics().logger()) {
        SortedJSON data = SortedJSON::object();
        data["profile"] = profile_;
        data["bot"] = target_.Bot.Name;
        data["notification_id"] = notificationID_;
        data["error"] = expanded.error().message();
        log->warn("kestrune.task_orientation_skipped", data);
      }
    }
    if (!cloudMessageKindAllowedByFilter(record.Kind, kinds_)) return decline(locks, *id);

    if (!WritePrivateCloudMessageMetadata(cloud_.paths(), converted->Metadata)) {
      return unlocked(locks, std::unexpected(ingestError("could not write notification metadata")));
    }
    Store* store = cloud_.messages().store();
    if (store == nullptr)
      return unlocked(
          locks, std::unexpected(classifyMessageStoreError(Error("message store is not open"))));
    Result<MessageEnvelope> stored = InsertCloudNotificationMessage(*store, record);
    if (!stored) return unlocked(locks, std::unexpected(classifyMessageStoreError(stored.error())));
    writeSpool(*stored);
    return unlocked(locks, completeIngested(*stored, "new"));
  }

  CloudPart& cloud_;
  const Context& callerCtx_;
  std::string profile_;
  std::string botName_;
  bool profileLevel_;
  const std::vector<std::string>& kinds_;
  const CloudNotificationWaitOperation& op_;
  const CloudNotificationTarget& preLease_;
  const CloudNotificationLease& lease_;

  std::string notificationID_;
  SocketRequest request_;
  Context localCtx_ = Context::Background();
  CloudNotificationTarget target_;
};

}  // namespace

std::pair<std::function<void()>, bool> lockCloudNotificationWait(CloudPart& cloud,
                                                                 const Context& ctx,
                                                                 std::string_view profile,
                                                                 bool* heldByAnother) {
  std::shared_ptr<CloudWaitToken> token;
  {
    MutexLock lock(cloud.cloudWaitMu());
    std::shared_ptr<CloudWaitToken>& slot = cloud.cloudWaitLocks()[std::string(profile)];
    if (!slot) slot = std::make_shared<CloudWaitToken>();
    token = slot;
  }
  // Built before the token is taken, so that nothing that can throw runs
  // between taking the token and handing over what puts it back.
  std::function<void()> putBack = [token] {
    {
      MutexLock put(token->mu);
      token->available = true;
    }
    token->cv.SignalAll();
  };
  // Wakes the wait when ctx ends. Its callback takes the token's lock, so
  // the watch is stopped only once that lock is released.
  std::optional<ContextWatch> watch;
  MutexLock lock(token->mu);
  if (heldByAnother != nullptr) *heldByAnother = !token->available;
  if (!token->available) {
    lock.Unlock();
    watch.emplace(ctx, [token] {
      { MutexLock wake(token->mu); }
      token->cv.SignalAll();
    });
    lock.Lock();
    while (!token->available && !ctx.Done()) token->cv.Wait(token->mu);
  }
  const bool taken = token->available;
  token->available = false;
  lock.Unlock();
  watch.reset();
  if (!taken) return {[] {}, false};
  return {std::move(putBack), true};
}

namespace {

// The cloud-ready check: whether an unclaimed cloud message of profile (and of
// botName when not empty) with a live cloud lease waits. Takes the bus lock
// under the internal request "messages.cloud_ingest_cloud_ready_check".
std::expected<bool, SocketError> hasReadyCloudNotificationMessage(CloudPart& cloud,
                                                                  std::string_view profile,
                                                                  std::string_view botName) {
  const SocketRequest request = internalCloudReleaseSocketRequest(kCloudReadyCheckOp, profile, "");
  MutexLock bus = lockBusForSocketRequest(cloud.messages(), request);
  Store* store = cloud.messages().store();
  Result<std::optional<MessageEnvelope>> found = std::optional<MessageEnvelope>{};
  Status ran = runSocketStage(
      cloud.diagnostics(), "cloud_ingest.cloud_ready_message",
      [&]() -> Status {
        if (store == nullptr) return Fail("message store is not open");
        found = WaitCloudNotificationMessage(*store, profile, botName, ingestNow());
        if (!found) return Fail(found.error());
        return Ok();
      },
      request);
  if (!ran) return std::unexpected(classifyMessageStoreError(ran.error()));
  return found->has_value();
}

// The local-ready check: whether the ready queue of profile and botName has a
// head (a stale bot-task head is quarantined and the head read again). Takes
// the bus lock per pass under "messages.cloud_ingest_ready_check".
std::expected<bool, SocketError> hasReadyLocalMessageForCloudIngest(CloudPart& cloud,
                                                                    std::string_view profile,
                                                                    std::string_view botName) {
  const SocketRequest request = internalCloudReleaseSocketRequest(kLocalReadyCheckOp, profile, "");
  const Context ctx = contextWithSocketRequest(Context::Background(), request);
  for (;;) {
    MutexLock bus = lockBusForSocketRequest(cloud.messages(), request);
    const Time now = ingestNow();
    MessageListFilter filter;
    filter.Profile = std::string(profile);
    filter.BotName = std::string(botName);
    Result<std::optional<MessageWaitSummary>> head =
        waitCurrentReadyMessageSummaryLocked(cloud, ctx, now, filter);
    bus.Unlock();
    std::string staleMessageID;
    if (!head) {
      const auto* stale = head.error().As<staleKestruneTaskTargetError>();
      if (stale == nullptr) return std::unexpected(classifyMessageStoreError(head.error()));
      staleMessageID = stale->MessageID;
    } else {
      return head->has_value();
    }
    Result<MessageEnvelope> quarantined = quarantineCloudMessageForStaleKestruneTaskTarget(
        cloud, ctx, profile, staleMessageID, now);
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
  }
}

}  // namespace

std::expected<CloudLeaseAdoption, SocketError> shouldAdoptCloudNotificationLease(
    CloudPart& cloud, Time now, const MessageEnvelope& message) {
  if (message.Source != kSourceVantle) return CloudLeaseAdoption{false, true};
  const std::string& state = message.Delivery.State;
  if (state == kDeliveryUnclaimed || state == kDeliveryReleased)
    return CloudLeaseAdoption{false, true};
  if (state != kDeliveryClaimed) return CloudLeaseAdoption{false, false};
  if (leaseExpired(message.Delivery.LeaseExpiresAt, now)) return CloudLeaseAdoption{true, true};
  if (!message.Delivery.SessionID || message.Delivery.SessionID->empty()) {
    return CloudLeaseAdoption{false, false};  // an owner's claim
  }
  std::expected<bool, SocketError> gone = cloud.sessions().claimingSessionGoneLocked(message);
  if (!gone) return std::unexpected(gone.error());
  if (*gone) return CloudLeaseAdoption{true, true};
  return CloudLeaseAdoption{false, false};
}

bool shouldReleaseDeclinedCloudNotificationLease(bool metadataReadable, Time now,
                                                 const MessageEnvelope& message,
                                                 const PrivateCloudMessageMetadata& metadata,
                                                 const CloudNotificationLease& lease) {
  const bool keeps = message.Source == kSourceVantle &&
                     message.Delivery.State == kDeliveryClaimed &&
                     !leaseExpired(message.Delivery.LeaseExpiresAt, now) && metadataReadable &&
                     metadata.ClaimID == lease.ClaimID;
  return !keeps;
}

bool sessionRecordMissing(std::string_view sessionID, const Paths& paths) {
  if (!ValidateLocalID("sess", sessionID)) return false;
  const std::string path = paths.Sessions + "/" + std::string(sessionID) + ".json";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT;
}

bool cloudMessageKindAllowedByFilter(std::string_view kind, const std::vector<std::string>& kinds) {
  return kinds.empty() || std::ranges::find(kinds, kind) != kinds.end();
}

namespace {

// True when ctx ended because its deadline passed (not by cancellation).
bool endedByDeadline(const Context& ctx) {
  const std::optional<Error> err = ctx.Err();
  return err && err->Is(ErrContextDeadlineExceeded());
}

// A lease call of profile that a message wait's cloud pass of budget cut off
// after it had run for took: a service this slow shows in the log, whether
// the pass fails (failed) or ends empty.
void logLeaseCut(CloudPart& cloud, std::string_view profile, const CloudPassBudget& budget,
                 Duration took, bool failed) {
  structuredLogger* log = cloud.diagnostics().logger();
  if (log == nullptr) return;
  SortedJSON data = SortedJSON::object();
  data["profile"] = std::string(profile);
  data["budget_ms"] = durationMillis(budget.budget);
  data["duration_ms"] = durationMillis(took);
  data["failed"] = failed;
  log->warn("notification.lease_cut", data);
}

// One intake pass; budget, when given, makes it a message wait's cloud pass
// (see ingestCloudNotificationWithinBudget).
std::expected<bool, SocketError> ingestCloudNotificationPass(
    CloudPart& cloud, const Context& ctx, std::string_view profile, std::string_view botName,
    bool profileLevel, Duration waitTimeout, const std::vector<std::string>& kinds,
    const CloudPassBudget* budget) {
  NotificationClient* client = cloud.client();
  if (client == nullptr) return false;
  if (!cloudNotificationTarget(cloud.profiles(), profile, botName, profileLevel).ok) return false;

  // The guard owns the token from the moment the wait returns: its release
  // function does nothing when the token was not taken.
  bool waitedForToken = false;
  auto [putBack, taken] = lockCloudNotificationWait(cloud, ctx, profile, &waitedForToken);
  struct tokenReturn {
    std::function<void()> fn;
    ~tokenReturn() { fn(); }
  } tokenGuard{std::move(putBack)};
  if (!taken || ctx.Done()) return false;

  std::expected<bool, SocketError> ready =
      profileLevel ? hasReadyCloudNotificationMessage(cloud, profile, botName)
                   : hasReadyLocalMessageForCloudIngest(cloud, profile, botName);
  if (!ready) return std::unexpected(ready.error());
  if (*ready) return false;

  const CloudNotificationTarget preLease =
      cloudNotificationTarget(cloud.profiles(), profile, botName, profileLevel);
  if (!preLease.ok) return false;

  const std::string holder = std::string(kCloudIngestLeaseHolderPrefix) + std::string(profile);
  const std::vector<std::string> canonical = canonicalCloudNotificationKinds(kinds);
  Result<CloudNotificationWaitOperation> op = BeginCloudNotificationWaitOperationForBotAndKinds(
      cloud.paths(), profile, botName, canonical, waitTimeout, kCloudIngestLeaseTime, holder,
      ingestNow());
  if (op) op = RecordCloudNotificationWaitOperationAttempt(cloud.paths(), *op, ingestNow());
  if (!op) return std::unexpected(ingestError("could not prepare notification lease"));

  const auto leaseStart = std::chrono::steady_clock::now();
  Result<std::optional<CloudNotificationLease>> leased =
      client->LeaseNotification(ctx, preLease.Profile, std::chrono::milliseconds(op->LeaseTTLMS),
                                op->LeaseHolder, op->OpID, canonical);
  if (!leased) {
    const bool ended = leased.error().Is(errNotificationLeaseEndedBeforeResponse());
    // After an uncertain outcome the operation stays pending, so that the
    // next ingest asks again with the same idempotency key.
    if (!ended && !leased.error().Is(errNotificationLeaseResponseUncertain())) {
      (void)CompleteCloudNotificationWaitOperation(cloud.paths(), *op, ingestNow());
    }
    if (budget != nullptr && ended && endedByDeadline(ctx)) {
      // Given the pass's full time, the service did not answer in it. Any
      // less, the wait's own time ran out while the call was under way:
      // nothing failed, and the pending operation sends the same key on the
      // next pass.
      const bool fullTime = !budget->shortened && !waitedForToken;
      logLeaseCut(cloud, profile, *budget, std::chrono::steady_clock::now() - leaseStart,
                  fullTime);
      if (!fullTime) return false;
    }
    return std::unexpected(
        ingestError(ended ? "notification lease timed out" : "notification lease failed"));
  }
  if (!*leased) {
    if (!CompleteCloudNotificationWaitOperation(cloud.paths(), *op, ingestNow())) {
      return std::unexpected(ingestError("could not complete notification lease"));
    }
    return false;
  }
  ingestLocalPart local(cloud, ctx, profile, botName, profileLevel, kinds, *op, preLease, **leased);
  return local.run();
}

}  // namespace

std::expected<bool, SocketError> ingestCloudNotification(CloudPart& cloud, const Context& ctx,
                                                         std::string_view profile,
                                                         std::string_view botName,
                                                         bool profileLevel, Duration waitTimeout,
                                                         const std::vector<std::string>& kinds) {
  return ingestCloudNotificationPass(cloud, ctx, profile, botName, profileLevel, waitTimeout, kinds,
                                     nullptr);
}

std::expected<bool, SocketError> ingestCloudNotificationWithinBudget(
    CloudPart& cloud, const Context& ctx, std::string_view profile, std::string_view botName,
    bool profileLevel, Duration waitTimeout, const std::vector<std::string>& kinds,
    const CloudPassBudget& budget) {
  return ingestCloudNotificationPass(cloud, ctx, profile, botName, profileLevel, waitTimeout, kinds,
                                     &budget);
}

}  // namespace vantle::bus
