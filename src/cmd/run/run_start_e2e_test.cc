// `vantle run` end to end: the built executable against a real daemon, with
// real tmux and a stand-in runtime. The command runs in the pane of an outer
// tmux server, as a user's terminal would, so that it attaches a nested
// client. The outer server, the probes and the teardown never see
// TMUX_TMPDIR, as the daemon's tmux never does; the command sees it only where
// a test gives it one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/dir_list.h"
#include "base/process.h"
#include "base/random.h"
#include "testing/cli_process.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace run_start_e2e_test {

using namespace std::chrono_literals;
using ::vantle::testing::CLIResult;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

constexpr char kReviewer[] = "yourhandle.reviewer";
constexpr char kBanner[] = "stand-in runtime";
constexpr char kGoodbye[] = "stand-in says goodbye";
constexpr char kEnded[] = "vantle run ended";

// Runs /usr/bin/tmux with args and exactly env; its combined output, or an
// error for a failure or a non-zero exit.
Result<std::string> Tmux(const std::vector<std::string>& env,
                         const std::vector<std::string>& args) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<CapturedProcess> ran =
      RunCaptured(ctx, "/usr/bin/tmux", args, env, std::nullopt, CaptureOutput::kCombined);
  cancel();
  if (!ran) return Fail(ran.error());
  if (ran->exitCode != 0)
    return Fail("tmux exit " + std::to_string(ran->exitCode) + ": " + ran->output);
  return ran->output;
}

std::string Quote(const std::string& word) { return "'" + word + "'"; }

