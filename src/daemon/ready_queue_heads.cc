#include "daemon/ready_queue_heads.h"

#include <set>
#include <utility>

#include "core/diagnostics.h"
#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kKestruneTaskKind = "kestrune.task";

using Head = std::optional<MessageWaitSummary>;

// Reads the head of filter's ready queue at the daemon's current time as stage.
Result<Head> readHead(Daemon& d, const Context& ctx, std::string_view stage,
                      const MessageListFilter& filter) {
  if (!d.messages.store()) return Fail("message store is not open");
  Result<Head> head = Head();
  Status s = runSocketStageForContext(d.diagnostics, ctx, stage, [&]() -> Status {
    head = WaitMessageSummary(*d.messages.store(), filter, d.Now());
    if (!head) return Fail(head.error());
    return Ok();
  });
  if (!s) return Fail(s.error());
  return head;
}

// A cloud bot-task head whose target no longer matches. Without a check
// supplied by the cloud intake every target counts as current.
bool staleKestruneTaskHead(const MessageWaitSummary& head, const readyHeadCloudChecks& checks) {
  if (head.Source != kSourceVantle || head.Kind != kKestruneTaskKind) return false;
  if (!checks.kestruneTaskMatchesCurrentTarget) return false;
  return !checks.kestruneTaskMatchesCurrentTarget(head);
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
    Daemon& d, const Context& ctx, Time now, const MessageListFilter& filter,
    const readyHeadCloudChecks& checks) {
  // Heads quarantined by this call: one showing up again means the quarantine
  // did not take it out of the queue, and reading on would never end.
  std::set<std::string> quarantined;
  for (;;) {
    Result<Head> head = readHead(d, ctx, "ready.wait_summary", filter);
    if (!head) return Fail(head.error());
    if (!*head || (*head)->Source != kSourceVantle) return head;
    const MessageWaitSummary& summary = **head;
    if (quarantined.contains(summary.MessageID)) {
      return Fail("quarantined cloud message is still ready");
    }
    const Context headCtx = contextNamingMessage(ctx, summary.MessageID);
    if (checks.readMetadata) {
      Status metadata = runSocketStageForContext(
          d.diagnostics, headCtx, "ready.metadata_read",
          [&]() -> Status { return checks.readMetadata(headCtx, summary); });
      if (!metadata) {
        if (!checks.quarantineMissingMetadata) return Fail(metadata.error());
        Result<MessageEnvelope> moved =
            checks.quarantineMissingMetadata(headCtx, summary.Profile, summary.MessageID, now);
        if (!moved) return Fail(moved.error());
        quarantined.insert(summary.MessageID);
        continue;
      }
    }
    if (staleKestruneTaskHead(summary, checks)) {
      return Fail(newStaleKestruneTaskTargetError(summary.Profile, summary.MessageID));
    }
    return head;
  }
}

Result<std::optional<MessageWaitSummary>> waitReadyMessageSummaryForDispatchLocked(
    Daemon& d, const Context& ctx, const MessageListFilter& filter,
    const readyHeadCloudChecks& checks) {
  Result<Head> head = readHead(d, ctx, "nudge.ready_summary", filter);
  if (!head) return Fail(head.error());
  if (*head && staleKestruneTaskHead(**head, checks)) {
    return Fail(newStaleKestruneTaskTargetError((*head)->Profile, (*head)->MessageID));
  }
  return head;
}

}  // namespace vantle::bus
