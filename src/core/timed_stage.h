// Timed stages and timed locks: every store operation and every wait for the
// bus or session lock that runs on behalf of a request goes through these, so
// that a diagnosed request's slow waits, slow stages and failed stages reach
// the log. For any other request, and for work that carries no request, they
// add no timer, no data and no log line.
//
// Callers keep the lock order (the session lock before the bus lock), run
// stages under the locks their own design prescribes (nothing here takes a
// lock besides the lock operations) and release locks by dropping the
// returned MutexLock, which may also be handed on to another function
// (base/mutex.h).
#ifndef VANTLE_CORE_TIMED_STAGE_H_
#define VANTLE_CORE_TIMED_STAGE_H_

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/diagnostics_part.h"
#include "core/message_part.h"
#include "core/diagnostics.h"
#include "store/message.h"
#include "proto/protocol.h"

namespace vantle::bus {

// Runs acquire, which takes the lock lockName for request into a holder the
// caller owns (a MutexLock, a std::unique_lock), so that the lock is never
// held by no one: the report of a diagnosed request's wait runs after
// acquire, and whatever it throws, the holder lets go of the lock. A diagnosed
// request's wait is watched and reported under lockName. The lock functions
// below go through it.
void timedAcquire(DiagnosticsPart& diagnostics, std::string_view lockName,
                  const SocketRequest& request, const std::function<void()>& acquire);
// Acquires mu for request, waiting as long as it takes; a diagnosed request's
// wait is watched and reported under lockName ("bus" or "session").
MutexLock timedLock(DiagnosticsPart& diagnostics, Mutex& mu, std::string_view lockName,
                    const SocketRequest& request) ACQUIRE(mu);
// Takes mu again into lock, which holds it no more (lock.Unlock), timed as
// timedLock.
void timedRelock(DiagnosticsPart& diagnostics, MutexLock& lock, Mutex& mu,
                 std::string_view lockName, const SocketRequest& request) ACQUIRE(mu);
// Acquires the bus lock for request; a diagnosed wait is reported as "bus".
MutexLock lockBusForSocketRequest(MessagePart& messages, const SocketRequest& request)
    ACQUIRE(messages.mu());
// lockBusForSocketRequest with the request ctx carries; a plain acquisition
// when it carries none.
MutexLock lockBusForContext(MessagePart& messages, const Context& ctx) ACQUIRE(messages.mu());
// Takes the bus lock again into bus, which released it, as lockBusForSocketRequest.
void relockBusForSocketRequest(MessagePart& messages, MutexLock& bus, const SocketRequest& request)
    ACQUIRE(messages.mu());
// The same for a caller that also reaches the bus lock as alias.mu() (the
// message part reached another way, base/mutex.h): the holder stands for
// both names. Abort when alias is another part.
MutexLock lockBusForSocketRequest(MessagePart& messages, MessagePart& alias,
                                  const SocketRequest& request) ACQUIRE(messages.mu(), alias.mu());
MutexLock lockBusForContext(MessagePart& messages, MessagePart& alias, const Context& ctx)
    ACQUIRE(messages.mu(), alias.mu());
void relockBusForSocketRequest(MessagePart& messages, MessagePart& alias, MutexLock& bus,
                               const SocketRequest& request) ACQUIRE(messages.mu(), alias.mu());

// The timer of one named stage. Every started stage ends exactly once: by
// done, by failed, or, when neither was called (an early return or an
// exception), by the destructor, which ends it as failed with no error kind,
// since the stage did not report success. Only the first end counts.
// Move-only; a moved-from tracker is already ended. The diagnostics part must outlive it.
class socketStageTracker {
 public:
  socketStageTracker(socketStageTracker&& other) noexcept;
  socketStageTracker& operator=(socketStageTracker&&) = delete;
  socketStageTracker(const socketStageTracker&) = delete;
  socketStageTracker& operator=(const socketStageTracker&) = delete;
  ~socketStageTracker();

