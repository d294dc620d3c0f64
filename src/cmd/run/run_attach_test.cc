/*
 * Tests the tmux side of `vantle run` in two layers. StandInTmux records each call's arguments and
 * environment and gives a chosen status and output; it pins down socket-name parsing,
 * missing-session texts, name checks, the attach verb and environment, exit-status errors and how
 * the probe and the end read answers. A real server from TmuxTestServer is then used with this
 * process's standard streams on a pseudo-terminal (TerminalStdio), so an attach really holds a
 * client. A helper thread watches the client count and detaches or signals that client, so the
 * foreground attach returns.
 */
#include "cmd/run/run_attach.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/dir_list.h"
#include "cmd/output.h"
#include "testing/cli_process.h"
#include "testing/stand_in_tmux.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::cmd {
namespace run_attach_test {

using ::vantle::testing::StandInTmux;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;
using Lines = std::vector<std::string>;

// Passes the session-name check, so every call made with it gets past that check to tmux.
constexpr char kSession[] = "vantle-run-reviewer-0123456789ab";

bool HasEntryStartingWith(const Lines& env, const std::string& prefix) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.starts_with(prefix); });
}

// The exit status an error carries, or nullopt for an error without one.
std::optional<int> ExitCodeOf(const Status& status) {
  if (status) return 0;
  // Only an exit-status error yields a code; a failure to start tmux yields nullopt.
  if (const cliExitError* exit = asExitStatus(status.error())) return exit->Code;
  return std::nullopt;
}

TEST(RunAttachTest, CurrentTmuxSocketName) {
  // Each case traces the rule: "/a/b,c/d,1" keeps "/a/b" before its first comma, whose last
  // element is "b"; "vantle-x" has no comma or slash and stays whole; an empty TMUX gives "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/tmp/tmux-0/vantle-run-a-1,123,0", "vantle-run-a-1"},
      {"/tmp/tmux-0/default,9,1", "default"},
      {"vantle-x", "vantle-x"},
      {"/a/b,c/d,1", "b"},
  };
  for (const auto& [tmux, want] : cases) {
    EXPECT_EQ(currentTmuxSocketName(Environment::Fixed({{"TMUX", tmux}})), want) << tmux;
  }
}

TEST(RunAttachTest, MissingSessionTexts) {
  // "Can't Find Pane" matches because the output is lower-cased before the search.
  for (const std::string text :
       {"can't find session: vantle-x", "Can't Find Pane", "can't find window: 1",
        "no server running on /tmp/tmux-0/vantle-x",
        "error connecting to /tmp/tmux-0/vantle-x (No such file or directory)"}) {
    EXPECT_TRUE(runtimeTmuxHasSessionMissingOutput(text)) << text;
  }
  // A winding-down server's text is not a missing-session text; runSessionCommand handles it with
  // its own retry instead.
  for (const std::string text : {"", "permission denied", "server exited unexpectedly"}) {
    EXPECT_FALSE(runtimeTmuxHasSessionMissingOutput(text)) << text;
  }
}

TEST(RunAttachTest, SessionNamesAreCheckedBeforeTmuxRuns) {
  TempDir tmp;
  StandInTmux tmux(tmp);
  const Environment env = Environment::Fixed({{"PATH", tmux.binDir()}});
  // Each name fails the check: empty, a two-character suffix ("ab"), another prefix, an uppercase
  // letter, a slash.
  for (const std::string name : {"", "vantle-ab", "other-session", "vantle-Run-x", "vantle-a/b"}) {
    SystemProcessRunner runner;
    Status attached = attachRuntimeTmuxSession(env, runner, name);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().message(), "invalid runtime tmux session") << name;
    Result<bool> exists = runtimeTmuxSessionExists(env, name);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "invalid runtime tmux session") << name;
  }
  // No call was recorded, so every rejection came before tmux ran.
  EXPECT_TRUE(tmux.Calls().empty());
}

