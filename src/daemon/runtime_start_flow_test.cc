// runtime.start through a real daemon, real tmux and the stand-in runtimes:
// a new main runtime and its environment, the main runtime returned again,
// task runtimes, runtimes that end or never show, a row that cannot be
// stored, a startup instruction that cannot be sent, and the refusals.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "runtime/transient_runtimes.h"
#include "testing/profile_fixture.h"
#include "testing/runtime_daemon_test.h"

namespace vantle::bus {
namespace runtime_start_flow_test {

using ::vantle::testing::FileLines;
using ::vantle::testing::StandInRuntime;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// The socket inodes ("socket:[N]") among the open descriptors of pid.
std::vector<std::string> OpenSockets(const std::string& pid) {
  // Each descriptor of pid shows up as a link under /proc/<pid>/fd; when that directory cannot be
  // opened (the process is gone or unreadable), the list is empty.
  std::vector<std::string> out;
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    // The "." and ".." entries are not links, so readlink fails for them and they are skipped; the
    // target is not NUL-terminated, so the string below is built from the returned length, at most
    // 255 bytes.
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));
    if (link.starts_with("socket:")) out.push_back(link);
  }
  ::closedir(d);
  return out;
}

// The pid of the tmux server of session, "" when it cannot be asked.
std::string TmuxServerPID(const std::string& session) {
  // The 10-second limit bounds the tmux query so a stuck server cannot hang the test; cancel
  // releases the context once the call returns.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  // "-L session" picks the tmux server whose socket is named after the session, and "#{pid}"
  // prints that server's pid.
  Result<CapturedProcess> ran = RunCaptured(
      ctx, "/usr/bin/tmux", {"-L", session, "display-message", "-p", "-t", session, "#{pid}"},
      ::vantle::safeProcessEnv(ProcessEnviron()), std::nullopt, CaptureOutput::kStdout);
  cancel();
  // A failure to run tmux or a nonzero exit, for example no server on that socket, yields "".
  if (!ran || ran->exitCode != 0) return "";
  std::string pid = ran->output;
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
  return pid;
}

class RuntimeStartFlowTest : public ::vantle::testing::RuntimeDaemonTest {
 protected:
  // A library sync configuration whose root makes every runtime's env.
  void ConfigureSyncRoot() {
    // The mkdir result is ignored, so an existing sync directory is fine.
    const std::string sync = paths_.Home + "/sync";
    ::mkdir(sync.c_str(), 0700);
    // The root written here is what the runtime later sees as VANTLE_LOCAL_SYNC_ROOT.
    WriteFileOrDie(sync + "/config.json", R"({"root":")" + tmp_.Join("library") + R"("})");
  }
  // The entries of the environment the stand-in of kind ran with.
  std::vector<std::string> StandInEnv(StandInRuntime kind) {
    return FileLines(StandInLog(kind) + "/env");
  }
};

