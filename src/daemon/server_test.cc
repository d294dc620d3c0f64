/*
 * Tests the daemon's socket server at two levels. SocketServerTest builds a daemon over a scratch
 * home with its store, logger and owner capability, binds a Unix listener and runs serve on its
 * own thread, so each test dials real connections and reads raw response lines until the server
 * closes them. SocketHandleRequestTest drives HandleRequest directly with a fixed peer credential
 * and no socket at all. Each SocketServerTest case must call Start before dialing. TearDown shuts
 * the listener down, joins the accept loop and then waits for every connection task to drop its
 * reference to the daemon.
 */
#include "daemon/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/private_file.h"
#include "base/timefmt.h"
#include "home/capability.h"
#include "home/log.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/capture_log_writer.h"

namespace vantle::bus {
namespace server_test {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Collects the daemon's log lines.
using CaptureWriter = ::vantle::testing::CaptureLogWriter;

// Polls cond every few milliseconds until it holds or the deadline passes.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed once, so a slow cond cannot stretch the total wait much past limit.
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that became true during the final 5 ms sleep
  // still counts.
  return cond();
}

// A daemon over a scratch home with its store, log and owner capability, and
// the accept loop running on a listener bound here.
class SocketServerTest : public ::testing::Test {
 protected:
  // The order matters: the daemon record, store, logger and owner capability all exist before the
  // listener is bound and serve starts, so no connection reaches a half-built daemon.
  void Start(DaemonOptions options = {}) {
    Result<Paths> paths = ResolvePaths(tmp_.path());
    ASSERT_TRUE(paths);
    paths_ = *paths;
    // strncpy below would cut a longer path short and bind a different name, so an overlong
    // scratch path stops the test here.
    ASSERT_LT(paths_.Socket.size(), sizeof(sockaddr_un{}.sun_path)) << "scratch path too long";
    options.Paths = paths_;
    options.LogWriter = &log_;
    d_ = newDaemonRecord(std::move(options));
    Result<std::unique_ptr<Store>> store = OpenStore(paths_);
    ASSERT_TRUE(store) << store.error().message();
    d_->messages.setStore(std::move(*store));
    auto logger = newStructuredLogger(&log_, nullptr, paths_);
    ASSERT_TRUE(logger);
    d_->diagnostics.setLogger(std::move(*logger));
    // The owner token is read back from disk so tests can build valid owner auth objects with
    // OwnerAuth.
    ASSERT_TRUE(EnsureOwnerCapability(paths_));
    Result<std::string> token =
        ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, kOwnerCapabilityLabel);
    ASSERT_TRUE(token);
    owner_ = *token;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The listener goes into the daemon right away, so TearDown's shutdown reaches it even when a
    // later assertion in Start fails.
    d_->listener = UniqueFd(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths_.Socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    ASSERT_EQ(listen(fd, 16), 0);
    // serve gets its own copy of the shared pointer, which is one of the references TearDown waits
    // to see released.
    server_ = std::thread([d = d_] { serve(d); });
  }

