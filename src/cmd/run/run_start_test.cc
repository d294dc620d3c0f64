/*
 * Exercises `vantle run` in process through runRuntimeWith against a fake daemon that answers each
 * JSON request line. The runtimeRunLauncher's attach, probe, end, terminal check and telemetry
 * hooks are replaced by lambdas that record their arguments and return results each test sets. A
 * test queues replies with Queue, runs RunCmd, then checks the operations sent (Sent, Params), the
 * exit code, error text and output, and the recorded hook calls. Tests that loop over cases call
 * Restart and clear the recorder vectors each time, because requests and hook calls otherwise pile
 * up across runs within one test.
 */
#include "cmd/run/run_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/json.h"
#include "cmd/daemon_client.h"
#include "cmd/output.h"
#include "home/session_record.h"
#include "testing/cli_process.h"
#include "testing/fake_daemon.h"
#include "testing/profile_fixture.h"
#include "testing/registry_fixture.h"
#include "testing/transient_runtime_fixture.h"

namespace vantle::cmd {
namespace run_start_test {

using ::vantle::testing::RegistryBot;
using ::vantle::testing::RunResult;
using ::vantle::testing::WriteFileOrDie;
using Ops = std::vector<std::string>;

constexpr char kReviewer[] = "yourhandle.reviewer";
constexpr char kRunID[] = "sess_abcdefghijklmnopqrstuvwxyz01";
// The session name the attach hook must receive for the runtime the daemon reports under kRunID;
// tests only compare it, never build it.
constexpr char kRuntimeSession[] = "vantle-run-reviewer-df53d68a0933";
// Matches the SessionName that Session() puts in the managed session record, so an attach of the
// managed road records this name.
constexpr char kManagedSession[] = "vantle-reviewer-0123456789ab";
// An attempt ID of the form the command accepts; the case with "kta_x" shows that another form
// yields no telemetry.
constexpr char kAttempt[] = "kta_abcdefghijkl";

// Success envelope; Answer adds the request's id afterwards, so queued replies need none.
OrderedJSON OkReply(OrderedJSON result) {
  return OrderedJSON{{"ok", true}, {"result", std::move(result)}};
}
// Error envelope; the tests see such a refusal surface as "CODE: message" with exit code 1 when it
// ends the command.
OrderedJSON Refused(const std::string& code, const std::string& message) {
  return OrderedJSON{{"ok", false},
                     {"error", {{"code", code}, {"message", message}, {"retryable", false}}}};
}

// One telemetry event as the sender was given it.
struct SentEvent {
  // The URL as passed to the sender, after the profile's trailing slash was dropped on load.
  std::string baseURL;
  std::string event;
  bus::KestruneTelemetryData data;
};

// `vantle run` in process against the fake daemon, with the attach, the
// probe, the session's end, the terminal check and the telemetry sender
// recorded (standard input a terminal unless a test says otherwise). The
// daemon answers each operation from its queue, else from its standing
// answer: sessions.start NOT_FOUND "bot profile is not loaded", runtime.status
// no runtime, runtime.start a new runtime, anything else ok. The home's
// Kestrune home is empty, a stand-in runtime sits in bin/ (also on the
// command's PATH) and a working directory exists.
class RunStartTest : public ::vantle::testing::CommandTestBase {
 protected:
  void SetUp() override {
    CommandTestBase::SetUp();
    kestrune_ = tmp_.Join("kestrune");
    ::vantle::testing::WriteBusConfigKestruneHome(paths_.Home, kestrune_);
    // ASSERT_EQ on mkdir's result requires both directories to be new.
    for (const std::string& dir : {tmp_.Join("bin"), tmp_.Join("work")}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    standIn_ = tmp_.Join("bin/stand-in");
    WriteFileOrDie(standIn_, "#!/bin/sh\n", 0755);
    // Lets `--runtime codex` resolve to bin/codex; no claude is written, so looking up "claude" on
    // PATH fails.
    WriteFileOrDie(tmp_.Join("bin/codex"), "#!/bin/sh\n", 0755);
    // The same path Runtime() puts in OutputLogPath, so the command prints and removes this file
    // when it shows a runtime's log.
    logPath_ = paths_.Home + "/bus/runtime-logs/" + kRunID + ".log";
    ::mkdir((paths_.Home + "/bus/runtime-logs").c_str(), 0700);
    // Every request line the daemon receives goes through Answer.
    StartDaemon([this](const std::string& line) { return Answer(line); });

    // Starts from the default launcher; only the five hooks set below are replaced.
    launcher_ = runtimeRunLauncher::Default();
    // Records each session it is asked to attach and returns attachResult_, e.g.
    // Fail(exitStatusError(3)) to act as a client exiting with 3.
    launcher_.attachRuntimeSession = [this](CommandEnv&, const std::string& session) -> Status {
      attached_.push_back(session);
      return attachResult_;
    };
    // The probe of whether the session still exists after the attach; probeResult_ true means it
    // does.
    launcher_.runtimeSessionExists = [this](CommandEnv&, const std::string& session) {
      probed_.push_back(session);
      return probeResult_;
    };
    // Records each unattached session the command ends; endResult_ true means ended or already
    // gone, false means a client had reached it.
    launcher_.endUnattachedRuntimeSession = [this](CommandEnv&, const std::string& session) {
      ended_.push_back(session);
      return endResult_;
    };
    launcher_.standardInputIsTerminal = [this](CommandEnv&) { return terminal_; };
    launcher_.emitKestruneSetupTelemetry =
        [this](const Context&, const bus::KestruneHTTPClient* client, std::string_view baseURL,
               std::string_view event, const bus::KestruneTelemetryData& data) {
          // Each telemetry event must come with a non-null HTTP client.
          EXPECT_NE(client, nullptr);
          events_.push_back({std::string(baseURL), std::string(event), data});
        };
  }

  // A fresh fake daemon: nothing queued, nothing received.
  void Restart() {
    // Dropping the daemon stops it; unlinking the socket path lets the new daemon bind the same
    // path.
    daemon_.reset();
    ::unlink(paths_.Socket.c_str());
    // Only the queues are reset; attached_, probed_, ended_ and events_ keep their entries until a
    // test clears them.
    queued_.clear();
    StartDaemon([this](const std::string& line) { return Answer(line); });
  }
  // The next answer to op.
  void Queue(const std::string& op, OrderedJSON reply) {
    // mu_ guards queued_ between the test thread that queues and Answer, which the daemon calls.
    std::lock_guard<std::mutex> lock(mu_);
    queued_[op].push_back(std::move(reply));
  }
  // Picks the reply for the request's op: the oldest queued reply first, else the standing answer
  // named in the class comment.
  std::string Answer(const std::string& line) {
    SortedJSON request = SortedJSON::parse(line, nullptr, false);
    const std::string op = request.value("op", "");
    OrderedJSON reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // operator[] creates an empty queue for an op never queued, which then falls through to the
      // standing answers.
      std::deque<OrderedJSON>& queue = queued_[op];
      if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
      } else if (op == "sessions.start") {
        reply = Refused("NOT_FOUND", "bot profile is not loaded");
      } else if (op == "runtime.status") {
        reply = OkReply({{"runtime", nullptr}});
      } else if (op == "runtime.start") {
        reply = OkReply({{"runtime", Runtime()}, {"existing", false}});
      } else {
        // Standing answer for any other op, such as runtime.stop or health.
        reply = OkReply({{"ok", true}, {"run_id", kRunID}, {"state", "stopped"}});
      }
    }
    // Echoes the request's id so the client can pair the reply with its request.
    reply["id"] = request.value("id", "");
    return EncodeJSON(reply);
  }

