// For the tests of the commands that send one request to the daemon: a fake
// daemon socket that records every request line and answers a canned or
// computed reply, and a fixture that runs commands in process against it on a
// home with owner.cap and, when asked, one managed session's capability file.
#ifndef VANTLE_TESTING_FAKE_DAEMON_H_
#define VANTLE_TESTING_FAKE_DAEMON_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/private_file.h"
#include "base/unique_fd.h"
#include "home/capability.h"
#include "home/paths.h"
#include "cmd/dispatch.h"
#include "cmd/identity.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

// Serves the daemon socket at path until destroyed: every connection's
// request line is recorded, then answered with reply(request line).
class FakeDaemon {
 public:
  using ReplyFn = std::function<std::string(const std::string&)>;

  // Echoes the request back: ok true, the request's id, and a result holding
  // its op and params.
  static std::string Echo(const std::string& line) {
    SortedJSON request = SortedJSON::parse(line, nullptr, false);
    OrderedJSON reply = OrderedJSON::object();
    reply["id"] = request.value("id", "");
    reply["ok"] = true;
    reply["result"] = OrderedJSON{{"op", request.value("op", "")},
                                  {"params", OrderedJSON(request.value("params", SortedJSON()))}};
    return EncodeJSON(reply);
  }

  // Listens on path (which must not exist) and serves on a thread of its own.
  explicit FakeDaemon(const std::string& path, ReplyFn reply = Echo) : reply_(std::move(reply)) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    bound_ = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listener_.get(), 8) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  // A fixed reply line for every request.
  FakeDaemon(const std::string& path, std::string fixed)
      : FakeDaemon(path, [fixed](const std::string&) { return fixed; }) {}
  ~FakeDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // True when the socket is listening.
  bool bound() const { return bound_; }
  // The request lines received so far, decoded.
  std::vector<SortedJSON> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SortedJSON> out;
    for (const std::string& line : lines_) out.push_back(SortedJSON::parse(line, nullptr, false));
    return out;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd pfd{listener_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string line;
      char buf[64 * 1024];
      for (;;) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
        if (line.back() == '\n') break;
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
      }
      std::string reply = reply_(line) + "\n";
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  ReplyFn reply_;
  UniqueFd listener_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The outcome of one in-process command run.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A home (with owner.cap) and a fake daemon on its socket; runs commands in
// process with a fixed environment.
class CommandTestBase : public ::testing::Test {
 protected:
  static constexpr char kProfile[] = "acme.worker";
  static constexpr char kBot[] = "worker";

  void SetUp() override {
    Result<bus::Paths> p = bus::ResolvePaths(tmp_.Join("h"));
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_TRUE(bus::EnsureOwnerCapability(paths_));
    Result<std::string> cap =
        ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    ASSERT_TRUE(cap);
    ownerCap_ = *cap;
  }

  // Starts the fake daemon with the given reply (default: echo).
  void StartDaemon(FakeDaemon::ReplyFn reply = FakeDaemon::Echo) {
    daemon_ = std::make_unique<FakeDaemon>(paths_.Socket, std::move(reply));
    ASSERT_TRUE(daemon_->bound()) << paths_.Socket;
  }

  // Runs args in process with VANTLE_HOME set to the test home plus vars.
  RunResult Run(const std::vector<std::string>& args,
                std::map<std::string, std::string> vars = {}) {
    vars.emplace("VANTLE_HOME", paths_.Home);
    std::ostringstream out, err;
    RunResult r;
    r.code = cmd::Run(args, out, err, cmd::Environment::Fixed(vars));
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The requests the fake daemon received.
  std::vector<SortedJSON> Requests() {
    return daemon_ ? daemon_->Requests() : std::vector<SortedJSON>{};
  }
  // The single request received; fails the test when there is not exactly one.
  SortedJSON OnlyRequest() {
    std::vector<SortedJSON> all = Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? SortedJSON() : all.back();
  }

  // The owner auth object of a request, without and with a profile.
  SortedJSON OwnerAuth() const { return {{"mode", "owner"}, {"capability", ownerCap_}}; }
  SortedJSON OwnerAuth(const std::string& profile) const {
    return {{"mode", "owner"}, {"capability", ownerCap_}, {"profile", profile}};
  }

  // Writes a managed session's capability file and returns its environment.
  std::map<std::string, std::string> SessionVars() {
    const std::string dir = paths_.Capabilities + "/" + kProfile + "/" + kSessionID;
    std::filesystem::create_directories(dir);
    for (std::string d = dir; d != paths_.Capabilities;
         d = std::filesystem::path(d).parent_path().string()) {
      ::chmod(d.c_str(), 0700);
    }
    const std::string file = dir + "/" + kGeneration + ".cap";
    WriteFileOrDie(file, kSessionCap + "\n");
    return {{cmd::kEnvProfile, kProfile},
            {cmd::kEnvBotName, kBot},
            {cmd::kEnvSessionID, kSessionID},
            {cmd::kEnvSessionGeneration, kGeneration},
            {cmd::kEnvSessionCapFile, file}};
  }
  // The auth object of a request made inside that session.
  SortedJSON SessionAuth() const {
    return {{"mode", "session"},
            {"capability", kSessionCap},
            {"profile", kProfile},
            {"session_id", kSessionID},
            {"session_generation", kGeneration}};
  }

  // The managed session's identity, capability, and a message id.
  const std::string kSessionID = "sess_" + std::string(24, 'a');
  const std::string kGeneration = "gen_" + std::string(20, 'b');
  const std::string kSessionCap = "cap_" + std::string(43, 's');
  const std::string kMessageID = "msg_" + std::string(24, 'm');

  TempDir tmp_;
  bus::Paths paths_;
  std::string ownerCap_;
  std::unique_ptr<FakeDaemon> daemon_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_DAEMON_H_