  // With no daemon, Start never got far enough to open a listener or start serve, so there is
  // nothing to stop.
  void TearDown() override {
    if (!d_) return;
    // Shutting the listener down makes accept4 fail with an error serve does not retry, which ends
    // its loop so the join can return.
    shutdown(d_->listener.get(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
    // Every connection thread lets go of its reference once it is done.
    EXPECT_TRUE(Eventually([&] { return d_.use_count() == 1; }));
  }

  // A connected client socket.
  UniqueFd Dial() {
    // EXPECT rather than ASSERT because the function returns a value; a failed connect still
    // yields a descriptor, and the test fails later on its reply.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths_.Socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    return UniqueFd(fd);
  }

  // Writes bytes to fd (which may be refused midway once the server stops
  // reading); never raises SIGPIPE.
  static void SendAll(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the server already closed, as after "request
      // too large", into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads until the server closes the connection (at most 20 s).
  static std::string ReadAll(int fd) {
    std::string out;
    auto deadline = steady_clock::now() + 20s;
    char buf[65536];
    // Polls in 100 ms slices up to the 20 s deadline; recv returning 0 means the server closed
    // after its one response, so out holds the whole answer.
    while (steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One request over a fresh connection; the raw response line.
  std::string RoundTrip(const std::string& line) {
    UniqueFd conn = Dial();
    // The line is written on its own thread while this one reads: a multi-megabyte line does not
    // fit in the socket buffer, and the server answers and closes once it passes its limit, so a
    // writer running first could block forever with no reader.
    std::thread writer([fd = conn.get(), line] { SendAll(fd, line); });
    std::string response = ReadAll(conn.get());
    writer.join();
    return response;
  }

  std::string OwnerAuth(const std::string& capability) {
    // The capability is spliced into the JSON text as is, with no escaping.
    return R"({"mode":"owner","capability":")" + capability + R"("})";
  }

  static OrderedJSON Decode(const std::string& line) {
    // Every response must be exactly one line that ends in its newline.
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // HealthReportsEveryKeyInOrder relies on this type's key iteration to check the order in which
    // keys were written.
    return OrderedJSON::parse(line);
  }

  vantle::testing::TempDir tmp_;
  Paths paths_;
  // Declared before d_, so it is destroyed after the daemon that writes to it.
  CaptureWriter log_;
  std::shared_ptr<Daemon> d_;
  std::string owner_;
  // Destroyed first of all members; TearDown must already have joined it, because destroying a
  // joinable std::thread terminates the process.
  std::thread server_;
};

// "nope" never decodes, so no id can be echoed and the answer is the fixed invalid-json response,
// byte for byte.
TEST_F(SocketServerTest, NotJSONIsAnsweredExactly) {
  Start();
  EXPECT_EQ(RoundTrip("nope\n"),
            R"({"id":"","ok":false,"error":{"code":"VALIDATION_ERROR","message":"invalid json","retryable":false}})"
            "\n");
}

// A client that sends nothing is answered only once kSocketReadTimeout (5 s) runs out; 4900 ms
// allows for clock rounding, and 15 s bounds a hang.
TEST_F(SocketServerTest, SilentClientGetsInvalidRequestAfterTheReadDeadline) {
  Start();
  UniqueFd conn = Dial();
  auto begin = steady_clock::now();
  std::string response = ReadAll(conn.get());
  auto waited = steady_clock::now() - begin;
  EXPECT_EQ(response,
            R"({"id":"","ok":false,"error":{"code":"VALIDATION_ERROR","message":"invalid request","retryable":false}})"
            "\n");
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 15s);
}

TEST_F(SocketServerTest, UnfinishedLinesAreInvalidRequests) {
  Start();
  // The peer stops writing before any newline.
  UniqueFd conn = Dial();
  SendAll(conn.get(), R"({"id":"req_abc","op":"health","params":{}})");
  // A half-close: the server's read sees end of stream before any newline, yet the client can
  // still read the answer, since connectionPeerGone does not count a closed sending side as gone.
  ASSERT_EQ(shutdown(conn.get(), SHUT_WR), 0);
  OrderedJSON response = Decode(ReadAll(conn.get()));
  EXPECT_EQ(response["id"], "");
  EXPECT_EQ(response["error"]["message"], "invalid request");
  // Nothing is logged for a connection whose line could not be read.
  EXPECT_EQ(log_.Text(), "");
}

// Checks the boundary on both sides of kMaxSocketRequestLineBytes, newline included.
TEST_F(SocketServerTest, LineLengthLimit) {
  Start();
  const std::string head = R"({"id":"req_size","op":"health","params":{}})";
  auto padded = [&](std::size_t total) {
    std::string line = head;
    // head, then spaces, then the newline, so the line is exactly total bytes long.
    line.append(total - head.size() - 1, ' ');
    line.push_back('\n');
    EXPECT_EQ(line.size(), total);
    return line;
  };

  // At exactly the limit the newline sits at index kMax-1; newline+1 equals kMax, which is not
  // above the limit, so the line is served.
  OrderedJSON largest = Decode(RoundTrip(padded(kMaxSocketRequestLineBytes)));
  EXPECT_EQ(largest["id"], "req_size");
  EXPECT_EQ(largest["ok"], true);

  // One byte more puts the newline at index kMax, inside the kMax+1 bytes the reader takes;
  // newline+1 is kMax+1, above the limit, so the answer is "request too large" with an empty id.
  OrderedJSON tooLarge = Decode(RoundTrip(padded(kMaxSocketRequestLineBytes + 1)));
  EXPECT_EQ(tooLarge["id"], "");
  EXPECT_EQ(tooLarge["error"]["code"], "VALIDATION_ERROR");
  EXPECT_EQ(tooLarge["error"]["message"], "request too large");

  // A stream with no newline at all stops being read at the limit.
  OrderedJSON endless = Decode(RoundTrip(std::string(3 * kMaxSocketRequestLineBytes, 'x')));
  EXPECT_EQ(endless["error"]["message"], "request too large");
}

TEST_F(SocketServerTest, HealthReportsEveryKeyInOrder) {
  // A start time with a fraction, written in whole seconds.
  Time started = *ParseRFC3339("2026-01-31T08:15:00.987654321Z");
  DaemonOptions options;
  options.Version = "1.2.3";
  options.Now = std::make_shared<FakeClock>(started);
  Start(std::move(options));

  std::string line = RoundTrip(R"({"id":"req_health","op":"health","params":{}})"
                               "\n");
  OrderedJSON response = Decode(line);
  ASSERT_EQ(response["ok"], true) << line;
  EXPECT_EQ(response["id"], "req_health");
  const OrderedJSON& result = response["result"];
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  // The expected keys are in byte-wise alphabetical order, so profile_errors comes before
  // profiles_loaded because '_' sorts before 's'.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "agent_profile_handles", "bots_loaded", "features", "notification_pollers",
                      "notification_pollers_enabled", "ok", "pid", "profile_errors",
                      "profile_load_errors", "profiles_loaded", "protocol_version",
                      "schema_version", "socket_path", "started_at", "startup_dispatch_errors",
                      "version"}));
  EXPECT_EQ(result["started_at"], "2026-01-31T08:15:00Z");
  EXPECT_EQ(result["version"], "1.2.3");
  EXPECT_EQ(result["pid"], getpid());
  EXPECT_EQ(result["socket_path"], paths_.Socket);
  EXPECT_EQ(result["schema_version"], kSupportedSchemaVersion);
  EXPECT_EQ(result["profiles_loaded"], 0);
  EXPECT_EQ(result["bots_loaded"], 0);
  EXPECT_EQ(result["profile_errors"], 0);
  EXPECT_EQ(result["notification_pollers_enabled"], false);
  // Lists are written as lists, never null.
  EXPECT_NE(line.find(R"("agent_profile_handles":[])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("profile_load_errors":[])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("notification_pollers":[])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("startup_dispatch_errors":[])"), std::string::npos) << line;
  // The trailing comma also shows that another key follows protocol_version.
  EXPECT_NE(line.find(R"("protocol_version":1,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("features":{"kestrune_setup_orientation":"multiline-v1"})"),
            std::string::npos)
      << line;
}

TEST_F(SocketServerTest, HealthNeedsNoPeerCheck) {
  std::atomic<int> peerReads = 0;
  DaemonOptions options;
  // Counts every credential read and always fails, so any request that is authorised is refused.
  options.PeerCredentialFunc = [&](int) -> Result<PeerCredential> {
    ++peerReads;
    return Fail("no credentials");
  };
  Start(std::move(options));

  OrderedJSON health = Decode(RoundTrip(R"({"id":"req_h","op":"health","params":{}})"
                                        "\n"));
  EXPECT_EQ(health["ok"], true);
  // HandleCheckedRequest skips authorisation for health, so the credential function is never
  // called for it.
  EXPECT_EQ(peerReads, 0);

  OrderedJSON refused = Decode(RoundTrip(R"({"id":"req_r","op":"messages.sent","auth":)" +
                                         OwnerAuth(owner_) + R"(,"params":{}})"
                                                             "\n"));
  EXPECT_EQ(refused["id"], "req_r");
  EXPECT_EQ(refused["error"]["code"], "FORBIDDEN");
  EXPECT_EQ(refused["error"]["message"], "could not verify local peer");
  // messages.sent is authorised: the credential is read once, and its failure becomes FORBIDDEN
  // before the owner token would even matter.
  EXPECT_EQ(peerReads, 1);
}

TEST_F(SocketServerTest, OwnerCallsOverTheSocket) {
  Start();
  const std::string registerParams =
      R"({"profile":"alice.acme","bot_name":"helper","scope_type":"profile","scope_id":"alice.acme"})";

  OrderedJSON conflict =
      Decode(RoundTrip(R"({"id":"req_reg","op":"sessions.register","auth":)" + OwnerAuth(owner_) +
                       R"(,"params":)" + registerParams + "}\n"));
  EXPECT_EQ(conflict["id"], "req_reg");
  EXPECT_EQ(conflict["ok"], false);
  EXPECT_EQ(conflict["error"]["code"], "CONFLICT");
  // The owner is authorised, but the operation itself refuses, so the error comes from dispatch as
  // CONFLICT.
  EXPECT_EQ(conflict["error"]["message"],
            "sessions.register is not available for managed sessions; use sessions.start");
  EXPECT_EQ(conflict["error"]["retryable"], false);

  // A token of valid shape that is not the owner's.
  std::string wrong = owner_;
  // Changing only the last character, to 'A' or to 'B' when it already is 'A', keeps the token's
  // length and character set while making sure it differs from the owner's.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  OrderedJSON forbidden =
      Decode(RoundTrip(R"({"id":"req_wrong","op":"sessions.register","auth":)" + OwnerAuth(wrong) +
                       R"(,"params":)" + registerParams + "}\n"));
  EXPECT_EQ(forbidden["id"], "req_wrong");
  EXPECT_EQ(forbidden["error"]["code"], "FORBIDDEN");
  EXPECT_EQ(forbidden["error"]["message"], "invalid owner capability");

  OrderedJSON repaired =
      Decode(RoundTrip(R"({"id":"req_fix","op":"messages.repair","auth":)" + OwnerAuth(owner_) +
                       R"(,"params":{"dry_run":true}})"
                       "\n"));
  // The whole response is compared as text, which also fixes its key order.
  EXPECT_EQ(repaired.dump(), R"({"id":"req_fix","ok":true,"result":{"actions":[],"dry_run":true}})");
}

TEST_F(SocketServerTest, PeerOfAnotherUserIsRefusedEvenWithTheToken) {
  DaemonOptions options;
  // The real peer is this process's user, so expecting uid+1 makes the credential check fail even
  // though the owner token is valid.
  options.ExpectedUID = geteuid() + 1;
  Start(std::move(options));
  OrderedJSON response =
      Decode(RoundTrip(R"({"id":"req_uid","op":"messages.sent","auth":)" + OwnerAuth(owner_) +
                       R"(,"params":{}})"
                       "\n"));
  EXPECT_EQ(response["id"], "req_uid");
  EXPECT_EQ(response["error"]["code"], "FORBIDDEN");
  EXPECT_EQ(response["error"]["message"], "local peer uid mismatch");
  EXPECT_EQ(response["error"]["retryable"], false);
}

// Repeated writes to a vanished client must fail quietly, be logged, and leave the daemon serving.
TEST_F(SocketServerTest, ClientThatHangsUpBeforeTheAnswerDoesNotKillTheDaemon) {
  // The peer check waits until the test has closed its end, so the answer is
  // always written to a peer that is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool clientGone = false;
  DaemonOptions options;
  // Blocks authorisation until the client has closed its end, at most 10 s, so the answer is
  // always written to a closed socket.
  options.PeerCredentialFunc = [&](int fd) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 10s, [&] { return clientGone; });
    return PeerCredentialFor(fd);
  };
  Start(std::move(options));

  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Reset before each connection so that connection's peer check waits again.
      clientGone = false;
    }
    UniqueFd conn = Dial();
    SendAll(conn.get(), R"({"id":"req_gone","op":"messages.sent","auth":)" + OwnerAuth(owner_) +
                            R"(,"params":{}})"
                            "\n");
    // Closing the client here makes the server's send fail; MSG_NOSIGNAL on the server side keeps
    // that from raising SIGPIPE.
    conn.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      clientGone = true;
    }
    cv.notify_all();
    // Waits until the i-th write has been logged before starting the next round, so the rounds do
    // not overlap.
    ASSERT_TRUE(Eventually([&] {
      return log_.Events("socket.response.write").size() == static_cast<std::size_t>(i + 1);
    }));
  }
  for (const SortedJSON& line : log_.Events("socket.response.write")) {
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["data"]["ok"], false);
    EXPECT_EQ(line["data"]["error_kind"], "write_failed");
    EXPECT_EQ(line["data"]["op"], "messages.sent");
  }

  // Still serving.
  {
    std::lock_guard<std::mutex> lock(mu);
    clientGone = true;
  }
  OrderedJSON health = Decode(RoundTrip(R"({"id":"req_after","op":"health","params":{}})"
                                        "\n"));
  EXPECT_EQ(health["ok"], true);
}

