// The rules that turn a leased cloud notification into a local message
// record and its private metadata: the message kind of a notification type,
// the reference map, the sender, the times, the checks of a Kestrune bot-task
// notification and of its target. Nothing here writes anything.
#ifndef VANTLE_CLOUD_CLOUD_NOTIFICATION_MESSAGE_H_
#define VANTLE_CLOUD_CLOUD_NOTIFICATION_MESSAGE_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/cloud_metadata.h"
#include "cloud/notification_client.h"
#include "home/profiles.h"
#include "home/registry.h"
#include "store/cloud_messages.h"

namespace vantle::bus {

// The reference map of a notification. A "kestrune_task" with its task gives
// the sixteen task keys (notification_type, task_id and run_id both the run
// id, task_kind, owner_agent_id, bot_agent_id, bot_slug, bot_name, bot_handle,
// scheduled_for, enqueued_at, the three generations as integers, cron,
// timezone); any other gives doc_slug, doc_title and notification_type,
// comment_id and suggestion_id when present (even empty), from_name when not
// empty.
SortedJSON NormalizeNotificationRefs(const CloudNotification& notification);

// True when task is present and well formed: a "ktr_" run id of 32 lower-case
// hex digits, kind "scheduled" or "manual", the nine text fields not blank and
// one line, the three generations above 0, scheduled_for and enqueued_at
// RFC 3339 times. The cron text and time zone are not interpreted.
bool validateCloudKestruneTaskNotification(const std::optional<CloudKestruneTaskNotification>& task);

// True when task targets bot of profile: the bot has a brain reference, the
// profile's handle is non-empty and equals the bot's handle and the task's
// bot_handle, the task's bot_slug is the bot's registry name, and the brain
// reference's owner and bot agent ids (non-empty) and setup generation (above
// 0) equal the task's. The task's bot_name is not compared.
bool validateCloudKestruneTaskTarget(const std::optional<CloudKestruneTaskNotification>& task,
                                     const AgentProfile& profile, const BotRegistryEntry& bot);

// A leased notification as a local message.
struct CloudMessageFromLeaseResult {
  CloudMessageRecord Record;
  PrivateCloudMessageMetadata Metadata;
};

// Converts lease for the new local message messageID of handle's bot, at
// now. The first failed rule ends it: "invalid cloud notification target",
// "cloud notification id mismatch", "invalid cloud notification lease",
// "invalid cloud notification type", "invalid kestrune task notification",
// "kestrune task target mismatch", "invalid cloud notification sender",
// "invalid cloud notification timestamp", "invalid cloud notification lease
// timestamp", "expired cloud notification lease", "invalid cloud notification
// content", "invalid cloud notification metadata: <cause>".
Result<CloudMessageFromLeaseResult> CloudMessageFromLease(std::string_view messageID,
                                                          std::string_view handle,
                                                          const BotRegistryEntry& bot,
                                                          const AgentProfile& profile,
                                                          const CloudNotificationLease& lease,
                                                          Time now);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_NOTIFICATION_MESSAGE_H_
