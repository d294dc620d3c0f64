/*
 * A loopback HTTP proxy for tests. The constructor binds a listener and runs acceptLoop on a
 * thread of its own. Each accepted connection gets a thread running serve, which reads the request
 * head, records it, then tunnels, forwards or answers 502. mu_ guards stopped_, openFds_,
 * connections_ and heads_. The destructor sets stopped_ and shuts down every tracked socket so
 * blocked calls return, then joins the accept thread and every connection thread.
 */
#include "testing/loopback_listener.h"
#include "testing/fake_connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vantle::testing {
namespace {

// MSG_NOSIGNAL turns a peer closing mid-write into an error instead of a SIGPIPE. The loop resends
// after short writes and treats 0 as failure.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool writeAll(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

int connectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void splice(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to recv, which then returns 0 or an error and ends the
      // splice. Data read from one side is written to the other (index 1 - i).
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

FakeConnectProxy::FakeConnectProxy(int tunnelPort, bool forwardRequests)
    : tunnelPort_(tunnelPort), forwardRequests_(forwardRequests) {
  // ListenOnLoopback fills port_ before the accept thread starts.
  listenFd_ = ListenOnLoopback("fake connect proxy", &port_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeConnectProxy::~FakeConnectProxy() {
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    // shutdown, not close, wakes threads blocked in recv or poll; each serve closes its own
    // descriptors.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined outside it, because serve takes mu_
    // before it returns.
    connections.swap(connections_);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // After the listener is shut down, accept4 fails and acceptLoop returns.
  acceptThread_.join();
  // No connection is added once stopped_ is set.
  for (std::thread& t : connections) t.join();
  ::close(listenFd_);
}

std::string FakeConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeConnectProxy::Heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

std::vector<std::string> FakeConnectProxy::RequestLines() const {
  std::vector<std::string> lines;
  // The request line is the text before the first CRLF; a head with no CRLF is returned whole.
  for (const std::string& head : Heads()) lines.push_back(head.substr(0, head.find("\r\n")));
  return lines;
}

void FakeConnectProxy::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // stopped_ is checked under the same lock the destructor sets it with, so no thread is added
    // after the destructor's swap.
    if (stopped_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeConnectProxy::serve(int fd) {
  std::string head;
  char c;
  // Reading one byte at a time leaves anything after the blank line in the socket for splice to
  // carry upstream. Heads are capped at 64 KiB, and a head cut short by EOF is still recorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    heads_.push_back(head);
  }
  const bool isConnect = head.starts_with("CONNECT ");
  const bool passes = isConnect || forwardRequests_;
  int upstream = passes && tunnelPort_ > 0 ? connectLocal(tunnelPort_) : -1;
  // A forwarded request's head was already consumed, so it is sent upstream unchanged before
  // splice carries the body and the reply.
  if (upstream >= 0 && !isConnect) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      openFds_.push_back(upstream);
    }
    if (writeAll(upstream, head)) splice(fd, upstream);
  } else if (upstream < 0) {
    // 502 covers a refused non-CONNECT request, a zero tunnel port, and a failed upstream connect.
    writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      openFds_.push_back(upstream);
    }
    // The client sends nothing through the tunnel until it gets the 200, then splice copies its
    // stream both ways.
    if (writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) splice(fd, upstream);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Each descriptor leaves openFds_ before it is closed, under the lock, so the destructor never
  // shuts down a number that was closed and possibly reused.
  for (int open : {fd, upstream}) {
    if (open < 0) continue;
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), open), openFds_.end());
    ::close(open);
  }
}

}  // namespace vantle::testing