TEST_F(SocketServerTest, ServeEndsWhenTheListenerIsShutDown) {
  Start();
  // Shutting the listener down alone must end serve; join blocks, so the deadline is checked only
  // afterwards.
  shutdown(d_->listener.get(), SHUT_RDWR);
  auto deadline = steady_clock::now() + 10s;
  server_.join();
  EXPECT_LT(steady_clock::now(), deadline);
}

// The pipeline without a socket: the peer check reads a fixed credential.
class SocketHandleRequestTest : public ::testing::Test {
 protected:
  // The same setup as Start but with no listener; the credential function returns this process's
  // own ids, so the peer check passes for any fd.
  void SetUp() override {
    paths_ = *ResolvePaths(tmp_.path());
    DaemonOptions options;
    options.Paths = paths_;
    options.LogWriter = &log_;
    options.PeerCredentialFunc = [](int) -> Result<PeerCredential> {
      return PeerCredential{geteuid(), getegid(), getpid()};
    };
    d_ = newDaemonRecord(std::move(options));
    auto store = OpenStore(paths_);
    ASSERT_TRUE(store);
    d_->messages.setStore(std::move(*store));
    auto logger = newStructuredLogger(&log_, nullptr, paths_);
    ASSERT_TRUE(logger);
    d_->diagnostics.setLogger(std::move(*logger));
    ASSERT_TRUE(EnsureOwnerCapability(paths_));
    owner_ = *ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, kOwnerCapabilityLabel);
  }

  std::string Handle(const std::string& line) {
    // fd -1 is never read, because the fixed credential function ignores its argument.
    return EncodeSocketResponse(HandleRequest(*d_, -1, line));
  }

  vantle::testing::TempDir tmp_;
  Paths paths_;
  CaptureWriter log_;
  std::shared_ptr<Daemon> d_;
  std::string owner_;
};

