/*
 * Runs a one-shot HTTP server thread on a loopback port. The thread accepts a single connection,
 * reads until the blank line that ends the request head, sends the configured beginning of an
 * answer, sets the stalled flag and then only drains the connection. The constructor opens the
 * listener and a close-on-exec pipe before starting the thread. Every poll in the thread also
 * watches that pipe, so the destructor's single byte ends whatever wait serve is in and the join
 * can finish. WaitStalled polls the atomic flag that the thread sets.
 */
#include "testing/stalling_http_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "testing/loopback_listener.h"

namespace vantle::testing {

using namespace std::chrono_literals;

StallingHTTPPeer::StallingHTTPPeer(std::string answerStart)
    : listener_(ListenOnLoopback("stalling http peer", &port_)),
      answerStart_(std::move(answerStart)) {
  int fds[2];
  // The pipe must exist before the thread starts, because readable() polls its read end from the
  // thread's very first wait.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("stalling http peer: pipe");
    std::abort();
  }
  stopRead_.reset(fds[0]);
  stopWrite_.reset(fds[1]);
  thread_ = std::thread([this] { serve(); });
}

StallingHTTPPeer::~StallingHTTPPeer() {
  (void)::write(stopWrite_.get(), "x", 1);
  thread_.join();
}

std::string StallingHTTPPeer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool StallingHTTPPeer::WaitStalled(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stalled_.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool StallingHTTPPeer::readable(int fd) const {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
  if (::poll(p, 2, -1) < 1) return false;
  // A stop wins even when fd is readable at the same moment, so the thread quits as soon as
  // destruction begins. A poll error also counts as not readable.
  return p[1].revents == 0 && p[0].revents != 0;
}

void StallingHTTPPeer::serve() {
  // Only one connection is ever accepted; a second client would wait in the backlog unanswered.
  if (!readable(listener_.get())) return;
  UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return;
  std::string head;
  char buf[512];
  // Reads in 512-byte chunks until CRLF CRLF appears anywhere in what has arrived. Any bytes past
  // the head stay in head and are ignored.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!readable(conn.get())) return;
    const ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  if (!answerStart_.empty()) {
    (void)::send(conn.get(), answerStart_.data(), answerStart_.size(), MSG_NOSIGNAL);
  }
  // The flag is set only after the answer's beginning has been sent, so WaitStalled returning true
  // means the client can already read it.
  stalled_ = true;
  // Silent until the client goes away or the peer ends.
  while (readable(conn.get()) && ::read(conn.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace vantle::testing
