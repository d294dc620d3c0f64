/*
 * Hands a session's claims back and declares sessions stale, both under the session lock that the
 * caller holds. releaseSessionClaimsLocked holds the bus lock for one internal request. Inside it,
 * one timed message-store stage releases the holder's local claims and a second lists its cloud
 * claims, which then go one by one to the cloud part's release. markSessionStaleLocked writes the
 * stale record first and runs that release only once the write has succeeded.
 */
#include "session/session_claims.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "cloud/session_cloud_claims.h"
#include "core/diagnostics.h"
#include "core/internal_request.h"
#include "core/ready_queue_signals.h"
#include "core/store_socket_error.h"
#include "core/timed_stage.h"
#include "session/session_log.h"
#include "session/session_primitives.h"
#include "store/claims.h"
#include "store/cloud_messages.h"

namespace vantle::bus {
namespace {

// The internal operation the pass is timed and logged under.
constexpr std::string_view kSessionReleaseClaimsOp = "session.release_claims";

// The pass's instant: the system clock in UTC, whatever clock the daemon reads.
Time sessionClaimReleaseInstant() {
  // One reading serves every release of the pass, so all its events carry the same instant.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::expected<std::vector<std::string>, SocketError> releaseSessionClaimsLocked(
    SessionPart& sessions, std::string_view reason, const SessionRecord& record) {
  // The holder includes the generation, so claims taken by another generation of the same session
  // id are not matched.
  const std::string holder = sessionClaimHolder(record.SessionID, record.Generation);
  const Time instant = sessionClaimReleaseInstant();
  const SocketRequest request =
      internalCloudReleaseSocketRequest(kSessionReleaseClaimsOp, record.Profile, "");

  MutexLock bus =
      lockBusForSocketRequest(sessions.messages(), sessions.cloud().messages(), request);

  Result<std::vector<std::string>> local = runMessageStoreStage(
      sessions.diagnostics(), sessions.messages(), "session.release_claims.local_release",
      [&](Store& store) { return ReleaseClaimsForHolder(store, holder, reason, instant); },
      request);
  // A local failure returns before the cloud claims are listed, leaving them held.
  if (!local) return std::unexpected(classifyMessageStoreError(local.error()));
  std::vector<std::string> released = std::move(*local);
  // A session's claims are all on messages of its bot.
  if (!released.empty()) {
    sessions.messages().readyQueueSignals().Raise(record.Profile, record.BotName);
  }

  Result<std::vector<MessageEnvelope>> cloud = runMessageStoreStage(
      sessions.diagnostics(), sessions.messages(), "session.release_claims.cloud_list",
      [&](Store& store) { return ListCloudClaimsForHolder(store, holder); }, request);
  if (!cloud) return std::unexpected(classifyMessageStoreError(cloud.error()));

  // The cloud part names the session lock (held by the caller, which this
  // tier does not annotate) through itself.
  sessions.cloud().sessions().sessionMu().AssertHeld();
  for (const MessageEnvelope& message : *cloud) {
    // Each cloud release runs under a copy of the pass's request that carries that message's id.
    const SocketRequest perMessage = socketRequestWithMessageID(request, message.ID);
    std::expected<bool, SocketError> handed = releaseSessionCloudClaimLocked(
        sessions.cloud(), perMessage, holder, reason, instant, message);
    if (!handed) return std::unexpected(std::move(handed.error()));
    // false: this claim was not handed back, so its id stays out of the result.
    if (!*handed) continue;
    released.push_back(message.ID);
  }
  return released;
}

std::expected<std::vector<std::string>, SocketError> markSessionStaleLocked(
    SessionPart& sessions, std::string_view reason, const SessionRecord& record) {
  // A copy, so the caller's record is left as given; its id and generation, and so the holder, are
  // unchanged.
  SessionRecord stale = record;
  stale.State = "stale";
  if (Status written = writeSessionRecordLocked(sessions, stale); !written) {
    // Nothing is released when the write fails, and the error is marked retryable.
    return std::unexpected(
        SocketError{std::string(kUpstreamError), "could not mark session stale", true});
  }
  std::expected<std::vector<std::string>, SocketError> released =
      releaseSessionClaimsLocked(sessions, reason, stale);
  // A static empty list gives the log a reference to pass when the release failed.
  static const std::vector<std::string> kNone;
  logSessionStale(sessions.diagnostics(), stale, reason, released ? *released : kNone,
                  released ? std::nullopt : std::optional<SocketError>(released.error()));
  return released;
}

}  // namespace vantle::bus
