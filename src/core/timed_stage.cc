/*
 * Times socket request work for the diagnostics log: waits on the bus mutex and named stages such
 * as an inbox lookup. Lock helpers wrap the acquisition in timedAcquire, which starts a wait
 * watchdog and logs the wait only when shouldLogSocketRequest accepts the request. Unlogged
 * requests, and contexts with no socket request, take the lock plainly. A socketStageTracker holds
 * a stage's start time and watchdog stop and ends once, through done, failed or its destructor,
 * logging only slow or failed stages. The alias overloads abort unless both parts are the same
 * object.
 */
#include "core/timed_stage.h"

#include <cstdlib>
#include <optional>
#include <utility>

namespace vantle::bus {
namespace {

using std::chrono::steady_clock;

Result<MessageEnvelope> lookupInboxMessage(MessagePart& messages, std::string_view profile,
                                           std::string_view messageID) REQUIRES(messages.mu()) {
  Store* store = messages.store();
  // A null store fails with "message store is not open" before any query; the caller must already
  // hold the bus lock.
  if (store == nullptr) return Fail("message store is not open");
  return queryMessageEnvelope(store->db(), messageID, profile);
}

}  // namespace

void timedAcquire(DiagnosticsPart& d, std::string_view lockName, const SocketRequest& request,
                  const std::function<void()>& acquire) {
  // Unlogged requests skip the clock, the watchdog and the log entirely.
  if (!shouldLogSocketRequest(request)) {
    acquire();
    return;
  }
  monotonicTime start = steady_clock::now();
  // Started before acquire and stopped right after it, so it spans only the wait for the lock.
  socketWatchdogStop stop = startSocketLockWaitWatchdog(d, lockName, start, request);
  acquire();
  stop();
  logSocketLockWait(d, lockName, steady_clock::now() - start, request);
}

// The analysis does not follow a scoped lock built here and returned.
MutexLock timedLock(DiagnosticsPart& d, Mutex& mu, std::string_view lockName,
                    const SocketRequest& request) NO_THREAD_SAFETY_ANALYSIS {
  // The holder is built as the lock is taken, before the wait is reported:
  // a report that throws lets go of the lock on its way out.
  std::optional<MutexLock> held;
  // acquire runs on both paths of timedAcquire, so held is engaged when the call returns; if
  // timedAcquire throws, held's destructor releases the lock.
  timedAcquire(d, lockName, request, [&]() NO_THREAD_SAFETY_ANALYSIS { held.emplace(mu); });
  return std::move(*held);
}

// The analysis does not follow the lock into the callable.
void timedRelock(DiagnosticsPart& d, MutexLock& lock, Mutex& mu, std::string_view lockName,
                 const SocketRequest& request) NO_THREAD_SAFETY_ANALYSIS {
  // Re-takes mu into the caller's existing holder rather than building a new one.
  timedAcquire(d, lockName, request, [&]() NO_THREAD_SAFETY_ANALYSIS { lock.Lock(mu); });
}

// The analysis does not follow a scoped lock returned from a call.
MutexLock lockBusForSocketRequest(MessagePart& messages, const SocketRequest& request)
    NO_THREAD_SAFETY_ANALYSIS {
  return timedLock(messages.diagnostics(), messages.mu(), "bus", request);
}

void relockBusForSocketRequest(MessagePart& messages, MutexLock& bus,
                               const SocketRequest& request) {
  timedRelock(messages.diagnostics(), bus, messages.mu(), "bus", request);
}

// The analysis does not follow a lock taken on one branch and returned.
MutexLock lockBusForContext(MessagePart& messages, const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return lockBusForSocketRequest(messages, *request);
  }
  // With no socket request in the context the lock is taken untimed and unlogged.
  return MutexLock(messages.mu());
}

// The analysis cannot tell that alias names the same lock; checked here.
MutexLock lockBusForSocketRequest(MessagePart& messages, MessagePart& alias,
                                  const SocketRequest& request) NO_THREAD_SAFETY_ANALYSIS {
  // Only messages' mutex is locked, so a different alias would leave the lock it names untaken;
  // the mismatch aborts instead.
  if (&messages != &alias) std::abort();
  return lockBusForSocketRequest(messages, request);
}

// The analysis cannot tell that alias names the same lock; checked here.
MutexLock lockBusForContext(MessagePart& messages, MessagePart& alias,
                            const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  if (&messages != &alias) std::abort();
  return lockBusForContext(messages, ctx);
}

// The analysis cannot tell that alias names the same lock; checked here.
void relockBusForSocketRequest(MessagePart& messages, MessagePart& alias, MutexLock& bus,
                               const SocketRequest& request) NO_THREAD_SAFETY_ANALYSIS {
  if (&messages != &alias) std::abort();
  relockBusForSocketRequest(messages, bus, request);
}

