#include "runtime/transient_runtime_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_start_journal.h"
#include "runtime/runtime_table.h"
#include "runtime/transient_runtime.h"
#include "runtime/transient_runtime_launch.h"
#include "runtime/transient_runtimes.h"
#include "session/tmux_controller.h"
#include "testing/cli_process.h"
#include "testing/runtime_parts.h"
#include "testing/session_fixture.h"

namespace vantle::bus {
namespace transient_runtime_start_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RuntimeParts;

const std::string kProfile = RuntimeParts::kProfile;

// What the scripted tmux answers; changed by the test while runtimes run,
// so every answer is read under the fixture's scriptMu_.
struct TmuxScript {
  Status newSession = Ok();
  std::optional<Error> paneTargetError;
  Result<std::string> command = std::string("claude");   // every pane's command...
  std::map<std::string, Result<std::string>> commandOf;  // ...unless its session has its own
  // ...and, asked on the test's thread (a start's own check), this first: the
  // tracked runtimes' watchers ask on threads of their own.
  std::map<std::string, Result<std::string>> commandToStarts;
  Result<bool> has = true;
  std::vector<TmuxNewSessionOptions> created;
  std::vector<std::string> killed;
};

// runtime.start on real parts with a scripted tmux: a trusted runtime
// binary, a 0700 working directory, the profile yourhandle.reviewer.
class TransientRuntimeStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = parts_.tmp.Join("work");
    ASSERT_EQ(::mkdir(cwd_.c_str(), 0700), 0);
    ScriptTmux();
  }

  void ScriptTmux() {
    testing::ScriptedTmux& tmux = *parts_.tmux;
    TmuxScript& s = script_;
    std::mutex& mu = scriptMu_;
    tmux.newSession = [&s, &mu](const Context&, const TmuxNewSessionOptions& options) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      s.created.push_back(options);
      return s.newSession;
    };
    tmux.paneTarget = [&s, &mu](const Context&, const std::string& session) -> Result<std::string> {
      std::lock_guard<std::mutex> lock(mu);
      if (s.paneTargetError) return Fail(*s.paneTargetError);
      return session + ":0.0";
    };
    tmux.paneCurrentCommand = [&s, &mu, test = std::this_thread::get_id()](
                                  const Context&,
                                  const std::string& target) -> Result<std::string> {
      std::lock_guard<std::mutex> lock(mu);
      const std::string session = target.substr(0, target.find(':'));
      auto toStart = s.commandToStarts.find(session);
      if (toStart != s.commandToStarts.end() && std::this_thread::get_id() == test) {
        return toStart->second;
      }
      auto own = s.commandOf.find(session);
      return own != s.commandOf.end() ? own->second : s.command;
    };
    tmux.hasSession = [&s, &mu](const Context&, const std::string&) -> Result<bool> {
      std::lock_guard<std::mutex> lock(mu);
      return s.has;
    };
    tmux.killSession = [&s, &mu](const Context&, const std::string& session) -> Status {
      std::lock_guard<std::mutex> lock(mu);
      s.killed.push_back(session);
      return Ok();
    };
    tmux.sendLiteral = [](const Context&, const std::string&, const std::string&) -> Status {
      return Ok();
    };
    tmux.sendEnter = [](const Context&, const std::string&) -> Status { return Ok(); };
  }

  std::expected<TransientRuntimeStart, SocketError> Start(std::optional<std::string> role = {}) {
    SocketRequest request;
    request.ID = "req_" + std::string(28, 'r');
    request.Op = "runtime.start";
    request.Auth = SocketAuth{.Mode = "owner", .Capability = "cap", .Profile = kProfile};
    RuntimeStartParams params{.Profile = kProfile,
                              .Cwd = cwd_,
                              .RuntimeCommand = {"claude", "--continue"},
                              .RuntimeCommandPath = parts_.tmp.Join("opt/claude"),
                              .Role = role};
    return startTransientRuntime(parts_.runtimes, request, params);
  }
  // The answer as a text: "<state> existing|new", or the error's text.
  static std::string Answer(const std::expected<TransientRuntimeStart, SocketError>& started) {
    if (!started) return testing::SocketErrorText(started.error());
    return started->Runtime.State + (started->Existing ? " existing" : " new");
  }
  std::vector<std::string> Killed() {
    std::lock_guard<std::mutex> lock(scriptMu_);
    return script_.killed;
  }
  template <typename F>
  void Script(F change) {
    std::lock_guard<std::mutex> lock(scriptMu_);
    change(script_);
  }
  int64_t Rows() {
    MutexLock bus(parts_.messages.mu());
    Result<Statement> st =
        parts_.messages.store()->db().Prepare("SELECT COUNT(*) FROM transient_runtimes");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->Step());
    return st->ColumnInt64(0);
  }
  // The names in the start journal's folder.
  std::vector<std::string> JournalEntries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(transientRuntimeStartsDir(parts_.paths), ec)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }
  // A shutdown begun from inside a tmux call of a start: stopAllTransientRuntimes
  // on a thread of its own (it waits for the start), returned once the table
  // is stopped. The caller joins the thread after the start has returned.
  std::thread BeginShutdown() {
    std::thread stopper([this] { stopAllTransientRuntimes(parts_.runtimes); });
    EXPECT_TRUE(testing::WaitUntil([this] { return parts_.runtimes.stopping(); }));
    return stopper;
  }
  // True when the profile's main slot is free (a reservation probes it).
  bool SlotFree() {
    const std::string probe = "sess_" + std::string(28, 'z');
    if (!reserveTransientRuntime(parts_.runtimes, kProfile, "main", probe)) return false;
    removeTransientRuntimeReservation(parts_.runtimes, kProfile, "main", probe);
    return true;
  }

  // Before the parts: the runtimes' tasks ask the script until the parts
  // have stopped them.
  std::mutex scriptMu_;
  TmuxScript script_;
  RuntimeParts parts_;
  std::string cwd_;
};