// A Vantle home holding only the agent profile yourhandle.reviewer (no
// registry bot, so sessions.start answers "bot profile is not loaded"), a
// real daemon on it, HOME a fresh directory (no .tmux.conf) whose .local/bin
// holds the stand-in runtime, a 0700 working directory, and an outer tmux
// server whose pane runs the command. Every tmux server is killed afterwards.
class RunStartE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTLE_REQUIRE_BINARY();
    home_ = tmp_.Join("h");
    user_ = tmp_.Join("user");
    work_ = tmp_.Join("work");
    for (const std::string& dir :
         {home_, user_, user_ + "/.local", user_ + "/.local/bin", work_, tmp_.Join("out")}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    }
    ::vantle::testing::WriteAgentProfile(home_,
                                         {.handle = kReviewer, .baseURL = "http://127.0.0.1:9"});
    standIn_ = user_ + "/.local/bin/stand-in";
    // Shows "sh" in its pane, settles 200 ms after its banner, echoes what it
    // reads and ends on "quit".
    WriteFileOrDie(standIn_,
                   std::string("#!/bin/sh\nprintf '") + kBanner +
                       "\\n'\n( /bin/sleep 0.2; printf 'ready for input\\n' ) &\n"
                       "while IFS= read -r line; do\n"
                       "  if [ \"$line\" = quit ]; then printf '" +
                       kGoodbye +
                       "\\n'; exit 0; fi\n"
                       "  printf 'heard: %s\\n' \"$line\"\n"
                       "done\n",
                   0755);
    // Empty counts as unset for tmux; TMUX too for the command.
    vars_ = {{"HOME", user_},        {"KESTRUNE_HOME", tmp_.Join("kestrune")},
             {"VANTLE_HOME", home_}, {"PATH", "/usr/bin:/bin"},
             {"TMUX_TMPDIR", ""},    {"TMUX", ""}};
    tmuxEnv_ = {"HOME=" + user_, "PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8"};
    Result<std::string> suffix = RandomBytes(6);
    ASSERT_TRUE(suffix);
    outer_ = "vantle-o";
    for (unsigned char c : *suffix) {
      outer_ += "0123456789abcdef"[c >> 4];
      outer_ += "0123456789abcdef"[c & 0x0f];
    }

    daemon_ = std::make_unique<RunningDaemon>(home_, tmp_.Join("out"), vars_);
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Stderr();
  }

  void TearDown() override {
    std::vector<std::string> servers = {outer_};
    for (const nlohmann::json& started : Events("runtime.started")) {
      servers.push_back(started.value("session_name", ""));
    }
    for (const std::string& server : servers) {
      if (server.empty()) continue;
      (void)Tmux(tmuxEnv_, {"-L", server, "kill-server"});
      ::unlink(("/tmp/tmux-" + std::to_string(::geteuid()) + "/" + server).c_str());
    }
    daemon_.reset();
  }

  // The pane of the outer server runs `vantle args` with the test's
  // variables and extra on top, and the variables named in unset removed,
  // its standard error going to err<n>, its exit status to exit<n>; then it
  // prints kEnded and stays.
  void RunInOuterPane(int n, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extra = {},
                      const std::vector<std::string>& unset = {}) {
    std::string script = "#!/bin/sh\nunset TMUX_TMPDIR\n";
    for (const std::string& name : unset) script += "unset " + name + "\n";
    std::map<std::string, std::string> vars = vars_;
    vars.erase("TMUX");
    vars.erase("TMUX_TMPDIR");
    for (const auto& [name, value] : extra) vars[name] = value;
    for (const auto& [name, value] : vars) {
      script += "export " + name + "=" + Quote(value) + "\n";
    }
    script += "cd " + Quote(work_) + "\n" + Quote(::vantle::testing::VantleBinary());
    for (const std::string& arg : args) script += " " + Quote(arg);
    script += " 2>" + Quote(Err(n)) + "\necho $? >" + Quote(ExitFile(n)) + ".tmp\n";
    script += "mv " + Quote(ExitFile(n)) + ".tmp " + Quote(ExitFile(n)) + "\n";
    script += std::string("printf '") + kEnded + "\\n'\nexec /bin/sleep 600\n";
    const std::string path = tmp_.Join("run" + std::to_string(n) + ".sh");
    WriteFileOrDie(path, script, 0700);
    if (n == 1) {
      ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", outer_, "new-session", "-d", "-s", "outer", "-x", "160",
                                  "-y", "48", path}));
    } else {
      ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", outer_, "respawn-pane", "-k", "-t", "outer", path}));
    }
  }
  std::string Err(int n) const { return tmp_.Join("err" + std::to_string(n)); }
  std::string ExitFile(int n) const { return tmp_.Join("exit" + std::to_string(n)); }
  // The exit status of the n-th run once it has ended ("" on timeout).
  std::string WaitExit(int n) {
    WaitUntil([&] { return ::vantle::testing::PathExists(ExitFile(n)); }, 30s);
    std::string status = ReadFileOrEmpty(ExitFile(n));
    while (!status.empty() && status.back() == '\n') status.pop_back();
    return status;
  }
  // The outer pane's visible lines.
  std::string Screen() {
    return Tmux(tmuxEnv_, {"-L", outer_, "capture-pane", "-p", "-t", "outer"}).value_or("");
  }
  bool ScreenShows(const std::string& text) {
    return WaitUntil([&] { return Screen().find(text) != std::string::npos; }, 30s);
  }
  // Every daemon log line of event, whole.
  std::vector<nlohmann::json> Entries(const std::string& event) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(ReadFileOrEmpty(home_ + "/logs/vantled.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("msg", "") == event) out.push_back(entry);
    }
    return out;
  }
  // The data of every daemon log line of event.
  std::vector<nlohmann::json> Events(const std::string& event) {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& entry : Entries(event)) out.push_back(std::move(entry["data"]));
    return out;
  }
  bool SessionRuns(const std::string& session) {
    return Tmux(tmuxEnv_, {"-L", session, "has-session", "-t", session}).has_value();
  }
  // True when no tmux server answers on the session's socket.
  bool ServerGone(const std::string& session) {
    Result<std::string> listed = Tmux(tmuxEnv_, {"-L", session, "list-sessions"});
    return !listed && (listed.error().message().find("no server running") != std::string::npos ||
                       listed.error().message().find("error connecting") != std::string::npos);
  }
  // The run ids `vantle runtime list` shows for the reviewer.
  std::vector<std::string> Listed() {
    CLIResult list = RunVantle({"runtime", "list", "--profile", kReviewer}, vars_);
    EXPECT_EQ(list.exitCode, 0) << list.err;
    std::vector<std::string> ids;
    nlohmann::json reported = nlohmann::json::parse(list.out, nullptr, false);
    if (!reported.is_object() || !reported["runtimes"].is_array()) {
      ADD_FAILURE() << list.out;
      return ids;
    }
    for (const nlohmann::json& status : reported["runtimes"]) {
      ids.push_back(status["runtime"].value("run_id", ""));
    }
    return ids;
  }
  size_t Clients(const std::string& session) {
    std::string out = Tmux(tmuxEnv_, {"-L", session, "list-clients"}).value_or("");
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  // The one runtime started so far, once pane 1 shows its banner and one
  // client is attached to it.
  struct attachedRun {
    std::string session, runID, log;
  };
  void AwaitAttachedRun(attachedRun& run) {
    ASSERT_TRUE(ScreenShows(kBanner)) << Screen() << ReadFileOrEmpty(Err(1));
    std::vector<nlohmann::json> started = Events("runtime.started");
    ASSERT_EQ(started.size(), 1u);
    run.session = started[0]["session_name"];
    run.runID = started[0]["run_id"];
    run.log = home_ + "/bus/runtime-logs/" + run.runID + ".log";
    ASSERT_TRUE(WaitUntil([&] { return Clients(run.session) == 1; })) << "attached";
  }

  ::vantle::testing::TempDir tmp_;
  std::string home_, user_, work_, standIn_, outer_;
  std::map<std::string, std::string> vars_;
  std::vector<std::string> tmuxEnv_;
  std::unique_ptr<RunningDaemon> daemon_;
};

