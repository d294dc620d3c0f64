#include "daemon/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/heap_memory.h"
#include "base/worker_pool.h"
#include "daemon/authorize.h"
#include "core/diagnostics.h"
#include "daemon/dispatch.h"
#include "daemon/operations.h"
#include "core/timed_stage.h"

namespace vantle::bus {
namespace {

using std::chrono::steady_clock;

// Reads one chunk at most this large at a time.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// The pause before accepting again after a transient accept failure.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// How long a connection thread waits for the next connection before it
// exits, and how many stay waiting regardless.
constexpr auto kConnectionWorkerIdleTimeout = std::chrono::seconds(5);
constexpr std::size_t kConnectionWorkersKeptIdle = 2;

const Error& errRequestTooLarge() {
  static const Error* err = new Error("request too large");
  return *err;
}

const Error& errInvalidRequest() {
  static const Error* err = new Error("invalid request");
  return *err;
}

// Milliseconds left until deadline, rounded up, for poll; 0 once it passed.
int pollTimeout(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Waits until fd is ready for events or deadline passes; false on time-out
// or a poll failure other than an interruption.
bool waitReady(int fd, short events, steady_clock::time_point deadline) {
  for (;;) {
    int timeout = pollTimeout(deadline);
    if (timeout == 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout);
    if (n > 0) return true;  // readable, writable, or an error/hang-up the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
}

// True once the client at the other end of the connection fd has closed it
// completely. A client that only shut down its sending side still reads the
// answer and is not gone.
bool connectionPeerGone(int fd) {
  pollfd p{fd, 0, 0};
  for (;;) {
    int n = poll(&p, 1, 0);
    if (n > 0) return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Writes line (a whole response line with its "\n") within
// kSocketWriteTimeout; never raises SIGPIPE.
Status writeSocketLine(int fd, const std::string& line);

bool isTransientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

SocketResponse errorResponse(std::string id, SocketError error) {
  SocketResponse response;
  response.ID = std::move(id);
  response.OK = false;
  response.Error = std::move(error);
  return response;
}

// The authorisation of a request; a diagnosed one runs as the stage
// "socket.authorize".
std::optional<SocketError> authorizeRequest(Daemon& d, int fd, const SocketRequest& request,
                                            bool diagnosed) {
  if (!diagnosed) return authorize(d, fd, request);
  socketStageTracker stage = startSocketStage(d.diagnostics, "socket.authorize", request);
  std::optional<SocketError> refusal = authorize(d, fd, request);
  if (refusal) {
    stage.failed("auth_error");
  } else {
    stage.done();
  }
  return refusal;
}

}  // namespace

SocketError classifySocketValidationError(const Error& err) { return validationSocketError(err); }

std::string safeSocketResponseID(std::string_view id) {
  return isSafeSocketRequestID(id) ? std::string(id) : std::string();
}

Result<std::string> readSocketRequestLine(int fd) {
  // One byte past the largest line tells a line that is too long apart.
  constexpr std::size_t kLimit = kMaxSocketRequestLineBytes + 1;
  const steady_clock::time_point deadline = steady_clock::now() + kSocketReadTimeout;
  std::string buffer;
  std::size_t scanned = 0;
  while (buffer.size() < kLimit) {
    if (!waitReady(fd, POLLIN, deadline)) return Fail(errInvalidRequest());
    std::size_t want = std::min(kReadChunkBytes, kLimit - buffer.size());
    std::size_t old = buffer.size();
    buffer.resize(old + want);
    ssize_t n = recv(fd, buffer.data() + old, want, MSG_DONTWAIT);
    if (n < 0) {
      buffer.resize(old);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(errInvalidRequest());
    }
    buffer.resize(old + static_cast<std::size_t>(n));
    if (n == 0) return Fail(errInvalidRequest());  // the peer closed before a newline
    std::size_t newline = buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline + 1 > kMaxSocketRequestLineBytes) return Fail(errRequestTooLarge());
      buffer.resize(newline + 1);
      return buffer;
    }
    scanned = buffer.size();
  }
  return Fail(errRequestTooLarge());
}

Status writeSocketResponse(int fd, const SocketResponse& response) {
  std::string line = EncodeSocketResponse(response);
  line.push_back('\n');
  return writeSocketLine(fd, line);
}

Status writeSocketResponse(int fd, SocketResponse&& response) {
  return writeSocketLine(fd, EncodeSocketResponseLine(std::move(response)));
}

namespace {

Status writeSocketLine(int fd, const std::string& line) {
  const steady_clock::time_point deadline = steady_clock::now() + kSocketWriteTimeout;
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = send(fd, line.data() + written, line.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(Error::Errno(err, "write"));
    if (!waitReady(fd, POLLOUT, deadline)) return Fail(Error::Errno(ETIMEDOUT, "write"));
  }
  return Ok();
}

}  // namespace

SocketResponse HandleRequest(Daemon& d, int fd, std::string_view line) {
  return HandleCheckedRequest(d, fd, checkSocketRequestLine(line, lookupSocketOperation));
}

SocketResponse HandleCheckedRequest(Daemon& d, int fd, const CheckedSocketRequest& checked) {
  if (!checked.request) {
    return errorResponse("", socketError(kValidationError, "invalid json", false));
  }
  const SocketRequest& request = *checked.request;
  if (!checked.envelope) {
    return errorResponse(safeSocketResponseID(request.ID),
                         classifySocketValidationError(checked.envelope.error()));
  }

  // The diagnostics see the parameters when they decode; a failed parameter
  // check is reported after authorisation.
  const monotonicTime start = steady_clock::now();
  const bool diagnosed = shouldLogSocketRequest(request);
  if (diagnosed && d.diagnostics.logger()) {
    d.diagnostics.logger()->info("socket.request.start", socketRequestLogData(request));
  }
  auto finish = [&](SocketResponse response) {
    if (diagnosed) logSocketRequestEnd(d.diagnostics, request, start, response);
    return response;
  };

  if (request.Op != "health") {
    if (std::optional<SocketError> refusal = authorizeRequest(d, fd, request, diagnosed)) {
      return finish(errorResponse(request.ID, std::move(*refusal)));
    }
  }

  if (!checked.params) {
    return finish(errorResponse(request.ID, classifySocketValidationError(checked.params.error())));
  }
  return finish(dispatch(d, request));
}

void handleConn(Daemon& d, UniqueFd conn) {
  Result<std::string> line = readSocketRequestLine(conn.get());
  if (!line) {
    (void)writeSocketResponse(
        conn.get(), errorResponse("", socketError(kValidationError, line.error().message(), false)));
    return;
  }
  // The line is decoded and checked once; the answer and the write's log
  // fields both come from that one decoded request.
  CheckedSocketRequest checked = checkSocketRequestLine(*line, lookupSocketOperation);
  if (checked.request) {
    checked.request->PeerGone = [fd = conn.get()] { return connectionPeerGone(fd); };
  }
  SocketResponse response = HandleCheckedRequest(d, conn.get(), checked);

  socketResponseWriteFields fields;
  if (d.diagnostics.logger()) fields = socketResponseWriteLogData(checked, response);
  const monotonicTime start = steady_clock::now();
  socketWatchdogStop stopWatchdog = startSocketResponseWriteWatchdog(d.diagnostics, fields, start);
  // The response is encoded into its line as part of the write and let go of
  // before the line is sent.
  Status written = writeSocketResponse(conn.get(), std::move(response));
  stopWatchdog();
  logSocketResponseWrite(d.diagnostics, std::move(fields), steady_clock::now() - start, written);
}

void serve(std::shared_ptr<Daemon> d) {
  const int listener = d->listener.get();
  // Connections are served on reused threads; the pool is dropped when the
  // loop ends, which lets its idle threads go while requests still being
  // served finish on theirs.
  WorkerPool workers(WorkerPool::Options{
      .idleTimeout = kConnectionWorkerIdleTimeout,
      .keepIdle = kConnectionWorkersKeptIdle,
      .onQuiet = ReleaseFreeHeapMemory,
  });
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (isTransientAcceptError(err)) {
        std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
      return;  // the listener was shut down or closed, or cannot accept at all
    }
    UniqueFd conn(fd);
    Status started = workers.Run([d, conn = std::move(conn)]() mutable {
      try {
        handleConn(*d, std::move(conn));
      } catch (...) {
        // A request that blew up closes its connection without an answer;
        // the daemon and every other connection carry on.
      }
    });
    if (!started) {
      // No thread for this connection: it was closed unanswered (the task
      // holding it is gone) and the loop carries on.
      std::this_thread::sleep_for(kAcceptRetryPause);
    }
  }
}

}  // namespace vantle::bus