  // Ends the stage successfully.
  void done();
  // Ends the stage as failed with errorKind ("store_error", "auth_error"...;
  // empty leaves error_kind out of the line).
  void failed(std::string_view errorKind);

 private:
  friend socketStageTracker startSocketStage(DiagnosticsPart& d, std::string_view stage,
                                             const SocketRequest& request);
  socketStageTracker(DiagnosticsPart& d, std::optional<SocketRequest> request, std::string stage,
                     monotonicTime start, socketWatchdogStop stop);
  void end(bool ok, std::string_view errorKind);

  DiagnosticsPart* diagnostics_;
  std::optional<SocketRequest> request_;  // set only for a diagnosed request
  std::string stage_;                     // kept only for a diagnosed request
  monotonicTime start_;
  socketWatchdogStop stop_;
  bool ended_ = false;
};

// Starts stage (a dotted lower-case name) for request: reads the monotonic
// clock and, for a diagnosed request, arms the 250 ms stage watchdog.
socketStageTracker startSocketStage(DiagnosticsPart& d, std::string_view stage,
                                    const SocketRequest& request);

// Reports an ended stage of duration: nothing for a request that is not
// diagnosed or for a success under 250 ms; otherwise "socket.stage_slow" at
// warn with phase "complete", ok and error_kind (when not empty).
void logSocketStage(DiagnosticsPart& d, const SocketRequest& request, std::string_view stage,
                    Duration duration, bool ok, std::string_view errorKind);

// Runs fn (returning Status or a Result) as one stage of request; a failure
// ends the stage with "store_error". Returns fn's result unchanged.
template <typename F>
std::invoke_result_t<F> runSocketStage(DiagnosticsPart& d, std::string_view stage, F&& fn,
                                       const SocketRequest& request) {
  socketStageTracker tracker = startSocketStage(d, stage, request);
  std::invoke_result_t<F> result = std::forward<F>(fn)();
  if (result) {
    tracker.done();
  } else {
    tracker.failed("store_error");
  }
  return result;
}

// runSocketStage with the request ctx carries; a plain call of fn when it
// carries none.
template <typename F>
std::invoke_result_t<F> runSocketStageForContext(DiagnosticsPart& d, const Context& ctx,
                                                 std::string_view stage, F&& fn) {
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return runSocketStage(d, stage, std::forward<F>(fn), *request);
  }
  return std::forward<F>(fn)();
}

// Runs fn (taking the open Store& and returning a Result) on the store of
// messages as one stage of request, reported to d; fails the stage with
// "message store is not open" when there is no store. Returns fn's result
// unchanged. Expects the bus lock held.
template <typename F>
std::invoke_result_t<F, Store&> runMessageStoreStage(DiagnosticsPart& d, MessagePart& messages,
                                                     std::string_view stage, F&& fn,
                                                     const SocketRequest& request)
    REQUIRES(messages.mu()) {
  Store* store = messages.store();
  return runSocketStage(
      d, stage,
      [&]() -> std::invoke_result_t<F, Store&> {
        if (store == nullptr) return Fail("message store is not open");
        return std::forward<F>(fn)(*store);
      },
      request);
}

// Reads the message messageID of recipient profile from the store as stage
// (any error, "message not found" included, ends it with "store_error").
// errMessageNotFound when there is no row. Expects the bus lock held.
Result<MessageEnvelope> getInboxMessageForSocketRequest(MessagePart& messages, std::string_view profile,
                                                        std::string_view messageID,
                                                        std::string_view stage,
                                                        const SocketRequest& request)
    REQUIRES(messages.mu());
// getInboxMessageForSocketRequest with the request ctx carries; a plain lookup
// when it carries none. Expects the bus lock held.
Result<MessageEnvelope> getInboxMessageForContext(MessagePart& messages, const Context& ctx,
                                                  std::string_view profile,
                                                  std::string_view messageID,
                                                  std::string_view stage)
    REQUIRES(messages.mu());

}  // namespace vantle::bus

#endif  // VANTLE_CORE_TIMED_STAGE_H_
