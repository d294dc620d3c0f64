// Request diagnostics: the timeline that diagnosed requests leave in the log
// (start and end, slow lock waits, slow response writes), the screened request
// fields every timeline line carries, and the request carried in a context so
// that daemon work is timed on behalf of the request it serves.
//
// One-shot watchdog timers run on the daemon's timer thread (one thread with a
// heap of deadlines). Their callbacks hold only copies: the request, the start
// reading and the daemon's logger, which outlives every timer of the daemon.
#ifndef VANTLE_CORE_DIAGNOSTICS_H_
#define VANTLE_CORE_DIAGNOSTICS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timer_queue.h"
#include "core/diagnostics_part.h"
#include "home/log.h"
#include "proto/protocol.h"

namespace vantle::bus {

// A reading of the monotonic clock; every diagnosed duration is measured on it.
using monotonicTime = std::chrono::steady_clock::time_point;

// A diagnosed stage or lock wait still running after this long is reported.
inline constexpr Duration kSlowSocketStageThreshold = std::chrono::milliseconds(250);

// True when request gets a timeline: a socket operation whose table entry
// (request.Operation, for the same Op) says it is diagnosed, or one of the
// names under which the daemon's own work runs.
bool shouldLogSocketRequest(const SocketRequest& request);

// The screened fields of a request: request_id, op, the auth's mode, profile,
// session_id and session_generation, then the safe message_id, op_id, bot and
// profile parameters (a safe profile parameter replaces the auth's profile).
// The capability and every other parameter are never included.
SortedJSON socketRequestLogData(const SocketRequest& request);

// The parameter under key when it is a non-empty JSON string with no
// credential-like value that has its key's exact form (message_id, op_id, bot
// or profile); nullopt otherwise, also for every other key.
std::optional<std::string> safeSocketStringParam(const SortedJSON& params, std::string_view key);

// A child of ctx carrying request (nearer requests hide farther ones).
Context contextWithSocketRequest(const Context& ctx, SocketRequest request);
// ctx unchanged when it already carries a diagnosed request, so the outer
// request stays the one in the timeline; else contextWithSocketRequest.
Context contextWithDiagnosticSocketRequest(const Context& ctx, SocketRequest request);
// The request ctx carries, or nullptr. The pointer stays valid while ctx (or
// any context derived from it) lives; the request is never changed.
const SocketRequest* socketRequestFromContext(const Context& ctx);
// A copy of request whose params also hold message_id, so that the locks and
// stages run for one message name it; request unchanged when the id is empty.
SocketRequest socketRequestWithMessageID(const SocketRequest& request, std::string_view messageID);

// Stops one watchdog timer: calling it, or destroying it, keeps a timer that
// has not fired from firing; a callback already running is not waited for.
// A default one (no timer armed) does nothing. Move-only.
class socketWatchdogStop {
 public:
  socketWatchdogStop() = default;
  explicit socketWatchdogStop(TimerQueue::Handle handle)
      : handle_(std::move(handle)), armed_(true) {}
  socketWatchdogStop(socketWatchdogStop&& other) noexcept;
  socketWatchdogStop& operator=(socketWatchdogStop&& other) noexcept;
  socketWatchdogStop(const socketWatchdogStop&) = delete;
  socketWatchdogStop& operator=(const socketWatchdogStop&) = delete;
  ~socketWatchdogStop() { (*this)(); }

  // Stops the timer; later calls do nothing.
  void operator()();
  // True while a timer is armed and not yet stopped through this object.
  bool armed() const { return armed_; }

 private:
  TimerQueue::Handle handle_;
  bool armed_ = false;
};

// Arms a one-shot timer on the daemon's timer thread that calls fire with the
// daemon's logger once deadline has passed. Nothing is armed (and a no-op stop
// returned) when the daemon has no logger. fire must not block; exceptions it
// throws are dropped.
socketWatchdogStop armSocketWatchdog(DiagnosticsPart& d, monotonicTime deadline,
                                     std::function<void(structuredLogger&)> fire);

// Writes "socket.request.end" for a diagnosed request that began at start
// (monotonic) and is answered with response.
void logSocketRequestEnd(DiagnosticsPart& d, const SocketRequest& request, monotonicTime start,
                         const SocketResponse& response);
// logSocketRequestEnd with the request's measured duration: warn for an error
// response (with error_code and retryable) or from 1 s on, else info.
void logSocketRequestEndAfter(DiagnosticsPart& d, const SocketRequest& request, Duration duration,
                              const SocketResponse& response);

// The fields of a response-write line and whether the request counts as
// diagnosed.
struct socketResponseWriteFields {
  SortedJSON data;
  bool diagnosed = false;
};
// The fields of the response write for the request line as the server
// checked it (once): a valid diagnosed request gives its request fields (an
// empty request_id replaced by the response's id); anything else gives only
// request_id (the response's id, else the line's id when safe) and op (the
// line's operation when known, "invalid", or "unknown" when it has none).
socketResponseWriteFields socketResponseWriteLogData(const CheckedSocketRequest& checked,
                                                     const SocketResponse& response);

// Arms the 1 s response-write watchdog for a diagnosed request whose write
// began at start (fields from socketResponseWriteLogData); a no-op stop for
// any other request.
socketWatchdogStop startSocketResponseWriteWatchdog(DiagnosticsPart& d,
                                                    const socketResponseWriteFields& fields,
                                                    monotonicTime start);
// Reports a finished response write (writeResult is the write's outcome):
// every write of a diagnosed request, and any write that failed or took 1 s
// or more, as "socket.response.write" with phase "complete".
void logSocketResponseWrite(DiagnosticsPart& d, socketResponseWriteFields fields, Duration duration,
                            const Status& writeResult);

// Arms the 250 ms lock-wait watchdog for lock ("bus" or "session") of a
// diagnosed request that began waiting at start; a no-op stop otherwise.
socketWatchdogStop startSocketLockWaitWatchdog(DiagnosticsPart& d, std::string_view lock,
                                               monotonicTime start, const SocketRequest& request);
// Writes "socket.lock_wait_slow" with phase "acquired" when the request is
// diagnosed and its wait took 250 ms or more.
void logSocketLockWait(DiagnosticsPart& d, std::string_view lock, Duration wait,
                       const SocketRequest& request);

// Whole milliseconds of d, truncated.
long long durationMillis(Duration d);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_DIAGNOSTICS_H_