TEST(RunAttachTest, AttachArgumentsEnvironmentAndExitStatus) {
  struct Case {
    std::string name;
    std::string tmuxVar;  // TMUX; "" leaves it unset
    Lines wantArgs;
    bool tmuxInEnv;
  };
  // The socket name taken from TMUX picks the verb. Equal to kSession, it gives switch-client with
  // TMUX kept. Otherwise it gives attach-session, and for "default" the TMUX entry is removed so
  // tmux does not refuse to nest.
  const std::vector<Case> cases = {
      {"outside tmux", "", {"-L", kSession, "attach-session", "-t", kSession}, false},
      {"inside the session's own server",
       "/tmp/tmux-0/" + std::string(kSession) + ",1,0",
       {"-L", kSession, "switch-client", "-t", kSession},
       true},
      {"inside another server",
       "/tmp/tmux-0/default,4242,3",
       {"-L", kSession, "attach-session", "-t", kSession},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    StandInTmux tmux(tmp);
    // TMUX_TMPDIR points at a private folder so each case also checks that the entry is filtered
    // out of the attach.
    std::map<std::string, std::string> vars = {{"PATH", tmux.binDir()},
                                               {"TERM", "xterm"},
                                               {"HOME", tmp.path()},
                                               {"TMUX_TMPDIR", tmp.Join("tmux-folder")}};
    if (!c.tmuxVar.empty()) vars["TMUX"] = c.tmuxVar;
    SystemProcessRunner runner;
    Status attached = attachRuntimeTmuxSession(Environment::Fixed(vars), runner, kSession);
    EXPECT_TRUE(attached) << attached.error().message();
    ASSERT_EQ(tmux.Calls().size(), 1u);
    EXPECT_EQ(tmux.Calls()[0], c.wantArgs);
    const Lines env = tmux.LastEnv();
    EXPECT_EQ(HasEntryStartingWith(env, "TMUX="), c.tmuxInEnv);
    EXPECT_TRUE(HasEntryStartingWith(env, "TERM=xterm"));
    EXPECT_TRUE(HasEntryStartingWith(env, "PATH=" + tmux.binDir()));
    EXPECT_FALSE(HasEntryStartingWith(env, "TMUX_TMPDIR=")) << "the daemon's socket folder";
  }
}

TEST(RunAttachTest, TmuxCallsDropTheSocketFolderTheDaemonsTmuxNeverSees) {
  // The TMUX_TMPDIR entry is dropped by the filter, while TMUX and TERM pass through unchanged.
  const Lines entries = runtimeTmuxEnvEntries(Environment::Fixed(
      {{"TMUX_TMPDIR", "/home/u/tmux"}, {"TMUX", "/tmp/tmux-0/default,1,0"}, {"TERM", "xterm"}}));
  EXPECT_EQ(entries, (Lines{"TERM=xterm", "TMUX=/tmp/tmux-0/default,1,0"}));
}

TEST(RunAttachTest, TmuxFailuresBecomeExitStatusesAndAMissingTmuxStaysAnError) {
  TempDir tmp;
  StandInTmux tmux(tmp);
  const Environment env = Environment::Fixed({{"PATH", tmux.binDir()}});
  SystemProcessRunner runner;

  // The attach's tmux exits with 3; the error carries 3 and reads "exit status 3".
  tmux.Answer("attach-session", 3, "");
  Status failed = attachRuntimeTmuxSession(env, runner, kSession);
  EXPECT_EQ(ExitCodeOf(failed), 3);
  EXPECT_EQ(failed.error().message(), "exit status 3");

  // A signal ends tmux instead of an exit, which the runner reports as status -1 and the error
  // carries.
  tmux.KillOn("attach-session", SIGKILL);
  Status killed = attachRuntimeTmuxSession(env, runner, kSession);
  EXPECT_EQ(ExitCodeOf(killed), -1) << "the process exits with 255";

  // The entry prints nothing for an exit status and exits with it.
  EXPECT_EQ(ExitCodeOf(Status(std::unexpected(Error::Wrap("attach", exitStatusError(3))))), 3);

  // Nothing named tmux on this PATH: starting it fails with ENOENT, returned without an exit code.
  Status missing = attachRuntimeTmuxSession(Environment::Fixed({{"PATH", tmp.Join("nowhere")}}),
                                            runner, kSession);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ExitCodeOf(missing), std::nullopt) << missing.error().message();
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().message();
}

