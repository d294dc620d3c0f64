// Handling activity of cloud messages: telling the service that the handling
// of a claimed notification has started, is complete or is cleared. Handling
// activities are not journalled; each carries an op id as idempotency key.
#ifndef VANTLE_CLOUD_HANDLING_ACTIVITY_H_
#define VANTLE_CLOUD_HANDLING_ACTIVITY_H_

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cloud/cloud_part.h"

namespace vantle::bus {

// How long a background start publication may take in all.
inline constexpr std::chrono::seconds kCloudHandlingStartTimeout{10};

// Whether private metadata whose base URL is metadataBaseURL may be reported
// through a profile whose base URL is profileBaseURL: an empty metadata base
// URL matches any profile, any other must be equal byte for byte. Pure.
bool handlingMetadataMatchesProfile(std::string_view metadataBaseURL,
                                    std::string_view profileBaseURL);

// Publishes action ("start", "complete" or "clear") with outcome (sent when
// not empty) for the cloud message messageID of profile, under opID (a new op
// id when empty). Fails before sending anything with "notification client is
// not configured", "invalid notification handling target", "invalid
// notification handling action", "notification profile is not loaded", the
// metadata read's error, or "notification profile no longer matches private
// metadata"; then logs "notification.handling_activity.start", calls the
// service with the metadata's claim id, logs ".end" and returns the client's
// error. Stages and log lines carry ctx's request when it has one. Takes no
// lock but the profile read lock (to copy the profile); call it with no lock held.
Status publishCloudMessageHandlingActivity(CloudPart& cloud, const Context& ctx,
                                           std::string_view profile, std::string_view messageID,
                                           std::string_view action, std::string_view outcome,
                                           std::string_view opID);

// Publishes the handling activity "start" with a new op id (a failure is only
// logged, as "notification.handling_start_failed") on a task of its own, on a
// background context that ends limit (10 s; tests shorten it) after the task
// starts, and returns at once. The task holds copies of its arguments, the
// part's keep-alive handle and the shared client; nobody waits for it.
void publishCloudHandlingStartBestEffortAsync(CloudPart& cloud, std::string_view profile,
                                              std::string_view messageID,
                                              Duration limit = kCloudHandlingStartTimeout);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_HANDLING_ACTIVITY_H_
