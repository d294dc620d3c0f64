/*
 * Implements a Unix-socket line protocol client. DialUnix opens a non-blocking socket and connects
 * within a deadline, and CallSocket then writes one encoded request line, reads one response line
 * and decodes it. Every blocking wait goes through waitReady, which polls in slices of at most 100
 * ms so that the context is checked between polls. A request with auth is refused when the socket
 * path is a symlink or the connected peer's UID differs from the effective UID, and both checks
 * run before any byte is written. The reply is read with a limit one byte above
 * kMaxSocketResponseBytes, so an oversized line can be told apart from one exactly at the limit.
 */
#include "proto/socket_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace vantle::bus {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Bounds only the connect inside CallSocket; DialUnix shortens it further when the context's
// deadline is earlier.
constexpr Duration kConnectTimeout = 5s;
// Applies to reads and writes only when the context has no deadline and the caller's timeout is
// zero or less.
constexpr Duration kDefaultTimeout = 10s;
// The read buffer, and the first capacity of the line once it outgrows it.
constexpr size_t kReadBufferBytes = 4096;
constexpr size_t kFirstLineCapacity = 64 * 1024;
// How often a wait looks at the context again.
constexpr auto kCancelCheck = 100ms;

#ifdef MSG_NOSIGNAL
// Makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; without the flag,
// newSocket sets SO_NOSIGPIPE where available.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Waits until fd reports one of events, the deadline passes ("OP: i/o
// timeout") or the context ends ("OP: " and the context's error).
Status waitReady(const Context& ctx, int fd, short events, SteadyClock::time_point deadline,
                 const std::string& op) {
  // The deadline is tested before the context, so when both have ended the result is the timeout
  // error.
  while (true) {
    auto now = SteadyClock::now();
    if (now >= deadline) return Fail(Error::Wrap(op, ErrSocketTimeout()));
    if (std::optional<Error> err = ctx.Err()) return Fail(Error::Wrap(op, *err));
    // Example: with 250 ms left, the polls last 100, 100 and 50 ms, and the deadline and context
    // are checked before each one.
    auto slice = std::min<SteadyClock::duration>(deadline - now, kCancelCheck);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{fd, events, 0};
    // Rounding up with ceil keeps a sub-millisecond remainder from becoming a zero-timeout poll.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<decltype(ms)>(ms, 1)));
    if (rc > 0) return Ok();  // readiness or an error condition the next call reports
    // EINTR and a poll timeout (rc == 0) both loop back to check the deadline and the context
    // again.
    if (rc < 0 && errno != EINTR) return Fail(Error::Errno(errno, op + ": poll"));
  }
}

// A close-on-exec, non-blocking Unix stream socket.
Result<UniqueFd> newSocket(const std::string& op) {
#ifdef SOCK_CLOEXEC
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(Error::Errno(errno, op + ": socket"));
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return Fail(Error::Errno(errno, op + ": socket"));
  // Without SOCK_CLOEXEC, close-on-exec and non-blocking mode are set after creation, and a
  // failure of either fcntl returns an error.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return Fail(Error::Errno(errno, op + ": socket"));
  }
#endif
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
  return fd;
}

}  // namespace

Result<UniqueFd> DialUnix(const Context& ctx, const std::string& path, Duration timeout) {
  const std::string op = "dial unix " + path;
  if (std::optional<Error> err = ctx.Err()) return Fail(Error::Wrap(op, *err));
  // The effective deadline is the earlier of now + timeout and the context's deadline.
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < deadline) {
    deadline = *ctxDeadline;
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr must keep a terminating zero, so a path as long as sun_path is rejected; with
  // Linux's 108-byte sun_path, 107 bytes is the longest accepted.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Error::Errno(EINVAL, op + ": connect"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  Result<UniqueFd> fd = newSocket(op);
  if (!fd) return fd;
  while (true) {
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return fd;
    }
    int e = errno;
    if (e == EAGAIN) {
      // The listener's backlog is full: try again shortly.
      if (SteadyClock::now() >= deadline) return Fail(Error::Wrap(op, ErrSocketTimeout()));
      if (std::optional<Error> err = ctx.Err()) return Fail(Error::Wrap(op, *err));
      auto slice = std::min<SteadyClock::duration>(deadline - SteadyClock::now(), 10ms);
      // The max keeps the wait from going negative when the deadline passes between the check
      // above and this now().
      ctx.WaitFor(std::max<SteadyClock::duration>(slice, SteadyClock::duration::zero()));
      continue;
    }
    // A non-blocking connect that cannot finish at once keeps going in the background; writability
    // marks its end, and SO_ERROR then holds its outcome.
    if (e == EINPROGRESS || e == EINTR || e == EALREADY) {
      if (Status st = waitReady(ctx, fd->get(), POLLOUT, deadline, op); !st) return Fail(st.error());
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      // If getsockopt itself fails, its errno is reported as the connect error.
      if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == 0) return fd;
      return Fail(Error::Errno(soerr, op + ": connect"));
    }
    return Fail(Error::Errno(e, op + ": connect"));
  }
}

namespace {

// Writes all of data before the deadline.
Status writeAll(const Context& ctx, int fd, std::string_view data,
                SteadyClock::time_point deadline, const std::string& op) {
  size_t off = 0;
  while (off < data.size()) {
    // A short send only advances off, and only EAGAIN or EWOULDBLOCK leads to a poll.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, kSendFlags);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status st = waitReady(ctx, fd, POLLOUT, deadline, op); !st) return st;
      continue;
    }
    return Fail(Error::Errno(errno, op));
  }
  return Ok();
}

