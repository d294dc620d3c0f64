/*
 * Socket-facing entry points for the daily reset of managed sessions. One is a check of whether a
 * session-authenticated request belongs to a session with a reset pending, run while the caller
 * holds the session lock. One is the background loop that runs a reconcile pass every interval and
 * logs its failures. The last is the handler through which a session confirms its handoff. That
 * handler checks auth, capability, selectors, log path and reset state in turn under the session
 * lock, then hands the record to finishDailyResetLocked to retire and replace the session.
 */
#include "session/managed_sessions.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/sleep_context.h"
#include "core/diagnostics.h"
#include "session/daily_reset.h"
#include "session/daily_reset_completion.h"

namespace vantle::bus {
namespace {

// Every refusal built here is marked not retryable.
std::unexpected<SocketError> resetRefusal(std::string_view code, std::string_view message) {
  return std::unexpected(SocketError{std::string(code), std::string(message), false});
}

}  // namespace

bool sessionAuthDailyResetPendingLocked(SessionPart& sessions, const SocketRequest& request) {
  if (!request.Auth || request.Auth->Mode != "session") return false;
  const SocketAuth& auth = *request.Auth;
  // Without both a session id and a generation, no record can be matched, so nothing is pending.
  if (!auth.SessionID || auth.SessionID->empty() || !auth.SessionGeneration ||
      auth.SessionGeneration->empty()) {
    return false;
  }
  Result<SessionRecord> record = ReadSessionRecord(sessions.paths(), *auth.SessionID);
  // The generation must match, so a capability from an earlier generation of the same session id
  // sees no pending reset.
  if (!record || record->Generation != *auth.SessionGeneration) return false;
  return dailyResetPending(*record);
}

void runManagedSessionDailyResetLoop(SessionPart& sessions, const Context& ctx) {
  while (true) {
    const Duration interval = sessions.dailyResetInterval();
    // The interval is read again every round. Zero or less ends the loop without running a pass.
    if (interval <= Duration::zero()) return;
    // A false return means ctx ended during the sleep, which is the loop's only other way out.
    if (!sleepWithContext(ctx, interval)) return;
    // A failing pass only produces warnings; the loop carries on with its next round.
    for (const MessageDispatchError& failure : runManagedSessionDailyResetOnce(sessions, ctx)) {
      structuredLogger* logger = sessions.diagnostics().logger();
      // With no logger the failure is dropped, but the pass's other failures are still visited.
      if (logger == nullptr) continue;
      SortedJSON data = SortedJSON::object();
      data["profile"] = failure.Profile;
      data["code"] = failure.Code;
      data["message"] = failure.Message;
      data["retryable"] = failure.Retryable;
      logger->warn("session.daily_reset_reconcile_failed", data);
    }
  }
}

std::expected<OrderedJSON, SocketError> completeSessionDailyReset(SessionPart& sessions, const Context& parent,
                                                                  const SocketRequest& request,
                                                                  const SessionResetCompleteParams& params) {
  // Checked before the lock is taken, so non-session callers never wait on it.
  if (!request.Auth || request.Auth->Mode != "session") {
    return resetRefusal(kForbidden, "kestrune session reset requires managed session auth");
  }
  // Held until return, so verification, the state checks and the finish all see one consistent
  // record.
  MutexLock lock = lockSessionForSocketRequest(sessions, request);
  Result<SessionRecord> verified = VerifySessionCapabilityForResetComplete(sessions.paths(), *request.Auth);
  if (!verified) return resetRefusal(kForbidden, "invalid session capability");
  const SessionRecord& record = *verified;

  // Each selector field is compared only when the caller supplied it; an empty params matches any
  // session.
  if ((params.Selector.Bot && *params.Selector.Bot != record.BotName) ||
      (params.Selector.Profile && *params.Selector.Profile != record.Profile) ||
      (params.SessionID && *params.SessionID != record.SessionID)) {
    return resetRefusal(kForbidden, "session profile mismatch");
  }
  if (!record.DailyReset) return resetRefusal(kConflict, "no daily reset is pending for this session");
  const DailyResetRecord& reset = *record.DailyReset;
  // The log path is optional too, but when given it must equal the one recorded when the reset was
  // requested.
  if (params.LogPath && *params.LogPath != reset.LogPath) {
    return resetRefusal(kForbidden, "daily reset log path does not match pending reset");
  }

  const Context ctx = contextWithSocketRequest(parent, request);
  // A reset already completed returns its recorded result, so repeating the call does no harm.
  if (reset.State == "completed") return completedDailyResetResult(record);
  if (reset.State != "requested" && reset.State != "replacing") {
    return resetRefusal(kConflict, "no daily reset is pending for this session");
  }
  // Only a "requested" reset needs a ready log. A "replacing" one skips the check, so a call after
  // a canceled replacement can resume.
  if (reset.State == "requested" && !verifyDailyResetLog(reset.LogPath)) {
    return resetRefusal(kConflict, "daily reset log is not ready");
  }

  // A failure to find the bot is passed on with its own code and retryable flag.
  std::expected<ManagedSessionBot, SocketError> bot = sessionBot(sessions, record.Profile, record.BotName);
  if (!bot) return std::unexpected(std::move(bot.error()));
  const managedSessionResetTarget target{record.Profile, record.BotName, std::move(bot->Bot),
                                         std::move(bot->KestruneHome)};
  // The finish reports one of three things: an error, a result, or neither when ctx ended before
  // the replacement was launched.
  DailyResetOutcome finished =
      finishDailyResetLocked(sessions, ctx, kDailyResetCompleteReason, false, target, record);
  if (finished.error) return std::unexpected(std::move(*finished.error));
  if (finished.result) return std::move(*finished.result);
  // Only a context that ends gets here; the dispatcher's never does.
  return resetRefusal(kCanceled, "daily reset replacement canceled");
}

}  // namespace vantle::bus