TEST_F(SocketHandleRequestTest, EnvelopeAndParameterRefusals) {
  const std::string owner = R"({"mode":"owner","capability":")" + owner_ + R"("})";
  struct Case {
    std::string line;
    std::string want;
  };
  // Refusal cases in pipeline order: JSON, then envelope, then authorisation, then parameters,
  // then dispatch. The two "extra":1 cases differ only in the token, so a bad token is refused
  // FORBIDDEN before the bad parameter is seen.
  const std::vector<Case> cases = {
      {"[1]", R"({"id":"","ok":false,"error":{"code":"VALIDATION_ERROR","message":"invalid json","retryable":false}})"},
      // An id of the wrong form is not echoed.
      {R"({"id":"bad id","op":"health","params":{}})",
       R"({"id":"","ok":false,"error":{"code":"VALIDATION_ERROR","message":"invalid request id","retryable":false}})"},
      {R"({"id":"req_x","op":"health","auth":null,"params":{}})",
       R"({"id":"req_x","ok":false,"error":{"code":"VALIDATION_ERROR","message":"health must not include auth","retryable":false}})"},
      {R"({"id":"req_x","op":"messages.list","params":{}})",
       R"({"id":"req_x","ok":false,"error":{"code":"UNAUTHORIZED","message":"missing auth","retryable":false}})"},
      {R"({"id":"req_x","op":"messages.nope","auth":)" + owner + R"(,"params":{}})",
       R"({"id":"req_x","ok":false,"error":{"code":"VALIDATION_ERROR","message":"invalid operation","retryable":false}})"},
      // Parameters are checked only after authorisation.
      {R"({"id":"req_x","op":"messages.sent","auth":)" + owner + R"(,"params":{"extra":1}})",
       R"({"id":"req_x","ok":false,"error":{"code":"VALIDATION_ERROR","message":"unexpected param","retryable":false}})"},
      {R"({"id":"req_x","op":"messages.sent","auth":{"mode":"owner","capability":"cap_0123456789abcdefghijXYZ"},"params":{"extra":1}})",
       R"({"id":"req_x","ok":false,"error":{"code":"FORBIDDEN","message":"invalid owner capability","retryable":false}})"},
      {R"({"id":"req_x","op":"messages.sent","auth":)" + owner + R"(,"params":{}})",
       R"({"id":"req_x","ok":false,"error":{"code":"VALIDATION_ERROR","message":"message operation requires a profile or bot","retryable":false}})"},
  };
  for (const Case& c : cases) {
    // The newline is added here because HandleRequest gets what readSocketRequestLine would
    // return, newline included.
    EXPECT_EQ(Handle(c.line + "\n"), c.want) << c.line;
  }
}

