// The two waits of a new transient runtime, both on the monotonic clock:
// until its pane shows it in the foreground, and then until its screen has
// settled, so that the start-up instruction typed next lands in a ready input
// field. They speak to tmux only through the controller and take no lock; the
// caller holds none of the runtime, session or bus locks.
#ifndef VANTLE_RUNTIME_RUNTIME_WAITS_H_
#define VANTLE_RUNTIME_RUNTIME_WAITS_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "proto/protocol.h"
#include "runtime/transient_runtime_record.h"
#include "session/tmux_controller.h"

namespace vantle::bus {

// The limit runtime.start gives the foreground wait.
inline constexpr Duration kTransientRuntimeStartWait = std::chrono::seconds(2);

// The pace of the settle wait. A maxWait of zero or less turns the wait
// off; a captureInterval of zero or less means 100 ms; a quietPeriod of zero
// or less means maxWait.
struct StartupSettleTimings {
  Duration maxWait = std::chrono::seconds(5);
  Duration captureInterval = std::chrono::milliseconds(100);
  Duration quietPeriod = std::chrono::milliseconds(1250);
};

// Asks for the pane's command at once and then every 50 ms (pauses nothing
// interrupts; tmux asked on a background context) until it is one of
// expectedNames: nullopt. A gone session is CONFLICT "runtime session is not
// running" (not retryable); a command that reads empty or not as a name
// (errTmuxPaneCommandInvalid, as while the pane's process execs) is not
// showing yet; any other failure is UPSTREAM_ERROR "could not inspect tmux
// pane command"; still not showing at or after limit, UPSTREAM_ERROR "runtime
// did not start" (both retryable).
std::optional<SocketError> waitForTransientRuntime(TmuxController& tmux,
                                                   const std::set<std::string>& expectedNames,
                                                   Duration limit,
                                                   const TransientRuntimeRecord& record);

// Captures the pane's last 80 lines every captureInterval until the picture
// has changed from its first non-empty one and then stayed the same for
// quietPeriod, for at most maxWait; returns at once without a pane target.
// A gone session or the end of ctx (also during a pause) ends the wait;
// other capture failures and blank pictures are passed over. Reports nothing.
void waitForTransientRuntimeStartupInput(TmuxController& tmux, const Context& ctx,
                                         const TransientRuntimeRecord& record,
                                         const StartupSettleTimings& timings = {});

// The captured text with every CR LF and then every lone CR made LF, and white
// space at both ends removed.
std::string normalizeStartupPaneSnapshot(std::string_view text);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_WAITS_H_