TEST_F(RuntimeStartFlowTest, StartsAMainRuntimeAndReturnsItAgain) {
  ConfigureSyncRoot();
  nlohmann::json started = StartOK(kReviewer);
  ASSERT_TRUE(started.contains("runtime"));
  EXPECT_EQ(started["existing"], false);
  const nlohmann::json runtime = started["runtime"];
  const std::string runID = runtime["run_id"];
  const std::string session = runtime["session_name"];
  EXPECT_EQ(runtime["profile"], kReviewer);
  // Only the profile is passed, so the role falls back to main.
  EXPECT_EQ(runtime["role"], "main") << "no role starts a main runtime";
  EXPECT_EQ(runtime["bot_name"], "reviewer");
  EXPECT_EQ(runtime["state"], "alive");
  EXPECT_TRUE(runtime["pane_target"].get<std::string>().starts_with(session + ":"));
  EXPECT_EQ(runtime["runtime"], "claude");
  EXPECT_EQ(runtime["runtime_path"], StandIn(StandInRuntime::kReadsLines));
  EXPECT_EQ(runtime["output_log_path"], paths_.Bus + "/runtime-logs/" + runID + ".log");
  EXPECT_EQ(runtime["vantle_command_path"], paths_.Bus + "/bin/vantle");
  EXPECT_EQ(runtime["cwd"], cwd_);
  ASSERT_TRUE(runtime.contains("env"));
  // The order matters: VANTLE_LOCAL_SYNC=1 must be the first entry of the tracked env.
  EXPECT_EQ(runtime["env"][0], "VANTLE_LOCAL_SYNC=1");
  EXPECT_TRUE(ServerRuns(session));
  EXPECT_EQ(Rows(), 1);

  std::vector<nlohmann::json> startedLines = EventData("runtime.started");
  ASSERT_EQ(startedLines.size(), 1u);
  // The event carries exactly these seven keys; the env, the paths and the cwd are not part of it.
  EXPECT_EQ(startedLines[0], (nlohmann::json{{"profile", kReviewer},
                                             {"bot_name", "reviewer"},
                                             {"run_id", runID},
                                             {"session_name", session},
                                             {"pane_target", runtime["pane_target"]},
                                             {"runtime", "claude"},
                                             {"state", "alive"}}));

  // What the runtime sees, and the startup instruction it read.
  const std::vector<std::string> env = StandInEnv(StandInRuntime::kReadsLines);
  auto has = [&env](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("VANTLE_RUNTIME_RUN=1"));
  EXPECT_TRUE(has(std::string("VANTLE_PROFILE=") + kReviewer));
  EXPECT_TRUE(has("VANTLE_HOME=" + paths_.Home));
  EXPECT_TRUE(has("KESTRUNE_HOME=" + paths_.Home));
  EXPECT_TRUE(has("VANTLE_LOCAL_SYNC_ROOT=" + tmp_.Join("library")));
  bool pathFound = false;
  for (const std::string& entry : env) {
    if (!entry.starts_with("PATH=")) continue;
    pathFound = true;
    // The bus bin directory must come first on PATH, ahead of whatever the inherited PATH held.
    EXPECT_TRUE(entry.starts_with("PATH=" + paths_.Bus + "/bin:")) << entry;
  }
  EXPECT_TRUE(pathFound);
  EXPECT_TRUE(WaitUntil([&] { return !FileLines(RuntimeLog() + "/lines").empty(); }))
      << "the startup instruction is the runtime's first input";

  // The runtime's tmux server holds no descriptor of the daemon's socket.
  char listener[256];
  // The daemon runs in this process, so its listener descriptor resolves through /proc/self to a
  // "socket:[N]" string that can be compared with the tmux server's sockets.
  const std::string self = "/proc/self/fd/" + std::to_string(daemon_->listener.get());
  ssize_t n = ::readlink(self.c_str(), listener, sizeof(listener) - 1);
  ASSERT_GT(n, 0);
  const std::string pid = TmuxServerPID(session);
  ASSERT_FALSE(pid.empty());
  // If no socket of the tmux server equals the listener's inode, that server did not inherit the
  // daemon's listening socket.
  for (const std::string& socket : OpenSockets(pid)) {
    EXPECT_NE(socket, std::string(listener, static_cast<size_t>(n)));
  }

  // Another main start returns this runtime, whatever it names.
  nlohmann::json again = StartOK(kReviewer, {{"runtime_command", {"claude", "--continue"}}});
  EXPECT_EQ(again["existing"], true);
  // The whole record must compare equal, so the returned runtime is the tracked one and not
  // rebuilt from the new request.
  EXPECT_EQ(again["runtime"], runtime) << "the record as tracked, env included";
  EXPECT_EQ(Rows(), 1);

  // A task start makes another runtime beside it.
  nlohmann::json task = StartOK(kReviewer, {{"role", "task"}});
  EXPECT_EQ(task["existing"], false);
  EXPECT_EQ(task["runtime"]["role"], "task");
  EXPECT_NE(task["runtime"]["run_id"], runID);
  EXPECT_NE(task["runtime"]["session_name"], session);
  EXPECT_EQ(Rows(), 2);
  // The task runtime did not take the profile's main slot.
  EXPECT_EQ(StartOK(kReviewer)["runtime"]["run_id"], runID) << "the main runtime is still the one";
}

TEST_F(RuntimeStartFlowTest, ARuntimeThatEndsAtOnceIsNeitherStoredNorTracked) {
  nlohmann::json exited =
      StartOK(kReviewer, {{"runtime_command_path", StandIn(StandInRuntime::kExitsAtOnce)}});
  EXPECT_EQ(exited["existing"], false);
  EXPECT_EQ(exited["runtime"]["state"], "exited");
  EXPECT_EQ(Rows(), 0);
  std::vector<nlohmann::json> warned = EventData("runtime.exited_before_attach");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["state"], "exited");
  EXPECT_EQ(warned[0]["run_id"], exited["runtime"]["run_id"]);
  EXPECT_EQ(LogEvents("runtime.exited_before_attach")[0]["level"], "warn");

  // The slot is free at once.
  nlohmann::json fresh = StartOK(kReviewer);
  EXPECT_EQ(fresh["existing"], false);
  EXPECT_EQ(fresh["runtime"]["state"], "alive");
  EXPECT_EQ(Rows(), 1);
}

