#include "proto/socket_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace socket_client_test {

using namespace std::chrono_literals;

// Sends all of data on a blocking socket; false once the peer is gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Binds (and, when listen is set, listens on) a Unix socket at path.
UniqueFd BindUnix(const std::string& path, bool listen) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  if (listen && ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

// A one-connection stand-in for the daemon: accepts one client, reads its
// request line and hands the connection to the reply function.
class FakeDaemon {
 public:
  using Reply = std::function<void(int fd, const Context& stop)>;

  FakeDaemon(const std::string& path, Reply reply) : listener_(BindUnix(path, true)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = ctx;
    cancel_ = cancel;
    if (!listener_) return;
    thread_ = std::thread([this, reply = std::move(reply)] { Serve(reply); });
  }
  ~FakeDaemon() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.valid(); }
  // The request line received, newline included; valid once received() holds.
  std::string request() const { return request_; }
  bool received() const { return received_.load(); }
  // Waits up to 10 s for the request line.
  bool WaitReceived() const {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!received_.load()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  void Serve(const Reply& reply) {
    pollfd p{listener_.get(), POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!stop_.Done() && std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 50) > 0) break;
    }
    if (!(p.revents & POLLIN)) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    std::string line;
    char c;
    while (::read(conn.get(), &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    request_ = line;
    received_.store(true);
    reply(conn.get(), stop_);
  }

  UniqueFd listener_;
  Context stop_ = Context::Background();
  CancelFunc cancel_;
  std::thread thread_;
  std::string request_;
  std::atomic<bool> received_{false};
};

class SocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.Home = dir_.path();
    paths_.Socket = dir_.Join("d.sock");
    if (paths_.Socket.size() > 107) {
      GTEST_SKIP() << "test directory path too long for a Unix socket: " << paths_.Socket;
    }
    request_.ID = "req_abcdefghijklmnopqrstuvwxyz01";
    request_.Op = "health";
  }

  // Runs CallSocket on another thread and waits (at most 8 s, below the
  // 10 s default deadline) for it to return.
  Result<SocketResponse> CallBounded(const Context& ctx, Duration timeout) {
    auto future = std::async(std::launch::async,
                             [&] { return CallSocket(ctx, paths_, request_, timeout); });
    if (future.wait_for(8s) != std::future_status::ready) {
      ADD_FAILURE() << "CallSocket did not return";
      future.wait();
    }
    return future.get();
  }

  testing::TempDir dir_;
  Paths paths_;
  SocketRequest request_;
};

TEST_F(SocketClientTest, SendsOneLineAndReturnsReplyUnchanged) {
  request_.Op = "messages.list";
  SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = "cap_abcdefghijklmnopqrstuvwxyz";
  request_.Auth = auth;
  request_.Params = SortedJSON{{"bot", "x<y"}};
  FakeDaemon daemon(paths_.Socket, [](int fd, const Context&) {
    // The reply comes in two pieces; anything after the newline is ignored.
    SendAll(fd, R"({"id":"req_someone_else","ok":false,"error":{"code":"NOT_FOUND",)");
    SendAll(fd, R"("message":"no such message","retryable":true}})" "\n{junk");
  });
  ASSERT_TRUE(daemon.ok());

  Result<SocketResponse> got = CallSocket(Context::Background(), paths_, request_, 0s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "req_someone_else");
  EXPECT_FALSE(got->OK);
  ASSERT_TRUE(got->Error.has_value());
  EXPECT_EQ(got->Error->Code, "NOT_FOUND");
  EXPECT_EQ(got->Error->Message, "no such message");
  EXPECT_TRUE(got->Error->Retryable);
  ASSERT_TRUE(daemon.WaitReceived());
  EXPECT_EQ(daemon.request(), EncodeSocketRequest(request_) + "\n");
  EXPECT_EQ(daemon.request(),
            R"({"id":"req_abcdefghijklmnopqrstuvwxyz01","op":"messages.list","auth":{"mode":"owner",)"
            R"("capability":"cap_abcdefghijklmnopqrstuvwxyz"},"params":{"bot":"x\u003cy"}})" "\n");
}