TEST_F(RunStartE2ETest, ATaskRuntimeRunsUntilItEndsAndLeavesItsLastLines) {
  RunInOuterPane(1, {"run", "--profile", kReviewer, "--runtime", standIn_, "--cwd", work_, "--role",
                     "task", "hello"});
  ASSERT_TRUE(ScreenShows(kBanner)) << Screen() << ReadFileOrEmpty(Err(1));
  std::vector<nlohmann::json> started = Events("runtime.started");
  ASSERT_EQ(started.size(), 1u);
  const std::string session = started[0]["session_name"];
  const std::string log =
      home_ + "/bus/runtime-logs/" + started[0]["run_id"].get<std::string>() + ".log";
  ASSERT_TRUE(WaitUntil([&] { return Clients(session) == 1; })) << "attached in the pane";
  // The tail is a process of its own that tmux feeds; the command reads the
  // log for a short while only after the end, so the banner must be there.
  ASSERT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(log).find(kBanner) != std::string::npos; }))
      << "the tail keeps the pane's output";

  ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", outer_, "send-keys", "-t", "outer", "quit", "Enter"}));
  EXPECT_EQ(WaitExit(1), "0") << Screen();
  EXPECT_EQ(ReadFileOrEmpty(Err(1)), "");
  ASSERT_TRUE(ScreenShows(kEnded)) << "the pane prints it after the exit status";
  const std::string screen = Screen();
  const size_t goodbye = screen.find(kGoodbye);
  ASSERT_NE(goodbye, std::string::npos) << screen;
  EXPECT_NE(screen.find(kBanner), std::string::npos) << "the log's last lines: " << screen;
  EXPECT_LT(goodbye, screen.find(kEnded)) << screen;
  EXPECT_FALSE(::vantle::testing::PathExists(log)) << "the output log is deleted";
  EXPECT_FALSE(SessionRuns(session));
}

