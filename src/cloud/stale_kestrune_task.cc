/*
 * Detects cloud task messages whose target bot no longer matches and takes them out of delivery. A
 * task is rebuilt from the message's refs and checked against the bot that its profile and bot
 * name now resolve to, and against that bot's brain projection. For a stale message, the cloud
 * claim is first released through the claim-operation journal while no bus lock is held. The
 * message is then read again under the bus lock and quarantined only if it is still stale, and its
 * spool file is refreshed. The mutation-time check drops and retakes the caller's bus lock around
 * the release.
 */
#include "cloud/stale_kestrune_task.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "cloud/claim_operation.h"
#include "cloud/claim_operation_stages.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_mutation_log.h"
#include "cloud/cloud_notification_message.h"
#include "core/notification_target.h"
#include "core/diagnostics.h"
#include "core/internal_request.h"
#include "core/message_authority.h"
#include "core/message_spool.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "store/cloud_messages.h"
#include "sync/brain_projection.h"

namespace vantle::bus {
namespace {

// The quarantine reason written into the "message.released" event of a
// stale task.
constexpr std::string_view kKestruneTaskTargetStaleReason = "kestrune_task_target_stale";
// The internal operation under which a stale task's release is logged.
constexpr std::string_view kStaleKestruneReleaseOp = "cloud.stale_kestrune_release";

// Defined below.
Result<bool> releaseStaleKestruneTaskCloudClaim(CloudPart& cloud, std::string_view profile,
                                                std::string_view messageID, Time now,
                                                const SocketRequest* request);

// A missing key or a non-string value gives an empty string rather than an error, so malformed
// refs reach the later validation as blank text.
std::string refsText(const SortedJSON& refs, const char* key) {
  auto it = refs.find(key);
  if (it == refs.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// An integer as it is; a whole floating-point number in range as that
// integer; 0 for anything else.
int64_t refsInteger(const SortedJSON& refs, const char* key) {
  auto it = refs.find(key);
  if (it == refs.end()) return 0;
  // An unsigned value above the int64 maximum gives 0 instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? 0
               : static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // NaN, infinities and fractions give 0: 3.5 gives 0, while 3.0 gives 3.
    if (!std::isfinite(value) || std::trunc(value) != value) return 0;
    // The bounds are -2^63 and 2^63 as doubles. Values at or above 2^63 would overflow the cast,
    // so they give 0, while -2^63 itself fits and is kept.
    if (value < -9.2233720368547758e18 || value >= 9.2233720368547758e18) return 0;
    return static_cast<int64_t>(value);
  }
  return 0;
}

// Either error leaves it unknown whether the service applied the mutation. The release below
// therefore keeps such an operation pending instead of abandoning it.
bool isUncertainMutationError(const Error& err) {
  return err.Is(errNotificationMutationEndedBeforeResponse()) ||
         err.Is(errNotificationMutationResponseUncertain());
}

// A default-constructed Time stands for now, so the system clock is read and cast to nanoseconds.
Time orWallClock(Time now) {
  if (now != Time{}) return now;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Quarantines messageID of profile with reason as stage of ctx's request.
// The caller holds the bus lock.
Result<MessageEnvelope> quarantineAsStage(CloudPart& cloud, const Context& ctx,
                                          std::string_view stage, std::string_view profile,
                                          std::string_view messageID, std::string_view reason,
                                          Time now) REQUIRES(cloud.messages().mu()) {
  // The store pointer is read under the bus lock the caller holds. A closed store becomes an
  // ordinary failure inside the stage, so diagnostics record it like any store error.
  Store* store = cloud.messages().store();
  return runSocketStageForContext(
      cloud.diagnostics(), ctx, stage, [&]() -> Result<MessageEnvelope> {
        if (store == nullptr) return Fail("message store is not open");
        return QuarantineCloudMessage(*store, profile, messageID, reason, now);
      });
}

// Its result is not checked, so the quarantine stands whatever the spool refresh does.
void syncQuarantineSpool(CloudPart& cloud, const Context& ctx, const MessageEnvelope& message) {
  syncMessageSpoolForDeliveryAt(cloud.diagnostics(), ctx, cloud.paths(), cloud.now(), "quarantine",
                                message);
}

}  // namespace

// Function-local static: it is built once, on first use, and every call returns the same object.
const Error& errStaleKestruneTaskReleasePending() {
  static const Error err("stale kestrune task release pending");
  return err;
}

std::optional<CloudKestruneTaskNotification> kestruneTaskFromMessageRefs(const SortedJSON& refs) {
  if (!refs.is_object()) return std::nullopt;
  auto type = refs.find("notification_type");
  // A missing or non-string type, or any type other than a task, means the refs describe no task.
  if (type == refs.end() || !type->is_string() || type->get<std::string>() != "kestrune_task") {
    return std::nullopt;
  }
  CloudKestruneTaskNotification task;
  task.RunID = refsText(refs, "run_id");
  task.Kind = refsText(refs, "task_kind");
  task.OwnerAgentID = refsText(refs, "owner_agent_id");
  task.BotAgentID = refsText(refs, "bot_agent_id");
  task.BotSlug = refsText(refs, "bot_slug");
  task.BotName = refsText(refs, "bot_name");
  task.BotHandle = refsText(refs, "bot_handle");
  task.ScheduledFor = refsText(refs, "scheduled_for");
  task.EnqueuedAt = refsText(refs, "enqueued_at");
  // Missing numeric refs become 0 rather than absent, so a task is returned whenever the type
  // matches. Completeness is left to validateCloudKestruneTaskNotification.
  task.ScheduleVersion = refsInteger(refs, "schedule_version");
  task.ExecutionGeneration = refsInteger(refs, "execution_generation");
  task.SetupGeneration = refsInteger(refs, "setup_generation");
  task.Cron = refsText(refs, "cron");
  task.Timezone = refsText(refs, "timezone");
  return task;
}

bool kestruneTaskNotificationMatchesCurrentTarget(CloudPart& cloud,
                                                  const CloudKestruneTaskNotification& task,
                                                  const AgentProfile& profile,
                                                  const BotRegistryEntry& bot) {
  // The projection check runs only when the target check passes. An error from it counts as not
  // matching.
  if (!validateCloudKestruneTaskTarget(task, profile, bot)) return false;
  return ValidateKestruneBrainProjection(cloud.paths(), bot).has_value();
}

bool kestruneTaskSummaryMatchesCurrentTarget(CloudPart& cloud, const MessageWaitSummary& summary) {
  std::optional<CloudKestruneTaskNotification> task = kestruneTaskFromMessageRefs(summary.Refs);
  // An unparsable or invalid task counts as not matching, which makes the message stale.
  if (!task || !validateCloudKestruneTaskNotification(task)) return false;
  CloudNotificationTarget target =
      cloudNotificationTarget(cloud.profiles(), summary.Profile, summary.BotName, false);
  // A profile or bot that cannot be resolved also counts as not matching.
  if (!target.ok) return false;
  return kestruneTaskNotificationMatchesCurrentTarget(cloud, *task, target.Profile, target.Bot);
}

bool cloudKestruneTaskMessageTargetStale(CloudPart& cloud, const MessageEnvelope& message) {
  // Local messages and non-task messages are never stale by this test, so callers can run it on
  // any message.
  if (message.Source != kSourceVantle || message.Kind != kKestruneTaskKind) return false;
  // The envelope is copied into a wait summary so that messages and summaries share one check.
  MessageWaitSummary summary;
  summary.MessageID = message.ID;
  summary.Profile = message.Profile;
  summary.BotName = message.BotName;
  summary.Kind = message.Kind;
  summary.Source = message.Source;
  summary.Refs = message.Refs;
  return !kestruneTaskSummaryMatchesCurrentTarget(cloud, summary);
}

Result<MessageEnvelope> quarantineCloudMessageForMissingMetadata(CloudPart& cloud,
                                                                 const Context& ctx,
                                                                 std::string_view profile,
                                                                 std::string_view messageID,
                                                                 Time now) {
  Result<MessageEnvelope> quarantined =
      quarantineAsStage(cloud, ctx, "cloud.missing_metadata_quarantine", profile, messageID,
                        kPrivateMetadataUnavailableReason, now);
  // The spool is refreshed only after a successful quarantine, from the envelope the store
  // returned.
  if (!quarantined) return quarantined;
  syncQuarantineSpool(cloud, ctx, *quarantined);
  return quarantined;
}

Result<MessageEnvelope> quarantineCloudMessageForStaleKestruneTaskTarget(
    CloudPart& cloud, const Context& parent, std::string_view profile, std::string_view messageID,
    Time now) {
  // The release runs under an internal request carried in ctx, so nested stages and logs are
  // attributed to it.
  const Context ctx = contextWithDiagnosticSocketRequest(
      parent, internalCloudReleaseSocketRequest(kStaleKestruneReleaseOp, profile, messageID));
  // The claim is released before any lock is taken; the bus lock is taken below.
  Result<bool> released =
      releaseStaleKestruneTaskCloudClaim(cloud, profile, messageID, now, socketRequestFromContext(ctx));
  if (!released) return Fail(released.error());
  // An uncertain release leaves the journal operation pending, so the message is not quarantined
  // and the caller gets errStaleKestruneTaskReleasePending.
  if (!*released) return Fail(errStaleKestruneTaskReleasePending());

  // The message is read again under the lock because its state or target may have changed during
  // the unlocked release.
  MutexLock bus = lockBusForContext(cloud.messages(), ctx);
  Result<MessageEnvelope> current =
      getInboxMessageForContext(cloud.messages(), ctx, profile, messageID, "stale.quarantine_get_message");
  if (!current) return current;
  if (!cloudKestruneTaskMessageTargetStale(cloud, *current)) return current;
  Result<MessageEnvelope> quarantined = quarantineAsStage(
      cloud, ctx, "stale.quarantine_message", profile, messageID, kKestruneTaskTargetStaleReason, now);
  if (!quarantined) return quarantined;
  syncQuarantineSpool(cloud, ctx, *quarantined);
  return quarantined;
}

staleMutationCheck rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
    CloudPart& cloud, Time now, MutexLock& bus, const std::function<void()>& afterUnlock,
    const SocketRequest& request, const messageAuthority& authority,
    const MessageEnvelope& message) {
  // A message that is not stale returns with refused false and no error, and the lock in bus is
  // not touched.
  if (!cloudKestruneTaskMessageTargetStale(cloud, message)) return {message, false, {}};

  // The bus lock is dropped before the release's service call. afterUnlock follows, so the caller
  // can drop whatever else it holds.
  bus.Unlock(cloud.messages().mu());
  afterUnlock();
  Result<bool> released =
      releaseStaleKestruneTaskCloudClaim(cloud, authority.Profile, message.ID, now, &request);
  // The lock is taken again even when the release failed, so bus is held on return in every case.
  relockBusForSocketRequest(cloud.messages(), bus, request);

  Result<MessageEnvelope> current = getInboxMessageForSocketRequest(
      cloud.messages(), authority.Profile, message.ID, "stale.mutation_get_message", request);
  // A failed read refuses with the message passed in, since no current copy is available.
  if (!current) return {message, true, classifyMessageStoreError(current.error())};
  // Staleness is checked again before the release result, so a message whose target became current
  // again proceeds even if the release failed.
  if (!cloudKestruneTaskMessageTargetStale(cloud, *current)) return {*current, false, {}};

  if (!released) return {*current, true, classifyMessageStoreError(released.error())};
  if (!*released) {
    return {*current, true, classifyMessageStoreError(errStaleKestruneTaskReleasePending())};
  }
  const Context ctx = contextWithSocketRequest(Context::Background(), request);
  Result<MessageEnvelope> quarantined =
      quarantineAsStage(cloud, ctx, "stale.mutation_quarantine_message", authority.Profile,
                        message.ID, kKestruneTaskTargetStaleReason, now);
  if (!quarantined) return {*current, true, classifyMessageStoreError(quarantined.error())};
  syncQuarantineSpool(cloud, ctx, *quarantined);
  // Even after a successful quarantine the original mutation is refused, with a CONFLICT whose
  // last field is false. The quarantined envelope is returned with it.
  return {*quarantined, true,
          SocketError{std::string(kConflict), "message state conflict", false}};
}

namespace {

// Gives a stale task's cloud claim back at the service through the journal
// (release reason "kestrune_task_target_stale"): true when released, or when
// there is nothing to release with (no client, unreadable metadata, profile
// not loaded), or the service answered 404 or 409; false with no error when
// the outcome is uncertain (the operation stays pending and is resumed with
// the same op id); an error otherwise. request (may be null) chooses the
// request the stages and logs run under. Holds no lock.
Result<bool> releaseStaleKestruneTaskCloudClaim(CloudPart& cloud, std::string_view profile,
                                                std::string_view messageID, Time nowArg,
                                                const SocketRequest* given) {
  // Without a service client there is nothing to release at the service, so this counts as done.
  if (cloud.client() == nullptr) return true;
  const Time now = orWallClock(nowArg);
  const SocketRequest request = staleKestruneReleaseSocketRequest(profile, messageID, given);
  DiagnosticsPart& diagnostics = cloud.diagnostics();

  // This starts as a value so the callable can assign the real read. The stage's own Status is
  // discarded; the outcome is checked through metadata.
  Result<PrivateCloudMessageMetadata> metadata = PrivateCloudMessageMetadata{};
  (void)runSocketStage(
      diagnostics, "cloud.stale_release_metadata_read",
      [&]() -> Status {
        metadata = ReadPrivateCloudMessageMetadata(profile, messageID, cloud.paths());
        if (!metadata) return Fail(metadata.error());
        return Ok();
      },
      request);
  // Unreadable metadata leaves no claim or notification id to release with, so this counts as
  // done.
  if (!metadata) return true;

  // Without a cloud notification profile no release call can be made, so this also counts as done.
  std::optional<AgentProfile> agent = cloud.profiles().cloudNotificationProfile(profile);
  if (!agent) return true;

  CloudNotificationClaimOperation op;
  Status prepared = runSocketStage(
      diagnostics, "cloud.stale_release_operation_prepare",
      [&]() -> Status {
        // The selector names a release of this message's claim and notification with the
        // stale-task reason. The op returned carries the ids that the reply is checked against.
        ClaimOperationSelector selector;
        selector.Operation = "release";
        selector.Profile = std::string(profile);
        selector.LocalMessageID = std::string(messageID);
        selector.ClaimID = metadata->ClaimID;
        selector.NotificationID = metadata->NotificationID;
        selector.ReleaseReason = std::string(kKestruneTaskTargetStaleReason);
        Result<ClaimOperationBegin> begun =
            BeginCloudNotificationClaimOperation(cloud.paths(), selector, "", now);
        if (!begun) return Fail(begun.error());
        op = std::move(begun->Operation);
        return Ok();
      },
      request);
  if (!prepared) return Fail(prepared.error());

  constexpr std::string_view kPrepareFailed = "could not prepare notification operation";
  // The attempt is recorded before the service call. A failure here is reported with the plain
  // kPrepareFailed text, dropping the SocketError.
  std::expected<CloudNotificationClaimOperation, SocketError> attempted =
      recordCloudNotificationClaimOperationAttempt(cloud, request, op, now, kPrepareFailed);
  if (!attempted) return Fail(std::string(kPrepareFailed));
  op = std::move(*attempted);

  Result<CloudNotificationClaimMutation> reply = releaseClaimOperationLogged(cloud, *agent, request, op);
  if (!reply) {
    // An uncertain outcome records the failure but keeps the operation pending. false tells the
    // caller the release is not settled.
    if (isUncertainMutationError(reply.error())) {
      (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, reply.error(), now);
      return false;
    }
    (void)AbandonCloudNotificationClaimOperation(cloud.paths(), op);
    if (const NotificationHTTPError* http = reply.error().As<NotificationHTTPError>()) {
      if (http->Status == 404 || http->Status == 409) return true;
    }
    return Fail(reply.error());
  }

  // The reply must name the op's claim and notification. On a mismatch the failure is recorded and
  // logged, and the operation is not completed.
  if (reply->ClaimID != op.ClaimID || reply->NotificationID != op.NotificationID) {
    const Error mismatch("notification stale kestrune release response mismatch");
    (void)RecordCloudNotificationClaimOperationFailure(cloud.paths(), op, mismatch, now);
    logCloudMutationFailed(diagnostics, request, op, mismatch);
    return Fail(mismatch);
  }

  // The steady clock times the local completion for the log, independently of the now written to
  // the journal.
  const auto completeStart = std::chrono::steady_clock::now();
  Status completed = completeCloudNotificationClaimOperationForSocketRequest(
      cloud, request, "cloud.stale_release_local_complete", op, now);
  if (!completed) {
    logCloudMutationFailed(diagnostics, request, op, completed.error());
    return Fail(completed.error());
  }
  logCloudMutationLocalComplete(diagnostics, request, op,
                                std::chrono::steady_clock::now() - completeStart);
  return true;
}

}  // namespace

SocketRequest staleKestruneReleaseSocketRequest(std::string_view profile,
                                                std::string_view messageID,
                                                const SocketRequest* request) {
  // A given request is reused only when shouldLogSocketRequest accepts it, including a null
  // request. Otherwise an internal request naming this profile and message is built, so the
  // release is still logged.
  if (request != nullptr && shouldLogSocketRequest(*request)) return *request;
  return internalCloudReleaseSocketRequest(kStaleKestruneReleaseOp, profile, messageID);
}

}  // namespace vantle::bus