TEST_F(SocketHandleRequestTest, DiagnosedRefusalLeavesATimeline) {
  std::string line =
      R"({"id":"req_diag","op":"messages.ack","auth":{"mode":"owner","capability":"cap_0123456789abcdefghijXYZ"},"params":{"message_id":"msg_0123456789abcdefghijKLMNOP"}})";
  SocketResponse response = HandleRequest(*d_, -1, line);
  ASSERT_TRUE(response.Error);
  EXPECT_EQ(response.Error->Message, "invalid owner capability");

  std::vector<SortedJSON> starts = log_.Events("socket.request.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["data"]["request_id"], "req_diag");
  EXPECT_EQ(starts[0]["data"]["message_id"], "msg_0123456789abcdefghijKLMNOP");
  // The failed socket.authorize stage shows up as one socket.stage_slow event that carries ok
  // false and the auth_error kind.
  std::vector<SortedJSON> stages = log_.Events("socket.stage_slow");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0]["data"]["stage"], "socket.authorize");
  EXPECT_EQ(stages[0]["data"]["ok"], false);
  EXPECT_EQ(stages[0]["data"]["error_kind"], "auth_error");
  std::vector<SortedJSON> ends = log_.Events("socket.request.end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["level"], "warn");
  EXPECT_EQ(ends[0]["data"]["error_code"], "FORBIDDEN");
  EXPECT_EQ(ends[0]["data"]["retryable"], false);

  // An operation that is not diagnosed leaves no timeline.
  std::string before = log_.Text();
  (void)HandleRequest(*d_, -1, R"({"id":"req_plain","op":"health","params":{}})");
  EXPECT_EQ(log_.Text(), before);
}

TEST(SocketValidationErrorTest, MissingAuthIsUnauthorized) {
  SocketError missing = classifySocketValidationError(Error("missing auth"));
  EXPECT_EQ(missing.Code, "UNAUTHORIZED");
  EXPECT_EQ(missing.Message, "missing auth");
  EXPECT_FALSE(missing.Retryable);
  // Only the exact text "missing auth" maps to UNAUTHORIZED; a longer message that starts with it
  // stays VALIDATION_ERROR.
  SocketError other = classifySocketValidationError(Error("missing auth mode"));
  EXPECT_EQ(other.Code, "VALIDATION_ERROR");
  EXPECT_EQ(other.Message, "missing auth mode");
}

}  // namespace server_test
}  // namespace vantle::bus