TEST_F(RunStartE2ETest, AMainRuntimeIsStartedOnceAndReattached) {
  const std::vector<std::string> args = {"run", "--profile", kReviewer, "--runtime", standIn_};
  RunInOuterPane(1, args);
  ASSERT_TRUE(ScreenShows(kBanner)) << Screen() << ReadFileOrEmpty(Err(1));
  std::vector<nlohmann::json> started = Events("runtime.started");
  ASSERT_EQ(started.size(), 1u);
  const std::string session = started[0]["session_name"];
  const std::string runID = started[0]["run_id"];
  EXPECT_EQ(started[0]["profile"], kReviewer);
  ASSERT_TRUE(WaitUntil([&] { return Clients(session) == 1; }));

  // Detaching ends the command quietly and leaves the runtime running.
  ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", session, "detach-client"}));
  EXPECT_EQ(WaitExit(1), "0") << Screen();
  EXPECT_EQ(ReadFileOrEmpty(Err(1)), "");
  ASSERT_TRUE(ScreenShows(kEnded)) << "the pane prints it after the exit status";
  std::string screen = Screen();
  const size_t ended = screen.find(kEnded);
  ASSERT_NE(ended, std::string::npos) << screen;
  const size_t detached = screen.rfind("[detached", ended);
  ASSERT_NE(detached, std::string::npos) << screen;
  EXPECT_EQ(screen.find('\n', detached) + 1, ended)
      << "nothing printed after the client: " << screen;
  EXPECT_TRUE(SessionRuns(session));

  // The second run finds the same runtime and attaches to it.
  RunInOuterPane(2, args);
  ASSERT_TRUE(WaitUntil([&] { return Clients(session) == 1; })) << Screen();
  EXPECT_TRUE(ScreenShows(kBanner)) << Screen();
  EXPECT_EQ(Events("runtime.started").size(), 1u) << "no second runtime";
  ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", session, "detach-client"}));
  EXPECT_EQ(WaitExit(2), "0") << Screen();
  EXPECT_EQ(ReadFileOrEmpty(Err(2)), "");

  CLIResult status = RunVantle({"runtime", "status", "--profile", kReviewer}, vars_);
  ASSERT_EQ(status.exitCode, 0) << status.err;
  nlohmann::json reported = nlohmann::json::parse(status.out, nullptr, false);
  EXPECT_EQ(reported["runtime"]["run_id"], runID) << status.out;

  // The owner stops its tracking: the session keeps running; a second stop
  // finds nothing.
  CLIResult stopped = RunVantle({"runtime", "stop", "--profile", kReviewer, runID}, vars_);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(stopped.out,
            "{\n  \"ok\": true,\n  \"run_id\": \"" + runID + "\",\n  \"state\": \"stopped\"\n}\n");
  EXPECT_TRUE(SessionRuns(session));
  CLIResult again = RunVantle({"runtime", "stop", "--profile", kReviewer, runID}, vars_);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "NOT_FOUND: runtime is not active\n");
}

// tmux that cannot attach (a stand-in first on PATH fails attach-session with
// 3 and hands every other call to /usr/bin/tmux): the runtime this command
// started is ended, then given back to the daemon, and the command ends with
// tmux's code. Nothing runs that `vantle runtime list` does not show.
TEST_F(RunStartE2ETest, AFailedAttachEndsTheNewRuntime) {
  const std::string bin = tmp_.Join("tmux-bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  WriteFileOrDie(bin + "/tmux",
                 "#!/bin/sh\nif [ \"$3\" = attach-session ]; then exit 3; fi\n"
                 "exec /usr/bin/tmux \"$@\"\n",
                 0755);
  RunInOuterPane(
      1, {"run", "--profile", kReviewer, "--runtime", standIn_, "--cwd", work_, "--role", "task"},
      {{"PATH", bin + ":/usr/bin:/bin"}});
  EXPECT_EQ(WaitExit(1), "3") << Screen() << ReadFileOrEmpty(Err(1));
  EXPECT_EQ(ReadFileOrEmpty(Err(1)), "");
  std::vector<nlohmann::json> started = Events("runtime.started");
  ASSERT_EQ(started.size(), 1u);
  // The stop follows the end of the session, so the daemon's watcher may
  // have let go of the runtime first; either way it is no longer tracked.
  std::vector<nlohmann::json> stopped = Events("runtime.stopped");
  ASSERT_LE(stopped.size(), 1u);
  if (!stopped.empty()) {
    EXPECT_EQ(stopped[0]["run_id"], started[0]["run_id"]);
  }
  const std::string session = started[0]["session_name"];
  EXPECT_FALSE(SessionRuns(session)) << "the session is ended";
  EXPECT_TRUE(WaitUntil([&] { return ServerGone(session); })) << "and its server with it";
  EXPECT_TRUE(Listed().empty());
}

// From a script (standard input /dev/null) nothing is started, for role main
// as for role task, and nothing runs that `vantle runtime list` does not show.
TEST_F(RunStartE2ETest, WithoutATerminalNothingIsStarted) {
  const std::string refusal =
      "vantle run needs a terminal to attach to; standard input is not a terminal, so no runtime "
      "was started\n";
  for (const std::string role : {"main", "task"}) {
    SCOPED_TRACE(role);
    CLIResult r = RunVantle(
        {"run", "--profile", kReviewer, "--runtime", standIn_, "--cwd", work_, "--role", role},
        vars_);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
  }
  EXPECT_TRUE(Events("runtime.started").empty());
  EXPECT_TRUE(Listed().empty());
  Result<std::vector<std::string>> starts = ReadDirectoryNames(home_ + "/bus/runtime-starts");
  EXPECT_TRUE(!starts || starts->empty()) << "no start was begun";
}

