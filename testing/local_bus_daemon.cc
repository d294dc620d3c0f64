#include "testing/local_bus_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "base/process.h"
#include "base/safe_env.h"
#include "store/bus_time.h"
#include "testing/settled_launch_tmux.h"

namespace vantle::testing {
namespace {

// A request for op with auth and params; its id is "req_" and 28 × idChar.
SocketRequest RequestWithAuth(char idChar, const std::string& op, SocketAuth auth,
                              const nlohmann::json& params) {
  // Owner requests use 'a' and session requests 'b', so every request of one kind carries the same
  // id.
  SocketRequest request;
  request.ID = "req_" + std::string(28, idChar);
  request.Op = op;
  request.Auth = std::move(auth);
  request.authPresent = true;
  // The nlohmann params are turned into SortedJSON by dumping them to text and parsing that text
  // back.
  request.Params = SortedJSON::parse(params.dump());
  return request;
}

}  // namespace

void KillSessionServer(const std::string& name) {
  if (name.empty()) return;
  // The kill-server result is ignored, because the server may already be gone; the 10 s context
  // only bounds the tmux call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  (void)RunCaptured(ctx, "/usr/bin/tmux", {"-L", name, "kill-server"},
                    ::vantle::safeProcessEnv(ProcessEnviron()), std::nullopt,
                    CaptureOutput::kCombined);
  // The socket file under /tmp/tmux-<euid>/<name> is unlinked even when kill-server failed.
  cancel();
  ::unlink(("/tmp/tmux-" + std::to_string(::geteuid()) + "/" + name).c_str());
}

void LocalBusDaemonTest::SetUp() {
  Result<Paths> p = ResolvePaths(tmp_.Join(HomeDirName()));
  ASSERT_TRUE(p) << p.error().message();
  paths_ = *p;
  // sun_path holds 108 bytes including the terminating NUL, so a longer path could not be bound by
  // the daemon or reached by RawCall.
  ASSERT_LT(paths_.Socket.size(), 108u) << "socket path too long for sun_path";
  // mkdir fails when the directory exists, so the home must not be there before SetUp.
  ASSERT_EQ(::mkdir(paths_.Home.c_str(), 0700), 0);
  for (const char* handle : {"acme.sender", "acme.worker", "acme.other"}) {
    WriteAgentProfile(paths_.Home, {.handle = handle, .baseURL = ProfileBaseURL()});
  }
  // PrepareHome runs after the profiles are written and before the daemon starts, so whatever it
  // adds is present at the daemon's first start.
  PrepareHome();
  StartTestDaemon();
}

void LocalBusDaemonTest::StartTestDaemon() {
  DaemonOptions options;
  options.Paths = paths_;
  // The Kestrune home is always tmp_/kestrune; ManagedSessionDaemonTest's PrepareHome creates that
  // same directory.
  options.KestruneHome = tmp_.Join("kestrune");
  ConfigureDaemon(options);
  Result<std::shared_ptr<Daemon>> d = StartDaemon(Context::Background(), options);
  ASSERT_TRUE(d) << d.error().message();
  daemon_ = *d;
  owner_ = ReadFileOrEmpty(paths_.OwnerCapability);
  while (!owner_.empty() && (owner_.back() == '\n' || owner_.back() == '\r')) owner_.pop_back();
  ASSERT_FALSE(owner_.empty());
}

void LocalBusDaemonTest::RestartDaemon() {
  ASSERT_TRUE(daemon_);
  // daemon_ is reset before the new start, so if that start fails TearDown finds it null and does
  // not close it twice.
  ASSERT_TRUE(::vantle::bus::Close(*daemon_));
  daemon_.reset();
  StartTestDaemon();
}

SocketRequest LocalBusDaemonTest::OwnerRequest(const std::string& op, const nlohmann::json& params,
                                               const std::string& authProfile) const {
  SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = owner_;
  // With an empty authProfile, Profile is left unset and the request is not confined to a profile.
  if (!authProfile.empty()) auth.Profile = authProfile;
  return RequestWithAuth('a', op, std::move(auth), params);
}

SocketResponse LocalBusDaemonTest::Call(const std::string& op, const nlohmann::json& params,
                                        const std::string& authProfile) {
  SocketRequest request = OwnerRequest(op, params, authProfile);
  // On a transport error the failure is recorded and an empty SocketResponse is returned, so the
  // test goes on to its own checks.
  Result<SocketResponse> response = bus::CallSocket(Context::Background(), paths_, request, 10s);
  if (!response) {
    ADD_FAILURE() << op << ": " << response.error().message();
    return SocketResponse{};
  }
  return *response;
}

std::string LocalBusDaemonTest::OwnerAuthJSON(const std::string& profile) const {
  std::string auth = R"({"mode":"owner","capability":")" + owner_ + '"';
  if (!profile.empty()) auth += R"(,"profile":")" + profile + '"';
  return auth + "}";
}