TEST_F(RuntimeStartFlowTest, ARuntimeThatNeverShowsHasItsSessionKilled) {
  SocketResponse response =
      Start(kReviewer,
            {{"role", "task"}, {"runtime_command_path", StandIn(StandInRuntime::kNeverShows)}});
  ExpectError(response, "UPSTREAM_ERROR", "runtime did not start", true);
  const std::string session = StandInSession(StandInRuntime::kNeverShows);
  ASSERT_FALSE(session.empty()) << "the stand-in ran";
  EXPECT_FALSE(ServerRuns(session));
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(EventData("runtime.started").empty());
}

// The trigger aborts every insert into transient_runtimes; its own scope closes this second
// connection before the daemon starts.
TEST_F(RuntimeStartFlowTest, ARowThatCannotBeStoredEndsTheStart) {
  {
    Result<Database> other = Database::Open(paths_.History, Database::OpenMode::kReadWrite);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(
        other->Exec("CREATE TRIGGER refuse_runtime BEFORE INSERT ON transient_runtimes "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  ExpectError(Start(kReviewer), "UPSTREAM_ERROR", "could not persist runtime", true);
  const std::string session = StandInSession(StandInRuntime::kReadsLines);
  ASSERT_FALSE(session.empty());
  // The failed store also ends the tmux server the runtime was already running in.
  EXPECT_FALSE(ServerRuns(session));
  EXPECT_EQ(Rows(), 0);

  // The reservation went with the failure.
  {
    // Dropping the trigger lets the next insert succeed.
    Result<Database> other = Database::Open(paths_.History, Database::OpenMode::kReadWrite);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec("DROP TRIGGER refuse_runtime"));
  }
  // A new main start succeeding shows the main slot was released along with the failure.
  EXPECT_EQ(StartOK(kReviewer)["existing"], false);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(RuntimeStartFlowTest, RefusedStarts) {
  struct Case {
    std::string name, profile;
    nlohmann::json params;
    std::string code, message;
    bool retryable;
  };
  // An empty expected message means only the prefix "could not trust runtime binary: " is checked,
  // since the rest varies.
  const std::vector<Case> cases = {
      {"home-relative cwd",
       kReviewer,
       {{"cwd", "~/x"}},
       "VALIDATION_ERROR",
       "invalid runtime working directory",
       false},
      {"cwd open to the group",
       kReviewer,
       {{"cwd", tmp_.Join("open")}},
       "VALIDATION_ERROR",
       "invalid runtime working directory",
       false},
      {"registry bot without an agent profile",
       "yourhandle.ghost",
       {},
       "NOT_FOUND",
       "profile is not loaded",
       false},
      {"untrusted runtime",
       kReviewer,
       {{"runtime_command", {"no-such-runtime-anywhere"}}},
       "UPSTREAM_ERROR",
       "",
       true},
  };
  // The umask may strip the group bits from mkdir, so the chmod below sets 0770 exactly.
  ASSERT_EQ(::mkdir(tmp_.Join("open").c_str(), 0770), 0);
  {
    // A registry load refuses such a bot; a loaded state can still name one.
    WriterMutexLock lock(daemon_->profiles.mu());
    // The bot is written straight into the loaded state under the writer lock, because a registry
    // load would refuse it.
    daemon_->profiles.mutableState().BotRegistry["ghost"] =
        BotRegistryEntry{.Name = "ghost", .Handle = "yourhandle.ghost"};
  }
  ASSERT_EQ(::chmod(tmp_.Join("open").c_str(), 0770), 0);
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure below with the case name.
    SCOPED_TRACE(c.name);
    SocketResponse response = Start(c.profile, c.params);
    ASSERT_FALSE(response.OK);
    ASSERT_TRUE(response.Error);
    EXPECT_EQ(response.Error->Code, c.code);
    if (c.message.empty()) {
      EXPECT_TRUE(response.Error->Message.starts_with("could not trust runtime binary: "))
          << response.Error->Message;
    } else {
      EXPECT_EQ(response.Error->Message, c.message);
    }
    EXPECT_EQ(response.Error->Retryable, c.retryable);
  }
  // None of the refusals may leave a row or a runtime.started event.
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(EventData("runtime.started").empty());
}

// The handler's own scope check: over the socket the protocol refuses first.
TEST_F(RuntimeStartFlowTest, TheHandlerWantsTheRequestedProfilesOwner) {
  // Here startTransientRuntime is called directly, skipping the socket protocol, so the handler's
  // own profile check is what answers.
  RuntimeStartParams params{.Profile = kReviewer, .Cwd = cwd_, .RuntimeCommand = {"claude"}};
  struct Case {
    std::optional<std::string> authProfile;
    std::string message;
  };
  // A missing profile and an empty profile fail the same way; only a present but different profile
  // gets the mismatch message.
  const std::vector<Case> cases = {
      {std::nullopt, "operation requires profile-scoped owner auth"},
      {"", "operation requires profile-scoped owner auth"},
      {"acme.worker", "owner profile does not match requested profile"},
  };
  for (const Case& c : cases) {
    // The request is built with an empty profile, and each case then overwrites Auth->Profile.
    SocketRequest request = OwnerRequest("runtime.start", {}, "");
    request.Auth->Profile = c.authProfile;
    auto started = startTransientRuntime(daemon_->runtimes, request, params);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Code, "FORBIDDEN");
    EXPECT_EQ(started.error().Message, c.message);
    EXPECT_FALSE(started.error().Retryable);
  }
  // Even with the matching profile, "session" auth is refused with the owner-auth message.
  SocketRequest session = OwnerRequest("runtime.start", {}, kReviewer);
  session.Auth->Mode = "session";
  auto started = startTransientRuntime(daemon_->runtimes, session, params);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message, "operation requires profile-scoped owner auth");
}