TEST(RunAttachTest, ProbeAndEndReadTmuxsAnswer) {
  // One answer serves both calls; probe and end hold the expected result as text: "true", "false"
  // or the error message.
  struct Case {
    int status;
    std::string output;
    std::string probe;  // "true", "false" or the error
    std::string end;    // the same for ending a session no client reached
  };
  // Status 0 with no output means if-shell took its kill branch, so the end is true, while
  // "reached\n" trims to the marker, so the end is false. Each missing-session text makes the
  // probe false and the end true. Any other failure becomes "tmux <first argument>: exit status
  // N", with the trimmed output appended only when it is not empty.
  const std::vector<Case> cases = {
      {0, "", "true", "true"},
      {0, "reached\n", "true", "false"},
      {1, "can't find session: " + std::string(kSession) + "\n", "false", "true"},
      {1, "no server running on /tmp/tmux-0/" + std::string(kSession) + "\n", "false", "true"},
      {1, "error connecting to /tmp/x (No such file or directory)\n", "false", "true"},
      {1, "lost server\n", "tmux has-session: exit status 1: lost server",
       "tmux if-shell: exit status 1: lost server"},
      {2, "", "tmux has-session: exit status 2", "tmux if-shell: exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TempDir tmp;
    StandInTmux tmux(tmp);
    tmux.Answer("has-session", c.status, c.output);
    tmux.Answer("if-shell", c.status, c.output);
    const Environment env =
        Environment::Fixed({{"PATH", tmux.binDir()}, {"TMUX_TMPDIR", tmp.Join("tmux-folder")}});
    Result<bool> exists = runtimeTmuxSessionExists(env, kSession);
    EXPECT_EQ(exists ? (*exists ? "true" : "false") : exists.error().message(), c.probe);
    // The TMUX_TMPDIR filter applies to captured calls as well as to the attach.
    EXPECT_FALSE(HasEntryStartingWith(tmux.LastEnv(), "TMUX_TMPDIR="));
    Result<bool> ended = endUnattachedRuntimeTmuxSession(env, kSession);
    EXPECT_EQ(ended ? (*ended ? "true" : "false") : ended.error().message(), c.end);
    EXPECT_FALSE(HasEntryStartingWith(tmux.LastEnv(), "TMUX_TMPDIR="));
    // Two calls in all: none of these answers is a winding-down text, so neither call is repeated.
    ASSERT_EQ(tmux.Calls().size(), 2u);
    EXPECT_EQ(tmux.Calls()[0], (Lines{"-L", kSession, "has-session", "-t", kSession}));
    // One call, so that no client can attach between the look and the end.
    EXPECT_EQ(tmux.Calls()[1],
              (Lines{"-L", kSession, "if-shell", "-F", "-t", kSession, "#{session_last_attached}",
                     "display-message -p reached", "kill-session -t " + std::string(kSession)}));
  }
  // A server that winds down is asked again until its deadline; its session
  // is gone either way.
  for (const std::string output : {"server exited unexpectedly\n", "no current target\n"}) {
    // The answer never changes, so the probe asks again every 25 ms until its 2 s limit and then
    // reports the session gone; each pass of this loop takes about that long, and more than one
    // recorded call shows the retry ran.
    TempDir tmp;
    StandInTmux tmux(tmp);
    tmux.Answer("has-session", 1, output);
    Result<bool> exists =
        runtimeTmuxSessionExists(Environment::Fixed({{"PATH", tmux.binDir()}}), kSession);
    ASSERT_TRUE(exists) << exists.error().message();
    EXPECT_FALSE(*exists) << output;
    EXPECT_GT(tmux.Calls().size(), 1u) << output;
  }
  TempDir tmp;
  // A PATH without tmux: LookPath fails and both calls return that error instead of an answer.
  EXPECT_FALSE(runtimeTmuxSessionExists(Environment::Fixed({{"PATH", tmp.path()}}), kSession))
      << "no tmux on PATH";
  EXPECT_FALSE(
      endUnattachedRuntimeTmuxSession(Environment::Fixed({{"PATH", tmp.path()}}), kSession));
}

// Standard input, output and error of this process on a terminal for one
// scope, its other side drained, so that tmux can attach a client here.
class TerminalStdio {
 public:
  // Opens a pseudo-terminal pair, gives the slave side an 80x24 size, then moves fds 0 to 2 onto
  // it; any failing step returns early with ok_ false and the standard streams untouched.
  TerminalStdio() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    ::ioctl(slave_, TIOCSWINSZ, &size);
    // Flushes stdio buffers first so output written before the swap still goes to the old
    // destinations, not to the terminal.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      // The saved copies sit at fd 10 or above and close on exec, so tmux does not inherit them.
      saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ::dup2(slave_, fd);
    }
    // Reads and discards what tmux writes to the terminal, so its output cannot fill the pair's
    // buffer and block it. The 50 ms poll timeout bounds how long a set stop_ goes unnoticed, and
    // a read of 0 or an error ends the thread.
    drain_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        struct pollfd p = {.fd = master_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 50) > 0 && ::read(master_, buf, sizeof buf) <= 0) break;
      }
    });
    // Set only once the streams are swapped and the thread runs; the destructor restores the
    // streams only then.
    ok_ = true;
  }
  // Restores fds 0 to 2 before closing the slave, and closes the master only after the drain
  // thread has joined, so that thread never polls a closed descriptor.
  ~TerminalStdio() {
    if (ok_) {
      for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved_[fd], fd);
        ::close(saved_[fd]);
      }
    }
    if (slave_ >= 0) ::close(slave_);
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return ok_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_[3] = {-1, -1, -1};
  std::atomic<bool> stop_{false};
  std::thread drain_;
  bool ok_ = false;
};