std::string LocalBusDaemonTest::RawCall(const std::string& line) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most sizeof-1 bytes keeps the terminating NUL; SetUp already checked that the path
  // fits.
  std::strncpy(addr.sun_path, paths_.Socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::size_t off = 0;
    while (off < line.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return, not a SIGPIPE that would
      // end the test binary.
      ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buf[65536];
    // Reading stops once the received text ends in a line feed, the peer closes, or 20 s pass; the
    // 100 ms poll lets the deadline be checked while no data arrives.
    while (std::chrono::steady_clock::now() < deadline && (out.empty() || out.back() != '\n')) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

nlohmann::json LocalBusDaemonTest::ResultOf(const SocketResponse& response) {
  // Yields null both for an error reply and for a successful reply that has no result.
  if (!response.OK || !response.Result) return nullptr;
  return nlohmann::json::parse(response.Result->dump());
}

void LocalBusDaemonTest::ExpectError(const SocketResponse& response, const std::string& code,
                                     const std::string& message, bool retryable) {
  ASSERT_FALSE(response.OK);
  ASSERT_TRUE(response.Error);
  EXPECT_EQ(response.Error->Code, code);
  EXPECT_EQ(response.Error->Message, message);
  EXPECT_EQ(response.Error->Retryable, retryable);
}

int64_t LocalBusDaemonTest::Count(const std::string& sql) {
  // The daemon's messages mutex is held so that the query does not run on the store connection
  // while the daemon is using it.
  MutexLock bus(daemon_->messages.mu());
  Result<Statement> stmt = daemon_->messages.store()->db().Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  if (!stmt) return -1;
  Result<bool> row = stmt->Step();
  EXPECT_TRUE(row && *row);
  // Only the first column of the first row is read; -1 comes back only when the statement fails to
  // prepare.
  return stmt->ColumnInt64(0);
}

std::vector<nlohmann::json> LocalBusDaemonTest::LogEvents(const std::string& event) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Parsing with exceptions off makes an unreadable line a discarded value, which the is_object
    // check then skips.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("msg", "") == event) out.push_back(entry);
  }
  return out;
}

nlohmann::json LocalBusDaemonTest::SendParams(std::vector<std::string> to,
                                              const std::string& content, const std::string& key) {
  nlohmann::json params = {{"to", to}, {"body", {{"format", "markdown"}, {"content", content}}}};
  // An empty key leaves idempotency_key out of the params.
  if (!key.empty()) params["idempotency_key"] = key;
  return params;
}

std::string LocalBusDaemonTest::SendToWorker(const std::string& content) {
  SocketResponse sent = Call("messages.send", SendParams({"acme.worker"}, content), "acme.sender");
  nlohmann::json result = ResultOf(sent);
  if (!result.is_object()) {
    ADD_FAILURE() << "send failed";
    return "";
  }
  // A send to one recipient returns one message; its id is the first entry of result.messages.
  return result["messages"][0]["id"].get<std::string>();
}

void LocalBusDaemonTest::InsertCloudMessage(const std::string& kind, const std::string& id,
                                            const std::string& state, const std::string& holder,
                                            Time lease, const std::string& refs) {
  // The row's creation time is the daemon's own clock, so it matches the times the daemon compares
  // it with.
  InsertCloudMessageFor("acme.worker", "worker", kind, id, state, holder, lease, refs,
                        daemon_->Now());
}

void LocalBusDaemonTest::InsertCloudMessageFor(const std::string& profile,
                                               const std::string& botName, const std::string& kind,
                                               const std::string& id, const std::string& state,
                                               const std::string& holder, Time lease,
                                               const std::string& refs, Time createdAt) {
  Daemon& d = *daemon_;
  MutexLock bus(d.messages.mu());
  ::vantle::Database& db = d.messages.store()->db();
  // Arguments bind to placeholders 1, 2, … in order, and nullopt binds NULL; an ASSERT failing
  // here returns only from the lambda, so the second insert still runs.
  auto exec = [&db](const std::string& sql, std::vector<std::optional<std::string>> args) {
    Result<::vantle::Statement> stmt = db.Prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().message();
    for (size_t i = 0; i < args.size(); ++i) {
      ASSERT_TRUE(args[i] ? stmt->BindText(static_cast<int>(i + 1), *args[i])
                          : stmt->BindNull(static_cast<int>(i + 1)));
    }
    ASSERT_TRUE(stmt->StepAll());
  };
  exec(
      "INSERT INTO messages (id, source, kind, sender, profile, bot_name, body_format, "
      "body_content, refs_json, created_at, retention_bucket) VALUES (?, 'vantle', ?, "
      "'@acme.bob', ?, ?, 'markdown', 'cloud body', ?, ?, 'default')",
      {id, kind, profile, botName, refs, ::vantle::bus::busTime(createdAt)});
  // The recipient's handle is the profile name itself, and an empty holder is stored as NULL.
  exec(
      "INSERT INTO message_recipients (message_id, profile, handle, delivery_state, "
      "claim_holder, lease_expires_at) VALUES (?, ?, ?, ?, ?, ?)",
      {id, profile, profile, state,
       holder.empty() ? std::nullopt : std::optional<std::string>(holder),
       ::vantle::bus::busTime(lease)});
}