  // The runtime the daemon reports, with its output log in the home.
  OrderedJSON Runtime(const std::string& state = "alive") const {
    bus::TransientRuntimeRecord r = ::vantle::testing::SampleTransientRuntimeRecord(kRunID);
    r.OutputLogPath = logPath_;
    // "exited" sends the command down the path that prints the log instead of attaching.
    r.State = state;
    return bus::transientRuntimeRecordJSON(r);
  }
  // A managed session record for kReviewer named kManagedSession; runtime "codex" is used to
  // provoke the runtime mismatch.
  static OrderedJSON Session(const std::string& runtime = "claude") {
    bus::SessionRecord session;
    session.SessionID = "sess_" + std::string(24, 'm');
    session.Profile = kReviewer;
    session.SessionName = kManagedSession;
    session.Runtime = runtime;
    session.State = "alive";
    return OrderedJSON{{"session", bus::sessionRecordJSON(session)}};
  }

  // Runs `vantle run args` with VANTLE_HOME, PATH and vars.
  RunResult RunCmd(const std::vector<std::string>& args,
                   std::map<std::string, std::string> vars = {}) {
    // emplace does not overwrite, so a VANTLE_HOME or PATH given in vars takes precedence.
    vars.emplace("VANTLE_HOME", paths_.Home);
    vars.emplace("PATH", tmp_.Join("bin"));
    std::ostringstream out, err;
    CommandEnv cli{out, err, Environment::Fixed(vars)};
    Status ran = runRuntimeWith(cli, args, launcher_);
    RunResult r;
    // Success gives 0; a failure carrying an exit status gives that status with an empty err
    // (exitStatusError(3) yields code 3, err ""), any other failure gives 1 and its message.
    r.code = ran ? 0 : 1;
    if (!ran) {
      const cliExitError* exit = asExitStatus(ran.error());
      r.code = exit ? exit->Code : 1;
      r.err = exit ? "" : ran.error().message();
    }
    r.out = out.str();
    return r;
  }
  // The operations sent, in order, each checked to carry the owner identity.
  Ops Sent() {
    Ops out;
    for (const SortedJSON& request : Requests()) {
      // Every request counted here must carry the owner auth of kReviewer.
      EXPECT_EQ(request["auth"], OwnerAuth(kReviewer)) << request.dump();
      out.push_back(request.value("op", ""));
    }
    return out;
  }
  // The params of the n-th request.
  SortedJSON Params(size_t n) {
    std::vector<SortedJSON> all = Requests();
    // An index past the end returns an empty SortedJSON, so a missing request fails the comparison
    // instead of crashing.
    return n < all.size() ? all[n]["params"] : SortedJSON();
  }
  std::vector<std::string> MainArgs() const {
    // The runtime given by absolute path, a real working directory and one runtime word; no
    // --role, so the default role main applies.
    return {"--profile", kReviewer, "--runtime", standIn_, "--cwd", tmp_.Join("work"), "hello"};
  }
  // The agent profile sends to url and the registry holds the bot "reviewer"
  // of yourhandle.reviewer with managed sessions as given.
  void WriteBot(bool managed, const std::string& runtime = "claude",
                const std::string& url = "http://127.0.0.1:9") {
    // Port 9 by default; the telemetry test passes the URL with a trailing slash to check it is
    // dropped.
    bus::BotRegistryEntry bot = RegistryBot("reviewer", kReviewer, managed, runtime);
    bot.CredentialProfile =
        ::vantle::testing::WriteAgentProfile(paths_.Home, {.handle = kReviewer, .baseURL = url});
    ::vantle::testing::WriteBotRegistry(paths_.Home, kestrune_, {bot});
  }

