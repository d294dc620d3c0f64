// How the daemon reaches the service's notification API: the client
// interface, the records of its requests and replies, and the errors by which
// callers sort every outcome into success, a definite failure, or one of two
// uncertain classes (ended before a response, response uncertain) after which
// the request is repeated later with the same idempotency key.
#ifndef VANTLE_CLOUD_NOTIFICATION_CLIENT_H_
#define VANTLE_CLOUD_NOTIFICATION_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "home/profiles.h"

namespace vantle::bus {

// "notification lease ended before response": the lease request failed in
// transport after its own time limit or the caller's context had ended.
const Error& errNotificationLeaseEndedBeforeResponse();
// "notification lease response uncertain": any other lease outcome after
// which the service may have granted a lease.
const Error& errNotificationLeaseResponseUncertain();
// "notification mutation ended before response": as the lease's, for renew,
// ack, release and handling activity.
const Error& errNotificationMutationEndedBeforeResponse();
// "notification mutation response uncertain": as the lease's, for renew, ack,
// release and handling activity.
const Error& errNotificationMutationResponseUncertain();
// "invalid notification redirect url": what a redirect reply is internally;
// callers see "invalid notification base url" instead.
const Error& errInvalidNotificationRedirectURL();

// The payload of the error of a reply whose status was not the expected one;
// find it with err.As<NotificationHTTPError>() through any wrapping.
struct NotificationHTTPError {
  int Status = 0;    // the HTTP status
  std::string Code;  // the service's error code; "" when it sent none usable
};
// An error carrying NotificationHTTPError{status, code}, reading
// "notification request failed with status N (code)", or without " (code)"
// when code is empty.
Error notificationHTTPError(int status, std::string code = {});

// A bot run that a "kestrune_task" notification asks for.
struct CloudKestruneTaskNotification {
  std::string RunID;               // "run_id"
  std::string Kind;                // "kind"
  std::string OwnerAgentID;        // "owner_agent_id"
  std::string BotAgentID;          // "bot_agent_id"
  std::string BotSlug;             // "bot_slug"
  std::string BotName;             // "bot_name"
  std::string BotHandle;           // "bot_handle"
  std::string ScheduledFor;        // "scheduled_for"
  std::string EnqueuedAt;          // "enqueued_at"
  int64_t ScheduleVersion = 0;     // "schedule_version"
  int64_t ExecutionGeneration = 0; // "execution_generation"
  int64_t SetupGeneration = 0;     // "setup_generation"
  std::string Cron;                // "cron"
  std::string Timezone;            // "timezone"
};

// A notification as the service sends it.
struct CloudNotification {
  std::string ID;                           // "id"
  std::string Type;                         // "type"
  std::string DocSlug;                      // "doc_slug"
  std::string DocTitle;                     // "doc_title"
  std::optional<std::string> CommentID;     // "comment_id"; null or absent: nullopt
  std::optional<std::string> SuggestionID;  // "suggestion_id"; null or absent: nullopt
  std::string FromHandle;                   // "from_handle"
  std::string FromName;                     // "from_name"
  std::string Context;                      // "context": the Markdown text
  std::string CreatedAt;                    // "created_at"
  std::string AccessToken;                  // "access_token"; a credential
  std::optional<CloudKestruneTaskNotification> KestruneTask;  // "kestrune_task"
};

// One claim on one notification: the reply of a lease and of a renew.
struct CloudNotificationLease {
  std::string ClaimID;          // "claim_id"
  std::string NotificationID;   // "notification_id"
  std::string ClaimedAt;        // "claimed_at"
  std::string LeaseExpiresAt;   // "lease_expires_at"
  CloudNotification Notification;  // "notification"
};

// The reply of an ack or a release.
struct CloudNotificationClaimMutation {
  bool OK = false;             // "ok"
  std::string ClaimID;         // "claim_id"
  std::string NotificationID;  // "notification_id"
  bool Idempotent = false;     // "idempotent"
};

// What a caller asks to publish about the handling of a claimed message.
struct CloudNotificationHandlingRequest {
  std::string Action;   // "start", "complete" or "clear"
  int64_t TTLMs = 0;    // "ttl_ms", sent only when above 0
  std::string Outcome;  // "outcome", sent only when not empty
};

// The reply of a handling activity.
struct CloudNotificationHandlingResult {
  bool OK = false;           // "ok"
  SortedJSON Activity;       // "activity": an object of any content, or null
  bool Ignored = false;      // "ignored"
  bool Idempotent = false;   // "idempotent"
};

// The notification API. Every operation checks its arguments first, sends
// one request bounded by ctx and the implementation's own time limit, and
// never retries by itself. Implementations are shared by many threads.
class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  // Acknowledges a claim, opID being the idempotency key.
  virtual Result<CloudNotificationClaimMutation> AckNotification(const Context& ctx,
                                                                 const AgentProfile& profile,
                                                                 const std::string& claimID,
                                                                 const std::string& opID) = 0;
  // Leases the next notification for holder, idempotencyKey naming the
  // attempt; only of kinds when any are given. nullopt: nothing to lease.
  virtual Result<std::optional<CloudNotificationLease>> LeaseNotification(
      const Context& ctx, const AgentProfile& profile, std::chrono::nanoseconds ttl,
      const std::string& holder, const std::string& idempotencyKey,
      const std::vector<std::string>& kinds) = 0;
  // Publishes a handling activity of a claim.
  virtual Result<CloudNotificationHandlingResult> PublishNotificationHandlingActivity(
      const Context& ctx, const AgentProfile& profile, const std::string& claimID,
      const CloudNotificationHandlingRequest& request, const std::string& idempotencyKey) = 0;
  // Releases a claim, opID being the idempotency key.
  virtual Result<CloudNotificationClaimMutation> ReleaseNotification(const Context& ctx,
                                                                     const AgentProfile& profile,
                                                                     const std::string& claimID,
                                                                     const std::string& opID) = 0;
  // Renews a claim for ttl, opID being the idempotency key.
  virtual Result<CloudNotificationLease> RenewNotification(const Context& ctx,
                                                           const AgentProfile& profile,
                                                           const std::string& claimID,
                                                           std::chrono::nanoseconds ttl,
                                                           const std::string& opID) = 0;
};

// "notification client is not configured": the answer of every operation
// reached without a client, before any other check.
const Error& errNotificationClientNotConfigured();

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_NOTIFICATION_CLIENT_H_
