/*
 * Types a one-line hint for the head of a profile's ready queue into a main transient runtime's
 * tmux pane, then presses Enter after a settle delay. readNudgeHead reads the head under the bus
 * lock. With that lock released, the nudge verifies the pane, builds the line with
 * formatProfileTmuxNudge and types it under the session's nudge lock. Two pairs of fields on the
 * runtime, guarded by its own mutex, carry state between calls: nudgingMessageID and
 * nudgingReceived describe the nudge in flight, and lastNudgedMessageID and lastNudgedReceived
 * describe the last one submitted. noteTransientRuntimeMessageReceived sets the received flags, so
 * a head that was claimed and later came back is typed again.
 */
#include "runtime/runtime_nudge.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/filepath.h"
#include "base/patterns.h"
#include "base/trusted_path.h"
#include "cloud/cloud_metadata.h"
#include "cloud/handling_activity.h"
#include "cloud/stale_kestrune_task.h"
#include "core/diagnostics.h"
#include "core/internal_request.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "runtime/runtime_log.h"
#include "runtime/runtime_table.h"
#include "runtime/transient_runtime_health.h"
#include "session/pane_typing.h"
#include "session/session_part.h"
#include "session/tmux_names.h"
#include "store/inbox.h"

namespace vantle::bus {
namespace {

// The operation name under which a nudge's store work is timed.
constexpr std::string_view kTransientNudgeOperation = "runtime.transient_nudge";

// Nudges read the system clock in UTC, whatever clock the daemon reads.
Time nudgeSystemNow() {
  // The value is cast to nanosecond precision so it matches the Time type handed to the store's
  // lease and ordering checks.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The characters a nudge line must not hold: the shell's and the line's.
constexpr std::string_view kUnsafeNudgeCharacters("`\"$;&|<>\r\n\0", 11);

SocketError nudgeError(std::string_view code, std::string_view message, bool retryable) {
  return SocketError{std::string(code), std::string(message), retryable};
}

// The head of the queue as read under the bus lock: the message to nudge,
// none for an empty queue, or why it cannot be nudged.
struct NudgeHead {
  std::optional<MessageEnvelope> message;
  std::optional<SocketError> error;
};

// Steps 2 to 6: the head, its envelope and a cloud message's metadata, read
// under the bus lock (taken and released here) as stages of ctx's request,
// which learns the head's id.
NudgeHead readNudgeHead(RuntimePart& part, Context& ctx, const TransientRuntimeRecord& record) {
  // The lock is held for the whole function, so the summary, the envelope read and any quarantine
  // all see one queue. It is released on return, before any tmux work begins.
  MutexLock bus = lockBusForContext(part.messages(), part.cloud().messages(), ctx);
  Store* store = part.messages().store();
  if (store == nullptr)
    return {std::nullopt, classifyMessageStoreError(Error("message store is closed"))};
  std::optional<MessageWaitSummary> head;
  Status read = runSocketStageForContext(
      part.diagnostics(), ctx, "runtime.transient_ready_summary", [&]() -> Status {
        Result<std::optional<MessageWaitSummary>> found = WaitMessageSummary(
            *store, MessageListFilter{.Profile = record.Profile, .BotName = record.BotName},
            nudgeSystemNow());
        if (!found) return Fail(found.error());
        head = std::move(*found);
        return Ok();
      });
  if (!read) return {std::nullopt, classifyMessageStoreError(read.error())};
  // An empty queue yields neither a message nor an error, and the caller turns that into false.
  if (!head) return {};

  // Only when ctx already carries a socket request is it rewritten with the head's id, so the
  // later stages run under a request that names the message.
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    ctx = contextWithSocketRequest(ctx, socketRequestWithMessageID(*request, head->MessageID));
  }
  Result<MessageEnvelope> message = getInboxMessageForContext(
      part.messages(), ctx, record.Profile, head->MessageID, "runtime.transient_get_message");
  if (!message) return {std::nullopt, classifyMessageStoreError(message.error())};

  // Only cloud-sourced messages need private metadata. The read result is discarded, because only
  // its success matters.
  if (message->Source == kSourceVantle) {
    Status metadata = runSocketStageForContext(
        part.diagnostics(), ctx, "runtime.transient_metadata_read", [&]() -> Status {
          Result<PrivateCloudMessageMetadata> found =
              ReadPrivateCloudMessageMetadata(record.Profile, message->ID, part.paths());
          if (!found) return Fail(found.error());
          return Ok();
        });
    if (!metadata) {
      // Quarantining takes the message out of the ready queue, so the next read moves on to a
      // later head. The error returned here is still retryable.
      Result<MessageEnvelope> quarantined = quarantineCloudMessageForMissingMetadata(
          part.cloud(), ctx, record.Profile, message->ID, nudgeSystemNow());
      if (!quarantined) return {std::nullopt, classifyMessageStoreError(quarantined.error())};
      return {std::nullopt,
              nudgeError(kUpstreamError, "could not read notification metadata", true)};
    }
  }
  return {std::move(*message), std::nullopt};
}

}  // namespace

Result<std::string> formatProfileTmuxNudge(std::string_view profile, std::string_view messageID,
                                           std::string_view vantleCommandPath) {
  // Both values must match their whole pattern before being spliced into text typed into a pane.
  // For example, an upper-case profile, a profile without a dot, or msg_short are all refused.
  if (!MatchesWhole(Patterns().profileHandlePattern, profile) ||
      !MatchesWhole(Patterns().messageIDPattern, messageID)) {
    return Fail("invalid nudge input");
  }
  std::string command = "vantle";
  if (!vantleCommandPath.empty()) {
    // Cleaning comes first, so the path that is checked and quoted is the normalized one:
    // /home/u/./b//vantle becomes /home/u/b/vantle.
    const std::string cleaned = CleanPath(vantleCommandPath);
    if (!isSafeAbsoluteLocalPath(cleaned)) return Fail("invalid vantle command path");
    // An embedded single quote comes out as '\'' (as the tests show), and that form passes the
    // unsafe-character scan below.
    command = shellQuote(cleaned);
  }
  const std::string id(messageID);
  std::string line = "# vantle message for " + std::string(profile) + ": run " + command +
                     " messages receive --profile " + std::string(profile) + " " + id +
                     " then ack or release. If no visible reply is needed run " + command +
                     " activity complete " + id;
  // The scan runs on the finished line rather than on the inputs, so a listed character is refused
  // even when it sits inside the quoted path.
  if (line.find_first_of(kUnsafeNudgeCharacters) != std::string::npos) {
    return Fail("unsafe nudge text");
  }
  return line;
}

std::expected<bool, SocketError> nudgeTransientReadyQueueHead(RuntimePart& part, const Context& ctx,
                                                              TransientRuntime& runtime) {
  const TransientRuntimeRecord& record = runtime.record;
  // Checked before the bus lock is taken, so an ended context reads nothing; ending is reported as
  // false, never as an error.
  if (ctx.Done()) return false;
  // Wrapping ctx as an internal request named kTransientNudgeOperation makes the store stages
  // below run as stages of that request.
  Context diagnosed = contextWithDiagnosticSocketRequest(
      ctx, internalCloudReleaseSocketRequest(kTransientNudgeOperation, record.Profile, ""));
  NudgeHead head = readNudgeHead(part, diagnosed, record);
  if (head.error) return std::unexpected(std::move(*head.error));
  // The context is checked again because the store work may have lasted long enough for it to end.
  if (!head.message || ctx.Done()) return false;
  const MessageEnvelope& message = *head.message;

  {
    // A head nudged before stays nudged until it is received: one that comes
    // back to the queue after a receive (a release, claims handed back, a
    // lease run out, a requeue) is a new head.
    MutexLock lock(runtime.mu);
    // The same head, not yet received, answers true before verification, so a repeat costs no tmux
    // call. Otherwise the id is marked in flight with its received flag reset, so a receive noted
    // while typing is credited to this nudge.
    if (runtime.lastNudgedMessageID == message.ID && !runtime.lastNudgedReceived) return true;
    runtime.nudgingMessageID = message.ID;
    runtime.nudgingReceived = false;
  }
  if (std::optional<SocketError> unhealthy = verifyTransientRuntime(part.tmux(), ctx, runtime)) {
    return std::unexpected(std::move(*unhealthy));
  }
  Result<std::string> line =
      formatProfileTmuxNudge(record.Profile, message.ID, record.VantleCommandPath);
  if (!line) return std::unexpected(nudgeError(kValidationError, "invalid nudge text", false));

  {
    // The per-session nudge lock serializes typing into one pane, so another line cannot land
    // between this text and its Enter.
    SessionNudgeLockHold nudgeLock(part.sessions().nudgeLocks(), record.SessionName);
    TmuxPromptSend typed = sendTmuxPrompt(part.tmux(), ctx, record.PaneTarget, *line);
    if (!typed.status) {
      // A session that is no longer running becomes a non-retryable CONFLICT; any other typing
      // failure is retryable.
      if (typed.status.error().Is(errTmuxSessionNotRunning())) {
        return std::unexpected(nudgeError(kConflict, "runtime session is not running", false));
      }
      return std::unexpected(nudgeError(kUpstreamError, "could not nudge tmux runtime", true));
    }
    if (ctx.Done()) return false;
    // If the settle wait fails or ctx ends, the typed line stays in the pane without Enter and the
    // head is not remembered, so the next nudge types it again.
    if (Status settled = waitForTmuxSubmitSettle(part.sessions(), ctx); !settled || ctx.Done()) {
      return false;
    }
    if (Status entered = part.tmux().SendEnter(ctx, record.PaneTarget); !entered) {
      if (entered.error().Is(errTmuxSessionNotRunning())) {
        return std::unexpected(nudgeError(kConflict, "runtime session is not running", false));
      }
      return std::unexpected(nudgeError(kUpstreamError, "could not submit tmux nudge", true));
    }
  }

  {
    MutexLock lock(runtime.mu);
    runtime.lastNudgedMessageID = message.ID;
    // The received flag carries over only when a receive of this same message arrived while it was
    // in flight. For example, a receive during typing sets nudgingReceived, so lastNudgedReceived
    // becomes true and the next nudge types the line again.
    runtime.lastNudgedReceived = runtime.nudgingMessageID == message.ID && runtime.nudgingReceived;
    // Clearing the in-flight id means a later receive no longer matches a nudge that has finished.
    runtime.nudgingMessageID.clear();
  }
  SortedJSON data = transientRuntimeTaskLogData(record);
  data["message_id"] = message.ID;
  logTransientRuntimeEvent(part.diagnostics(), "info", "runtime.nudge_succeeded", data);
  // The publish is asynchronous and best effort, so its outcome does not change the answer.
  if (message.Source == kSourceVantle) {
    publishCloudHandlingStartBestEffortAsync(part.cloud(), record.Profile, message.ID);
  }
  return true;
}

void noteTransientRuntimeMessageReceived(RuntimePart& part, std::string_view profile,
                                         std::string_view messageID) {
  // Only the profile's active main runtime is updated; a profile without one records nothing.
  std::shared_ptr<TransientRuntime> runtime = activeMainTransientRuntime(part, profile);
  if (!runtime) return;
  MutexLock lock(runtime->mu);
  // The two fields are checked separately, because while a remembered head is being typed again it
  // is both the last submitted message and the one in flight.
  if (runtime->lastNudgedMessageID == messageID) runtime->lastNudgedReceived = true;
  if (runtime->nudgingMessageID == messageID) runtime->nudgingReceived = true;
}

}  // namespace vantle::bus
