/*
 * Runs the daemon as a separate process (RunningDaemon) for runtime tests. SetUp builds a home
 * with the reviewer profile, a sync config, a user HOME whose .local/bin holds a claude script,
 * and the environment the daemon gets. RunDaemon starts a daemon and reads the owner capability.
 * Call and Start send owner requests over the socket, and Start records session names. Other
 * helpers read the history database and vantled.jsonl directly, or find tmux servers and clients
 * tied to this home, so TearDown can kill every server after the daemon is gone.
 */
#include "testing/runtime_process_daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "base/safe_env.h"
#include "base/sqlite.h"
#include "base/unique_fd.h"
#include "proto/socket_client.h"
#include "testing/local_bus_daemon.h"
#include "testing/profile_fixture.h"
#include "testing/tmux_server.h"

namespace vantle::testing {

namespace {

// The values of one column (a name of the code's own) of every stored
// runtime row, read on a connection of the test's own.
std::set<std::string> storedColumn(const bus::Paths& paths, const std::string& column) {
  std::set<std::string> out;
  // Opens a connection of its own to paths.History; a failed open or prepare fails the test and
  // gives an empty set.
  Result<Database> db = Database::Open(paths.History, Database::OpenMode::kReadWrite);
  EXPECT_TRUE(db);
  if (!db) return out;
  Result<Statement> st = db->Prepare("SELECT " + column + " FROM transient_runtimes");
  EXPECT_TRUE(st);
  while (st) {
    Result<bool> row = st->Step();
    if (!row || !*row) break;
    // The set drops duplicates and sorts values; a value ColumnText cannot give is stored as "".
    out.insert(st->ColumnText(0).value_or(""));
  }
  return out;
}

// Whether a server listens on the unix socket at path (a dead server's
// socket file refuses the connection): asked without starting tmux.
bool socketListens(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // path.size() must be below sizeof sun_path so the copy below, with its terminating NUL, fits; a
  // longer path counts as not listening.
  if (!fd || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // connect succeeds only while a process accepts on the socket; UniqueFd closes the descriptor on
  // return, dropping the connection at once.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The home as tmux is given it: with its links resolved.
std::string resolvedHome(const std::string& home) {
  char* real = ::realpath(home.c_str(), nullptr);
  // realpath fails on a missing path, and the home is then used as given; with a null buffer
  // realpath allocates the result, hence the free below.
  if (real == nullptr) return home;
  std::string out(real);
  ::free(real);
  return out;
}

}  // namespace

void RuntimeProcessDaemonTest::SetUp() {
  VANTLE_REQUIRE_BINARY();
  home_ = tmp_.Join("h");
  ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  WriteAgentProfile(home_, {.handle = kReviewer, .baseURL = "http://127.0.0.1:9"});
  Result<bus::Paths> p = bus::ResolvePaths(home_);
  ASSERT_TRUE(p);
  paths_ = *p;
  ASSERT_EQ(::mkdir((home_ + "/sync").c_str(), 0700), 0);
  // The root path is pasted into the JSON unescaped, so tmp's path must hold no quote or backslash
  // for this config to parse.
  WriteFileOrDie(home_ + "/sync/config.json", R"({"root":")" + tmp_.Join("library") + R"("})");
  const std::string user = tmp_.Join("user");
  // Every directory must be new, since mkdir must return 0; user comes before its children because
  // mkdir makes no parents.
  for (const std::string& dir : {user, user + "/.local", user + "/.local/bin",
                                 tmp_.Join("runtime-log"), tmp_.Join("work")}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  }
  claude_ = user + "/.local/bin/claude";
  WriteStandInRuntime(claude_, tmp_.Join("runtime-log"));
  // env_ goes to every RunningDaemon: HOME points at the user tree holding .local/bin/claude, and
  // KESTRUNE_HOME at a path SetUp does not create.
  env_ = {{"HOME", user}, {"KESTRUNE_HOME", tmp_.Join("kestrune")}};
}

void RuntimeProcessDaemonTest::TearDown() {
  // daemon_ is destroyed before any tmux server is killed. Servers are then killed both by
  // recorded name and by scanning for servers carrying this home, which catches sessions no start
  // reply named.
  daemon_.reset();
  for (const std::string& session : sessions_) KillSessionServer(session);
  for (const std::string& session : HomeServers()) KillSessionServer(session);
}

void RuntimeProcessDaemonTest::RunDaemon(int n) {
  // Each run n gets its own log directory tmp/run<n>, so calling RunDaemon twice with the same n
  // fails the mkdir; a restart passes a new n.
  const std::string logs = tmp_.Join("run" + std::to_string(n));
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  daemon_ = std::make_unique<RunningDaemon>(home_, logs, env_);
  ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Stderr();
  // The capability file is re-read on every run with trailing newlines stripped, e.g. "abc\n\n"
  // becomes "abc"; an unreadable file leaves owner_ empty.
  owner_ = ReadFileOrEmpty(paths_.OwnerCapability);
  while (!owner_.empty() && owner_.back() == '\n') owner_.pop_back();
}

void RuntimeProcessDaemonTest::TerminateDaemon() {
  // Needs a running daemon_; a WaitExit result of -1 fails the test before daemon_ is reset.
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_NE(daemon_->WaitExit(), -1);
  daemon_.reset();
}

nlohmann::json RuntimeProcessDaemonTest::Call(const std::string& op, const nlohmann::json& params) {
  bus::SocketRequest request;
  request.ID = "req_" + std::string(28, 'e');
  request.Op = op;
  request.Auth = bus::SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = kReviewer};
  // params move into SortedJSON by dumping and re-parsing text, and the result comes back to
  // nlohmann::json the same way at the end.
  request.Params = SortedJSON::parse(params.dump());
  Result<bus::SocketResponse> response =
      bus::CallSocket(Context::Background(), paths_, request, std::chrono::seconds(20));
  // A transport failure and an error reply both fail the test and return null, so callers check
  // is_object before indexing, as Start does.
  if (!response) {
    ADD_FAILURE() << op << ": " << response.error().message();
    return nullptr;
  }
  if (!response->OK || !response->Result) {
    ADD_FAILURE() << op << ": " << (response->Error ? response->Error->Message : "");
    return nullptr;
  }
  return nlohmann::json::parse(response->Result->dump());
}

nlohmann::json RuntimeProcessDaemonTest::Start(const std::string& role) {
  nlohmann::json started = Call("runtime.start", {{"profile", kReviewer},
                                                  {"cwd", tmp_.Join("work")},
                                                  {"runtime_command", {"claude"}},
                                                  {"runtime_command_path", claude_},
                                                  {"role", role}});
  if (!started.is_object()) return nlohmann::json::object();
  // sessions_ is a set, so a name seen twice is killed once in TearDown.
  sessions_.insert(started["runtime"].value("session_name", ""));
  return started["runtime"];
}

void RuntimeProcessDaemonTest::Exec(const std::string& sql) {
  // Each call opens its own read-write connection to the history database, so a test can change
  // rows the running daemon uses.
  Result<Database> db = Database::Open(paths_.History, Database::OpenMode::kReadWrite);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->Exec(sql)) << sql;
}

std::set<std::string> RuntimeProcessDaemonTest::StoredRunIDs() {
  return storedColumn(paths_, "run_id");
}

std::set<std::string> RuntimeProcessDaemonTest::StoredSessions() {
  return storedColumn(paths_, "session_name");
}

std::vector<nlohmann::json> RuntimeProcessDaemonTest::Events(const std::string& event) {
  std::vector<nlohmann::json> out;
  // The whole log is re-read on every call; a line that is not a JSON object is skipped, since
  // parse with exceptions off yields a discarded value instead of throwing.
  std::istringstream lines(ReadFileOrEmpty(paths_.Logs + "/vantled.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("msg", "") == event) out.push_back(entry["data"]);
  }
  return out;
}

// Copies only these seven keys, so two runtime objects can be compared on them alone.
nlohmann::json RuntimeProcessDaemonTest::SevenKeys(const nlohmann::json& runtime) {
  nlohmann::json keys = nlohmann::json::object();
  for (const char* key :
       {"profile", "bot_name", "run_id", "session_name", "pane_target", "runtime", "state"}) {
    keys[key] = runtime[key];
  }
  return keys;
}

bool RuntimeProcessDaemonTest::ServerRuns(const std::string& session) {
  // has-session on the server named session via -L exits 0 only when that server holds a session
  // of the same name; the tmux call gets at most 10 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<CapturedProcess> ran =
      RunCaptured(ctx, "/usr/bin/tmux", {"-L", session, "has-session", "-t", session},
                  safeProcessEnv(ProcessEnviron()), std::nullopt, CaptureOutput::kCombined);
  cancel();
  return ran && ran->exitCode == 0;
}

std::set<std::string> RuntimeProcessDaemonTest::HomeServers() const {
  std::set<std::string> out;
  const std::string wanted = "VANTLE_HOME=" + resolvedHome(home_);
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/tmp/tmux-" + std::to_string(::geteuid()), ec)) {
    const std::string session = entry.path().filename().string();
    // Only sockets named vantle-run-* that accept a connection are asked, so a dead socket file
    // never starts a tmux call.
    if (!session.starts_with("vantle-run-") || !socketListens(entry.path().string())) continue;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    Result<CapturedProcess> ran = RunCaptured(
        ctx, "/usr/bin/tmux", {"-L", session, "show-environment", "-t", session, "VANTLE_HOME"},
        safeProcessEnv(ProcessEnviron()), std::nullopt, CaptureOutput::kStdout);
    cancel();
    // show-environment prints NAME=value and a newline, so only output exactly equal to wanted
    // plus "\n", e.g. "VANTLE_HOME=/real/h\n", marks a server of this home.
    if (ran && ran->exitCode == 0 && ran->output == wanted + "\n") out.insert(session);
  }
  return out;
}

// A process belongs to this home when an argument equals the VANTLE_HOME entry with links
// resolved, or when "--home" is followed by home_ as given. The answer is false at the first such
// process that is neither a session leader nor a zombie; otherwise, and when /proc cannot be read,
// it is true.
bool RuntimeProcessDaemonTest::HomeTmuxClientsGone() const {
  const std::string tmuxHome = "VANTLE_HOME=" + resolvedHome(home_);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> argv;
    std::istringstream words(ReadFileOrEmpty("/proc/" + pid + "/cmdline"));
    // cmdline holds NUL-separated arguments; a process that exited meanwhile reads as empty and is
    // skipped.
    for (std::string word; std::getline(words, word, '\0');) argv.push_back(word);
    bool ours = false;
    for (size_t i = 0; i < argv.size() && !ours; ++i) {
      ours = argv[i] == tmuxHome ||
             (argv[i] == "--home" && i + 1 < argv.size() && argv[i + 1] == home_);
    }
    if (!ours) continue;
    // The fields after the command's closing parenthesis: state, ppid,
    // pgrp, session.
    const std::string stat = ReadFileOrEmpty("/proc/" + pid + "/stat");
    // The command name sits in parentheses and may hold spaces or ')', so fields are split after
    // the last ')'; e.g. "123 (tmux: server) S 1 123 123" gives state "S", ppid "1", pgrp "123",
    // sid "123".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // gone meanwhile
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid, pgrp, sid;
    fields >> state >> ppid >> pgrp >> sid;
    // A session id equal to the pid, as with pid "123" and sid "123", marks a session leader and
    // passes; a zombie ("Z") passes too.
    if (sid != pid && state != "Z") return false;
  }
  return true;
}

}  // namespace vantle::testing