TEST_F(SocketClientTest, NoListenerGivesConnectError) {
  // No socket file at all.
  Result<SocketResponse> got = CallSocket(Context::Background(), paths_, request_, 0s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsErrno(ENOENT)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("dial unix " + paths_.Socket + ": connect: "))
      << got.error().message();

  // A stale socket file whose daemon is gone.
  { UniqueFd stale = BindUnix(paths_.Socket, false); ASSERT_TRUE(stale.valid()); }
  got = CallSocket(Context::Background(), paths_, request_, 0s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsErrno(ECONNREFUSED)) << got.error().message();

  // A path longer than a socket address holds.
  paths_.Socket = dir_.path() + "/" + std::string(120, 's');
  got = CallSocket(Context::Background(), paths_, request_, 0s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsErrno(EINVAL)) << got.error().message();
}

TEST_F(SocketClientTest, ReplyWithoutNewlineIsEndOfStream) {
  FakeDaemon daemon(paths_.Socket,
                    [](int fd, const Context&) { SendAll(fd, R"({"id":"","ok":true})"); });
  ASSERT_TRUE(daemon.ok());
  Result<SocketResponse> got = CallSocket(Context::Background(), paths_, request_, 0s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrSocketEOF()));
  EXPECT_EQ(got.error().message(), "read unix " + paths_.Socket + ": EOF");
}

TEST_F(SocketClientTest, UndecodableReplyFails) {
  FakeDaemon daemon(paths_.Socket, [](int fd, const Context&) { SendAll(fd, "[1,2]\n"); });
  ASSERT_TRUE(daemon.ok());
  Result<SocketResponse> got = CallSocket(Context::Background(), paths_, request_, 0s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid socket response");
}

TEST_F(SocketClientTest, DeadlinesBoundASilentDaemon) {
  auto silent = [](int, const Context& stop) { stop.WaitFor(30s); };
  {
    // The context's deadline wins over a long timeout.
    FakeDaemon daemon(paths_.Socket, silent);
    ASSERT_TRUE(daemon.ok());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    Result<SocketResponse> got = CallBounded(ctx, 1h);
    cancel();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrSocketTimeout())) << got.error().message();
    EXPECT_EQ(got.error().message(), "read unix " + paths_.Socket + ": i/o timeout");
  }
  ::unlink(paths_.Socket.c_str());
  {
    // Without a context deadline, the timeout bounds the call.
    FakeDaemon daemon(paths_.Socket, silent);
    ASSERT_TRUE(daemon.ok());
    Result<SocketResponse> got = CallBounded(Context::Background(), 200ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrSocketTimeout())) << got.error().message();
  }
}

TEST_F(SocketClientTest, CancellationEndsTheCall) {
  // Cancelled before the call: nothing is connected.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Result<SocketResponse> got = CallSocket(ctx, paths_, request_, 0s);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrContextCanceled())) << got.error().message();
  }
  // Cancelled while waiting for the reply.
  FakeDaemon daemon(paths_.Socket, [](int, const Context& stop) { stop.WaitFor(30s); });
  ASSERT_TRUE(daemon.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto future = std::async(std::launch::async,
                           [&, ctx = ctx] { return CallSocket(ctx, paths_, request_, 1h); });
  ASSERT_TRUE(daemon.WaitReceived());
  cancel();
  ASSERT_EQ(future.wait_for(8s), std::future_status::ready);
  Result<SocketResponse> got = future.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrContextCanceled())) << got.error().message();
}

// Writes one reply line of exactly size bytes (newline included) whose
// "result" holds one long string, without building it in memory.
constexpr std::string_view kBigPrefix = R"({"id":"req_big","ok":true,"result":{"blob":")";
constexpr std::string_view kBigSuffix = "\"}}\n";

void SendLineOfSize(int fd, size_t size) {
  size_t fill = size - kBigPrefix.size() - kBigSuffix.size();
  if (!SendAll(fd, kBigPrefix)) return;
  const std::string chunk(1 << 20, 'a');
  while (fill > 0) {
    size_t n = std::min(fill, chunk.size());
    if (!SendAll(fd, std::string_view(chunk).substr(0, n))) return;
    fill -= n;
  }
  SendAll(fd, kBigSuffix);
}

