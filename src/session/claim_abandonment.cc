#include "session/claim_abandonment.h"

#include <optional>
#include <string>

#include "base/context.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "cloud/cloud_ingest.h"
#include "core/store_socket_error.h"
#include "session/session_primitives.h"
#include "session/session_records.h"
#include "session/session_runtime_health.h"
#include "session/tmux_names.h"
#include "store/bus_time.h"

namespace vantle::bus {
namespace {

// The abandonment reasons, in the order the checks test them.
constexpr std::string_view kLeaseExpiredAbandonment = "lease_expired";
constexpr std::string_view kSessionUnavailableAbandonment = "session_unavailable";
constexpr std::string_view kSessionNotAliveAbandonment = "session_not_alive";
constexpr std::string_view kSessionBotMismatchAbandonment = "session_bot_mismatch";
constexpr std::string_view kSessionGenerationMismatchAbandonment = "session_generation_mismatch";
constexpr std::string_view kSessionCapabilityUnavailableAbandonment =
    "session_capability_unavailable";
constexpr std::string_view kTmuxSessionMissingAbandonment = "tmux_session_missing";

constexpr std::string_view kSessionCapabilityFileLabel = "managed-session capability file";

ClaimAbandonment abandonedFor(std::string_view reason) {
  return ClaimAbandonment{std::string(reason), true};
}

std::string deliverySessionID(const MessageEnvelope& message) {
  return message.Delivery.SessionID.value_or("");
}

// Whether the session's capability file is where the record says it must be,
// is readable through the private open and holds a capability token.
bool sessionCapabilityAvailable(const Paths& paths, const SessionRecord& record) {
  Result<std::string> path = sessionCapabilityPathForRecord(paths, record);
  if (!path) return false;
  Result<std::string> token = ReadPrivateCapability(paths.Home, *path, kSessionCapabilityFileLabel);
  if (!token) return false;
  return MatchesWhole(Patterns().capabilityTokenPattern, *token);
}

// A failed tmux or runtime check: an error when report is set, else the
// claim is not abandoned.
Result<ClaimAbandonment> abandonmentCheckFailed(bool report, const SocketError& err) {
  if (report) return Fail(err.Message);
  return ClaimAbandonment{};
}

}  // namespace

ClaimAbandonment claimAbandonmentReason(Time now, const Paths& paths,
                                        const MessageEnvelope& message) {
  const MessageDelivery& delivery = message.Delivery;
  if (delivery.State == kDeliveryClaimed && leaseExpired(delivery.LeaseExpiresAt, now)) {
    return abandonedFor(kLeaseExpiredAbandonment);
  }
  const std::string sessionID = deliverySessionID(message);
  if (sessionID.empty()) return {};
  Result<SessionRecord> record = ReadSessionRecord(paths, sessionID);
  if (!record) return abandonedFor(kSessionUnavailableAbandonment);
  if (record->State != "alive") return abandonedFor(kSessionNotAliveAbandonment);
  if (record->Profile != message.Profile || record->BotName != message.BotName) {
    return abandonedFor(kSessionBotMismatchAbandonment);
  }
  if (!delivery.SessionGeneration || *delivery.SessionGeneration != record->Generation) {
    return abandonedFor(kSessionGenerationMismatchAbandonment);
  }
  if (!sessionCapabilityAvailable(paths, *record)) {
    return abandonedFor(kSessionCapabilityUnavailableAbandonment);
  }
  return {};
}

namespace {

// The read-only check whether record's tmux session exists: no session name
// is "not live" without asking; a malformed session name or pane target is
// VALIDATION_ERROR "invalid tmux session name" / "invalid tmux pane target";
// a failing HasSession is UPSTREAM_ERROR "could not inspect tmux session"
// (retryable). Changes nothing. The caller holds the session lock.
TmuxLiveness inspectLiveTmuxSessionLocked(SessionPart& sessions, const SessionRecord& record) {
  // The liveness probe only asks tmux and changes nothing, so it is the
  // read-only check as it stands.
  return liveTmuxSessionLocked(sessions, record);
}

}  // namespace

Result<ClaimAbandonment> claimAbandonmentReasonLocked(SessionPart& sessions, Time now, bool report,
                                                      bool recover,
                                                      const MessageEnvelope& message) {
  ClaimAbandonment basic = claimAbandonmentReason(now, sessions.paths(), message);
  const std::string sessionID = deliverySessionID(message);
  if (sessionID.empty()) return basic;
  if (basic.abandoned && basic.reason != kSessionNotAliveAbandonment) return basic;

  Result<SessionRecord> record = ReadSessionRecord(sessions.paths(), sessionID);
  if (!record) {
    if (sessionRecordMissing(sessionID, sessions.paths())) return abandonedFor(kSessionUnavailableAbandonment);
    return Fail(record.error());
  }
  if (basic.abandoned) {
    if (record->State == "stale" && message.Source == kSourceVantle) {
      return abandonedFor(kTmuxSessionMissingAbandonment);
    }
    if (record->State != "alive") return basic;
  }

  TmuxLiveness live = recover ? liveTmuxSessionLocked(sessions, *record)
                              : inspectLiveTmuxSessionLocked(sessions, *record);
  if (live.error) return abandonmentCheckFailed(report, *live.error);
  if (!live.live) return abandonedFor(kTmuxSessionMissingAbandonment);

  SessionRuntimeIssue issue = sessionRuntimeIssueLocked(sessions, false, *record);
  if (issue.error) return abandonmentCheckFailed(report, *issue.error);
  if (!issue.reason.empty()) return abandonedFor(issue.reason);
  return ClaimAbandonment{};
}

std::expected<bool, SocketError> claimingSessionGoneForCloudLease(SessionPart& sessions,
                                                                  const MessageEnvelope& message) {
  const std::string sessionID = message.Delivery.SessionID.value_or("");
  Result<SessionRecord> record = ReadSessionRecord(sessions.paths(), sessionID);
  if (!record) {
    if (sessionRecordMissing(sessionID, sessions.paths())) return true;
    return std::unexpected(socketError(kUpstreamError, "could not read session", true));
  }
  if (record->State != "alive" || record->Profile != message.Profile ||
      record->BotName != message.BotName || !message.Delivery.SessionGeneration ||
      *message.Delivery.SessionGeneration != record->Generation) {
    return true;
  }
  TmuxLiveness live = liveTmuxSessionLocked(sessions, *record);
  if (live.error) {
    return std::unexpected(socketError(kUpstreamError, "could not inspect tmux session", true));
  }
  if (live.live) {
    SessionRuntimeIssue issue = sessionRuntimeIssueLocked(sessions, false, *record);
    if (issue.error) return std::unexpected(*issue.error);
    if (issue.reason.empty()) return false;
  }
  // The record is written back "stale" as it is, not through
  // markSessionStaleLocked: the message's claim is taken over by the lease
  // refresh that follows, and nothing else of the session is released here.
  SessionRecord stale = *record;
  stale.State = "stale";
  if (!writeSessionRecordLocked(sessions, stale)) {
    return std::unexpected(socketError(kUpstreamError, "could not mark session stale", true));
  }
  return true;
}

}  // namespace vantle::bus