void LocalBusDaemonTest::TearDown() {
  // daemon_ is null when SetUp failed before or during the start, and then there is nothing to
  // close.
  if (daemon_) {
    EXPECT_TRUE(::vantle::bus::Close(*daemon_));
  }
}

void ManagedSessionDaemonTest::PrepareHome() {
  userHome_ = tmp_.Join("user");
  ASSERT_EQ(::mkdir(userHome_.c_str(), 0700), 0);
  home_ = std::make_unique<ScopedEnv>("HOME", userHome_);
  ASSERT_EQ(::mkdir((userHome_ + "/.local").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((userHome_ + "/.local/bin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(RuntimeLog().c_str(), 0700), 0);
  WriteStandInRuntime(userHome_ + "/.local/bin/claude", RuntimeLog());
  const std::string alpha =
      WriteAgentProfile(paths_.Home, {.handle = "team.alpha", .baseURL = BaseURL()});
  const std::string kestrune = tmp_.Join("kestrune");
  ASSERT_EQ(::mkdir(kestrune.c_str(), 0700), 0);
  // team.alpha's credential path is the one WriteAgentProfile returned; quill points at
  // acme.other's profile written in SetUp.
  WriteFileOrDie(kestrune + "/registry.json",
                 R"({"bots":[{"name":"scribe","handle":"team.alpha","credential_profile":")" +
                     alpha +
                     R"(","managed_session":{"enabled":true,"runtime":"claude"}},)"
                     R"({"name":"quill","handle":"acme.other","credential_profile":")" +
                     AgentProfilePath(paths_.Home, "acme.other") +
                     R"(","managed_session":{"enabled":false}}]})");
}

void ManagedSessionDaemonTest::ConfigureDaemon(DaemonOptions& options) {
  // The daemon launches sessions with the built vantle program held in vantleProgram_.
  options.VantleExecutablePath = [this]() -> Result<std::string> { return vantleProgram_; };
  options.TmuxSubmitDelay = std::chrono::milliseconds(-1);
  options.Tmux = std::make_shared<SettledLaunchTmux>();
}

void ManagedSessionDaemonTest::TearDown() {
  // The daemon is closed first; its session records stay on disk and give the names of the tmux
  // servers to kill.
  LocalBusDaemonTest::TearDown();
  Result<std::vector<::vantle::bus::SessionRecord>> records =
      ::vantle::bus::ListSessionRecords(paths_);
  if (records) {
    for (const ::vantle::bus::SessionRecord& record : *records) KillServer(record.SessionName);
  }
}

bool ManagedSessionDaemonTest::ServerRuns(const std::string& name) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<CapturedProcess> ran = RunCaptured(
      ctx, "/usr/bin/tmux", {"-L", name, "has-session", "-t", name},
      ::vantle::safeProcessEnv(ProcessEnviron()), std::nullopt, CaptureOutput::kCombined);
  cancel();
  // Exit code 0 of has-session means the server answered and holds a session named name.
  return ran && ran->exitCode == 0;
}

SocketRequest ManagedSessionDaemonTest::SessionRequest(const ::vantle::bus::SessionRecord& record,
                                                       const std::string& op,
                                                       const nlohmann::json& params) const {
  SocketAuth auth;
  auth.Mode = "session";
  // Only trailing line feeds are stripped here, unlike the owner capability, where carriage
  // returns are stripped as well.
  std::string cap = ReadFileOrEmpty(record.CapabilityFile);
  while (!cap.empty() && cap.back() == '\n') cap.pop_back();
  auth.Capability = cap;
  auth.Profile = record.Profile;
  auth.SessionID = record.SessionID;
  auth.SessionGeneration = record.Generation;
  return RequestWithAuth('b', op, std::move(auth), params);
}

SocketResponse ManagedSessionDaemonTest::SessionCall(const ::vantle::bus::SessionRecord& record,
                                                     const std::string& op,
                                                     const nlohmann::json& params) {
  Result<SocketResponse> response =
      bus::CallSocket(Context::Background(), paths_, SessionRequest(record, op, params), 20s);
  if (!response) {
    ADD_FAILURE() << op << ": " << response.error().message();
    return SocketResponse{};
  }
  return *response;
}

::vantle::bus::SessionRecord ManagedSessionDaemonTest::Record(const std::string& sessionID) {
  Result<::vantle::bus::SessionRecord> record = ::vantle::bus::ReadSessionRecord(paths_, sessionID);
  EXPECT_TRUE(record) << record.error().message();
  // When the record cannot be read, a failure is recorded and an empty SessionRecord is returned.
  return record ? *record : ::vantle::bus::SessionRecord{};
}

}  // namespace vantle::testing