TEST_F(TransientRuntimeStartTest, StartsStoresAndTracks) {
  auto started = Start();
  ASSERT_EQ(Answer(started), "alive new");
  const TransientRuntimeRecord& r = started->Runtime;
  EXPECT_EQ(r.Role, "main");
  EXPECT_EQ(r.BotName, "reviewer");
  EXPECT_EQ(r.PaneTarget, r.SessionName + ":0.0");
  EXPECT_EQ(r.Runtime, "claude");
  EXPECT_EQ(r.RuntimeCommand, (std::vector<std::string>{"claude", "--continue"}));
  EXPECT_EQ(r.RuntimeCommandPath, parts_.tmp.Join("opt/claude"));
  EXPECT_EQ(r.RuntimePath, parts_.tmp.Join("opt/claude"));
  EXPECT_EQ(r.VantleCommandPath, parts_.paths.Bus + "/bin/vantle");
  EXPECT_EQ(r.CWD, cwd_);
  EXPECT_TRUE(r.Env.empty()) << "no library sync";
  EXPECT_EQ(Rows(), 1);
  std::shared_ptr<TransientRuntime> tracked = activeMainTransientRuntime(parts_.runtimes, kProfile);
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(tracked->record.RunID, r.RunID);
  EXPECT_TRUE(tracked->expectedNames.contains("claude"));

  // The session: in the runtime's directory, KESTRUNE_HOME the Vantle home.
  std::lock_guard<std::mutex> lock(scriptMu_);
  ASSERT_EQ(script_.created.size(), 1u);
  const TmuxNewSessionOptions& created = script_.created[0];
  EXPECT_EQ(created.SessionName, r.SessionName);
  EXPECT_EQ(created.WorkingDir, cwd_);
  EXPECT_EQ(created.VantleHome, parts_.paths.Home);
  EXPECT_EQ(created.KestruneHome, parts_.paths.Home);
  EXPECT_EQ(created.Command, transientRuntimeLaunchCommand(r));
  EXPECT_EQ(created.OutputPipeCommand,
            transientRuntimeOutputPipeCommand(r.OutputLogPath, r.VantleCommandPath));
}

