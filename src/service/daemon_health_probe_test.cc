/*
 * Tests daemonHealthy against a OneShotListener, a background thread that accepts one connection
 * on the socket path, records the request line and then runs the test's answer on that connection.
 * The first test checks the request's shape, and a table of answers checks which replies count as
 * healthy. The last tests cover paths with nothing listening and a listener that never answers.
 * Each listener keeps its connection open until it is destroyed, so a probe only ends early
 * because of what the answer sends or closes.
 */
#include "service/daemon_health_probe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/unique_fd.h"
#include "testing/socket_listener.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace daemon_health_probe_test {

using ::vantle::testing::LeaveStaleSocketOrDie;
using ::vantle::testing::ListenUnixOrDie;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;
using namespace std::chrono_literals;

// Writes all of bytes to fd; false once the peer has gone.
bool SendAll(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error rather than raise SIGPIPE in the
  // test process; a zero or negative return ends the loop with false.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A listener on a socket path that takes one connection, reads its request
// line and hands the connection to answer; the connection stays open until
// the listener is destroyed.
class OneShotListener {
 public:
  using Answer = std::function<void(int fd)>;

  // thread_ is declared last, so listener_ and answer_ are already set up when the thread is
  // started in the body.
  OneShotListener(const std::string& path, Answer answer)
      : listener_(ListenUnixOrDie(path)), answer_(std::move(answer)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // The destructor body runs before any member is destroyed, so the join finishes while listener_
  // and answer_ are still alive; Serve's connection closes only as Serve returns.
  ~OneShotListener() {
    stop_ = true;
    thread_.join();
  }

  // The request line received (without its newline).
  std::string Request() {
    // Serve writes request_ from its own thread. In the first test it is set before the answer is
    // sent, and the probe returns true only after reading that answer, so it is set by the time it
    // is read.
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }

 private:
  // Polls in 20 ms slices so that a stop request is seen within about 20 ms; false once stop_ is
  // set, even if the fd never became readable.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!WaitReadable(listener_.get())) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    std::string line;
    char c;
    while (WaitReadable(conn.get()) && ::read(conn.get(), &c, 1) == 1 && c != '\n') line += c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      request_ = line;
    }
    // The answer runs only after the whole request line has arrived, so the probe has already
    // finished writing when the answer replies or shuts the socket.
    answer_(conn.get());
    while (!stop_) std::this_thread::sleep_for(5ms);
  }

  UniqueFd listener_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

// The bytes are moved into the closure, so each call of the answer sends the same copy; SendAll's
// result is dropped because a peer that has gone is an expected case.
OneShotListener::Answer Writes(std::string bytes) {
  return [bytes = std::move(bytes)](int fd) { SendAll(fd, bytes); };
}

class DaemonHealthProbeTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string socket_ = tmp_.Join("daemon.sock");
};

TEST_F(DaemonHealthProbeTest, SendsOneHealthRequestWithoutAuth) {
  // The reply's id differs from the request's on purpose; daemonHealthy does not compare them.
  OneShotListener listener(socket_, Writes("{\"id\":\"req_other\",\"ok\":true}\n"));
  // The reply's id need not be the request's.
  EXPECT_TRUE(daemonHealthy(socket_));
  SortedJSON request = ParseJSON(listener.Request());
  ASSERT_TRUE(request.is_object()) << listener.Request();
  EXPECT_EQ(request["op"], "health");
  EXPECT_EQ(request["params"], SortedJSON::object());
  EXPECT_FALSE(request.contains("auth"));
  // A missing id reads as "", which fails the prefix check.
  const std::string id = request.value("id", "");
  EXPECT_TRUE(id.starts_with("req_") && id.size() == 32) << id;
}

// Each case gets a fresh listener and one probe. Replies are read in 1024-byte pieces and checked
// against kDaemonHealthReplyLimit after each append, so a line of exactly the limit passes: the
// buffer holds at most the limit before the piece that brings its newline.
TEST_F(DaemonHealthProbeTest, TheAnswerIsTheFirstLinesOk) {
  const std::string padded =
      "{\"ok\":true,\"result\":{\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}}";
  const std::string prefix = "{\"ok\":true,\"result\":{\"pad\":\"";
  const std::string suffix = "\"}}";
  const std::string atLimit =
      prefix + std::string(kDaemonHealthReplyLimit - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(atLimit.size(), kDaemonHealthReplyLimit);
  // No newline within the first limit + 1 bytes, nor within the 1024-byte
  // piece that may carry the buffer past the limit.
  const std::string overLimit =
      prefix + std::string(kDaemonHealthReplyLimit + 1 + 2048, 'x') + suffix;
  struct Case {
    std::string name;
    OneShotListener::Answer answer;
    bool healthy;
  };
  const Case cases[] = {
      {"ok true", Writes("{\"id\":\"x\",\"ok\":true,\"result\":{}}\n"), true},
      {"ok false", Writes("{\"ok\":false,\"error\":{\"code\":\"X\",\"message\":\"m\"}}\n"), false},
      {"no ok", Writes("{\"id\":\"x\"}\n"), false},
      {"not json", Writes("hello\n"), false},
      {"ok of the wrong type", Writes("{\"ok\":\"true\"}\n"), false},
      {"only the first line counts", Writes("{\"ok\":true}\n{\"ok\":false}\nnot json\n"), true},
      {"garbage after the line", Writes("{\"ok\":true}\n\x01\x02"), true},
      {"no newline, then end of stream",
       [](int fd) {
         // Shutting down only the writing side gives the probe end of stream before any newline.
         SendAll(fd, "{\"ok\":true}");
         ::shutdown(fd, SHUT_WR);
       },
       false},
      {"closed without a reply", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, false},
      {"reply in pieces",
       [](int fd) {
         // The 50 ms pause splits the reply over two reads; the probe must keep the first bytes
         // until the newline arrives.
         SendAll(fd, "{\"ok\":");
         std::this_thread::sleep_for(50ms);
         SendAll(fd, "true}\n");
       },
       true},
      {"large reply under the limit", Writes(padded + "\n"), true},
      {"reply of exactly the limit", Writes(atLimit + "\n"), true},
      {"reply over the limit", Writes(overLimit + "\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(socket_.c_str());
    OneShotListener listener(socket_, c.answer);
    EXPECT_EQ(daemonHealthy(socket_), c.healthy);
  }
}

TEST_F(DaemonHealthProbeTest, NothingToTalkToIsNotHealthy) {
  // Three ways of having no daemon: a missing path fails the stat, a plain file passes the stat
  // but cannot be dialed, and a stale socket file has no listener behind it.
  EXPECT_FALSE(daemonHealthy(socket_));
  WriteFileOrDie(tmp_.Join("plain"), "x");
  EXPECT_FALSE(daemonHealthy(tmp_.Join("plain")));
  LeaveStaleSocketOrDie(socket_);
  EXPECT_FALSE(daemonHealthy(socket_));
}

TEST_F(DaemonHealthProbeTest, ASilentListenerIsNotHealthyOnceTheExchangeLimitPasses) {
  // The answer sends nothing and the connection stays open, so the probe returns false only once
  // the 2 s exchange limit has passed.
  OneShotListener listener(socket_, [](int) {});
  EXPECT_FALSE(daemonHealthy(socket_));
}

}  // namespace daemon_health_probe_test
}  // namespace vantle::service
