#include "cloud/ready_queue_heads.h"

#include <set>
#include <utility>

#include "cloud/cloud_metadata.h"
#include "cloud/stale_kestrune_task.h"
#include "core/diagnostics.h"
#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

// The text of every stale bot-task error.
constexpr std::string_view kStaleKestruneTaskTargetText = "stale kestrune task target";

using Head = std::optional<MessageWaitSummary>;

// Reads the head of filter's ready queue at the daemon's current time as stage.
Result<Head> readHead(CloudPart& cloud, const Context& ctx, std::string_view stage,
                      const MessageListFilter& filter) REQUIRES(cloud.messages().mu()) {
  Store* store = cloud.messages().store();
  if (!store) return Fail("message store is not open");
  Result<Head> head = Head();
  Status s = runSocketStageForContext(cloud.diagnostics(), ctx, stage, [&]() -> Status {
    head = WaitMessageSummary(*store, filter, cloud.now());
    if (!head) return Fail(head.error());
    return Ok();
  });
  if (!s) return Fail(s.error());
  return head;
}

// A cloud bot-task head whose target no longer matches.
bool staleKestruneTaskHead(CloudPart& cloud, const MessageWaitSummary& head) {
  if (head.Source != kSourceVantle || head.Kind != kKestruneTaskKind) return false;
  return !kestruneTaskSummaryMatchesCurrentTarget(cloud, head);
}

// ctx with a copy of its request whose params also name messageID, so that
// the stages run for that message are logged with it; ctx itself when it
// carries no request.
Context contextNamingMessage(const Context& ctx, const std::string& messageID) {
  const SocketRequest* request = socketRequestFromContext(ctx);
  if (request == nullptr) return ctx;
  return contextWithSocketRequest(ctx, socketRequestWithMessageID(*request, messageID));
}

}  // namespace

Error newStaleKestruneTaskTargetError(std::string_view profile, std::string_view messageID) {
  return Error::WithPayload(
      std::string(kStaleKestruneTaskTargetText),
      staleKestruneTaskTargetError{std::string(profile), std::string(messageID)});
}

Result<std::optional<MessageWaitSummary>> waitCurrentReadyMessageSummaryLocked(
    CloudPart& cloud, const Context& ctx, Time now, const MessageListFilter& filter) {
  // Heads quarantined by this call: one showing up again means the quarantine
  // did not take it out of the queue, and reading on would never end.
  std::set<std::string> quarantined;
  for (;;) {
    Result<Head> head = readHead(cloud, ctx, "ready.wait_summary", filter);
    if (!head) return Fail(head.error());
    if (!*head || (*head)->Source != kSourceVantle) return head;
    const MessageWaitSummary& summary = **head;
    if (quarantined.contains(summary.MessageID)) {
      return Fail("quarantined cloud message is still ready");
    }
    const Context headCtx = contextNamingMessage(ctx, summary.MessageID);
    Status metadata = runSocketStageForContext(
        cloud.diagnostics(), headCtx, "ready.metadata_read", [&]() -> Status {
          Result<PrivateCloudMessageMetadata> read =
              ReadPrivateCloudMessageMetadata(summary.Profile, summary.MessageID, cloud.paths());
          if (!read) return Fail(read.error());
          return Ok();
        });
    if (!metadata) {
      Result<MessageEnvelope> moved = quarantineCloudMessageForMissingMetadata(
          cloud, headCtx, summary.Profile, summary.MessageID, now);
      if (!moved) return Fail(moved.error());
      quarantined.insert(summary.MessageID);
      continue;
    }
    if (staleKestruneTaskHead(cloud, summary)) {
      return Fail(newStaleKestruneTaskTargetError(summary.Profile, summary.MessageID));
    }
    return head;
  }
}

Result<std::optional<MessageWaitSummary>> waitReadyMessageSummaryForDispatchLocked(
    CloudPart& cloud, const Context& ctx, const MessageListFilter& filter) {
  Result<Head> head = readHead(cloud, ctx, "nudge.ready_summary", filter);
  if (!head) return Fail(head.error());
  if (*head && staleKestruneTaskHead(cloud, **head)) {
    return Fail(newStaleKestruneTaskTargetError((*head)->Profile, (*head)->MessageID));
  }
  return head;
}

}  // namespace vantle::bus