  std::string kestrune_;
  std::string standIn_;
  std::string logPath_;
  runtimeRunLauncher launcher_;
  std::mutex mu_;
  std::map<std::string, std::deque<OrderedJSON>> queued_;
  // Defaults: the attach succeeds, the session is still there afterwards, ending succeeds and
  // standard input is a terminal.
  Status attachResult_ = Ok();
  Result<bool> probeResult_ = true;
  Result<bool> endResult_ = true;
  bool terminal_ = true;
  // Recorders in call order, cleared only by tests.
  std::vector<std::string> attached_;
  std::vector<std::string> probed_;
  std::vector<std::string> ended_;
  std::vector<SentEvent> events_;
};

// Each of these three refusals of sessions.start makes the command fall back to the transient
// runtime; other refusals end it (see OtherRefusalsEndTheCommand).
TEST_F(RunStartTest, MainFallsBackFromTheManagedSessionToANewRuntime) {
  for (const OrderedJSON& refusal :
       {Refused("NOT_FOUND", "bot profile is not loaded"),
        Refused("CONFLICT", "bot is not configured for managed sessions"),
        Refused("VALIDATION_ERROR", "unknown operation")}) {
    SCOPED_TRACE(refusal.dump());
    Restart();
    attached_.clear();
    Queue("sessions.start", refusal);
    RunResult r = RunCmd(MainArgs());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "detached: nothing printed";
    // With the default attach Ok and probe true, the session is still there after the attach, so
    // nothing is printed and no runtime.stop is sent.
    EXPECT_EQ(Sent(), (Ops{"sessions.start", "runtime.status", "runtime.start"}));
    // A runtime named neither claude nor codex expects no runtime.
    EXPECT_EQ(Params(0), (SortedJSON{{"profile", kReviewer}}));
    EXPECT_EQ(Params(1), (SortedJSON{{"profile", kReviewer}}));
    EXPECT_EQ(Params(2), (SortedJSON{{"profile", kReviewer},
                                     {"cwd", tmp_.Join("work")},
                                     {"runtime_command", {standIn_, "hello"}},
                                     {"runtime_command_path", standIn_}}));
    EXPECT_EQ(attached_, (std::vector<std::string>{kRuntimeSession}));
  }
  // No VANTLE_KESTRUNE_SETUP_ATTEMPT_ID is set, so no event is sent.
  EXPECT_TRUE(events_.empty()) << "no setup attempt";
}

TEST_F(RunStartTest, RunRuntimeHandsTheParsedOptionsToTheStart) {
  // The runtime's words on both sides of "--" and the default role main reach
  // the requests; the start's refusal is the command's.
  Queue("runtime.start", Refused("VALIDATION_ERROR", "invalid cwd"));
  // "--x=1" and "word" come before "--" and "last" after it; all three reach runtime_command in
  // order, with "--" itself dropped.
  RunResult r = RunCmd({"--profile", kReviewer, "--runtime", standIn_, "--cwd", tmp_.Join("work"),
                        "--x=1", "word", "--", "last"});
  // The refusal of runtime.start ends the command with code 1 and "CODE: message".
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "VALIDATION_ERROR: invalid cwd");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Sent(), (Ops{"sessions.start", "runtime.status", "runtime.start"}));
  EXPECT_EQ(Params(0)["profile"], kReviewer);
  EXPECT_EQ(Params(2)["runtime_command"], (SortedJSON{standIn_, "--x=1", "word", "last"}));

  // A parse error never reaches the start.
  Restart();
  // The bot shortcut combined with --role task is refused during parsing.
  r = RunCmd({"--role", "task", "reviewer"});
  EXPECT_EQ(r.err, "vantle run <bot> only starts the main Kestrune session");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(attached_.empty());
}

