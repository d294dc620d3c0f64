#include "service/daemon_health_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "proto/protocol.h"
#include "proto/socket_client.h"
#include "store/ids.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr Duration kConnectLimit = 1s;
constexpr auto kExchangeLimit = 2s;
constexpr size_t kReadPiece = 1024;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Waits until fd reports events; false once the deadline has passed or poll
// fails.
bool waitReady(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;  // readiness, or an error condition the next call reports
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool writeAll(int fd, std::string_view data, SteadyClock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, kSendFlags);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// Reads until the buffer holds a newline and answers the ok of the line
// before it; false on a read error, end of stream, the deadline, an
// over-long line or a line that is no response.
bool readHealthReply(int fd, SteadyClock::time_point deadline) {
  std::string buffer;
  char piece[kReadPiece];
  while (true) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLIN, deadline)) continue;
      return false;
    }
    // The bytes read before held no newline, so only the new piece is searched.
    const size_t searched = buffer.size();
    buffer.append(piece, static_cast<size_t>(n));
    if (size_t nl = buffer.find('\n', searched); nl != std::string::npos) {
      Result<bus::SocketResponse> reply =
          bus::SocketResponse::UnmarshalJSON(std::string_view(buffer).substr(0, nl));
      return reply && reply->OK;
    }
    if (buffer.size() > kDaemonHealthReplyLimit) return false;
    // A listener that keeps the socket readable must not outlast the deadline.
    if (SteadyClock::now() >= deadline) return false;
  }
}

}  // namespace

bool daemonHealthy(const std::string& socketPath) {
  struct stat st;
  if (::stat(socketPath.c_str(), &st) != 0) return false;
  Result<UniqueFd> conn = bus::DialUnix(Context::Background(), socketPath, kConnectLimit);
  if (!conn) return false;
  const SteadyClock::time_point deadline = SteadyClock::now() + kExchangeLimit;

  Result<std::string> id = bus::GenerateSocketRequestID();
  if (!id) return false;
  bus::SocketRequest request;
  request.ID = *id;
  request.Op = "health";
  request.Params = SortedJSON::object();
  const std::string line = bus::EncodeSocketRequest(request) + "\n";
  if (!writeAll(conn->get(), line, deadline)) return false;
  return readHealthReply(conn->get(), deadline);
}

}  // namespace vantle::service