// A real tmux server holding the session, and the client count on it.
class RealTmuxAttachTest : public ::testing::Test {
 protected:
  // The session runs a 60 s sleep so it outlives each test's steps; it is made detached at 80x24,
  // the size TerminalStdio gives the attach.
  void SetUp() override {
    ASSERT_TRUE(server_.Run(
        {"new-session", "-d", "-s", server_.name(), "-x", "80", "-y", "24", "/bin/sleep 60"}));
    // A short PATH where the real tmux is found, a TERM for the client, and a HOME inside the
    // temporary folder.
    env_ = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}, {"HOME", tmp_.Join("home")}};
  }
  // Counts lines of list-clients, one per client; a failed call, as after the server is gone,
  // counts as none.
  size_t Clients() const {
    Result<std::string> out = server_.Run({"list-clients", "-F", "#{client_name}"});
    if (!out) return 0;
    return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
  }
  // Attaches on a pseudo-terminal of its own under env while another thread
  // detaches the client once it shows; the attach's result, and whether the
  // terminal could be made and the client seen.
  struct AttachAndDetach {
    Status attached = Ok();
    bool terminal = false;
    bool sawClient = false;
  };
  // The attach blocks in the foreground until the detacher thread, after waiting up to 20 s for
  // one client, detaches it. The terminal's scope closes before the join, so the streams are
  // restored first.
  AttachAndDetach AttachThenDetach(const Environment& env) {
    std::atomic<bool> sawClient{false};
    std::thread detacher([&] {
      sawClient = WaitUntil([&] { return Clients() == 1; }, std::chrono::seconds(20));
      (void)server_.Run({"detach-client", "-s", server_.name()});
    });
    AttachAndDetach out;
    {
      TerminalStdio stdio;
      out.terminal = stdio.ok();
      if (out.terminal) {
        SystemProcessRunner runner;
        out.attached = attachRuntimeTmuxSession(env, runner, server_.name());
      }
    }
    if (!out.terminal) (void)server_.Run({"kill-server"});  // lets the detacher give up
    detacher.join();
    out.sawClient = sawClient;
    return out;
  }

  // Declared before server_, whose initializer uses it, so it is constructed first.
  TempDir tmp_;
  TmuxTestServer server_{tmp_.Join("home")};
  std::map<std::string, std::string> env_;
};

TEST_F(RealTmuxAttachTest, AttachEndsWithSuccessWhenTheClientDetaches) {
  const AttachAndDetach run = AttachThenDetach(Environment::Fixed(env_));
  ASSERT_TRUE(run.terminal) << "no pseudo-terminal";
  EXPECT_TRUE(run.sawClient);
  EXPECT_TRUE(run.attached) << run.attached.error().message();
  EXPECT_EQ(Clients(), 0u);
  Result<bool> exists = runtimeTmuxSessionExists(Environment::Fixed(env_), server_.name());
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_TRUE(*exists) << "detaching leaves the session running";
}