// The user's TMUX_TMPDIR names a private folder: the command still reaches
// the daemon's session to attach, and its probe still sees it there after a
// detach (nothing printed, the log kept, the runtime listed); once the
// runtime ends, its last lines are printed.
TEST_F(RunStartE2ETest, APrivateTmuxFolderStillReachesTheDaemonsSession) {
  const std::string folder = tmp_.Join("tmux-folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::vector<std::string> args = {"run", "--profile", kReviewer, "--runtime", standIn_};
  RunInOuterPane(1, args, {{"TMUX_TMPDIR", folder}});
  attachedRun run;
  ASSERT_NO_FATAL_FAILURE(AwaitAttachedRun(run));
  const std::string &session = run.session, &runID = run.runID, &log = run.log;
  ASSERT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(log).find(kBanner) != std::string::npos; }));

  ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", session, "detach-client"}));
  EXPECT_EQ(WaitExit(1), "0") << Screen();
  EXPECT_EQ(ReadFileOrEmpty(Err(1)), "");
  ASSERT_TRUE(ScreenShows(kEnded)) << "the pane prints it after the exit status";
  const std::string screen = Screen();
  const size_t ended = screen.find(kEnded);
  ASSERT_NE(ended, std::string::npos) << screen;
  const size_t detached = screen.rfind("[detached", ended);
  ASSERT_NE(detached, std::string::npos) << screen;
  EXPECT_EQ(screen.find('\n', detached) + 1, ended) << "nothing printed: " << screen;
  EXPECT_TRUE(::vantle::testing::PathExists(log)) << "the log of a running runtime stays";
  EXPECT_TRUE(SessionRuns(session));
  EXPECT_EQ(Listed(), (std::vector<std::string>{runID}));
  Result<std::vector<std::string>> inFolder = ReadDirectoryNames(folder);
  EXPECT_TRUE(inFolder && inFolder->empty()) << "no tmux of its own in the private folder";

  // Attached again, the runtime ends: its last lines, and the log is gone.
  RunInOuterPane(2, args, {{"TMUX_TMPDIR", folder}});
  ASSERT_TRUE(WaitUntil([&] { return Clients(session) == 1; })) << Screen();
  ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", outer_, "send-keys", "-t", "outer", "quit", "Enter"}));
  EXPECT_EQ(WaitExit(2), "0") << Screen();
  EXPECT_EQ(ReadFileOrEmpty(Err(2)), "");
  EXPECT_TRUE(ScreenShows(kGoodbye)) << Screen();
  EXPECT_FALSE(::vantle::testing::PathExists(log));
  EXPECT_EQ(Events("runtime.started").size(), 1u);
}

// A client that reached the runtime and then ended otherwise than by a
// detach: the command exits with tmux's status and the runtime runs on.
class RunClientTerminatedE2ETest : public RunStartE2ETest {};

TEST_F(RunClientTerminatedE2ETest, ATerminatedClientLeavesTheRuntimeRunningAndListed) {
  RunInOuterPane(1, {"run", "--profile", kReviewer, "--runtime", standIn_});
  attachedRun run;
  ASSERT_NO_FATAL_FAILURE(AwaitAttachedRun(run));
  const std::string &session = run.session, &runID = run.runID, &log = run.log;
  Result<std::string> client =
      Tmux(tmuxEnv_, {"-L", session, "list-clients", "-F", "#{client_pid}"});
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(*client)), SIGTERM), 0);

  EXPECT_EQ(WaitExit(1), "1") << "tmux's status: " << Screen();
  EXPECT_EQ(ReadFileOrEmpty(Err(1)), "");
  EXPECT_TRUE(ScreenShows("[terminated]")) << Screen();
  EXPECT_TRUE(SessionRuns(session));
  EXPECT_EQ(Listed(), (std::vector<std::string>{runID}));
  EXPECT_TRUE(Events("runtime.stopped").empty());
  EXPECT_TRUE(::vantle::testing::PathExists(log)) << "the log of a running runtime stays";
  // The runtime itself still answers.
  ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", session, "send-keys", "-t", session, "still there", "Enter"}));
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFileOrEmpty(log).find("heard: still there") != std::string::npos;
  })) << ReadFileOrEmpty(log);
}