// The largest reply line is decoded whole. Slow under the sanitizer build:
// most of the time goes to decoding the 256 MiB string.
TEST_F(SocketClientTest, ResponseOfExactlyTheLimitDecodes) {
  FakeDaemon daemon(paths_.Socket,
                    [](int fd, const Context&) { SendLineOfSize(fd, kMaxSocketResponseBytes); });
  ASSERT_TRUE(daemon.ok());
  Result<SocketResponse> got = CallSocket(Context::Background(), paths_, request_, 5min);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "req_big");
  ASSERT_TRUE(got->Result.has_value());
  const std::string& blob = (*got->Result)["blob"].get_ref<const std::string&>();
  EXPECT_EQ(blob.size(), kMaxSocketResponseBytes - kBigPrefix.size() - kBigSuffix.size());
  EXPECT_EQ(blob.find_first_not_of('a'), std::string::npos);
}

TEST_F(SocketClientTest, ResponseOverTheLimitIsTooLarge) {
  FakeDaemon daemon(paths_.Socket, [](int fd, const Context&) {
    SendLineOfSize(fd, kMaxSocketResponseBytes + 1);
  });
  ASSERT_TRUE(daemon.ok());
  Result<SocketResponse> got = CallSocket(Context::Background(), paths_, request_, 5min);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrSocketResponseTooLarge()));
  EXPECT_EQ(got.error().message(), "socket response too large");
}

// A request that carries a capability reaches nobody but the caller's own
// daemon: a link in place of the socket, a listener of another user and a
// listener whose credentials cannot be read all get nothing at all.
TEST_F(SocketClientTest, SendsACapabilityOnlyToTheCallersOwnListener) {
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  struct Case {
    const char* name;
    bool linked;  // the socket path is a link to the listener's socket
    std::function<Result<PeerCredential>(int)> credentials;
    std::string want;
  };
  const std::string sock = paths_.Socket;
  const std::vector<Case> cases = {
      {"linked socket", true, PeerCredentialFor,
       "dial unix " + sock + ": socket path must not be a symlink"},
      {"listener of another user", false,
       [self](int) -> Result<PeerCredential> { return PeerCredential{self + 1, 0, 1}; },
       "dial unix " + sock + ": socket peer is not the current user"},
      {"unreadable credentials", false,
       [](int) -> Result<PeerCredential> {
         return Fail(Error::Errno(EINVAL, "getsockopt SO_PEERCRED"));
       },
       "dial unix " + sock + ": getsockopt SO_PEERCRED: Invalid argument"},
  };
  SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = "cap_abcdefghijklmnopqrstuvwxyz";
  request_.Op = "messages.list";
  request_.Auth = auth;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string real = dir_.Join("real.sock");
    ::unlink(sock.c_str());
    ::unlink(real.c_str());
    UniqueFd listener = BindUnix(c.linked ? real : sock, true);
    ASSERT_TRUE(listener.valid());
    if (c.linked) {
      ASSERT_EQ(::symlink(real.c_str(), sock.c_str()), 0);
    }

    Result<SocketResponse> got =
        CallSocket(Context::Background(), paths_, request_, 2s, c.credentials);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);

    // The call has returned and closed its end: a connection, if one was
    // made, is already queued and holds no byte.
    ASSERT_EQ(::fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (c.linked) {
      EXPECT_FALSE(conn.valid()) << "the listener behind the link was reached";
      continue;
    }
    ASSERT_TRUE(conn.valid());
    char buf[64];
    EXPECT_EQ(::read(conn.get(), buf, sizeof buf), 0) << "bytes were sent";
  }
}

// A request without auth (health) carries no capability and keeps going
// through a link, as before.
TEST_F(SocketClientTest, HealthWithoutAuthStillFollowsALink) {
  const std::string real = dir_.Join("real.sock");
  FakeDaemon daemon(real, [](int fd, const Context&) {
    SendAll(fd, "{\"id\":\"req_abcdefghijklmnopqrstuvwxyz01\",\"ok\":true}\n");
  });
  ASSERT_TRUE(daemon.ok());
  ASSERT_EQ(::symlink(real.c_str(), paths_.Socket.c_str()), 0);
  Result<SocketResponse> got = CallBounded(Context::Background(), 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->OK);
}

}  // namespace socket_client_test
}  // namespace vantle::bus