// A main start while another of the same profile still waits for its
// runtime to show: the slot is reserved, the second start refused.
TEST_F(RuntimeStartFlowTest, AMainStartWhileAnotherIsInProgress) {
  SocketResponse first;
  // The first start runs on its own thread because it blocks until the never-showing runtime times
  // out.
  std::thread slow([&] {
    first = Start(kReviewer, {{"runtime_command_path", StandIn(StandInRuntime::kNeverShows)}});
  });
  // Waiting for the reservation under the runtimes lock makes sure the second start arrives while
  // the first still holds the slot.
  EXPECT_TRUE(WaitUntil([&] {
    MutexLock lock(daemon_->runtimes.mu());
    return daemon_->runtimes.mainProfiles().contains(kReviewer);
  }));
  SocketResponse second = Start(kReviewer);
  // The join makes sure first holds its reply before it is checked.
  slow.join();
  ExpectError(second, "CONFLICT", "runtime is already active for profile");
  ExpectError(first, "UPSTREAM_ERROR", "runtime did not start", true);
  EXPECT_EQ(Rows(), 0);
  MutexLock lock(daemon_->runtimes.mu());
  // The reservation is removed once the first start fails.
  EXPECT_FALSE(daemon_->runtimes.mainProfiles().contains(kReviewer)) << "the reservation is gone";
}

// A profile whose base URL is plain http off loopback: the startup
// instruction is refused, the runtime is still stored and tracked.
class RuntimeStartInstructionTest : public RuntimeStartFlowTest {
 protected:
  // The base class's home is prepared first, then an agent profile whose base URL is plain http on
  // a non-loopback host.
  void PrepareHome() override {
    RuntimeStartFlowTest::PrepareHome();
    ::vantle::testing::WriteAgentProfile(
        paths_.Home, {.handle = "yourhandle.tasker", .baseURL = "http://example.invalid"});
  }
};

TEST_F(RuntimeStartInstructionTest, AnUnsentStartupInstructionIsOnlyWarned) {
  // The task start still answers alive with one stored row, even though the startup instruction is
  // refused.
  nlohmann::json started = StartOK("yourhandle.tasker", {{"role", "task"}});
  EXPECT_EQ(started["runtime"]["state"], "alive");
  EXPECT_EQ(Rows(), 1);
  std::vector<nlohmann::json> warned = EventData("runtime.startup_instruction_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error_code"], "VALIDATION_ERROR");
  // The warning's state is the empty string, and its run_id ties it to the runtime that was
  // started.
  EXPECT_EQ(warned[0]["state"], "");
  EXPECT_EQ(warned[0]["run_id"], started["runtime"]["run_id"]);
  // The runtime.started event is still emitted once.
  EXPECT_EQ(EventData("runtime.started").size(), 1u);
}

}  // namespace runtime_start_flow_test
}  // namespace vantle::bus