TEST_F(RealTmuxAttachTest, InsideTheSameServerTheClientIsSwitched) {
  // A client attached on a terminal; a second attach from "inside" that
  // server switches it instead of nesting another client.
  Result<std::string> pid = server_.Run({"display-message", "-p", "#{pid}"});
  ASSERT_TRUE(pid) << pid.error().message();
  // TMUX names the server's own socket path and pid, so currentTmuxSocketName returns the server's
  // name and the attach becomes switch-client.
  std::map<std::string, std::string> inside = env_;
  inside["TMUX"] = server_.SocketPath() + "," + std::string(pid->substr(0, pid->find('\n'))) + ",0";
  // Starts as a failure so that, if the thread never switches, the check below fails with "not
  // run".
  Status switched = Fail("not run");
  std::atomic<bool> sawClient{false};
  size_t clientsAfterSwitch = 0;
  // Waits for the outer attach's client, switches it from "inside" and counts clients, then
  // detaches so the outer attach can return.
  std::thread inner([&] {
    sawClient = WaitUntil([&] { return Clients() == 1; }, std::chrono::seconds(20));
    if (sawClient) {
      SystemProcessRunner runner;
      switched = attachRuntimeTmuxSession(Environment::Fixed(inside), runner, server_.name());
      clientsAfterSwitch = Clients();
    }
    (void)server_.Run({"detach-client", "-s", server_.name()});
  });
  Status attached = Ok();
  bool terminal = false;
  {
    TerminalStdio stdio;
    terminal = stdio.ok();
    if (terminal) {
      SystemProcessRunner runner;
      attached = attachRuntimeTmuxSession(Environment::Fixed(env_), runner, server_.name());
    }
  }
  if (!terminal) (void)server_.Run({"kill-server"});
  inner.join();
  ASSERT_TRUE(terminal) << "no pseudo-terminal";
  ASSERT_TRUE(sawClient);
  EXPECT_TRUE(switched) << switched.error().message();
  EXPECT_EQ(clientsAfterSwitch, 1u) << "no second client";
  EXPECT_TRUE(attached) << attached.error().message();
}

TEST_F(RealTmuxAttachTest, ProbeOnARealServer) {
  const Environment env = Environment::Fixed(env_);
  Result<bool> exists = runtimeTmuxSessionExists(env, server_.name());
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_TRUE(*exists);

  // Another session name on the same server: tmux cannot find it.
  ASSERT_TRUE(server_.Run({"rename-session", "-t", server_.name(), "vantle-renamed"}));
  // After the rename tmux cannot find the session by its old name, which the probe reads as false.
  exists = runtimeTmuxSessionExists(env, server_.name());
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_FALSE(*exists);

  // Attaching to a session tmux cannot find: its non-zero status (its
  // complaint goes to the terminal).
  SystemProcessRunner runner;
  Status attached = Ok();
  {
    TerminalStdio stdio;
    ASSERT_TRUE(stdio.ok());
    attached = attachRuntimeTmuxSession(env, runner, server_.name());
  }
  // tmux exits with 1 for the missing session, and the attach returns that status as its error.
  EXPECT_EQ(ExitCodeOf(attached), 1) << (attached ? "" : attached.error().message());

  // No server at all (once its process has gone; its socket file stays).
  Result<std::string> pid = server_.Run({"display-message", "-p", "#{pid}"});
  ASSERT_TRUE(pid) << pid.error().message();
  const pid_t serverPid = std::stoi(*pid);
  ASSERT_TRUE(server_.Run({"kill-server"}));
  // Waits until the server process is gone, so the probe meets a socket with no server behind it
  // rather than a server winding down.
  ASSERT_TRUE(WaitUntil([&] { return ::kill(serverPid, 0) != 0; }));
  exists = runtimeTmuxSessionExists(env, server_.name());
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_FALSE(*exists);
}