// Failures of the session and its pane: the reservation is given up, the
// session killed where it may still run, nothing stored.
TEST_F(TransientRuntimeStartTest, FailuresOfTheSessionAndItsPane) {
  const Error exitedUnexpectedly("exit status 1: server exited unexpectedly");
  struct Case {
    std::string name;
    std::function<void(TmuxScript&)> script;
    std::string answer;
    size_t killed;
  };
  const std::vector<Case> cases = {
      {"no session", [](TmuxScript& s) { s.newSession = Fail("exit status 1"); },
       "UPSTREAM_ERROR could not launch tmux runtime (retryable)", 1},
      {"no pane target", [](TmuxScript& s) { s.paneTargetError = Error("exit status 1"); },
       "UPSTREAM_ERROR could not resolve tmux pane target (retryable)", 1},
      {"gone before its pane was found",
       [](TmuxScript& s) { s.paneTargetError = errTmuxSessionNotRunning(); }, "exited new", 0},
      {"its server shutting down before its pane was found",
       [&](TmuxScript& s) {
         s.paneTargetError = exitedUnexpectedly;
         s.has = false;
       },
       "exited new", 0},
      {"gone while waited for", [](TmuxScript& s) { s.command = Fail(errTmuxSessionNotRunning()); },
       "exited new", 0},
      {"its server shutting down while waited for",
       [&](TmuxScript& s) {
         s.command = Fail(exitedUnexpectedly);
         s.has = false;
       },
       "exited new", 0},
      {"its pane unreadable", [&](TmuxScript& s) { s.command = Fail(exitedUnexpectedly); },
       "UPSTREAM_ERROR could not inspect tmux pane command (retryable)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script([&](TmuxScript& s) {
      s = {};  // fresh answers
      c.script(s);
    });
    EXPECT_EQ(Answer(Start()), c.answer);
    EXPECT_EQ(Killed().size(), c.killed);
    EXPECT_EQ(Rows(), 0);
    EXPECT_TRUE(SlotFree());
    EXPECT_TRUE(JournalEntries().empty()) << "the session is gone, and its entry with it";
  }
  EXPECT_EQ(parts_.log.Events("runtime.exited_before_attach").size(), 4u);
  EXPECT_TRUE(parts_.log.Events("runtime.started").empty());
}

TEST_F(TransientRuntimeStartTest, TheTrackedMainRuntimeIsReturnedUnlessItIsGone) {
  auto first = Start();
  ASSERT_EQ(Answer(first), "alive new");
  const std::string session = first->Runtime.SessionName;

  // Busy, or not checkable: the same runtime, whatever was asked.
  for (const Result<std::string>& answer :
       {Result<std::string>(std::string("vim")), Result<std::string>(Fail("exit status 1"))}) {
    Script([&](TmuxScript& s) { s.commandOf.insert_or_assign(session, answer); });
    auto again = Start();
    ASSERT_EQ(Answer(again), "alive existing");
    EXPECT_EQ(again->Runtime.RunID, first->Runtime.RunID);
  }
  EXPECT_EQ(Rows(), 1);

  // A task start beside it.
  EXPECT_EQ(Answer(Start("task")), "alive new");
  EXPECT_EQ(Rows(), 2);

  // Gone: dropped with its row, and a new main runtime started. Only the
  // start is told so; the runtime's own watcher, which would otherwise race
  // it to the removal, still finds the pane unreadable.
  Script([&](TmuxScript& s) {
    s.commandToStarts.insert_or_assign(session, Fail(errTmuxSessionNotRunning()));
  });
  auto fresh = Start();
  ASSERT_EQ(Answer(fresh), "alive new");
  EXPECT_NE(fresh->Runtime.RunID, first->Runtime.RunID);
  EXPECT_EQ(activeMainTransientRuntime(parts_.runtimes, kProfile)->record.RunID,
            fresh->Runtime.RunID);
  EXPECT_EQ(Rows(), 2) << "the task runtime's and the new one's";
  std::vector<SortedJSON> cleared = parts_.log.Events("runtime.cleared_inactive");
  ASSERT_FALSE(cleared.empty());
  EXPECT_EQ(cleared[0]["data"]["run_id"], first->Runtime.RunID);
}

