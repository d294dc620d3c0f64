/*
 * Turns a leased cloud notification into a local message record plus the private metadata kept
 * beside it. CloudMessageFromLease runs its checks in a fixed order: target, ids, type, bot-task
 * rules, sender, times, then the visible content. It returns at the first failure with that step's
 * error text. The helpers supply the pieces it needs: the message kind from the notification type,
 * the sender text, the normalized refs, and the bot-task checks against the profile and the bot
 * registry entry.
 */
#include "cloud/cloud_notification_message.h"

#include "base/patterns.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "store/bus_time.h"
#include "store/cloud_ids.h"
#include "store/message.h"

namespace vantle::bus {
namespace {

// The explicit length 3 is needed: a string_view built from the literal alone would stop at the
// embedded NUL and search only for CR and LF.
bool isOneLineField(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Not blank after trimming white space, and one line.
bool isTaskText(std::string_view s) { return !TrimUnicodeSpace(s).empty() && isOneLineField(s); }

// Only checks that the text parses; the parsed time is discarded.
bool isRFC3339(std::string_view s) { return ParseRFC3339(s).has_value(); }

// Searches only the top-level string values of an object, so text inside nested objects or arrays
// is not found, and non-object refs always give false.
bool anyTextValueContains(const SortedJSON& refs, std::string_view token) {
  if (!refs.is_object()) return false;
  for (const auto& [key, value] : refs.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().find(token) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The sender of a notification: "@" and from_handle without one leading "@";
// "@vantle" when that leaves nothing.
std::string cloudSender(std::string_view fromHandle) {
  // Only one "@" is stripped, so "@@x" becomes "@@x" again, while "" and "@" both become
  // "@vantle".
  if (fromHandle.starts_with("@")) fromHandle.remove_prefix(1);
  if (fromHandle.empty()) return "@vantle";
  return "@" + std::string(fromHandle);
}

// The message kind of a notification type: "doc.mention" for "reply",
// "comment", "mention" and "suggestion"; "doc.review_requested" for
// "review_requested"; "kestrune.task" for "kestrune_task"; nullopt otherwise.
std::optional<std::string> cloudNotificationMessageKind(std::string_view type) {
  if (type == "reply" || type == "comment" || type == "mention" || type == "suggestion") {
    return "doc.mention";
  }
  if (type == "review_requested") return "doc.review_requested";
  if (type == "kestrune_task") return "kestrune.task";
  return std::nullopt;
}

}  // namespace

// notification_type is always set. A "kestrune_task" with a task present gets only the task fields
// and returns early, with task_id and run_id both holding RunID. Any other case, including a
// "kestrune_task" without a task, gets the document fields.
SortedJSON NormalizeNotificationRefs(const CloudNotification& n) {
  SortedJSON refs = SortedJSON::object();
  refs["notification_type"] = n.Type;
  if (n.Type == "kestrune_task" && n.KestruneTask) {
    const CloudKestruneTaskNotification& t = *n.KestruneTask;
    refs["task_id"] = t.RunID;
    refs["run_id"] = t.RunID;
    refs["task_kind"] = t.Kind;
    refs["owner_agent_id"] = t.OwnerAgentID;
    refs["bot_agent_id"] = t.BotAgentID;
    refs["bot_slug"] = t.BotSlug;
    refs["bot_name"] = t.BotName;
    refs["bot_handle"] = t.BotHandle;
    refs["scheduled_for"] = t.ScheduledFor;
    refs["enqueued_at"] = t.EnqueuedAt;
    refs["schedule_version"] = t.ScheduleVersion;
    refs["execution_generation"] = t.ExecutionGeneration;
    refs["setup_generation"] = t.SetupGeneration;
    refs["cron"] = t.Cron;
    refs["timezone"] = t.Timezone;
    return refs;
  }
  refs["doc_slug"] = n.DocSlug;
  refs["doc_title"] = n.DocTitle;
  if (n.CommentID) refs["comment_id"] = *n.CommentID;
  if (n.SuggestionID) refs["suggestion_id"] = *n.SuggestionID;
  if (!n.FromName.empty()) refs["from_name"] = n.FromName;
  return refs;
}

// A missing task fails. ScheduledFor and EnqueuedAt must be both non-blank one-line text and RFC
// 3339 times. The three generation and version counters must each be at least 1.
bool validateCloudKestruneTaskNotification(const std::optional<CloudKestruneTaskNotification>& task) {
  if (!task) return false;
  const CloudKestruneTaskNotification& t = *task;
  return MatchesWhole(Patterns().kestruneRunIDPattern, t.RunID) &&
         (t.Kind == "scheduled" || t.Kind == "manual") && isTaskText(t.OwnerAgentID) &&
         isTaskText(t.BotAgentID) && isTaskText(t.BotSlug) && isTaskText(t.BotName) &&
         isTaskText(t.BotHandle) && isTaskText(t.ScheduledFor) && isTaskText(t.EnqueuedAt) &&
         isTaskText(t.Cron) && isTaskText(t.Timezone) && t.ScheduleVersion > 0 &&
         t.ExecutionGeneration > 0 && t.SetupGeneration > 0 && isRFC3339(t.ScheduledFor) &&
         isRFC3339(t.EnqueuedAt);
}

// Ties the task to this bot. The profile handle must be non-empty and equal both the registry
// handle and the task's BotHandle. The task's BotSlug must equal the registry Name. The brain's
// owner id, bot id and setup generation must be set and equal the task's; without a BrainRef the
// check fails.
bool validateCloudKestruneTaskTarget(const std::optional<CloudKestruneTaskNotification>& task,
                                     const AgentProfile& profile, const BotRegistryEntry& bot) {
  if (!task || !bot.BrainRef) return false;
  const BotBrainRef& brain = *bot.BrainRef;
  return !profile.Handle.empty() && profile.Handle == bot.Handle &&
         task->BotHandle == profile.Handle && task->BotSlug == bot.Name &&
         !brain.OwnerAgentID.empty() && brain.OwnerAgentID == task->OwnerAgentID &&
         !brain.BotAgentID.empty() && brain.BotAgentID == task->BotAgentID &&
         brain.SetupGeneration > 0 && brain.SetupGeneration == task->SetupGeneration;
}

namespace {

// True when a non-empty token occurs in the sender, the body or any text
// value of refs (the format and non-text values are not searched).
bool notificationVisibleFieldsContainAccessToken(std::string_view token, std::string_view sender,
                                                 std::string_view /*bodyFormat*/,
                                                 std::string_view body, const SortedJSON& refs) {
  // An empty token returns false, so a notification without an access token is never rejected by
  // this check.
  if (token.empty()) return false;
  return sender.find(token) != std::string_view::npos ||
         body.find(token) != std::string_view::npos || anyTextValueContains(refs, token);
}

}  // namespace

// Builds the record and metadata for messageID under handle. The lease expiry must be strictly
// after now, which is also stored as the record's Now.
Result<CloudMessageFromLeaseResult> CloudMessageFromLease(std::string_view messageID,
                                                          std::string_view handle,
                                                          const BotRegistryEntry& bot,
                                                          const AgentProfile& profile,
                                                          const CloudNotificationLease& lease,
                                                          Time now) {
  const CloudNotification& n = lease.Notification;
  // 1. The target.
  if (!MatchesWhole(Patterns().messageIDPattern, messageID) || !isProfileHandle(handle) ||
      bot.Handle != handle || profile.Handle != handle) {
    return Fail("invalid cloud notification target");
  }
  // 2-3. The ids.
  std::string notificationID = lease.NotificationID.empty() ? n.ID : lease.NotificationID;
  // The lease's id wins when set, else the notification's. For example, lease "" and notification
  // "n1" gives "n1". A mismatch is only possible when both are set.
  if (!lease.NotificationID.empty() && !n.ID.empty() && lease.NotificationID != n.ID) {
    return Fail("cloud notification id mismatch");
  }
  if (!isSafeCloudID("notification", notificationID) || !isSafeCloudID("claim", lease.ClaimID)) {
    return Fail("invalid cloud notification lease");
  }
  // 4-5. The kind, and a bot task's own rules.
  std::optional<std::string> kind = cloudNotificationMessageKind(n.Type);
  if (!kind) return Fail("invalid cloud notification type");
  // Only bot tasks get the extra checks. The task fields are validated before they are compared
  // with the bot and profile.
  if (*kind == "kestrune.task") {
    if (!validateCloudKestruneTaskNotification(n.KestruneTask)) {
      return Fail("invalid kestrune task notification");
    }
    if (!validateCloudKestruneTaskTarget(n.KestruneTask, profile, bot)) {
      return Fail("kestrune task target mismatch");
    }
  }
  // 6. The sender.
  const std::string sender = cloudSender(n.FromHandle);
  // The limit counts bytes of the final sender, including the added "@".
  if (sender.size() > kMaxCloudLineBytes || !isOneLineField(sender) || containsSecretValue(sender)) {
    return Fail("invalid cloud notification sender");
  }
  // 7. The creation and claim times.
  Result<Time> created = !n.CreatedAt.empty()      ? ParseRFC3339(n.CreatedAt)
                         : !lease.ClaimedAt.empty() ? ParseRFC3339(lease.ClaimedAt)
                                                    : Result<Time>(now);
  // The creation time falls back to the claim time when CreatedAt is empty. The claim time itself
  // is still required and must parse.
  Result<Time> claimed = ParseRFC3339(lease.ClaimedAt);
  if (!created || lease.ClaimedAt.empty() || !claimed) {
    return Fail("invalid cloud notification timestamp");
  }
  // 8. The end of the lease.
  Result<Time> expires = ParseRFC3339(lease.LeaseExpiresAt);
  if (lease.LeaseExpiresAt.empty() || !expires) {
    return Fail("invalid cloud notification lease timestamp");
  }
  // A lease ending exactly at now is treated as expired.
  if (*expires <= now) return Fail("expired cloud notification lease");
  // 9. What agents will read.
  SortedJSON refs = NormalizeNotificationRefs(n);
  // The body is the notification's Context. The access token may not appear in the sender, the
  // body or any top-level text value of refs, so it cannot reach what agents read.
  if (n.Context.size() > kMaxCloudBodyBytes || n.Context.find('\0') != std::string::npos ||
      containsSecretValue(n.Context) || !isSafeRefs(refs) ||
      notificationVisibleFieldsContainAccessToken(n.AccessToken, sender, "markdown", n.Context,
                                                  refs)) {
    return Fail("invalid cloud notification content");
  }
  // 10. The record.
  CloudMessageFromLeaseResult out;
  CloudMessageRecord& r = out.Record;
  r.ID = std::string(messageID);
  r.Profile = std::string(handle);
  r.BotName = bot.Name;
  r.Kind = *kind;
  r.Sender = sender;
  r.BodyFormat = "markdown";
  r.BodyContent = n.Context;
  r.Refs = std::move(refs);
  r.NotificationID = notificationID;
  // Both times go through busTime. The metadata copies the record's expiry string, so the two
  // always agree.
  r.CreatedAt = busTime(*created);
  r.LeaseExpiresAt = busTime(*expires);
  r.Now = now;
  // 11. The metadata.
  PrivateCloudMessageMetadata& m = out.Metadata;
  m.LocalMessageID = r.ID;
  m.Source = std::string(kSourceVantle);
  m.Profile = r.Profile;
  m.BaseURL = profile.BaseURL;
  m.NotificationID = notificationID;
  m.ClaimID = lease.ClaimID;
  m.ClaimedAt = busTime(*claimed);
  m.LeaseExpiresAt = r.LeaseExpiresAt;
  m.AccessToken = n.AccessToken;
  // The metadata is validated last, after all record fields are set. Its error is wrapped under a
  // fixed message.
  if (Status valid = validatePrivateCloudMessageMetadata(m); !valid) {
    return Fail(Error::Wrap("invalid cloud notification metadata", valid.error()));
  }
  return out;
}

}  // namespace vantle::bus
