#include "session/managed_sessions.h"

namespace vantle::bus {

bool sessionAuthDailyResetPendingLocked(SessionPart& sessions, const SocketRequest& request) { return false; }

void runManagedSessionDailyResetLoop(SessionPart& sessions, const Context& ctx) {
  const Duration period = sessions.dailyResetInterval();
  if (period <= Duration::zero()) return;
  while (!ctx.WaitFor(period)) {
    // A pass resets the sessions whose reset time has come; the daily reset
    // is not built yet, so each wake finds nothing to reset.
  }
}

std::expected<OrderedJSON, SocketError> completeSessionDailyReset(SessionPart& sessions, const Context& ctx,
                                                                  const SocketRequest& request,
                                                                  const SessionResetCompleteParams& params) {
  return std::unexpected(
      SocketError{std::string(kUpstreamError), std::string(kManagedSessionsUnavailable), false});
}

}  // namespace vantle::bus