// Appends bytes to line, growing its capacity by doubling but never past cap.
void appendCapped(std::vector<char>& line, const char* bytes, size_t n, size_t cap) {
  if (line.size() + n > line.capacity()) {
    // Example: the first append to an empty line reserves max(0, 64 KiB, n); a full 64 KiB buffer
    // with 4096 bytes more grows to 128 KiB. Either result is capped at cap.
    size_t want = std::max({line.capacity() * 2, kFirstLineCapacity, line.size() + n});
    line.reserve(std::min(want, cap));
  }
  // readLine never asks for more than limit minus the current size, so size stays within cap and
  // the capped reserve is enough.
  line.insert(line.end(), bytes, bytes + n);
}

// Reads up to and including the first newline, reading at most limit bytes.
// Returns the bytes read; error is set when reading failed or the stream
// ended before a newline within the limit was seen.
std::vector<char> readLine(const Context& ctx, int fd, size_t limit,
                           SteadyClock::time_point deadline, const std::string& op,
                           std::optional<Error>& error) {
  std::vector<char> line;
  char buf[kReadBufferBytes];
  while (line.size() < limit) {
    // Bytes that follow the newline in the same read are dropped, so one call consumes exactly one
    // line.
    size_t want = std::min(sizeof(buf), limit - line.size());
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      size_t got = static_cast<size_t>(n);
      if (const void* nl = std::memchr(buf, '\n', got)) {
        appendCapped(line, buf, static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1, limit);
        return line;
      }
      appendCapped(line, buf, got, limit);
      continue;
    }
    if (n == 0) {
      // A return of zero means the peer closed the connection; the partial line comes back with
      // the error set.
      error = Error::Wrap(op, ErrSocketEOF());
      return line;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status st = waitReady(ctx, fd, POLLIN, deadline, op); !st) {
        error = st.error();
        return line;
      }
      continue;
    }
    error = Error::Errno(errno, op);
    return line;
  }
  // The limit ended the stream before a newline.
  error = Error::Wrap(op, ErrSocketEOF());
  return line;
}

}  // namespace

const Error& ErrSocketResponseTooLarge() {
  // The object is allocated once and never freed, so every call returns the same reference, and it
  // stays valid during static destruction.
  static const Error* e = new Error("socket response too large");
  return *e;
}

const Error& ErrSocketTimeout() {
  static const Error* e = new Error("i/o timeout");
  return *e;
}

const Error& ErrSocketEOF() {
  static const Error* e = new Error("EOF");
  return *e;
}

Result<SocketResponse> CallSocket(const Context& ctx, const Paths& paths,
                                  const SocketRequest& request, Duration timeout) {
  return CallSocket(ctx, paths, request, timeout, PeerCredentialFor);
}

Result<SocketResponse> CallSocket(const Context& ctx, const Paths& paths,
                                  const SocketRequest& request, Duration timeout,
                                  const PeerCredentialFunc& peerCredentials) {
  // A capability goes only to the caller's own daemon: never through a link
  // in place of the socket, never to a listener of another user.
  const bool carriesAuth = request.Auth.has_value();
  if (carriesAuth) {
    struct stat st;
    // lstat does not follow links. If lstat fails, for example because no file exists, the call
    // goes on and DialUnix reports the connect error.
    if (::lstat(paths.Socket.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Error("dial unix " + paths.Socket + ": socket path must not be a symlink"));
    }
  }
  Result<UniqueFd> conn = DialUnix(ctx, paths.Socket, kConnectTimeout);
  if (!conn) return Fail(conn.error());
  if (carriesAuth) {
    Result<PeerCredential> peer = peerCredentials(conn->get());
    if (!peer) return Fail(Error::Wrap("dial unix " + paths.Socket, peer.error()));
    // The check runs after connecting but before anything is written, so a rejected peer sees a
    // connection that carries no bytes.
    if (peer->UID != static_cast<uint32_t>(::geteuid())) {
      return Fail(Error("dial unix " + paths.Socket + ": socket peer is not the current user"));
    }
  }

  SteadyClock::time_point deadline;
  // A context deadline replaces the timeout entirely, even when it is later than now + timeout.
  if (auto ctxDeadline = ctx.Deadline()) {
    deadline = *ctxDeadline;
  } else {
    if (timeout <= Duration::zero()) timeout = kDefaultTimeout;
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  }

  std::string line = EncodeSocketRequest(request);
  line += '\n';
  if (Status st = writeAll(ctx, conn->get(), line, deadline, "write unix " + paths.Socket); !st) {
    return Fail(st.error());
  }

  std::optional<Error> readError;
  // Example: a line of exactly kMaxSocketResponseBytes ends with its newline inside the limit,
  // while any longer line fills all kMaxSocketResponseBytes + 1 bytes.
  std::vector<char> reply = readLine(ctx, conn->get(), kMaxSocketResponseBytes + 1, deadline,
                                     "read unix " + paths.Socket, readError);
  // The size must be tested before readError, because hitting the limit also sets an EOF error.
  if (reply.size() > kMaxSocketResponseBytes) return Fail(ErrSocketResponseTooLarge());
  if (readError) return Fail(*readError);
  return SocketResponse::UnmarshalJSON(std::string_view(reply.data(), reply.size()));
}

}  // namespace vantle::bus