// The start's journal entry names its session from before the session is
// made until the row is stored; a session that could not be ended keeps it
// for the next daemon start.
TEST_F(TransientRuntimeStartTest, TheJournalEntryCoversTheSessionUntilItsRow) {
  std::vector<std::string> seenAtLaunch;
  parts_.tmux->newSession = [&](const Context&, const TmuxNewSessionOptions& options) -> Status {
    seenAtLaunch = JournalEntries();
    EXPECT_NE(ReadFileOrEmpty(transientRuntimeStartsDir(parts_.paths) + "/" + seenAtLaunch.at(0))
                  .find(options.SessionName),
              std::string::npos);
    return Ok();
  };
  auto started = Start();
  ASSERT_EQ(Answer(started), "alive new");
  EXPECT_EQ(seenAtLaunch, (std::vector<std::string>{started->Runtime.RunID + ".json"}));
  EXPECT_TRUE(JournalEntries().empty());

  // The pane cannot be found and the session cannot be killed either.
  ScriptTmux();
  Script([](TmuxScript& s) { s.paneTargetError = Error("exit status 1"); });
  parts_.tmux->killSession = [](const Context&, const std::string&) -> Status {
    return Fail("exit status 1: lost server");
  };
  EXPECT_EQ(Answer(Start("task")), "UPSTREAM_ERROR could not resolve tmux pane target (retryable)");
  std::vector<std::string> kept = JournalEntries();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Rows(), 1) << "only the first runtime's";
}

// A start that the shutdown meets while its runtime is being waited for
// kills its session and fails; the shutdown waits for it.
TEST_F(TransientRuntimeStartTest, AShutdownDuringTheWaitsEndsTheSession) {
  std::thread stopper;
  std::once_flag once;
  parts_.tmux->paneCurrentCommand = [&](const Context&, const std::string&) -> Result<std::string> {
    std::call_once(once, [&] { stopper = BeginShutdown(); });
    return std::string("claude");
  };
  auto started = Start();
  stopper.join();
  EXPECT_EQ(Answer(started), "UPSTREAM_ERROR runtime start ended by daemon shutdown (retryable)");
  std::lock_guard<std::mutex> lock(scriptMu_);
  ASSERT_EQ(script_.created.size(), 1u);
  EXPECT_EQ(script_.killed, (std::vector<std::string>{script_.created[0].SessionName}));
  EXPECT_EQ(parts_.log.Events("runtime.start_ended_by_shutdown").size(), 1u);
  EXPECT_TRUE(JournalEntries().empty());
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(parts_.log.Events("runtime.started").empty());
}

// A start that the shutdown meets once its startup instruction is being
// typed is answered as usual and stored, but not tracked and without a task;
// its session is left for the next daemon. A start after the shutdown makes
// no session at all.
TEST_F(TransientRuntimeStartTest, AfterShutdownBeganNothingIsTracked) {
  std::thread stopper;
  std::once_flag once;
  parts_.tmux->sendLiteral = [&](const Context&, const std::string&, const std::string&) -> Status {
    std::call_once(once, [&] { stopper = BeginShutdown(); });
    return Ok();
  };
  auto started = Start();
  stopper.join();
  ASSERT_EQ(Answer(started), "alive new");
  EXPECT_EQ(Rows(), 1) << "kept for the next daemon";
  EXPECT_TRUE(Killed().empty());
  EXPECT_TRUE(JournalEntries().empty()) << "the row speaks for it";
  EXPECT_EQ(activeMainTransientRuntime(parts_.runtimes, kProfile), nullptr);
  {
    MutexLock lock(parts_.runtimes.mu());
    EXPECT_TRUE(parts_.runtimes.runtimes().empty());
    EXPECT_TRUE(parts_.runtimes.mainProfiles().empty());
  }

  EXPECT_EQ(Answer(Start("task")),
            "UPSTREAM_ERROR runtime start ended by daemon shutdown (retryable)");
  std::lock_guard<std::mutex> lock(scriptMu_);
  EXPECT_EQ(script_.created.size(), 1u);
  EXPECT_TRUE(JournalEntries().empty());
}

}  // namespace transient_runtime_start_test
}  // namespace vantle::bus