socketStageTracker::socketStageTracker(DiagnosticsPart& d, std::optional<SocketRequest> request,
                                       std::string stage, monotonicTime start,
                                       socketWatchdogStop stop)
    : diagnostics_(&d),
      request_(std::move(request)),
      stage_(std::move(stage)),
      start_(start),
      stop_(std::move(stop)) {}

// The source is marked ended, so only the new tracker stops the watchdog and logs; the source's
// ended state moves across.
socketStageTracker::socketStageTracker(socketStageTracker&& other) noexcept
    : diagnostics_(other.diagnostics_),
      request_(std::move(other.request_)),
      stage_(std::move(other.stage_)),
      start_(other.start_),
      stop_(std::move(other.stop_)),
      ended_(std::exchange(other.ended_, true)) {}

// A tracker dropped without done or failed ends as not ok with no error kind.
socketStageTracker::~socketStageTracker() { end(false, ""); }

void socketStageTracker::done() { end(true, ""); }

void socketStageTracker::failed(std::string_view errorKind) { end(false, errorKind); }

void socketStageTracker::end(bool ok, std::string_view errorKind) {
  // A second end is a no-op, so done followed by the destructor logs once.
  if (ended_) return;
  ended_ = true;
  stop_();
  // No request means the request was not logged at the start, so there is nothing to report.
  if (!request_) return;
  try {
    logSocketStage(*diagnostics_, *request_, stage_, steady_clock::now() - start_, ok, errorKind);
  } catch (...) {
    // Logging never fails a stage.
  }
}

socketStageTracker startSocketStage(DiagnosticsPart& d, std::string_view stage,
                                    const SocketRequest& request) {
  monotonicTime start = steady_clock::now();
  if (!shouldLogSocketRequest(request)) {
    // An unlogged request gets no request copy and an empty watchdog stop.
    return socketStageTracker(d, std::nullopt, std::string(), start, socketWatchdogStop());
  }
  std::string name(stage);
  // Fires at start plus the threshold with a "waiting" entry while the stage still runs; the
  // callable copies request, name and start, so it does not depend on this frame.
  socketWatchdogStop stop = armSocketWatchdog(
      d, start + kSlowSocketStageThreshold,
      [request, name, start](structuredLogger& logger) {
        SortedJSON data = socketRequestLogData(request);
        data["stage"] = name;
        data["phase"] = "waiting";
        data["duration_ms"] = durationMillis(steady_clock::now() - start);
        logger.warn("socket.stage_slow", data);
      });
  return socketStageTracker(d, request, std::move(name), start, std::move(stop));
}

void logSocketStage(DiagnosticsPart& d, const SocketRequest& request, std::string_view stage,
                    Duration duration, bool ok, std::string_view errorKind) {
  if (!shouldLogSocketRequest(request) || !d.logger()) return;
  // Only a stage that succeeded under the threshold is skipped; a failure is logged at any
  // duration, and a success lasting exactly the threshold is logged.
  if (ok && duration < kSlowSocketStageThreshold) return;
  SortedJSON data = socketRequestLogData(request);
  data["stage"] = std::string(stage);
  data["phase"] = "complete";
  data["duration_ms"] = durationMillis(duration);
  data["ok"] = ok;
  if (!errorKind.empty()) data["error_kind"] = std::string(errorKind);
  d.logger()->warn("socket.stage_slow", data);
}

Result<MessageEnvelope> getInboxMessageForSocketRequest(MessagePart& messages, std::string_view profile,
                                                        std::string_view messageID,
                                                        std::string_view stage,
                                                        const SocketRequest& request) {
  // Built before the lookup, so the watchdog covers the store query.
  socketStageTracker tracker = startSocketStage(messages.diagnostics(), stage, request);
  Result<MessageEnvelope> envelope = lookupInboxMessage(messages, profile, messageID);
  if (envelope) {
    tracker.done();
  } else {
    // Any lookup failure, a closed store included, is logged as "store_error".
    tracker.failed("store_error");
  }
  return envelope;
}

Result<MessageEnvelope> getInboxMessageForContext(MessagePart& messages, const Context& ctx,
                                                  std::string_view profile,
                                                  std::string_view messageID,
                                                  std::string_view stage) {
  if (const SocketRequest* request = socketRequestFromContext(ctx)) {
    return getInboxMessageForSocketRequest(messages, profile, messageID, stage, *request);
  }
  // Without a socket request the lookup runs untimed.
  return lookupInboxMessage(messages, profile, messageID);
}

}  // namespace vantle::bus
