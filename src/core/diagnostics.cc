/*
 * Decides which daemon socket requests and internal work are diagnosed, and builds their
 * structured log lines. A request travels in a Context under a private key. shouldLogSocketRequest
 * picks the diagnosed ones from the operation table or, for the daemon's own work, from a fixed
 * list of names. Log data copies only IDs, auth fields and a few vetted parameters.
 * End-of-request, response-write and lock-wait lines are written when an operation finishes, while
 * watchdogs armed at its start log a "waiting" warning if it is still running at its threshold;
 * calling the returned socketWatchdogStop cancels that timer.
 */
#include "core/diagnostics.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/patterns.h"
#include "base/secret.h"
#include "home/bot_name.h"

namespace vantle::bus {
namespace {

// A request end or response write taking this long or more is logged at warn.
constexpr Duration kSlowSocketRequestThreshold = std::chrono::seconds(1);

using std::chrono::steady_clock;

// The names under which the daemon's own work runs and gets a timeline; the
// socket operations that get one say so in the daemon's operation table.
constexpr std::array<std::string_view, 18> kDiagnosedWorkNames = {
    "messages.list_inbox",
    "messages.list_sent",
    "messages.wait_local_summary",
    "messages.dispatch_ready_queue",
    "repair.startup",
    "cloud.ingest_local",
    "cloud.declined_duplicate_release",
    "cloud.stale_notification_release",
    "cloud.stale_kestrune_release",
    "messages.cloud_ingest_ready_check",
    "messages.cloud_ingest_cloud_ready_check",
    "sessions.start_nudge",
    "sessions.nudge_preflight",
    "sessions.daily_reset",
    "session.release_claims",
    "runtime.transient_nudge",
    "sessions.nudge_send",
    "sessions.nudge_queue",
};

// The private key under which a context carries its request.
struct socketRequestContextKey {
  // Held by value, so the context carries its own copy of the request.
  SocketRequest request;
};

// An OK response that still carries an Error counts as an error.
bool isErrorResponse(const SocketResponse& response) {
  return !response.OK || response.Error.has_value();
}

// True exactly for the 18 names of the daemon's own diagnosed work (exact,
// case-sensitive); no socket operation is among them.
bool isDiagnosedWorkName(std::string_view op) {
  // Linear search over the 18 names; a near match such as "Sessions.daily_reset" gives false.
  return std::ranges::find(kDiagnosedWorkNames, op) != kDiagnosedWorkNames.end();
}

}  // namespace

// The table entry decides only when its name equals Op. With no entry, or with an entry for
// another name, the request is diagnosed only if Op is one of the daemon's work names: Op
// "repair.startup" with no Operation gives true.
bool shouldLogSocketRequest(const SocketRequest& request) {
  if (request.Operation != nullptr && request.Operation->name == request.Op) {
    return request.Operation->diagnosed;
  }
  return isDiagnosedWorkName(request.Op);
}

// Truncates toward zero: 1999 microseconds give 1.
long long durationMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Returns nothing unless the key holds a non-empty string with no secret value in it. Each of the
// four keys has its own form, and any other key leaves hasForm false, so only message_id, op_id,
// bot and profile can ever be returned.
std::optional<std::string> safeSocketStringParam(const SortedJSON& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const std::string& value = it->get_ref<const std::string&>();
  if (value.empty() || containsSecretValue(value)) return std::nullopt;
  const PatternTable& patterns = Patterns();
  bool hasForm = false;
  if (key == "message_id") {
    hasForm = MatchesWhole(patterns.messageIDPattern, value);
  } else if (key == "op_id") {
    hasForm = MatchesWhole(patterns.operationIDPattern, value);
  } else if (key == "bot") {
    hasForm = isBotName(value);
  } else if (key == "profile") {
    hasForm = MatchesWhole(patterns.profileHandlePattern, value);
  }
  if (!hasForm) return std::nullopt;
  return value;
}

// request_id and op are always set, even when empty. Auth fields appear only when present and
// non-empty, and a profile parameter that passes the checks overwrites the auth profile under the
// same key.
SortedJSON socketRequestLogData(const SocketRequest& request) {
  SortedJSON data = SortedJSON::object();
  data["request_id"] = request.ID;
  data["op"] = request.Op;
  if (request.Auth) {
    const SocketAuth& auth = *request.Auth;
    data["auth_mode"] = auth.Mode;
    if (auth.Profile && !auth.Profile->empty()) data["profile"] = *auth.Profile;
    if (auth.SessionID && !auth.SessionID->empty()) data["session_id"] = *auth.SessionID;
    if (auth.SessionGeneration && !auth.SessionGeneration->empty()) {
      data["session_generation"] = *auth.SessionGeneration;
    }
  }
  if (request.Params) {
    for (std::string_view key : {"message_id", "op_id", "bot", "profile"}) {
      if (std::optional<std::string> value = safeSocketStringParam(*request.Params, key)) {
        data[std::string(key)] = std::move(*value);
      }
    }
  }
  return data;
}

Context contextWithSocketRequest(const Context& ctx, SocketRequest request) {
  return WithValue(ctx, socketRequestContextKey{std::move(request)});
}

// A request already in the context that is itself diagnosed is kept, so the work stays attributed
// to it; when there is none, or it is undiagnosed, the given request replaces it.
Context contextWithDiagnosticSocketRequest(const Context& ctx, SocketRequest request) {
  if (const SocketRequest* current = socketRequestFromContext(ctx);
      current != nullptr && shouldLogSocketRequest(*current)) {
    return ctx;
  }
  return contextWithSocketRequest(ctx, std::move(request));
}

// The pointer refers to the request stored in the context's value, not to a copy.
const SocketRequest* socketRequestFromContext(const Context& ctx) {
  const socketRequestContextKey* value = ctx.Value<socketRequestContextKey>();
  return value != nullptr ? &value->request : nullptr;
}

// The source is left disarmed, so only one handle can stop the timer.
socketWatchdogStop::socketWatchdogStop(socketWatchdogStop&& other) noexcept
    : handle_(std::move(other.handle_)), armed_(std::exchange(other.armed_, false)) {}

// Any timer this handle still holds is stopped before it takes the other's, since otherwise
// nothing would be left to stop it.
socketWatchdogStop& socketWatchdogStop::operator=(socketWatchdogStop&& other) noexcept {
  if (this != &other) {
    (*this)();
    handle_ = std::move(other.handle_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

// Idempotent: after the first call the handle is disarmed, so later calls do nothing.
void socketWatchdogStop::operator()() {
  if (!armed_) return;
  armed_ = false;
  handle_.Stop();
}

socketWatchdogStop armSocketWatchdog(DiagnosticsPart& d, monotonicTime deadline,
                                     std::function<void(structuredLogger&)> fire) {
  // The callback keeps a plain pointer to the logger: the timer queue is a
  // member of the daemon declared after its logger, so it is destroyed first,
  // dropping timers that have not fired and waiting for one that is running.
  // No timer can therefore run once the logger is gone.
  structuredLogger* logger = d.logger();
  // Without a logger nothing is scheduled and the handle comes back disarmed.
  if (logger == nullptr) return socketWatchdogStop();
  // A deadline that has already passed gives zero wait: a deadline 200 ms ago fires as soon as the
  // timer queue runs it.
  Duration wait = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(
                                                 deadline - steady_clock::now()));
  // fire is moved into the timer's callback, and from here the handle owns the timer.
  return socketWatchdogStop(d.timers().After(wait, [logger, fire = std::move(fire)]() {
    try {
      fire(*logger);
    } catch (...) {
      // A lost log line changes nothing.
    }
  }));
}

void logSocketRequestEnd(DiagnosticsPart& d, const SocketRequest& request, monotonicTime start,
                         const SocketResponse& response) {
  // The duration runs from start to this call.
  logSocketRequestEndAfter(d, request, steady_clock::now() - start, response);
}

void logSocketRequestEndAfter(DiagnosticsPart& d, const SocketRequest& request, Duration duration,
                              const SocketResponse& response) {
  if (!d.logger()) return;
  SortedJSON data = socketRequestLogData(request);
  data["duration_ms"] = durationMillis(duration);
  data["ok"] = response.OK;
  if (response.Error) {
    data["error_code"] = response.Error->Code;
    data["retryable"] = response.Error->Retryable;
  }
  // An error response, or one taking 1000 ms or more, logs at warn; an OK request of 999 ms logs
  // at info.
  if (isErrorResponse(response) || duration >= kSlowSocketRequestThreshold) {
    d.logger()->warn("socket.request.end", data);
  } else {
    d.logger()->info("socket.request.end", data);
  }
}

// Diagnosed requests get the full request data, taking the response's ID when the request had
// none.
socketResponseWriteFields socketResponseWriteLogData(const CheckedSocketRequest& checked,
                                                     const SocketResponse& response) {
  if (checked.valid() && shouldLogSocketRequest(*checked.request)) {
    const SocketRequest& request = *checked.request;
    SortedJSON data = socketRequestLogData(request);
    if (request.ID.empty() && !response.ID.empty()) data["request_id"] = response.ID;
    return {std::move(data), true};
  }
  SortedJSON data = SortedJSON::object();
  // Undiagnosed or invalid lines get only an ID and an op tag. The ID is the response's first,
  // else the line's if isSafeSocketRequestID accepts it.
  const SocketRequest* line = checked.request ? &*checked.request : nullptr;
  std::string lineID = line != nullptr ? line->ID : std::string();
  std::string lineOp = line != nullptr ? line->Op : std::string();
  if (!response.ID.empty()) {
    data["request_id"] = response.ID;
  } else if (isSafeSocketRequestID(lineID)) {
    data["request_id"] = lineID;
  }
  // The line's op text is copied only when the operation table knows it; an empty op becomes
  // "unknown" and any other op "invalid". A non-empty lineOp means line is non-null here.
  if (lineOp.empty()) {
    data["op"] = "unknown";
  } else if (line->Operation != nullptr && line->Operation->name == lineOp) {
    data["op"] = lineOp;
  } else {
    data["op"] = "invalid";
  }
  return {std::move(data), false};
}

socketWatchdogStop startSocketResponseWriteWatchdog(DiagnosticsPart& d,
                                                    const socketResponseWriteFields& fields,
                                                    monotonicTime start) {
  // Only diagnosed writes get a watchdog.
  if (!d.logger() || !fields.diagnosed) return socketWatchdogStop();
  return armSocketWatchdog(
      d, start + kSlowSocketRequestThreshold,
      [data = fields.data, start](structuredLogger& logger) mutable {
        data["phase"] = "waiting";
        data["duration_ms"] = durationMillis(steady_clock::now() - start);
        logger.warn("socket.response.write", data);
      });
}

// fields comes by value, so the entries added below do not change the caller's copy.
void logSocketResponseWrite(DiagnosticsPart& d, socketResponseWriteFields fields, Duration duration,
                            const Status& writeResult) {
  if (!d.logger()) return;
  bool failed = !writeResult.has_value();
  bool slow = duration >= kSlowSocketRequestThreshold;
  // An undiagnosed write is logged only when it failed or took 1000 ms or more.
  if (!fields.diagnosed && !failed && !slow) return;
  SortedJSON& data = fields.data;
  data["phase"] = "complete";
  data["duration_ms"] = durationMillis(duration);
  data["ok"] = !failed;
  if (failed) data["error_kind"] = "write_failed";
  if (failed || slow) {
    d.logger()->warn("socket.response.write", data);
  } else {
    d.logger()->info("socket.response.write", data);
  }
}

socketWatchdogStop startSocketLockWaitWatchdog(DiagnosticsPart& d, std::string_view lock,
                                               monotonicTime start, const SocketRequest& request) {
  // lock is copied into a std::string for the callback because the view need not outlive the
  // timer.
  if (!shouldLogSocketRequest(request) || !d.logger()) return socketWatchdogStop();
  return armSocketWatchdog(d, start + kSlowSocketStageThreshold,
                           [request, lock = std::string(lock), start](structuredLogger& logger) {
                             SortedJSON data = socketRequestLogData(request);
                             data["lock"] = lock;
                             data["phase"] = "waiting";
                             data["duration_ms"] = durationMillis(steady_clock::now() - start);
                             logger.warn("socket.lock_wait_slow", data);
                           });
}

void logSocketLockWait(DiagnosticsPart& d, std::string_view lock, Duration wait,
                       const SocketRequest& request) {
  // Logs only diagnosed requests whose wait reached kSlowSocketStageThreshold, and only once the
  // lock is acquired; shorter waits leave no line.
  if (!shouldLogSocketRequest(request) || wait < kSlowSocketStageThreshold || !d.logger()) return;
  SortedJSON data = socketRequestLogData(request);
  data["lock"] = std::string(lock);
  data["phase"] = "acquired";
  data["duration_ms"] = durationMillis(wait);
  d.logger()->warn("socket.lock_wait_slow", data);
}

// An empty ID returns the request unchanged. Otherwise the copy's params become an object when
// missing or not an object, dropping any non-object value, and message_id is set over any earlier
// one: params ["x"] with ID "m1" give {"message_id": "m1"}.
SocketRequest socketRequestWithMessageID(const SocketRequest& request, std::string_view messageID) {
  if (messageID.empty()) return request;
  SocketRequest copy = request;
  if (!copy.Params || !copy.Params->is_object()) copy.Params = SortedJSON::object();
  (*copy.Params)["message_id"] = std::string(messageID);
  return copy;
}

}  // namespace vantle::bus