TEST_F(RunStartTest, OtherRefusalsEndTheCommand) {
  struct Case {
    std::string op;
    OrderedJSON reply;
    std::string err;
    Ops sent;
  };
  const std::vector<Case> cases = {
      {"sessions.start",
       Refused("UPSTREAM_ERROR", "could not start session"),
       "UPSTREAM_ERROR: could not start session",
       {"sessions.start"}},
      {"sessions.start", OrderedJSON{{"ok", false}}, "socket operation failed", {"sessions.start"}},
      {"runtime.status",
       Refused("FORBIDDEN", "runtime.status requires owner auth"),
       "FORBIDDEN: runtime.status requires owner auth",
       {"sessions.start", "runtime.status"}},
      {"runtime.start",
       Refused("VALIDATION_ERROR", "invalid cwd"),
       "VALIDATION_ERROR: invalid cwd",
       {"sessions.start", "runtime.status", "runtime.start"}},
      {"runtime.start",
       OkReply({{"runtime", {{"run_id", kRunID}}}}),
       "runtime start response was incomplete",
       {"sessions.start", "runtime.status", "runtime.start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Restart();
    Queue(c.op, c.reply);
    RunResult r = RunCmd(MainArgs());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Sent(), c.sent);
  }
  // No case reaches the attach.
  EXPECT_TRUE(attached_.empty());
}

TEST_F(RunStartTest, ARefusedExpectedRuntimeIsSentAgainOnlyWithAManagedBot) {
  // No managed bot here: the requested name alone, then the transient road.
  Queue("sessions.start", Refused("VALIDATION_ERROR", "unexpected param"));
  // A runtime named codex puts expected_runtime in sessions.start; with no managed bot the refusal
  // leads to the transient road.
  RunResult r = RunCmd({"--profile", kReviewer, "--runtime", "codex", "--cwd", tmp_.Join("work")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sent(), (Ops{"sessions.start", "runtime.status", "runtime.start"}));
  EXPECT_EQ(Params(0), (SortedJSON{{"profile", kReviewer}, {"expected_runtime", "codex"}}));
  EXPECT_EQ(Params(2)["runtime_command"], (SortedJSON{"codex"}));
  // The command keeps the bare name as the first word and sends the resolved path separately.
  EXPECT_EQ(Params(2)["runtime_command_path"], tmp_.Join("bin/codex"));

  // A managed bot with codex: sent again without it, and the session attached.
  Restart();
  attached_.clear();
  // With a managed codex bot, the refused expected_runtime is dropped and sessions.start sent once
  // more; the second queued reply accepts it.
  WriteBot(true, "codex");
  Queue("sessions.start", Refused("VALIDATION_ERROR", "Unexpected param: expected_runtime"));
  Queue("sessions.start", OkReply(Session("codex")));
  r = RunCmd({"--profile", kReviewer, "--runtime", "/nowhere/codex", "--cwd", "/nowhere"});
  // Neither /nowhere path exists, yet the command succeeds because the managed road does not
  // resolve them.
  EXPECT_EQ(r.code, 0) << r.err << " (the managed road ignores --cwd and the binary)";
  EXPECT_EQ(Sent(), (Ops{"sessions.start", "sessions.start"}));
  EXPECT_EQ(Params(0), (SortedJSON{{"profile", kReviewer}, {"expected_runtime", "codex"}}));
  EXPECT_EQ(Params(1), (SortedJSON{{"profile", kReviewer}}));
  EXPECT_EQ(attached_, (std::vector<std::string>{kManagedSession}));
}

// Managed session outcomes: the attach result and probe decide the code, and the daemon is never
// asked to stop a managed session.
TEST_F(RunStartTest, ManagedSessions) {
  struct Case {
    std::string name;
    std::string sessionRuntime;
    Status attach;
    Result<bool> probe;
    int code;
    std::string err;
    size_t attaches;
  };
  const std::string mismatch =
      "managed session for yourhandle.reviewer uses runtime \"codex\"; cannot attach with "
      "--runtime claude";
  const std::vector<Case> cases = {
      {"attached", "claude", Ok(), true, 0, "", 1},
      {"attach failed, session gone", "claude", Fail(exitStatusError(1)), false, 0, "", 1},
      {"attach failed, session there", "claude", Fail(exitStatusError(3)), true, 3, "", 1},
      {"attach failed, probe failed", "claude", Fail(exitStatusError(3)), Fail("no tmux"), 3, "",
       1},
      {"no tmux at all", "claude", Fail("tmux: not found"), Fail("no tmux"), 1, "tmux: not found",
       1},
      {"the session's runtime differs", "codex", Ok(), true, 1, mismatch, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    attached_.clear();
    attachResult_ = c.attach;
    probeResult_ = c.probe;
    Queue("sessions.start", OkReply(Session(c.sessionRuntime)));
    RunResult r = RunCmd({"--profile", kReviewer, "--runtime", "claude"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Sent(), (Ops{"sessions.start"})) << "never stopped";
    // Naming the runtime claude adds expected_runtime claude.
    EXPECT_EQ(Params(0), (SortedJSON{{"profile", kReviewer}, {"expected_runtime", "claude"}}));
    EXPECT_EQ(attached_.size(), c.attaches);
  }
}

TEST_F(RunStartTest, AMismatchWithTheManagedBotStopsBeforeAnyRequest) {
  // The registry says this bot's managed session uses codex, so any other --runtime is refused
  // from the registry alone, before contacting the daemon.
  WriteBot(true, "codex");
  const std::string prefix = "managed session for yourhandle.reviewer uses runtime \"codex\"; ";
  for (const auto& [runtime, err] : std::vector<std::pair<std::string, std::string>>{
           {"claude", prefix + "cannot attach with --runtime claude"},
           {standIn_, prefix + "cannot attach with --runtime " + standIn_}}) {
    RunResult r = RunCmd({"--profile", kReviewer, "--runtime", runtime});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, err);
  }
  EXPECT_TRUE(Requests().empty());
  // A task runtime does not ask for the managed session.
  RunResult task = RunCmd({"--profile", kReviewer, "--runtime", "claude", "--role", "task", "--cwd",
                           tmp_.Join("work")});
  EXPECT_EQ(task.err,
            "vantle run: cannot find \"claude\" on PATH; install it or pass an absolute "
            "--runtime path");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(RunStartTest, TaskRuntimesSkipTheManagedSessionAndTheStatus) {
  // A task runtime goes straight to runtime.start with role task, keeping the name as given and
  // sending the resolved path.
  RunResult r = RunCmd({"--profile", kReviewer, "--runtime", "stand-in", "--role", "task", "--cwd",
                        tmp_.Join("work"), "--", "--x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sent(), (Ops{"runtime.start"}));
  EXPECT_EQ(Params(0), (SortedJSON{{"profile", kReviewer},
                                   {"cwd", tmp_.Join("work")},
                                   {"runtime_command", {"stand-in", "--x"}},
                                   {"runtime_command_path", standIn_},
                                   {"role", "task"}}));
}

// Fallbacks: runtime.status refused as unknown counts as no runtime, and runtime.start refused for
// an unexpected param is sent again without runtime_command_path.
TEST_F(RunStartTest, DaemonFallbacksOfOlderDaemons) {
  // runtime.status unknown: no runtime; runtime_command_path unknown: the
  // binary's absolute path leads runtime_command instead.
  Queue("runtime.status", Refused("VALIDATION_ERROR", "unknown operation"));
  Queue("runtime.start", Refused("VALIDATION_ERROR", "unexpected param"));
  RunResult r = RunCmd(
      {"--profile", kReviewer, "--runtime", "stand-in", "--cwd", tmp_.Join("work"), "hello"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sent(), (Ops{"sessions.start", "runtime.status", "runtime.start", "runtime.start"}));
  EXPECT_EQ(Params(2)["runtime_command"], (SortedJSON{"stand-in", "hello"}));
  EXPECT_EQ(Params(2)["runtime_command_path"], standIn_);
  // In the retry the absolute path replaces the name as the first word of runtime_command.
  EXPECT_EQ(Params(3), (SortedJSON{{"profile", kReviewer},
                                   {"cwd", tmp_.Join("work")},
                                   {"runtime_command", {standIn_, "hello"}}}));
  EXPECT_EQ(attached_, (std::vector<std::string>{kRuntimeSession}));
}

TEST_F(RunStartTest, AnExitedRuntimeShowsItsLogAndIsNotAttached) {
  // A bot and a valid attempt ID are present, yet an exited runtime sends no event.
  WriteBot(false);
  WriteFileOrDie(logPath_, "booting\nlast words\n");
  Queue("runtime.start", OkReply({{"runtime", Runtime("exited")}, {"existing", false}}));
  RunResult r = RunCmd(MainArgs(), {{"VANTLE_KESTRUNE_SETUP_ATTEMPT_ID", kAttempt}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The log is printed after a leading newline and then removed; there is no attach, probe or
  // telemetry.
  EXPECT_EQ(r.out, "\nbooting\nlast words\n");
  EXPECT_FALSE(::vantle::testing::PathExists(logPath_));
  EXPECT_TRUE(attached_.empty());
  EXPECT_TRUE(probed_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(RunStartTest, AttachOutcomesOfTransientRuntimes) {
  // Whatever the probe finds, the daemon is asked nothing more than to let go
  // of a runtime whose session this command ended (or found gone).
  struct Case {
    std::string name;
    std::string origin;  // "started", "handed back" (existing) or "reused" (status)
    Status attach;
    Result<bool> probe;
    Result<bool> end;  // ending an unattached session: true ended or gone, false reached
    int code;
    bool ended;
    bool stopped;
    bool printed;
  };
  const Status failed3 = Fail(exitStatusError(3));
  // Traces: "attach failed, session there, never reached" has attach exit 3, probe true and end
  // true, so the session is ended, runtime.stop sent and code 3 kept. With end false a client had
  // reached it, so nothing is stopped. A handed-back or reused runtime is never ended or stopped.
  // When the probe finds the session gone, the log is printed.
  const std::vector<Case> cases = {
      {"detached", "started", Ok(), true, true, 0, false, false, false},
      {"ended while attached", "started", Ok(), false, true, 0, false, false, true},
      {"attach failed, session gone", "started", Fail(exitStatusError(1)), false, true, 0, false,
       false, true},
      {"attach failed, session there, never reached", "started", failed3, true, true, 3, true, true,
       false},
      {"attach failed, probe failed", "started", failed3, Fail("lost"), true, 3, true, true, false},
      {"the client that reached the session was ended", "started", Fail(exitStatusError(1)), true,
       false, 1, true, false, false},
      {"the client that reached the session was killed, probe failed", "started",
       Fail(exitStatusError(-1)), Fail("lost"), false, -1, true, false, false},
      {"no tmux: the session cannot be ended and stays tracked", "started",
       Fail("exec tmux: not found"), Fail("exec tmux: not found"), Fail("exec tmux: not found"), 1,
       true, false, false},
      {"handed back, attach failed", "handed back", failed3, true, true, 3, false, false, false},
      {"reused, attach failed", "reused", failed3, true, true, 3, false, false, false},
      {"reused, ended while attached", "reused", Ok(), false, true, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    attached_.clear();
    probed_.clear();
    ended_.clear();
    attachResult_ = c.attach;
    probeResult_ = c.probe;
    endResult_ = c.end;
    // Rewritten each case because a printed log is removed.
    WriteFileOrDie(logPath_, "the end\n");
    if (c.origin == "handed back") {
      Queue("runtime.start", OkReply({{"runtime", Runtime()}, {"existing", true}}));
    }
    if (c.origin == "reused") {
      Queue("runtime.status", OkReply({{"runtime", Runtime()}, {"health", "busy"}}));
    }
    RunResult r = RunCmd(MainArgs());
    EXPECT_EQ(r.code, c.code) << r.err;
    Ops want = {"sessions.start", "runtime.status"};
    // A reused runtime comes from runtime.status, so no runtime.start is sent.
    if (c.origin != "reused") want.push_back("runtime.start");
    if (c.stopped) want.push_back("runtime.stop");
    EXPECT_EQ(Sent(), want);
    if (c.stopped) {
      // runtime.stop carries only the run ID.
      EXPECT_EQ(Params(want.size() - 1), (SortedJSON{{"run_id", kRunID}}));
    }
    EXPECT_EQ(attached_, (std::vector<std::string>{kRuntimeSession}));
    // The probe runs once whatever the attach returned.
    EXPECT_EQ(probed_, (std::vector<std::string>{kRuntimeSession}))
        << "probed whatever the attach gave";
    EXPECT_EQ(ended_,
              c.ended ? std::vector<std::string>{kRuntimeSession} : std::vector<std::string>{});
    EXPECT_EQ(r.out, c.printed ? "\nthe end\n" : "");
    // The log file remains exactly when it was not printed.
    EXPECT_EQ(::vantle::testing::PathExists(logPath_), !c.printed);
  }
}

TEST_F(RunStartTest, WithoutATerminalNoRuntimeIsStarted) {
  terminal_ = false;
  const std::string refusal =
      "vantle run needs a terminal to attach to; standard input is not a terminal, so no runtime "
      "was started";
  const std::vector<std::string> task = {"--profile", kReviewer,         "--runtime", standIn_,
                                         "--cwd",     tmp_.Join("work"), "--role",    "task"};
  // The requests that come first are made; the start is not.
  RunResult r = RunCmd(MainArgs());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, refusal);
  EXPECT_EQ(Sent(), (Ops{"sessions.start", "runtime.status"}));

  // A task runtime asks nothing but whether the daemon is there.
  Restart();
  r = RunCmd(task);
  EXPECT_EQ(r.err, refusal);
  std::vector<std::string> ops;
  // Read without Sent's owner-auth expectation; a task run sends only health.
  for (const SortedJSON& request : Requests()) ops.push_back(request.value("op", ""));
  EXPECT_EQ(ops, (Ops{"health"}));
  EXPECT_TRUE(attached_.empty());
  EXPECT_TRUE(ended_.empty());

  // What refuses the command line first still does, and changes nothing.
  Restart();
  std::vector<std::string> missingCwd = task;
  // Index 5 is the value after "--cwd" in task.
  missingCwd[5] = tmp_.Join("missing");
  r = RunCmd(missingCwd);
  EXPECT_TRUE(r.err.starts_with("invalid cwd: ")) << r.err;
  // Neither the bad cwd nor the managed-session variables reach the daemon.
  r = RunCmd(task, SessionVars());
  EXPECT_EQ(r.err, "owner-only command is not allowed from a managed session");
  EXPECT_TRUE(Requests().empty());
  // With no daemon, both roles report it before the terminal check.
  daemon_.reset();
  for (const std::vector<std::string>& args : {MainArgs(), task}) {
    r = RunCmd(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, errDaemonNotRunning().message());
  }

  // A runtime that already runs, or a managed session, is attached all the
  // same: nothing new would be left behind.
  Restart();
  // An already running runtime is attached without a terminal, and no runtime.start is sent.
  Queue("runtime.status", OkReply({{"runtime", Runtime()}, {"health", "healthy"}}));
  r = RunCmd(MainArgs());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sent(), (Ops{"sessions.start", "runtime.status"}));
  Restart();
  Queue("sessions.start", OkReply(Session()));
  r = RunCmd({"--profile", kReviewer, "--runtime", "claude"});
  EXPECT_EQ(r.code, 0) << r.err;
  // attached_ was not cleared across the two runs, so it holds the runtime session then the
  // managed one.
  EXPECT_EQ(attached_, (std::vector<std::string>{kRuntimeSession, kManagedSession}));
}

TEST_F(RunStartTest, WithoutADaemonTheCommandSaysSoForMainAndTask) {
  daemon_.reset();
  for (const std::string role : {"main", "task"}) {
    RunResult r = RunCmd({"--profile", kReviewer, "--runtime", standIn_, "--role", role, "--cwd",
                          tmp_.Join("work")});
    EXPECT_EQ(r.code, 1) << role;
    EXPECT_EQ(r.err, errDaemonNotRunning().message()) << role;
  }
  // A task runtime resolves its binary and directory first.
  RunResult r = RunCmd({"--profile", kReviewer, "--runtime", standIn_, "--role", "task", "--cwd",
                        tmp_.Join("missing")});
  EXPECT_TRUE(r.err.starts_with("invalid cwd: ")) << r.err;
  EXPECT_TRUE(attached_.empty());
}

TEST_F(RunStartTest, CheckedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string err;
  };
  // Missing --profile, a managed-session environment, and a bot shortcut with no registry entry
  // all fail before any request.
  const std::vector<Case> cases = {
      {{"--runtime", "claude"}, {}, "vantle run requires --profile"},
      {MainArgs(), SessionVars(), "owner-only command is not allowed from a managed session"},
      {{"reviewer"},
       {},
       "Kestrune bot \"reviewer\" is not set up on this computer; run `vantle kestrune status` to "
       "see local bots"},
  };
  for (const Case& c : cases) {
    RunResult r = RunCmd(c.args, c.vars);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(RunStartTest, TheBotShortcutRunsTheBotsRuntime) {
  WriteBot(true, "codex");
  // The shortcut takes profile and runtime from the registry bot; with nothing queued,
  // sessions.start gets the standing NOT_FOUND and falls back.
  RunResult r = RunCmd({"reviewer"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Sent(), (Ops{"sessions.start", "runtime.status", "runtime.start"}));
  EXPECT_EQ(Params(0), (SortedJSON{{"profile", kReviewer}, {"expected_runtime", "codex"}}));
  SortedJSON start = Params(2);
  // The bot's codex runtime gains "--yolo" and resolves to bin/codex.
  EXPECT_EQ(start["runtime_command"], (SortedJSON{"codex", "--yolo"}));
  EXPECT_EQ(start["runtime_command_path"], tmp_.Join("bin/codex"));
}

TEST_F(RunStartTest, OneTelemetryEventPerNewRuntimeOrManagedAttach) {
  const std::string version(kProgramVersion);
  struct Case {
    std::string name;
    bool bot;
    std::string origin;  // "started", "handed back", "reused" or "managed"
    std::string attempt;
    size_t events;
  };
  const std::vector<Case> cases = {
      {"new runtime", true, "started", kAttempt, 1},
      {"new runtime, no bot", false, "started", kAttempt, 1},
      {"handed back", true, "handed back", kAttempt, 0},
      {"reused", true, "reused", kAttempt, 0},
      {"managed session", true, "managed", kAttempt, 1},
      {"no attempt", true, "started", "", 0},
      {"attempt of another form", true, "started", "kta_x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    events_.clear();
    // Each case removes the Kestrune home and agent profiles so it writes only its own bot or
    // profile.
    std::filesystem::remove_all(kestrune_);
    std::filesystem::remove_all(paths_.Home + "/agents");
    if (c.bot) {
      // A bot without managed sessions; the URL's trailing slash should be dropped on load.
      WriteBot(false, "", "http://127.0.0.1:9/");
    } else {
      ::vantle::testing::WriteAgentProfile(paths_.Home,
                                           {.handle = kReviewer, .baseURL = "http://127.0.0.1:9/"});
    }
    if (c.origin == "handed back") {
      Queue("runtime.start", OkReply({{"runtime", Runtime()}, {"existing", true}}));
    }
    if (c.origin == "reused") Queue("runtime.status", OkReply({{"runtime", Runtime()}}));
    std::vector<std::string> args = MainArgs();
    if (c.origin == "managed") {
      Queue("sessions.start", OkReply(Session()));
      args = {"--profile", kReviewer, "--runtime", "claude"};
    }
    std::map<std::string, std::string> vars;
    // The variable is set only when the case has an attempt; an empty attempt means no variable at
    // all.
    if (!c.attempt.empty()) vars["VANTLE_KESTRUNE_SETUP_ATTEMPT_ID"] = c.attempt;
    RunResult r = RunCmd(args, vars);
    EXPECT_EQ(r.code, 0) << r.err;
    // A count mismatch ends the test here instead of reading past events_.
    ASSERT_EQ(events_.size(), c.events);
    if (c.events == 0) continue;
    EXPECT_EQ(events_[0].baseURL, "http://127.0.0.1:9") << "one trailing slash dropped on load";
    EXPECT_EQ(events_[0].event, "kestrune_local_runtime_started");
    // bot_slug is empty without a registry bot; runtime is the --runtime value as given,
    // standIn_'s absolute path or "claude".
    bus::KestruneTelemetryData want = {{"setup_attempt_id", kAttempt},
                                       {"bot_slug", c.bot ? "reviewer" : ""},
                                       {"runtime", c.origin == "managed" ? "claude" : standIn_},
                                       {"cli_version", version}};
    EXPECT_EQ(events_[0].data, want);
  }
}

}  // namespace run_start_test
}  // namespace vantle::cmd
