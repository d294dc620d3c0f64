/*
 * Tests the daemon client against OneShotDaemon, a Unix-socket listener on the fixture home's
 * socket path. It reads one request line, answers with a canned reply line and hands the request
 * back for inspection. Each test checks both what reached the fixture's output stream and what
 * went over the wire. The last test covers the unavailable cases: no socket file, and a socket
 * file nobody listens on.
 */
#include "cmd/daemon_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/patterns.h"
#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace daemon_client_test {

using namespace std::chrono_literals;

// Answers exactly one connection on the home's socket with a fixed line and
// keeps the request line it read.
class OneShotDaemon {
 public:
  // Binding and listening finish before the server thread starts, so a client that connects after
  // construction waits in the backlog of one instead of racing the accept.
  OneShotDaemon(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is copied without its terminator; the zeroed sockaddr_un supplies it, which
    // requires the path to be shorter than sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());
    bound_ = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listener_.get(), 1) == 0;
    // No thread is started when binding fails, so tests assert bound() before expecting any reply.
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotDaemon() {
    // Joining here keeps the server thread from outliving the members it reads and writes.
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  // The request line, once the connection is done (call after the client returned).
  std::string Request() {
    // Joining first guarantees Serve has finished writing request_ before it is returned.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    // Exactly one connection is accepted; any later client is never answered.
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    // Reads byte by byte up to the first newline or end of stream, so the reply goes out only
    // after the client has sent its whole request line.
    char c;
    while (::read(conn.get(), &c, 1) == 1 && c != '\n') request_.push_back(c);
    // The socket protocol is newline-delimited, so the canned reply gets a trailing newline.
    std::string line = reply_ + "\n";
    (void)::send(conn.get(), line.data(), line.size(), MSG_NOSIGNAL);
  }

  std::string reply_;
  UniqueFd listener_;
  bool bound_ = false;
  std::string request_;
  std::thread thread_;
};

class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ResolvePaths derives the socket path under the home; the home directory is then created so
    // the daemon can bind its socket there.
    Result<bus::Paths> p = bus::ResolvePaths(tmp_.Join("h"));
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0);
  }
  testing::TempDir tmp_;
  bus::Paths paths_;
  std::ostringstream out_, err_;
  // A fixed empty environment keeps the test runner's real variables out of the commands.
  CommandEnv cli_{out_, err_, Environment::Fixed({})};
};

TEST_F(DaemonClientTest, RequestCarriesIdParamsAndNoAuthWhenNone) {
  OneShotDaemon daemon(paths_.Socket, R"({"id":"x","ok":true,"result":{"b":1,"a":"<"}})");
  ASSERT_TRUE(daemon.bound());
  ASSERT_TRUE(callSocketResultAndPrint(cli_, Context::Background(), "health", std::nullopt,
                                       std::nullopt, 2s, paths_));
  // Only the result, in the reply's key order.
  EXPECT_EQ(out_.str(), "{\n  \"b\": 1,\n  \"a\": \"\\u003c\"\n}\n");
  SortedJSON request = SortedJSON::parse(daemon.Request());
  EXPECT_EQ(request["op"], "health");
  // With no params argument the request still carries params, as an empty object.
  EXPECT_EQ(request["params"], SortedJSON::object());
  // With no auth argument the key is left out entirely rather than sent as null.
  EXPECT_FALSE(request.contains("auth"));
  // The request id is generated by the client, so only its shape is checked.
  EXPECT_TRUE(MatchesWhole(Patterns().socketRequestIDPattern, request["id"].get<std::string>()));
}

TEST_F(DaemonClientTest, OwnerAuthAndParamsAreSent) {
  OneShotDaemon daemon(paths_.Socket, R"({"id":"x","ok":true})");
  ASSERT_TRUE(daemon.bound());
  bus::SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = "cap_" + std::string(30, 'k');
  SortedJSON params = {{"dry_run", false}};
  ASSERT_TRUE(callSocketResultAndPrint(cli_, Context::Background(), "messages.repair", auth,
                                       params, 2s, paths_));
  // An ok reply with no result prints null.
  EXPECT_EQ(out_.str(), "null\n");
  SortedJSON request = SortedJSON::parse(daemon.Request());
  EXPECT_EQ(request["auth"], SortedJSON({{"mode", "owner"}, {"capability", auth.Capability}}));
  EXPECT_EQ(request["params"], params);
}

