/*
 * Builds the session part from its options, filling each unset or zero option with a default, and
 * forwards the cloud part's session questions to the claim-abandonment and ready-queue helpers.
 * Every lock helper takes the one session mutex. A context carrying a socket request gets a timed,
 * diagnosed acquisition, and any other context gets a plain one. The unique_lock forms serve
 * callers that release the lock and take it again, and waitForTmuxSubmitSettle sits between typing
 * into a pane and pressing Enter.
 */
#include "session/session_part.h"

#include <cstdlib>

#include "base/trusted_executable.h"
#include "core/diagnostics.h"
#include "core/timed_stage.h"
#include "session/claim_abandonment.h"
#include "session/managed_sessions.h"
#include "session/ready_queue.h"
#include "session/session_records.h"
#include "session/tmux_timings.h"

namespace vantle::bus {

// Members initialise in declaration order, so the tmux controller is settled before the timings.
// The slow poll interval comes from the same TmuxPollInterval option as the fast one, each through
// its own normalising function. The daily reset values fall back only when the optional is empty,
// so an explicit zero is kept. The verifier always starts as VerifySessionCapability and changes
// only through setCapabilityVerifier.
SessionPart::SessionPart(const Paths& paths, const Clock& clock, DiagnosticsPart& diagnostics,
                         MessagePart& messages, ProfilePart& profiles, CloudPart& cloud,
                         SessionPartOptions options)
    : paths_(paths),
      clock_(clock),
      diagnostics_(diagnostics),
      messages_(messages),
      profiles_(profiles),
      cloud_(cloud),
      tmux_(options.Tmux ? std::move(options.Tmux)
                         : std::make_shared<ExecTmuxController>("tmux")),
      pollInterval_(normalizeTmuxPollInterval(options.TmuxPollInterval)),
      pollSlowInterval_(normalizeTmuxPollSlowInterval(options.TmuxPollInterval)),
      submitDelay_(normalizeTmuxSubmitDelay(options.TmuxSubmitDelay)),
      dailyResetInterval_(options.DailyResetInterval.value_or(std::chrono::seconds(60))),
      dailyResetDeadline_(options.DailyResetDeadline.value_or(std::chrono::seconds(600))),
      vantleExecutablePath_(options.VantleExecutablePath
                                ? std::move(options.VantleExecutablePath)
                                : std::function<Result<std::string>()>(vantle::vantleExecutablePath)),
      verifier_(VerifySessionCapability),
      writer_(options.WriteSessionRecord ? std::move(options.WriteSessionRecord)
                                         : SessionRecordWriter(WriteSessionRecord)) {}

std::expected<bool, SocketError> SessionPart::claimingSessionGoneLocked(
    const MessageEnvelope& message) {
  return claimingSessionGoneForCloudLease(*this, message);
}

Result<ClaimAbandonment> SessionPart::claimAbandonmentLocked(Time now, bool report, bool recover,
                                                             const MessageEnvelope& message) {
  return claimAbandonmentReasonLocked(*this, now, report, recover, message);
}

CloudHeadDispatch SessionPart::dispatchReadyHead(const Context& ctx, std::string_view profile,
                                                 std::string_view botName) {
  // Only the head id and the error of the ready-queue outcome cross into the cloud-facing result.
  readyQueueHeadDispatch outcome = dispatchReadyQueueHeadWithContext(*this, ctx, profile, botName);
  return CloudHeadDispatch{outcome.headID, outcome.error};
}

// The analysis does not follow a scoped lock returned from a call.
MutexLock lockSessionForSocketRequest(SessionPart& sessions, const SocketRequest& request)
    NO_THREAD_SAFETY_ANALYSIS {
  return timedLock(sessions.diagnostics(), sessions.mu(), "session", request);
}

// The analysis does not follow a lock taken on one branch and returned.
MutexLock lockSessionForContext(SessionPart& sessions, const Context& ctx)
    NO_THREAD_SAFETY_ANALYSIS {
  // A context carrying a socket request gets the diagnosed, timed wait; any other context locks
  // directly with no report.
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return lockSessionForSocketRequest(sessions, *request);
  }
  return MutexLock(sessions.mu());
}

// The analysis cannot tell that alias names the same lock; checked here.
MutexLock lockSessionForContext(SessionPart& sessions, Mutex& alias,
                                const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  // Aborting keeps the ACQUIRE annotation on alias honest, because the returned holder can stand
  // for both names only if they are one mutex.
  if (&sessions.mu() != &alias) std::abort();
  return lockSessionForContext(sessions, ctx);
}

// The analysis does not follow a std::unique_lock.
std::unique_lock<Mutex> movableSessionLockForSocketRequest(
    SessionPart& sessions, const SocketRequest& request) NO_THREAD_SAFETY_ANALYSIS {
  // The lock is deferred so it is taken inside timedAcquire's callback: the wait is measured, and
  // the unique_lock still owns the mutex afterwards.
  std::unique_lock<Mutex> lock(sessions.mu(), std::defer_lock);
  timedAcquire(sessions.diagnostics(), "session", request, [&] { lock.lock(); });
  return lock;
}

std::unique_lock<Mutex> movableSessionLockForContext(SessionPart& sessions, const Context& ctx) {
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return movableSessionLockForSocketRequest(sessions, *request);
  }
  return std::unique_lock<Mutex>(sessions.mu());
}

Status waitForTmuxSubmitSettle(const SessionPart& sessions, const Context& ctx) {
  if (sessions.submitDelay() > Duration::zero()) {
    if (!ctx.WaitFor(sessions.submitDelay())) return Ok();
  }
  // This check runs even when there is no delay, so a context that has already ended reports its
  // error before Enter is pressed.
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return Ok();
}

}  // namespace vantle::bus
