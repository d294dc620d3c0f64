#include "session/managed_sessions.h"

#include <mutex>
#include <shared_mutex>

#include "core/message_authority.h"
#include "core/store_socket_error.h"
#include "store/claims.h"
#include "store/message.h"
#include "core/timed_stage.h"

namespace vantle::bus {

namespace {

SocketError sessionsUnavailable() {
  return SocketError{std::string(kUpstreamError), std::string(kManagedSessionsUnavailable), false};
}

}  // namespace

ManagedSessionEnsure ensureManagedSessionLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                           std::string_view profile,
                                                           std::string_view botName,
                                                           SessionRecord* out) {
  if (ctx.Done()) return {};
  bool enabled = false;
  {
    ProfilePart& profiles = sessions.profiles();
    std::shared_lock<std::shared_mutex> lock(profiles.mu());
    auto it = profiles.state().BotRegistry.find(std::string(botName));
    if (it == profiles.state().BotRegistry.end() || it->second.Handle != profile) {
      return {false, false, SocketError{std::string(kNotFound), "bot profile is not loaded", false}};
    }
    enabled = it->second.ManagedSession.Enabled;
  }
  if (!enabled) return {};
  // Launching a session in tmux is not part of this build.
  return {false, false, sessionsUnavailable()};
}

SessionFlagResult sessionHasActiveClaimLocked(SessionPart& sessions, const Context& ctx,
                                              const SessionRecord& session) {
  std::unique_lock<std::mutex> lock = lockBusForContext(sessions.messages(), ctx);
  Store* store = sessions.messages().store();
  if (store == nullptr) {
    return {false, classifyMessageStoreError(Error("message store is closed"))};
  }
  bool held = false;
  Status status = runSocketStageForContext(sessions.diagnostics(), ctx, "nudge.has_active_claim", [&]() -> Status {
    Result<bool> active = hasActiveSessionClaim(
        store->db(), sessionClaimHolder(session.SessionID, session.Generation), "", session.BotName,
        sessions.now());
    if (!active) return Fail(active.error());
    held = *active;
    return Ok();
  });
  if (!status) return {false, classifyMessageStoreError(status.error())};
  return {held, std::nullopt};
}

SessionFlagResult nudgeReadyQueueHeadLockedWithContext(SessionPart& sessions, const Context& ctx, bool skip,
                                                       const SessionRecord& session) {
  if (ctx.Done()) return {};
  // Typing a nudge into a pane is not part of this build.
  return {false, sessionsUnavailable()};
}

SessionFlagResult nudgeReadyQueueHeadIfIdleLockedWithContext(SessionPart& sessions, const Context& ctx,
                                                             bool skip,
                                                             const SessionRecord& session) {
  SessionFlagResult claim = sessionHasActiveClaimLocked(sessions, ctx, session);
  if (claim.error) return {false, claim.error};
  if (claim.value) return {};
  return nudgeReadyQueueHeadLockedWithContext(sessions, ctx, skip, session);
}

std::optional<SocketError> nudgeNextReadyForSessionAuthority(SessionPart& sessions, const Context& ctx,
                                                             const SocketRequest& request,
                                                             const messageAuthority& authority) {
  // Only a session caller's own, readable, alive session is nudged; no session
  // record is ever written in this build, so there is nothing to do.
  return std::nullopt;
}

SessionLivenessResult syncSessionLivenessLocked(SessionPart& sessions, const Context& ctx,
                                                const SessionRecord& session) {
  if (session.State != "alive" && session.State != "starting") return {session, std::nullopt};
  return {session, sessionsUnavailable()};
}

bool sessionAuthDailyResetPendingLocked(SessionPart& sessions, const SocketRequest& request) { return false; }

void runManagedSessionDailyResetLoop(SessionPart& sessions, const Context& ctx) {
  const Duration period = sessions.dailyResetInterval();
  if (period <= Duration::zero()) return;
  while (!ctx.WaitFor(period)) {
    // A pass resets the sessions whose reset time has come. Session records
    // are never written in this build, so each wake finds nothing to reset
    // and no failure to log.
  }
}

std::expected<SessionRecord, SocketError> startSession(SessionPart& sessions, const Context& ctx,
                                                       const SocketRequest& request,
    const SessionStartParams& params) {
  return std::unexpected(sessionsUnavailable());
}

std::expected<OrderedJSON, SocketError> stopSession(SessionPart& sessions, const Context& ctx,
                                                    const SocketRequest& request,
    const SessionStopParams& params) {
  return std::unexpected(sessionsUnavailable());
}

std::expected<OrderedJSON, SocketError> completeSessionDailyReset(SessionPart& sessions, const Context& ctx,
                                                                  const SocketRequest& request,
    const SessionResetCompleteParams& params) {
  return std::unexpected(sessionsUnavailable());
}

std::expected<OrderedJSON, SocketError> nudgeSession(SessionPart& sessions, const Context& ctx,
                                                     const SocketRequest& request,
    const SessionNudgeParams& params) {
  return std::unexpected(sessionsUnavailable());
}

std::expected<std::vector<SessionRecord>, SocketError> sessionStatus(SessionPart& sessions, const Context& ctx,
                                                                     const SocketRequest& request,
    const SessionLookupParams& params) {
  return std::unexpected(sessionsUnavailable());
}

}  // namespace vantle::bus