// The daemon's tmux makes its servers in tmux's default folder whatever
// TMUX_TMPDIR says (the server here is made the same way): a user's private
// TMUX_TMPDIR changes nothing for the attach, the probe or the end.
TEST_F(RealTmuxAttachTest, APrivateTmuxFolderStillReachesTheSession) {
  const std::string folder = tmp_.Join("tmux-folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::map<std::string, std::string> vars = env_;
  vars["TMUX_TMPDIR"] = folder;
  const Environment env = Environment::Fixed(vars);

  // The probe reaches the server in tmux's default folder because the TMUX_TMPDIR entry is
  // dropped.
  Result<bool> exists = runtimeTmuxSessionExists(env, server_.name());
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_TRUE(*exists);

  const AttachAndDetach run = AttachThenDetach(env);
  ASSERT_TRUE(run.terminal) << "no pseudo-terminal";
  EXPECT_TRUE(run.sawClient) << "the client reached the session";
  EXPECT_TRUE(run.attached) << run.attached.error().message();

  // The end reaches the server too: it sees the client that came and went.
  Result<bool> ended = endUnattachedRuntimeTmuxSession(env, server_.name());
  ASSERT_TRUE(ended) << ended.error().message();
  // A client was attached earlier, so #{session_last_attached} is set and the end leaves the
  // session running.
  EXPECT_FALSE(*ended) << "a client reached it";
  EXPECT_TRUE(server_.Run({"has-session", "-t", server_.name()})) << "the session runs on";
  Result<std::vector<std::string>> inFolder = ReadDirectoryNames(folder);
  EXPECT_TRUE(inFolder && inFolder->empty()) << "no server of its own in the private folder";
}

// Ending a runtime's session after a failed attach: one no client reached
// (tmux could not open the terminal) is ended; one whose client was attached
// and then terminated (tmux prints "[terminated]" and exits 1, the session
// still there) runs on.
class RealTmuxClientEndTest : public RealTmuxAttachTest {};

// Removing TERM is what makes this attach fail before any client arrives.
TEST_F(RealTmuxClientEndTest, OnlyASessionNoClientReachedIsEnded) {
  std::map<std::string, std::string> noTerm = env_;
  noTerm.erase("TERM");
  Status attached = Ok();
  {
    TerminalStdio stdio;
    ASSERT_TRUE(stdio.ok()) << "no pseudo-terminal";
    SystemProcessRunner runner;
    attached = attachRuntimeTmuxSession(Environment::Fixed(noTerm), runner, server_.name());
  }
  EXPECT_EQ(ExitCodeOf(attached), 1) << (attached ? "" : attached.error().message());
  const Environment env = Environment::Fixed(env_);
  Result<bool> ended = endUnattachedRuntimeTmuxSession(env, server_.name());
  ASSERT_TRUE(ended) << ended.error().message();
  // No client ever attached, so if-shell took its kill branch.
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(server_.Run({"has-session", "-t", server_.name()})) << "the session is ended";
  // A second end on the gone session still answers true, from the missing-session output.
  ended = endUnattachedRuntimeTmuxSession(env, server_.name());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended) << "gone already";

  // A fresh session, attached; its client is sent SIGTERM.
  ASSERT_TRUE(server_.Run(
      {"new-session", "-d", "-s", server_.name(), "-x", "80", "-y", "24", "/bin/sleep 60"}));
  std::atomic<bool> signalled{false};
  // Waits for the attach's client, reads its pid from list-clients (one client, one line) and
  // sends SIGTERM, recording whether the signal was sent.
  std::thread terminator([&] {
    if (!WaitUntil([&] { return Clients() == 1; }, std::chrono::seconds(20))) return;
    Result<std::string> pid = server_.Run({"list-clients", "-F", "#{client_pid}"});
    signalled = pid && ::kill(static_cast<pid_t>(std::stol(*pid)), SIGTERM) == 0;
  });
  {
    TerminalStdio stdio;
    if (stdio.ok()) {
      SystemProcessRunner runner;
      attached = attachRuntimeTmuxSession(env, runner, server_.name());
    } else {
      (void)server_.Run({"kill-server"});  // lets the terminator give up
    }
  }
  terminator.join();
  ASSERT_TRUE(signalled);
  EXPECT_EQ(ExitCodeOf(attached), 1) << (attached ? "" : attached.error().message());
  ended = endUnattachedRuntimeTmuxSession(env, server_.name());
  ASSERT_TRUE(ended) << ended.error().message();
  // Unlike the first session, this one had a client, so the end returns false and the session
  // stays.
  EXPECT_FALSE(*ended) << "a client reached it";
  EXPECT_TRUE(server_.Run({"has-session", "-t", server_.name()})) << "the session runs on";
}

}  // namespace run_attach_test
}  // namespace vantle::cmd