TEST_F(DaemonClientTest, FailedReplyIsPrintedWholeAndFailsWithItsCode) {
  OneShotDaemon daemon(
      paths_.Socket,
      R"({"id":"x","ok":false,"error":{"code":"FORBIDDEN","message":"nope","retryable":false}})");
  ASSERT_TRUE(daemon.bound());
  Status got = callSocketResultAndPrint(cli_, Context::Background(), "health", std::nullopt,
                                        std::nullopt, 2s, paths_);
  ASSERT_FALSE(got);
  // The expected message shows newCLISocketError joining the reply's code and message as "CODE:
  // message".
  EXPECT_EQ(got.error().message(), "FORBIDDEN: nope");
  // On failure the whole reply is printed, error object included, in the reply's key order.
  EXPECT_EQ(out_.str(),
            "{\n  \"id\": \"x\",\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"FORBIDDEN\",\n"
            "    \"message\": \"nope\",\n    \"retryable\": false\n  }\n}\n");
}

TEST_F(DaemonClientTest, FailedReplyWithoutErrorObject) {
  OneShotDaemon daemon(paths_.Socket, R"({"id":"x","ok":false})");
  ASSERT_TRUE(daemon.bound());
  Status got = callSocketAndPrint(cli_, Context::Background(), "health", std::nullopt,
                                  std::nullopt, 2s, paths_);
  ASSERT_FALSE(got);
  // A failed reply without an error object falls back to errSocketOperationFailed, matched by
  // identity.
  EXPECT_TRUE(got.error().Is(bus::errSocketOperationFailed()));
  EXPECT_EQ(out_.str(), "{\n  \"id\": \"x\",\n  \"ok\": false\n}\n");
}

TEST_F(DaemonClientTest, SuccessfulReplyPrintedWholeByCallSocketAndPrint) {
  OneShotDaemon daemon(paths_.Socket, R"({"id":"x","ok":true,"result":[]})");
  ASSERT_TRUE(daemon.bound());
  ASSERT_TRUE(callSocketAndPrint(cli_, Context::Background(), "health", std::nullopt,
                                 std::nullopt, 2s, paths_));
  EXPECT_EQ(out_.str(), "{\n  \"id\": \"x\",\n  \"ok\": true,\n  \"result\": []\n}\n");
}

TEST_F(DaemonClientTest, NoDaemonIsUnavailableAndPrintsNothing) {
  // No socket file exists yet, and nothing is printed because no reply arrived.
  Status missing = callSocketResultAndPrint(cli_, Context::Background(), "health", std::nullopt,
                                            std::nullopt, 2s, paths_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(bus::isDaemonUnavailableError(missing.error())) << missing.error().message();
  EXPECT_EQ(out_.str(), "");

  {
    // A socket file nobody listens on: connection refused.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths_.Socket.data(), paths_.Socket.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  // The bound descriptor closed at the block's end but the socket file stays, so this connect is
  // refused instead of finding no file.
  Result<bus::SocketResponse> refused =
      bus::callSocket(Context::Background(), "health", std::nullopt, std::nullopt, 2s, paths_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(bus::isDaemonUnavailableError(refused.error())) << refused.error().message();

  // Classification follows the cause chain: a wrapped ECONNREFUSED counts as unavailable, while
  // EACCES or a plain error does not.
  EXPECT_FALSE(bus::isDaemonUnavailableError(Error("other")));
  EXPECT_TRUE(bus::isDaemonUnavailableError(Error::Wrap("x", Error::Errno(ECONNREFUSED, "dial"))));
  EXPECT_FALSE(bus::isDaemonUnavailableError(Error::Errno(EACCES, "dial")));
}

}  // namespace daemon_client_test
}  // namespace vantle::cmd
