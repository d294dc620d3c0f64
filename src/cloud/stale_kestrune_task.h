// Stale bot-task targets and quarantine of cloud messages. A cloud message of
// kind "kestrune.task" is deliverable only while the bot its task names is
// still the bot its profile and bot name resolve to (same brain reference and
// setup generation) and that bot's brain folder is a valid library
// projection. When that no longer holds, the cloud claim is given back at the
// service through the claim-operation journal and the message is quarantined
// (local state "released"). A cloud message whose private metadata cannot be
// read is quarantined the same way, without any call to the service.
#ifndef VANTLE_CLOUD_STALE_KESTRUNE_TASK_H_
#define VANTLE_CLOUD_STALE_KESTRUNE_TASK_H_

#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "cloud/cloud_part.h"
#include "cloud/notification_client.h"
#include "home/profiles.h"
#include "home/registry.h"
#include "proto/protocol.h"
#include "store/inbox.h"
#include "store/message.h"

namespace vantle::bus {

// The kind of a bot-task message.
inline constexpr std::string_view kKestruneTaskKind = "kestrune.task";

struct messageAuthority;

// The quarantine reasons written into the "message.released" event.
inline constexpr std::string_view kPrivateMetadataUnavailableReason = "private_metadata_unavailable";

// "stale kestrune task release pending": the stale task's cloud claim has not
// been released yet, so the message was left unchanged. Tested by identity.
const Error& errStaleKestruneTaskReleasePending();

// The task rebuilt from a message's refs; nullopt unless refs is an object
// whose "notification_type" is the string "kestrune_task". Missing or
// non-string text keys give "", integer keys take an integer as it is, a
// whole floating-point number as that integer, and 0 otherwise. Pure.
std::optional<CloudKestruneTaskNotification> kestruneTaskFromMessageRefs(const SortedJSON& refs);

// True when task still targets bot of profile: the task's target check passes
// and the bot's brain folder passes the brain projection check. Takes no lock.
bool kestruneTaskNotificationMatchesCurrentTarget(CloudPart& cloud,
                                                  const CloudKestruneTaskNotification& task,
                                                  const AgentProfile& profile,
                                                  const BotRegistryEntry& bot);

// True when the task in summary's refs is well formed and still targets the
// bot that summary's profile and bot name resolve to (no profile-level
// fallback). Takes the profile read lock around the resolution only; under
// the bus lock the order is bus lock, then profile lock.
bool kestruneTaskSummaryMatchesCurrentTarget(CloudPart& cloud, const MessageWaitSummary& summary);

// True exactly for a cloud "kestrune.task" message whose target is not
// current. Locks as kestruneTaskSummaryMatchesCurrentTarget.
bool cloudKestruneTaskMessageTargetStale(CloudPart& cloud, const MessageEnvelope& message);

// Quarantines the message (released, reason "private_metadata_unavailable")
// as the stage "cloud.missing_metadata_quarantine" of ctx's request and
// refreshes its spool file; calls nothing at the service. The caller holds
// the bus lock. A zero now is the current time.
Result<MessageEnvelope> quarantineCloudMessageForMissingMetadata(CloudPart& cloud,
                                                                 const Context& ctx,
                                                                 std::string_view profile,
                                                                 std::string_view messageID,
                                                                 Time now)
    REQUIRES(cloud.messages().mu());

// Releases the stale task's cloud claim, then under the bus lock (taken and
// released here) reads the message again and, when it is still stale,
// quarantines it (reason "kestrune_task_target_stale") and refreshes its
// spool file; a message whose target is current again is returned unchanged.
// errStaleKestruneTaskReleasePending when the claim is not released yet. The
// caller holds neither the session lock nor the bus lock.
Result<MessageEnvelope> quarantineCloudMessageForStaleKestruneTaskTarget(
    CloudPart& cloud, const Context& ctx, std::string_view profile, std::string_view messageID,
    Time now);

// The answer of the stale check of a renew, ack, release or activity completion.
struct staleMutationCheck {
  MessageEnvelope message;  // the message to continue with
  bool refused = false;
  SocketError error;        // the answer when refused
};

// Refuses a mutation of a stale task message: for a message that is not
// stale, returns it. Otherwise releases the bus lock held in bus and then
// calls afterUnlock (where the caller lets go of what else it holds),
// releases the cloud claim for the authority's profile, takes the bus lock
// again into bus (timed for request) and reads the message again; still
// stale, it is refused with CONFLICT "message state conflict" after a
// quarantine, and with the classified error (UPSTREAM_ERROR "message
// operation failed", retryable) while the release failed or is still
// pending. The caller holds the bus lock in bus on entry and on return.
staleMutationCheck rejectStaleCloudKestruneTaskMutationWithoutHoldingLocks(
    CloudPart& cloud, Time now, MutexLock& bus, const std::function<void()>& afterUnlock,
    const SocketRequest& request, const messageAuthority& authority, const MessageEnvelope& message)
    REQUIRES(cloud.messages().mu());

// The request a stale release is logged under: request when its op is
// diagnosed, else the internal "cloud.stale_kestrune_release" request.
SocketRequest staleKestruneReleaseSocketRequest(std::string_view profile,
                                                std::string_view messageID,
                                                const SocketRequest* request);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_STALE_KESTRUNE_TASK_H_