// Without TERM tmux cannot open the terminal and no client ever reaches the
// session: the runtime this command started is ended and let go of, and
// nothing runs that `vantle runtime list` does not show.
class RunWithoutTermE2ETest : public RunStartE2ETest {};

TEST_F(RunWithoutTermE2ETest, ARuntimeNoClientReachedIsEnded) {
  RunInOuterPane(1, {"run", "--profile", kReviewer, "--runtime", standIn_}, {}, {"TERM"});
  EXPECT_EQ(WaitExit(1), "1") << Screen() << ReadFileOrEmpty(Err(1));
  EXPECT_TRUE(ReadFileOrEmpty(Err(1)).starts_with("open terminal failed"))
      << "tmux's own complaint only: " << ReadFileOrEmpty(Err(1));
  std::vector<nlohmann::json> started = Events("runtime.started");
  ASSERT_EQ(started.size(), 1u);
  const std::string session = started[0]["session_name"];
  EXPECT_FALSE(SessionRuns(session)) << "the session is ended";
  EXPECT_TRUE(WaitUntil([&] { return ServerGone(session); })) << "and its server with it";
  EXPECT_TRUE(Listed().empty());
}

// The runtime's tmux server killed under an attached `vantle run`: the
// daemon's watcher is the one that reports it, and the command prints the
// log's last lines without a request that would clear the runtime first.
class RunServerKilledE2ETest : public RunStartE2ETest {};

TEST_F(RunServerKilledE2ETest, TheWatcherReportsAKilledRuntimeServer) {
  RunInOuterPane(1, {"run", "--profile", kReviewer, "--runtime", standIn_});
  attachedRun run;
  ASSERT_NO_FATAL_FAILURE(AwaitAttachedRun(run));
  const std::string &session = run.session, &runID = run.runID, &log = run.log;
  ASSERT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(log).find(kBanner) != std::string::npos; }));

  ASSERT_TRUE(Tmux(tmuxEnv_, {"-L", session, "kill-server"}));
  ASSERT_TRUE(WaitUntil([&] { return !Entries("runtime.poller_stopped").empty(); }, 10s))
      << ReadFileOrEmpty(home_ + "/logs/vantled.jsonl");
  EXPECT_TRUE(Events("runtime.cleared_inactive").empty()) << "nothing cleared it first";
  const nlohmann::json stopped = Entries("runtime.poller_stopped")[0];
  EXPECT_EQ(stopped.value("level", ""), "warn");
  EXPECT_EQ(stopped["data"].value("profile", ""), kReviewer);
  EXPECT_TRUE(stopped["data"].contains("bot_name")) << stopped.dump();
  EXPECT_EQ(stopped["data"].value("bot_name", ""),
            Events("runtime.started")[0].value("bot_name", ""));
  EXPECT_EQ(stopped["data"].value("run_id", ""), runID);
  EXPECT_EQ(stopped["data"].value("error_code", ""), "CONFLICT");

  EXPECT_EQ(WaitExit(1), "0") << Screen();
  EXPECT_EQ(ReadFileOrEmpty(Err(1)), "");
  CLIResult status = RunVantle({"runtime", "status", "--profile", kReviewer}, vars_);
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "{\n  \"runtime\": null\n}\n");

  ASSERT_TRUE(ScreenShows(kEnded)) << "the pane prints it after the exit status";
  const std::string screen = Screen();
  const size_t ended = screen.find(kEnded);
  // tmux's client says "[server exited]" or "[lost server]" as it ends.
  const size_t client = screen.rfind('[', ended);
  ASSERT_NE(client, std::string::npos) << "the client's last words: " << screen;
  EXPECT_TRUE(client == 0 || screen[client - 1] == '\n') << screen;
  const size_t banner = screen.find(kBanner, client);
  EXPECT_LT(banner, ended) << "the log's last lines follow the client's: " << screen;
  EXPECT_FALSE(::vantle::testing::PathExists(log)) << "the output log is deleted";
}

}  // namespace run_start_e2e_test
}  // namespace vantle::cmd
