/*
 * Publishes the handling activity of a cloud message to the notification service and logs each
 * attempt. The synchronous publisher checks the client, the target, the action, the loaded profile
 * and the private metadata before anything is sent. It then logs a start record, calls the client
 * with the metadata's claim id inside a timed stage, and logs an end record with duration, ok and
 * error kind. The async variant runs the best-effort start wrapper on a detached task with its own
 * timed-out background context; both the wrapper's failure and a failure to start the task are
 * only logged.
 */
#include "cloud/handling_activity.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/detached_thread.h"
#include "base/json.h"
#include "base/patterns.h"
#include "cloud/cloud_metadata.h"
#include "cloud/cloud_mutation_log.h"
#include "core/diagnostics.h"
#include "core/timed_stage.h"
#include "store/ids.h"

namespace vantle::bus {
namespace {

void writeHandlingEvent(CloudPart& cloud, std::string_view level, std::string_view event,
                        const SortedJSON& data) {
  // Without a logger the event is dropped silently, so publishing never depends on logging being
  // set up.
  if (cloud.diagnostics().logger() == nullptr) return;
  cloud.diagnostics().logger()->write(level, event, data);
}

}  // namespace

bool handlingMetadataMatchesProfile(std::string_view metadataBaseURL,
                                    std::string_view profileBaseURL) {
  return metadataBaseURL.empty() || metadataBaseURL == profileBaseURL;
}

Status publishCloudMessageHandlingActivity(CloudPart& cloud, const Context& ctx,
                                           std::string_view profile, std::string_view messageID,
                                           std::string_view action, std::string_view outcome,
                                           std::string_view givenOpID) {
  // Each check before the metadata read is cheap and local, so a bad request fails without
  // touching disk or network.
  NotificationClient* client = cloud.client();
  if (client == nullptr) return Fail(errNotificationClientNotConfigured());
  if (!MatchesWhole(Patterns().profileHandlePattern, profile) ||
      !MatchesWhole(Patterns().messageIDPattern, messageID)) {
    return Fail("invalid notification handling target");
  }
  if (action != "start" && action != "complete" && action != "clear") {
    return Fail("invalid notification handling action");
  }
  // The profile is copied out, so the rest of the call works on a snapshot even if the loaded
  // profiles change meanwhile.
  std::optional<AgentProfile> agent = cloud.profiles().cloudNotificationProfile(profile);
  if (!agent) return Fail("notification profile is not loaded");

  // The variable starts out holding a value so that it exists outside the lambda. The stage
  // overwrites it, and after a successful stage it holds the metadata read from disk.
  Result<PrivateCloudMessageMetadata> metadata = PrivateCloudMessageMetadata{};
  Status read = runSocketStageForContext(
      cloud.diagnostics(), ctx, "notification.handling_activity.metadata_read", [&]() -> Status {
        metadata = ReadPrivateCloudMessageMetadata(profile, messageID, cloud.paths());
        if (!metadata) return Fail(metadata.error());
        return Ok();
      });
  // A failed read returns the stage's status unchanged, so the caller sees the reader's own error.
  if (!read) return read;
  // The stored base URL is checked against the profile's current one, so a claim made through one
  // service is never reported through another.
  if (!handlingMetadataMatchesProfile(metadata->BaseURL, agent->BaseURL)) {
    return Fail("notification profile no longer matches private metadata");
  }

  std::string opID(givenOpID);
  // An empty givenOpID means a fresh op id per call. A caller that retries with the same id lets
  // the service treat the retry as the same activity.
  if (opID.empty()) {
    Result<std::string> made = GenerateLocalID("op", 0);
    if (!made) return Fail(made.error());
    opID = std::move(*made);
  }

  SortedJSON data = SortedJSON::object();
  data["profile"] = std::string(profile);
  data["message_id"] = std::string(messageID);
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    // A request field replaces a field of the same name.
    const SortedJSON requestData = socketRequestLogData(*request);
    for (const auto& [key, value] : requestData.items()) data[key] = value;
  }
  // Action, op id and outcome are written after the request fields, so a request field of the same
  // name can never replace them.
  data["action"] = std::string(action);
  data["op_id"] = opID;
  if (!outcome.empty()) data["outcome"] = std::string(outcome);
  writeHandlingEvent(cloud, "info", "notification.handling_activity.start", data);

  CloudNotificationHandlingRequest body;
  body.Action = std::string(action);
  body.Outcome = std::string(outcome);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> failure;
  (void)runSocketStageForContext(
      cloud.diagnostics(), ctx, "notification.handling_activity.remote_publish", [&]() -> Status {
        Result<CloudNotificationHandlingResult> published =
            client->PublishNotificationHandlingActivity(ctx, *agent, metadata->ClaimID, body, opID);
        if (!published) {
          failure = published.error();
          return Fail(published.error());
        }
        return Ok();
      });
  const Duration took = std::chrono::steady_clock::now() - start;

  data["duration_ms"] = durationMillis(took);
  // The end record always repeats the start record's fields, adding ok and, on failure, the error
  // kind from cloudMutationErrorKind.
  data["ok"] = !failure.has_value();
  if (failure) data["error_kind"] = cloudMutationErrorKind(*failure);
  // A call of one second or more is logged at warn even when it succeeded. A failure is always
  // logged at warn.
  const bool slow = std::chrono::steady_clock::now() - start >= std::chrono::seconds(1);
  writeHandlingEvent(cloud, failure || slow ? "warn" : "info", "notification.handling_activity.end",
                     data);
  if (failure) return Fail(*failure);
  return Ok();
}

namespace {

// Publishes "start" with a new op id; a failure is only logged (warn
// "notification.handling_start_failed" with profile, message_id and error).
void publishCloudHandlingStartBestEffort(CloudPart& cloud, const Context& ctx,
                                         std::string_view profile, std::string_view messageID) {
  // An empty givenOpID makes the publisher generate a new op id. An empty outcome is simply not
  // sent.
  Status published = publishCloudMessageHandlingActivity(cloud, ctx, profile, messageID, "start", "", "");
  if (published) return;
  SortedJSON data = SortedJSON::object();
  data["profile"] = std::string(profile);
  data["message_id"] = std::string(messageID);
  data["error"] = published.error().message();
  writeHandlingEvent(cloud, "warn", "notification.handling_start_failed", data);
}

}  // namespace

void publishCloudHandlingStartBestEffortAsync(CloudPart& cloud, std::string_view profile,
                                              std::string_view messageID, Duration limit) {
  // The task holds a copy of the keep-alive handle and of the shared client for as long as it
  // runs.
  std::shared_ptr<const void> keepAlive = cloud.keepAlive();
  Status started = StartDetachedThread([&cloud, keepAlive = std::move(keepAlive),
                                        client = cloud.clientShared(), profile = std::string(profile),
                                        messageID = std::string(messageID), limit]() {
    // The timeout starts when the task runs, not when it is queued. It is based on Background, so
    // it does not depend on any caller's context.
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    publishCloudHandlingStartBestEffort(cloud, ctx, profile, messageID);
    // Cancelling after the call releases the timeout context once the publication is done.
    cancel();
  });
  // If the task could not be started, nothing was published. The failure is logged under the same
  // event name as a failed publication.
  if (started) return;
  SortedJSON data = SortedJSON::object();
  data["profile"] = std::string(profile);
  data["message_id"] = std::string(messageID);
  data["error"] = started.error().message();
  writeHandlingEvent(cloud, "warn", "notification.handling_start_failed", data);
}

}  // namespace vantle::bus
