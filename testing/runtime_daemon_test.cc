/*
 * Extends ManagedSessionDaemonTest for runtime tests. PrepareHome adds the reviewer profile, a
 * working directory, and one script per StandInRuntime kind with its own log directory.
 * ConfigureDaemon shortens the tmux poll interval, and Start wraps runtime.start. Every tmux
 * session name learned from a start reply or from a script's logged TMUX variable goes through
 * Remember into servers_. TearDown kills those servers after the base class has finished.
 */
#include "testing/runtime_daemon_test.h"

#include <sys/stat.h>

#include "base/filepath.h"
#include "testing/profile_fixture.h"

namespace vantle::testing {
namespace {

// The file name of a stand-in kind on HOME's .local/bin.
std::string standInName(StandInRuntime kind) {
  // kReadsLines maps to "claude", the same name Start puts in runtime_command by default.
  switch (kind) {
    case StandInRuntime::kReadsLines:
      return "claude";
    case StandInRuntime::kBusy:
      return "busy-runtime";
    case StandInRuntime::kBusyAfterInput:
      return "busy-after-input";
    case StandInRuntime::kNeverShows:
      return "never-shows";
    case StandInRuntime::kExitsAtOnce:
      return "exits-at-once";
  }
  return "";
}

// kReadsLines is left out: PrepareHome makes no script or log directory for it, and its log is the
// base class's RuntimeLog().
constexpr StandInRuntime kAllStandIns[] = {StandInRuntime::kBusy, StandInRuntime::kBusyAfterInput,
                                           StandInRuntime::kNeverShows,
                                           StandInRuntime::kExitsAtOnce};

}  // namespace

void RuntimeDaemonTest::PrepareHome() {
  ManagedSessionDaemonTest::PrepareHome();
  // Stops after a fatal failure in the base set-up, since a failed ASSERT in a called function
  // only returns from that function.
  if (HasFatalFailure()) return;
  WriteAgentProfile(paths_.Home, {.handle = kReviewer, .baseURL = BaseURL()});
  cwd_ = tmp_.Join("work");
  ASSERT_EQ(::mkdir(cwd_.c_str(), 0700), 0);
  for (StandInRuntime kind : kAllStandIns) {
    ASSERT_EQ(::mkdir(StandInLog(kind).c_str(), 0700), 0);
    WriteStandInRuntime(StandIn(kind), StandInLog(kind), kind);
  }
}

void RuntimeDaemonTest::ConfigureDaemon(DaemonOptions& options) {
  ManagedSessionDaemonTest::ConfigureDaemon(options);
  options.TmuxPollInterval = std::chrono::milliseconds(250);
}

void RuntimeDaemonTest::TearDown() {
  ManagedSessionDaemonTest::TearDown();
  // StandInSession is called for its side effect. It reads each script's env log and Remembers the
  // session found there, so servers are killed below even when no start reply named them.
  for (StandInRuntime kind : kAllStandIns) (void)StandInSession(kind);
  (void)StandInSession(StandInRuntime::kReadsLines);
  // Remember takes the same lock before appending to servers_.
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& name : servers_) KillServer(name);
}

SocketResponse RuntimeDaemonTest::Start(const std::string& profile, nlohmann::json params) {
  params["profile"] = profile;
  if (!params.contains("cwd")) params["cwd"] = cwd_;
  if (!params.contains("runtime_command")) params["runtime_command"] = {"claude"};
  SocketResponse response = Call("runtime.start", params, profile);
  nlohmann::json result = ResultOf(response);
  // Only an object result is looked at; Remember drops an empty session name.
  if (result.is_object()) Remember(result["runtime"].value("session_name", ""));
  return response;
}

nlohmann::json RuntimeDaemonTest::StartOK(const std::string& profile, nlohmann::json params) {
  SocketResponse response = Start(profile, std::move(params));
  if (!response.OK) {
    ADD_FAILURE() << "runtime.start: "
                  << (response.Error ? response.Error->Code + " " + response.Error->Message : "");
    return nlohmann::json::object();
  }
  return ResultOf(response);
}

std::string RuntimeDaemonTest::StandIn(StandInRuntime kind) const {
  return userHome_ + "/.local/bin/" + standInName(kind);
}

std::string RuntimeDaemonTest::StandInLog(StandInRuntime kind) const {
  // Every kind but kReadsLines logs to tmp/<name>-log, e.g. kBusy to tmp/busy-runtime-log.
  return kind == StandInRuntime::kReadsLines ? RuntimeLog() : tmp_.Join(standInName(kind) + "-log");
}

std::string RuntimeDaemonTest::StandInSession(StandInRuntime kind) {
  for (const std::string& entry : FileLines(StandInLog(kind) + "/env")) {
    if (!entry.starts_with("TMUX=")) continue;
    // TMUX=<socket path>,<server pid>,<session index>
    const std::string socket = entry.substr(5, entry.find(',') - 5);
    // For the entry "TMUX=/tmp/tmux-0/vantle-run-a,42,0" the socket is "/tmp/tmux-0/vantle-run-a"
    // and the name "vantle-run-a"; without a comma the rest of the line is taken.
    const std::string name = BaseName(socket);
    Remember(name);
    return name;
  }
  return "";
}

std::vector<nlohmann::json> RuntimeDaemonTest::EventData(const std::string& event) {
  std::vector<nlohmann::json> out;
  // Keeps only each line's data member, in the order LogEvents gives.
  for (const nlohmann::json& line : LogEvents(event)) out.push_back(line["data"]);
  return out;
}

void RuntimeDaemonTest::Remember(const std::string& session) {
  if (session.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Duplicates are kept, so TearDown calls KillServer once per entry.
  servers_.push_back(session);
}

}  // namespace vantle::testing
