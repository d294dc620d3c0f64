/*
 * Checks ExecTmuxController, the tmux literal helpers and SessionNudgeLocks in two setups.
 * TmuxControllerFakeTest puts a shell script in place of the tmux binary. The script logs each
 * invocation's arguments, environment and standard input, and answers from reply and status files,
 * so exact argument lists, refusals and error mapping can be checked with no server.
 * TmuxControllerRealTest runs the controller against a live tmux server per test and checks typed
 * keys, pastes, captures, session environment, directories and signal masks end to end. In the
 * script setup, Reply sets the answer for every later call, and TakeCalls drains the call log.
 */
#include "session/tmux_controller.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/patterns.h"
#include "testing/cli_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::bus {
namespace tmux_controller_test {

using namespace std::chrono_literals;
using ::vantle::testing::FileLines;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;
using Lines = std::vector<std::string>;

// Most failure checks go through this helper: a gone session, pane or server must map to
// errTmuxSessionNotRunning rather than a generic exit error.
bool isNotRunning(const Error& err) { return err.Is(errTmuxSessionNotRunning()); }

// True while pid names a process that has not ended (a zombie has).
bool processRunning(int pid) {
  // A /proc stat line reads as pid, then the command in parentheses, then a space and the state
  // letter. rfind is used because the command name may itself contain ')'. For "41 (sleep) Z 1
  // ...", close points at ')' and the letter two characters on is "Z". A missing file reads as
  // empty, which counts as not running.
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// The controller over a stand-in tmux that records each call's arguments (one
// a line, then "--end--"), its environment and its input, prints the reply
// file and exits with the status file's number.
class TmuxControllerFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // bin holds the script, and the other three serve as NewSession's working, vantle and kestrune
    // directories; mkdir must succeed or the test stops.
    for (const char* dir : {"bin", "work", "vantle", "kestrune"}) {
      ASSERT_EQ(::mkdir(tmp_.Join(dir).c_str(), 0700), 0);
    }
    // The script uses absolute paths for cat, tr and sleep because the environment it receives
    // carries no PATH entry, as the environment test checks.
    const std::string d = tmp_.path();
    // printf repeats its format for each argument, so each argument lands on its own line followed
    // by "--end--". Standard input is captured only when the arguments include load-buffer as a
    // whole word. With a hang file present, the script starts a background sleep, records its pid
    // in "hung" and waits, which the cancellation test uses. The exit status falls back to 0 when
    // no status file exists.
    WriteFileOrDie(tmp_.Join("bin/tmux"),
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$@\" --end-- >>'" + d + "/calls'\n"
                   "/usr/bin/tr '\\0' '\\n' </proc/$$/environ >'" + d + "/env'\n"
                   "case \" $* \" in *' load-buffer '*) /bin/cat >'" + d + "/stdin';; esac\n"
                   "if [ -f '" + d + "/hang' ]; then /bin/sleep 30 & echo $! >'" + d + "/hung'; wait; fi\n"
                   "/bin/cat '" + d + "/reply' 2>/dev/null\n"
                   "exit $(/bin/cat '" + d + "/status' 2>/dev/null || echo 0)\n",
                   0755);
    // The binary must be an absolute path, or the controller refuses it before running anything.
    tmux_.Binary = tmp_.Join("bin/tmux");
  }

  // Both files persist, so one Reply answers every later call until it is replaced.
  void Reply(const std::string& text, int status) {
    WriteFileOrDie(tmp_.Join("reply"), text);
    WriteFileOrDie(tmp_.Join("status"), std::to_string(status));
  }
  // The recorded calls, each its argument list, and forgets them.
  std::vector<Lines> TakeCalls() {
    // Starts with one open list. Each "--end--" closes the current list and opens the next, so a
    // trailing empty list always remains and is popped. For example, "a", "--end--", "b",
    // "--end--" gives [[a], [b], []] and then [[a], [b]]. With no recorded lines the result is
    // empty, which the "runs nothing" checks rely on.
    std::vector<Lines> calls(1);
    for (const std::string& line : FileLines(tmp_.Join("calls"))) {
      if (line == "--end--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    ::unlink(tmp_.Join("calls").c_str());
    return calls;
  }

  // tmp_ is declared first, so it exists before the other members are built and is destroyed after
  // them.
  TempDir tmp_;
  ExecTmuxController tmux_;
  // A background context has no deadline; only the cancellation test uses a cancellable one.
  const Context ctx_ = Context::Background();
};

TEST_F(TmuxControllerFakeTest, EachOperationRunsItsArgumentList) {
  const std::string s = "vantle-abc";
  const std::string t = "vantle-abc:0.1";
  // One reply serves the whole sequence: exit 0 makes has-session true, and its text is the pane
  // that PaneTarget reads back. The other calls ignore the output.
  Reply("vantle-abc:0.1\n", 0);
  ASSERT_TRUE(tmux_.HasSession(ctx_, s).value_or(false));
  ASSERT_TRUE(tmux_.KillSession(ctx_, s));
  EXPECT_EQ(tmux_.PaneTarget(ctx_, s).value_or(""), t);
  ASSERT_TRUE(tmux_.SendEnter(ctx_, t));
  ASSERT_TRUE(tmux_.SendLiteral(ctx_, t, "abc;"));
  ASSERT_TRUE(tmux_.SendLiteral(ctx_, t, "-x"));
  // The expected calls below show how the line count is clamped: 0 and -5 become 80, 1000 is
  // capped at 500, and 7 stays 7.
  for (int lines : {0, -5, 1000, 7}) ASSERT_TRUE(tmux_.CapturePane(ctx_, t, lines));
  // A pane id has no session part, so tmux is asked for the pane's session. The reply
  // "vantle-abc:0.1" is not "vantle-a-b-c", so the answer is false.
  EXPECT_EQ(tmux_.PaneBelongsToSession(ctx_, "vantle-a-b-c", "%12").value_or(true), false);
  // The reply must start with the pane that was asked about and then give the command name.
  Reply("%12 claude\n", 0);
  EXPECT_EQ(tmux_.PaneCurrentCommand(ctx_, "%12").value_or(""), "claude");
  Reply("vantle-abc:0.1 claude\n", 0);
  EXPECT_EQ(tmux_.PaneCurrentCommand(ctx_, t).value_or(""), "claude");
  // Each call uses -L with the session name as its socket. A literal ending in ';' is sent as
  // "abc\;", so tmux does not take the semicolon as a command separator. A literal starting with
  // '-' gets "--" before it, so it is not read as a flag.
  std::vector<Lines> want = {
      {"-L", s, "has-session", "-t", s},
      {"-L", s, "kill-session", "-t", s},
      {"-L", s, "display-message", "-t", s, "-p", "#{session_name}:#{window_index}.#{pane_index}"},
      {"-L", s, "send-keys", "-t", t, "Enter"},
      {"-L", s, "send-keys", "-t", t, "-l", "abc\\;"},
      {"-L", s, "send-keys", "-t", t, "-l", "--", "-x"},
      {"-L", s, "capture-pane", "-t", t, "-p", "-S", "-80"},
      {"-L", s, "capture-pane", "-t", t, "-p", "-S", "-80"},
      {"-L", s, "capture-pane", "-t", t, "-p", "-S", "-500"},
      {"-L", s, "capture-pane", "-t", t, "-p", "-S", "-7"},
      // A pane id goes to the default server.
      {"display-message", "-t", "%12", "-p", "#{session_name}"},
      {"display-message", "-t", "%12", "-p", "#{pane_id} #{pane_current_command}"},
      {"-L", s, "display-message", "-t", t, "-p",
       "#{session_name}:#{window_index}.#{pane_index} #{pane_current_command}"},
  };
  EXPECT_EQ(TakeCalls(), want);

  // A paste is two invocations: load-buffer reads the text from standard input ("-") into a
  // freshly named buffer. Then paste-buffer pastes it bracketed (-p), keeps line feeds unchanged
  // (-r) and deletes the buffer afterwards (-d).
  ASSERT_TRUE(tmux_.PasteText(ctx_, t, "line one\nline two;"));
  std::vector<Lines> paste = TakeCalls();
  ASSERT_EQ(paste.size(), 2u);
  ASSERT_EQ(paste[0].size(), 6u);
  // Index 4 follows "-L", the socket, "load-buffer" and "-b".
  const std::string buffer = paste[0][4];
  EXPECT_TRUE(MatchesWhole(Pattern("^vantle-paste-[0-9a-f]{32}$"), buffer)) << buffer;
  EXPECT_EQ(paste[0], (Lines{"-L", s, "load-buffer", "-b", buffer, "-"}));
  EXPECT_EQ(paste[1], (Lines{"-L", s, "paste-buffer", "-b", buffer, "-p", "-r", "-d", "-t", t}));
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Join("stdin")), "line one\nline two;");
}

TEST_F(TmuxControllerFakeTest, NewSessionPassesResolvedDirectoriesAndPipesOnlyWhenAsked) {
  // The link is the only symlink here and is used below to test the symlink refusal for kestrune
  // home.
  ASSERT_EQ(::symlink(tmp_.Join("kestrune").c_str(), tmp_.Join("kestrune-link").c_str()), 0);
  // The trailing slash on WorkingDir is dropped in the -c argument expected below, so the
  // directory is passed in resolved form.
  TmuxNewSessionOptions options{.SessionName = "vantle-abc",
                                .WorkingDir = tmp_.Join("work") + "/",
                                .VantleHome = tmp_.Join("vantle"),
                                .KestruneHome = tmp_.Join("kestrune"),
                                .Command = "'/opt/vantle' session-exec a b"};
  ASSERT_TRUE(tmux_.NewSession(ctx_, options));
  options.OutputPipeCommand = "cat >>'/x/out.log'";
  // Setting a pipe command appends "; pipe-pane -t session command" to the same tmux invocation,
  // rather than making a second call.
  ASSERT_TRUE(tmux_.NewSession(ctx_, options));
  const Lines single = {"-L", "vantle-abc", "new-session", "-d", "-s", "vantle-abc",
                        "-c", tmp_.Join("work"),
                        "-e", "VANTLE_HOME=" + tmp_.Join("vantle"),
                        "-e", "KESTRUNE_HOME=" + tmp_.Join("kestrune"),
                        "--", "'/opt/vantle' session-exec a b"};
  Lines piped = single;
  piped.insert(piped.end(), {";", "pipe-pane", "-t", "vantle-abc", "cat >>'/x/out.log'"});
  EXPECT_EQ(TakeCalls(), (std::vector<Lines>{single, piped}));

  // The three directories are checked in order, each under its own label.
  struct Case {
    std::string work, vantle, kestrune, want;
  };
  // Each case fixes the earlier directories so that the next check is the one that fails; the
  // first failing directory decides the message.
  const std::vector<Case> cases = {
      {tmp_.Join("missing"), tmp_.Join("missing"), tmp_.Join("missing"), "tmux working directory must exist"},
      {tmp_.Join("work"), tmp_.Join("missing"), tmp_.Join("missing"), "vantle home must exist"},
      {tmp_.Join("work"), tmp_.Join("vantle"), tmp_.Join("kestrune-link"), "kestrune home must not be a symlink"},
  };
  for (const Case& c : cases) {
    options.WorkingDir = c.work;
    options.VantleHome = c.vantle;
    options.KestruneHome = c.kestrune;
    Status r = tmux_.NewSession(ctx_, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  options.WorkingDir = tmp_.Join("work");
  options.KestruneHome = tmp_.Join("kestrune");
  // The explicit length keeps the embedded NUL, which a plain literal would cut off. Empty,
  // multi-line and NUL-bearing commands are all refused.
  for (const std::string& bad : {std::string(), std::string("a\nb"), std::string("a\0b", 3)}) {
    options.Command = bad;
    Status r = tmux_.NewSession(ctx_, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid tmux launch command");
  }
  options.Command = "cat";
  // A carriage return in the pipe command is refused just like the launch command's line breaks.
  options.OutputPipeCommand = "cat\r";
  EXPECT_EQ(tmux_.NewSession(ctx_, options).error().message(), "invalid tmux output pipe command");
  // None of the refused NewSession calls reached the binary.
  EXPECT_TRUE(TakeCalls().empty());

  // The working directory is escaped for tmux's format expansion, the pipe
  // command for it and strftime; the launch command and -e values not.
  const std::string odd = "w#S%d";
  // Worked through: in -c, "w#S%d" becomes "w##S%d", with '#' doubled and '%' kept. In the pipe
  // command, "#{pane_id}%d" becomes "##{pane_id}%%d", with both doubled. VANTLE_HOME and the
  // launch command pass through as given.
  ASSERT_EQ(::mkdir(tmp_.Join(odd).c_str(), 0700), 0);
  options.WorkingDir = tmp_.Join(odd);
  options.VantleHome = tmp_.Join(odd);
  options.Command = "cd '#S%d'";
  options.OutputPipeCommand = "cat >>'/x/#{pane_id}%d.log'";
  ASSERT_TRUE(tmux_.NewSession(ctx_, options));
  const std::vector<Lines> calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Lines{"-L", "vantle-abc", "new-session", "-d", "-s", "vantle-abc",
                             "-c", tmp_.Join("w##S%d"),
                             "-e", "VANTLE_HOME=" + tmp_.Join(odd),
                             "-e", "KESTRUNE_HOME=" + tmp_.Join("kestrune"),
                             "--", "cd '#S%d'",
                             ";", "pipe-pane", "-t", "vantle-abc", "cat >>'/x/##{pane_id}%%d.log'"}));
}

TEST_F(TmuxControllerFakeTest, RefusedInputRunsNothing) {
  const std::string t = "vantle-a-b-c:0.0";
  // An empty literal or one with a line break is refused before tmux runs, and so is empty paste
  // text or paste text with a NUL.
  EXPECT_EQ(tmux_.SendLiteral(ctx_, t, "").error().message(), "invalid tmux literal");
  EXPECT_EQ(tmux_.SendLiteral(ctx_, t, "two\nlines").error().message(), "invalid tmux literal");
  EXPECT_EQ(tmux_.PasteText(ctx_, t, std::string("nul\0", 4)).error().message(), "invalid tmux paste text");
  EXPECT_EQ(tmux_.PasteText(ctx_, t, "").error().message(), "invalid tmux paste text");
  // Controls a terminal would act on: ESC, Ctrl-C, CSI as a C1 control, the
  // end of a bracketed paste (which would let the rest arrive as keys), DEL.
  // A tab is text in a paste but a key when typed.
  for (const std::string control : {"\x1b", "\x03", "\xc2\x9b", "\x1b[201~", "\x7f"}) {
    // Each control is embedded mid-text; a paste is refused on it even though its line breaks are
    // otherwise allowed.
    SCOPED_TRACE(::testing::PrintToString(control));
    EXPECT_EQ(tmux_.SendLiteral(ctx_, t, "a" + control + "b").error().message(),
              "invalid tmux literal");
    EXPECT_EQ(tmux_.PasteText(ctx_, t, "one\ntwo" + control + "\n").error().message(),
              "invalid tmux paste text");
  }
  // The same tab that a paste would carry as text is refused in a literal.
  EXPECT_EQ(tmux_.SendLiteral(ctx_, t, "a\tb").error().message(), "invalid tmux literal");
  // A session name alone is not a pane target; the target needs its window and pane part.
  EXPECT_EQ(tmux_.SendEnter(ctx_, "vantle-a-b-c").error().message(), "invalid tmux pane target");
  // A name outside the session-name pattern is refused before any call.
  EXPECT_EQ(tmux_.HasSession(ctx_, "other").error().message(), "invalid tmux session name");
  // A target with a session part answers without tmux.
  EXPECT_EQ(tmux_.PaneBelongsToSession(ctx_, "vantle-a-b-c", t).value_or(false), true);
  // The session part "vantle-a-b-c" differs from "vantle-other", so the answer is false, again
  // without a call.
  EXPECT_EQ(tmux_.PaneBelongsToSession(ctx_, "vantle-other", t).value_or(true), false);
  EXPECT_TRUE(TakeCalls().empty());

  // A relative binary fails its first operation instead of being looked up.
  ExecTmuxController relative("tmux/x");
  EXPECT_EQ(relative.HasSession(ctx_, "vantle-abc").error().message(), "tmux binary must be absolute");
}

TEST_F(TmuxControllerFakeTest, GoneTargetsAndOtherFailures) {
  const std::string s = "vantle-abc";
  const std::string t = "vantle-abc:0.0";
  // With tmux's "can't find session" text and exit 1, HasSession reports false without an error.
  // Every other operation maps it to the not-running error.
  Reply("can't find session: vantle-abc\n", 1);
  EXPECT_EQ(tmux_.HasSession(ctx_, s).value_or(true), false);
  EXPECT_TRUE(isNotRunning(tmux_.KillSession(ctx_, s).error()));
  EXPECT_TRUE(isNotRunning(tmux_.SendEnter(ctx_, t).error()));
  EXPECT_TRUE(isNotRunning(tmux_.SendLiteral(ctx_, t, "x").error()));
  EXPECT_TRUE(isNotRunning(tmux_.PaneTarget(ctx_, s).error()));
  EXPECT_TRUE(isNotRunning(tmux_.CapturePane(ctx_, t, 10).error()));
  EXPECT_TRUE(isNotRunning(tmux_.PasteText(ctx_, t, "x").error()));
  // NewSession reports tmux's failure as it is.
  Status created = tmux_.NewSession(ctx_, {.SessionName = s, .WorkingDir = tmp_.Join("work"),
                                           .VantleHome = tmp_.Join("vantle"),
                                           .KestruneHome = tmp_.Join("kestrune"), .Command = "cat"});
  ASSERT_FALSE(created);
  EXPECT_FALSE(isNotRunning(created.error()));
  // NewSession keeps the raw status text even when the output says the session is missing.
  EXPECT_EQ(created.error().message(), "exit status 1");

  // Output that does not signal a missing target leaves only "exit status N". PasteText adds the
  // step and the trimmed output in parentheses.
  Reply("boom\n", 2);
  EXPECT_EQ(tmux_.HasSession(ctx_, s).error().message(), "exit status 2");
  EXPECT_EQ(tmux_.PasteText(ctx_, t, "x").error().message(), "tmux load-buffer failed: exit status 2 (boom)");
  // Output that does not parse as a pane target is refused rather than returned.
  Reply("not a target\n", 0);
  EXPECT_EQ(tmux_.PaneTarget(ctx_, s).error().message(), "invalid tmux pane target");
  // A command name containing '/' is refused, and an empty one is refused under
  // errTmuxPaneCommandInvalid.
  Reply("vantle-abc:0.0 /usr/bin/node\n", 0);
  EXPECT_EQ(tmux_.PaneCurrentCommand(ctx_, t).error().message(), "invalid tmux pane command");
  Reply("vantle-abc:0.0 \n", 0);
  EXPECT_TRUE(tmux_.PaneCurrentCommand(ctx_, t).error().Is(errTmuxPaneCommandInvalid()));
  // An answer about another pane than the one asked for: the pane is gone.
  // Indices compare as numbers.
  const struct {
    // gone marks answers that must map to not-running. Window and pane indices and pane ids
    // compare as numbers, so "00.000" matches "0.0" and "%012" matches "%12". An empty answer, or
    // one without a target, counts as gone.
    std::string target, answer;
    bool gone;
  } panes[] = {
      {t, "vantle-abc:1.0 claude\n", true},
      {t, "vantle-abc:0.1 claude\n", true},
      {t, "vantle-abd:0.0 claude\n", true},
      {t, "", true},
      {t, "claude\n", true},
      {"vantle-abc:00.000", "vantle-abc:0.0 claude\n", false},
      {"%12", "%13 claude\n", true},
      {"%12", " \n", true},
      {"%012", "%12 claude\n", false},
  };
  for (const auto& p : panes) {
    SCOPED_TRACE(p.target + " " + ::testing::PrintToString(p.answer));
    Reply(p.answer, 0);
    Result<std::string> got = tmux_.PaneCurrentCommand(ctx_, p.target);
    if (p.gone) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(isNotRunning(got.error())) << got.error().message();
    } else {
      EXPECT_EQ(got.value_or(""), "claude");
    }
  }

  // A failed paste removes its buffer.
  ::unlink(tmp_.Join("calls").c_str());
  // The wrapper keeps a copy of the recording script as tmux.real. The new script fails only
  // paste-buffer, with "can't find pane", before that call is logged, and passes every other call
  // on to the copy.
  WriteFileOrDie(tmp_.Join("bin/tmux.real"), ReadFileOrEmpty(tmp_.Join("bin/tmux")), 0755);
  WriteFileOrDie(tmp_.Join("bin/tmux"),
                 "#!/bin/sh\n"
                 "case \" $* \" in *' paste-buffer '*) echo \"can't find pane: x\"; exit 1;; esac\n"
                 "'" + tmp_.Join("bin/tmux.real") + "' \"$@\"\n",
                 0755);
  // An empty reply with status 0 lets load-buffer succeed, so the failure comes from paste-buffer
  // alone.
  Reply("", 0);
  EXPECT_TRUE(isNotRunning(tmux_.PasteText(ctx_, t, "x").error()));
  std::vector<Lines> calls = TakeCalls();
  // The two logged calls are load-buffer and the cleanup; the failing paste-buffer never reached
  // the log.
  ASSERT_EQ(calls.size(), 2u);
  // The cleanup names the same buffer that load-buffer created, taken from index 4 of the first
  // call.
  EXPECT_EQ(calls[1], (Lines{"-L", s, "delete-buffer", "-b", calls[0][4]}));
}

// What show-environment prints for one variable of a session, read back.
TEST_F(TmuxControllerFakeTest, SessionEnvironmentReadsOneVariable) {
  // Cases cover show-environment's output forms. "NAME=value" yields everything after the first
  // '=', trailing space and format characters included. "-NAME" (unset in the session) and
  // "unknown variable" with exit 1 both yield no value and no error. Missing-session or no-server
  // text maps to not-running. Other names or a repeated variable are unexpected output.
  const std::string s = "vantle-abc";
  const struct {
    std::string reply;
    int status;
    std::optional<std::string> want;  // nullopt with an error below: no value
    std::string error;                // "" for a value (or none)
  } cases[] = {
      {"VANTLE_HOME=/home/u/.vantle\n", 0, "/home/u/.vantle", ""},
      {"VANTLE_HOME=/a b=c #{x} %d \n", 0, "/a b=c #{x} %d ", ""},
      {"VANTLE_HOME=\n", 0, "", ""},
      {"-VANTLE_HOME\n", 0, std::nullopt, ""},
      {"unknown variable: VANTLE_HOME\n", 1, std::nullopt, ""},
      {"can't find session: vantle-abc\n", 1, std::nullopt, "tmux session is not running"},
      {"no server running on /tmp/tmux-1/vantle-abc\n", 1, std::nullopt,
       "tmux session is not running"},
      {"boom\n", 2, std::nullopt, "exit status 2"},
      {"OTHER=/x\n", 0, std::nullopt, "unexpected tmux show-environment output"},
      {"VANTLE_HOME=/x\nVANTLE_HOME=/y\n", 0, std::nullopt,
       "unexpected tmux show-environment output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    Reply(c.reply, c.status);
    Result<std::optional<std::string>> got = tmux_.SessionEnvironment(ctx_, s, "VANTLE_HOME");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  std::vector<Lines> calls = TakeCalls();
  // Each case made exactly one tmux call, so no case was answered without asking.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0], (Lines{"-L", s, "show-environment", "-t", s, "VANTLE_HOME"}));

  // Names tmux could read otherwise, and sessions no runtime has, ask nothing.
  for (const std::string name : {"", "1ABC", "-g", "A-B", "A=B", "A B"}) {
    // Empty names, names starting with a digit or '-', and names containing '-', '=' or a space
    // are all refused.
    EXPECT_EQ(tmux_.SessionEnvironment(ctx_, s, name).error().message(),
              "invalid tmux environment name")
        << name;
  }
  EXPECT_EQ(tmux_.SessionEnvironment(ctx_, "other", "VANTLE_HOME").error().message(),
            "invalid tmux session name");
  // Neither the refused names nor the refused session reached the binary.
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(TmuxControllerFakeTest, RunsWithAFilteredEnvironmentAndEndsWithItsContext) {
  // TMUX and PATH are set in the test process, so their absence from the script's recorded
  // environment shows that the controller removed them. LANG must pass through.
  ScopedEnv tmuxVar("TMUX", "/tmp/tmux-0/default,1,0");
  ScopedEnv lang("LANG", "C.UTF-8");
  ASSERT_TRUE(tmux_.HasSession(ctx_, "vantle-abc"));
  for (const std::string& entry : FileLines(tmp_.Join("env"))) {
    EXPECT_FALSE(entry.starts_with("TMUX=") || entry.starts_with("PATH=")) << entry;
  }
  EXPECT_NE(ReadFileOrEmpty(tmp_.Join("env")).find("LANG=C.UTF-8\n"), std::string::npos);

  // From here on, each call blocks in the script until killed.
  WriteFileOrDie(tmp_.Join("hang"), "");
  // The deadline is set once the command is known to hang (its sleeping child
  // written down), however slowly it starts.
  auto [limited, cancel] = WithCancel(Context::Background());
  // cancel is copied into the thread because the structured binding itself cannot be captured.
  // Waiting for the "hung" file ensures that cancellation happens while the command is running,
  // not before it starts.
  std::thread ender([&, cancel = cancel] {
    (void)WaitUntil([&] { return !ReadFileOrEmpty(tmp_.Join("hung")).empty(); });
    cancel();
  });
  // HasSession blocks until the context is cancelled, then returns the context error rather than a
  // tmux status.
  Result<bool> r = tmux_.HasSession(limited, "vantle-abc");
  ender.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled())) << r.error().message();
  // The command's whole process group went with it.
  const std::string hungText = ReadFileOrEmpty(tmp_.Join("hung"));
  ASSERT_FALSE(hungText.empty()) << "the command never reached its hang";
  // This is the pid of the background sleep, a child of the script. Unless the whole process group
  // is killed, it would outlive the cancelled call for its 30 seconds.
  const int hung = std::stoi(hungText);
  EXPECT_TRUE(WaitUntil([&] { return !processRunning(hung); }));
}

TEST(TmuxFormatLiteralTest, DoublesWhatTmuxExpands) {
  struct Case {
    // format is the expected tmuxFormatLiteral output and formatTime the tmuxFormatTimeLiteral
    // output; both double every '#', and only the time form doubles '%'. Example: "## %%" becomes
    // "#### %%" and "#### %%%%".
    std::string text, format, formatTime;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/plain/path; it's", "/plain/path; it's", "/plain/path; it's"},
      {"a#S%dq", "a##S%dq", "a##S%%dq"},
      {"#{session_name}#(id)#", "##{session_name}##(id)##", "##{session_name}##(id)##"},
      {"## %%", "#### %%", "#### %%%%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tmuxFormatLiteral(c.text), c.format) << c.text;
    EXPECT_EQ(tmuxFormatTimeLiteral(c.text), c.formatTime) << c.text;
  }
}

TEST(SessionNudgeLocksTest, OneSessionAtATimeOthersIndependent) {
  SessionNudgeLocks locks;
  // lock returns the function that releases that session's lock.
  std::function<void()> release = locks.lock("vantle-a");
  // Another session's lock does not wait for this one.
  locks.lock("vantle-b")();
  std::mutex orderMu;
  std::vector<std::string> order;
  // The waiter can record its entry only after acquiring vantle-a. The holder records its entry
  // before releasing. So the expected order holds only if the second lock on vantle-a waits for
  // the release.
  std::thread waiter([&] {
    std::function<void()> mine = locks.lock("vantle-a");
    {
      std::lock_guard<std::mutex> g(orderMu);
      order.push_back("waiter acquired");
    }
    mine();
  });
  {
    std::lock_guard<std::mutex> g(orderMu);
    order.push_back("holder releases");
  }
  release();
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"holder releases", "waiter acquired"}));
}

// The controller driving a real tmux server, one per test.
class TmuxControllerRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"work", "vantle", "kestrune"}) {
      ASSERT_EQ(::mkdir(tmp_.Join(dir).c_str(), 0700), 0);
    }
  }
  TmuxNewSessionOptions Options(const std::string& command) const {
    return {.SessionName = server_.name(), .WorkingDir = tmp_.Join("work"),
            .VantleHome = tmp_.Join("vantle"), .KestruneHome = tmp_.Join("kestrune"),
            .Command = command};
  }
  // The first pane of the first window of the session that Options creates.
  std::string PaneOf() const { return server_.name() + ":0.0"; }

  TempDir tmp_;
  // Built from tmp_, which is declared before it and so is initialized first.
  TmuxTestServer server_{tmp_.Join("home")};
  ExecTmuxController tmux_;
  const Context ctx_ = Context::Background();
};

TEST_F(TmuxControllerRealTest, TypesPastesCapturesAndKills) {
  const std::string typed = tmp_.Join("typed");
  // With exec, the pane's current command becomes cat itself, which copies each typed line into
  // the file.
  Status created = tmux_.NewSession(ctx_, Options("exec cat >'" + typed + "'"));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(tmux_.HasSession(ctx_, server_.name()).value_or(false), true);
  Result<std::string> pane = tmux_.PaneTarget(ctx_, server_.name());
  ASSERT_TRUE(pane) << pane.error().message();
  EXPECT_EQ(*pane, PaneOf());
  // Typing starts only once the pane reports cat as its command.
  ASSERT_TRUE(WaitUntil([&] { return tmux_.PaneCurrentCommand(ctx_, *pane).value_or("") == "cat"; }));

  // Texts that tmux would otherwise split or read as flags arrive unchanged.
  for (const std::string text : {"abc;", ";", "-x", "a \\; b"}) {
    // Each text is sent literally and then ended with Enter, so each becomes one line of the file.
    ASSERT_TRUE(tmux_.SendLiteral(ctx_, *pane, text)) << text;
    ASSERT_TRUE(tmux_.SendEnter(ctx_, *pane));
  }
  // A paste keeps its tabs and line breaks as text.
  ASSERT_TRUE(tmux_.PasteText(ctx_, *pane, "pasted one\npasted\ttwo;\n"));
  // The paste's final line break ends its last line, so no empty trailing entry appears.
  const Lines want = {"abc;", ";", "-x", "a \\; b", "pasted one", "pasted\ttwo;"};
  EXPECT_TRUE(WaitUntil([&] { return FileLines(typed) == want; })) << ReadFileOrEmpty(typed);
  Result<std::string> captured = tmux_.CapturePane(ctx_, *pane, 20);
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_NE(captured->find("two;"), std::string::npos) << *captured;
  // No paste buffer is left behind.
  EXPECT_EQ(server_.Run({"list-buffers"}).value_or("?"), "");

  // A second kill of the same session must report not-running, and after the kill every later
  // query sees the session as gone.
  ASSERT_TRUE(tmux_.KillSession(ctx_, server_.name()));
  Status again = tmux_.KillSession(ctx_, server_.name());
  ASSERT_FALSE(again);
  EXPECT_TRUE(isNotRunning(again.error())) << again.error().message();
  EXPECT_EQ(tmux_.HasSession(ctx_, server_.name()).value_or(true), false);
  EXPECT_TRUE(isNotRunning(tmux_.SendEnter(ctx_, *pane).error()));
  EXPECT_TRUE(isNotRunning(tmux_.SessionEnvironment(ctx_, server_.name(), "VANTLE_HOME").error()));
}

TEST_F(TmuxControllerRealTest, AGoneWindowIsAGonePaneWhileTheSessionLives) {
  ASSERT_TRUE(tmux_.NewSession(ctx_, Options("cat")));
  // Window 1 runs sleep, so the session survives once window 0 is killed.
  ASSERT_TRUE(server_.Run({"new-window", "-d", "-t", server_.name(), "exec sleep 600"}));
  ASSERT_TRUE(
      WaitUntil([&] { return tmux_.PaneCurrentCommand(ctx_, PaneOf()).value_or("") == "cat"; }));
  ASSERT_TRUE(WaitUntil([&] {
    return tmux_.PaneCurrentCommand(ctx_, server_.name() + ":1.0").value_or("") == "sleep";
  }));
  ASSERT_TRUE(server_.Run({"kill-window", "-t", server_.name() + ":0"}));
  ASSERT_EQ(tmux_.HasSession(ctx_, server_.name()).value_or(false), true);
  // tmux (3.3a at least) answers display-message about window 1 now: that
  // is no answer about the pane asked for, which is gone.
  Result<std::string> gone = tmux_.PaneCurrentCommand(ctx_, PaneOf());
  // On success the value is printed to show which pane's command came back.
  ASSERT_FALSE(gone) << *gone;
  EXPECT_TRUE(isNotRunning(gone.error())) << gone.error().message();
  EXPECT_EQ(tmux_.PaneCurrentCommand(ctx_, server_.name() + ":1.0").value_or(""), "sleep");
  // A pane index that never existed in a live window also maps to not-running.
  EXPECT_TRUE(isNotRunning(tmux_.PaneCurrentCommand(ctx_, server_.name() + ":1.7").error()));
}

TEST_F(TmuxControllerRealTest, AnExitedServerIsNoSessionAndNoError) {
  ASSERT_TRUE(tmux_.NewSession(ctx_, Options("cat")));
  // The server's own pid, read so the test can wait for the process to end, not just for
  // kill-server to return.
  Result<std::string> pid = server_.Run({"display-message", "-p", "#{pid}"});
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(server_.Run({"kill-server"}));
  // kill-server returns before the server has gone; a client that reaches a
  // server still on its way out hears "server exited unexpectedly" instead.
  ASSERT_TRUE(WaitUntil([&] { return !processRunning(std::stoi(*pid)); }));
  // Once the server has ended, its "no server running" or missing-socket answer counts as no
  // session, not as an error.
  Result<bool> has = tmux_.HasSession(ctx_, server_.name());
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_FALSE(*has);
}

TEST_F(TmuxControllerRealTest, WorkingDirectoryEndingInASemicolonAndThePipeForm) {
  // The directory name ends in ';', which tmux could take as a separator when -c is followed by
  // further arguments and the chained pipe-pane command.
  const std::string dir = tmp_.Join("d;");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string piped = tmp_.Join("piped");
  // The pane's shell records its working directory before running cat, so the test can check that
  // -c arrived intact.
  TmuxNewSessionOptions options = Options("pwd >'" + tmp_.Join("cwd") + "'; cat");
  options.WorkingDir = dir;
  options.OutputPipeCommand = "cat >>'" + piped + "'";
  Status created = tmux_.NewSession(ctx_, options);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(tmp_.Join("cwd")) == dir + "\n"; }))
      << ReadFileOrEmpty(tmp_.Join("cwd"));
  ASSERT_TRUE(WaitUntil([&] { return tmux_.PaneCurrentCommand(ctx_, PaneOf()).value_or("") == "cat"; }));
  ASSERT_TRUE(tmux_.SendLiteral(ctx_, PaneOf(), "through-the-pipe"));
  ASSERT_TRUE(tmux_.SendEnter(ctx_, PaneOf()));
  // The typed text reaching the pipe file shows that the chained pipe-pane command took effect.
  EXPECT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(piped).find("through-the-pipe") != std::string::npos; }))
      << ReadFileOrEmpty(piped);
}

// tmux expands new-session's -c as a format and pipe-pane's command as a
// format and with strftime; the launch command, the -e values and literal
// keys it takes as they are. Names that would be expanded arrive unchanged.
TEST_F(TmuxControllerRealTest, FormatAndTimeCharactersReachTheShellUnchanged) {
  // The name combines a session format, a time format, a brace format, a command format, doubled
  // characters and a trailing lone '%'.
  const std::string odd = "a#S%dq #{session_name} #(true) ## %% %";
  const std::string dir = tmp_.Join(odd);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp_.Join("vantle/" + odd).c_str(), 0700), 0);
  // Placing the pipe's log path inside the odd directory makes the pipe command carry the same
  // characters through tmux's format and strftime expansion.
  const std::string piped = tmp_.Join("vantle/" + odd + "/piped");
  TmuxNewSessionOptions options =
      Options("{ pwd; printf '%s\\n' \"$VANTLE_HOME\"; } >'" + tmp_.Join("seen") + "'; cat");
  options.WorkingDir = dir;
  options.VantleHome = tmp_.Join("vantle/" + odd);
  options.OutputPipeCommand = "cat >>'" + piped + "'";
  Status created = tmux_.NewSession(ctx_, options);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(WaitUntil([&] { return FileLines(tmp_.Join("seen")) == Lines{dir, options.VantleHome}; }))
      << ReadFileOrEmpty(tmp_.Join("seen"));
  ASSERT_TRUE(WaitUntil([&] { return tmux_.PaneCurrentCommand(ctx_, PaneOf()).value_or("") == "cat"; }));
  // The home as the session holds it, read back unchanged; a variable it
  // has not is none.
  Result<std::optional<std::string>> home =
      tmux_.SessionEnvironment(ctx_, server_.name(), "VANTLE_HOME");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, options.VantleHome);
  Result<std::optional<std::string>> unset =
      tmux_.SessionEnvironment(ctx_, server_.name(), "VANTLE_NOT_SET_HERE");
  ASSERT_TRUE(unset) << unset.error().message();
  EXPECT_EQ(*unset, std::nullopt);
  // Literal keys are not expanded, so the format characters reach cat and then the pipe file as
  // typed.
  const std::string typed = "typed #S %d #{pane_id}";
  ASSERT_TRUE(tmux_.SendLiteral(ctx_, PaneOf(), typed));
  ASSERT_TRUE(tmux_.SendEnter(ctx_, PaneOf()));
  EXPECT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(piped).find(typed) != std::string::npos; }))
      << ReadFileOrEmpty(piped);
}

TEST_F(TmuxControllerRealTest, PanesStartWithNoBlockedSignals) {
  // As from the daemon's threads, which block SIGINT and SIGTERM: tmux hands
  // the mask it starts with on to every pane, whose runtime would then ignore
  // Ctrl-C.
  Status created;
  // The mask is set in a thread, and every thread it starts inherits it, so the controller must
  // clear it for the child it runs; otherwise tmux would pass it on to the pane.
  std::thread blocked([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    created = tmux_.NewSession(ctx_, Options("cat"));
  });
  // Joined before the assertion so that created is written before it is read.
  blocked.join();
  ASSERT_TRUE(created) << created.error().message();
  // Until the pane's process has started its command it is still tmux's
  // child, with the mask tmux holds around the fork.
  ASSERT_TRUE(
      WaitUntil([&] { return tmux_.PaneCurrentCommand(ctx_, PaneOf()).value_or("") == "cat"; }));
  // pane_pid is the pane's first process, which after exec is cat.
  Result<std::string> pid = server_.Run({"display-message", "-t", PaneOf(), "-p", "#{pane_pid}"});
  ASSERT_TRUE(pid) << pid.error().message();
  // display-message ends its output with a newline, which is trimmed off before the /proc path is
  // built.
  std::string status = ReadFileOrEmpty("/proc/" + std::string(TrimASCIISpace(*pid)) + "/status");
  // The SigBlk line is a hex mask of blocked signals; with no bits set, neither SIGINT nor SIGTERM
  // is blocked.
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
}

}  // namespace tmux_controller_test
}  // namespace vantle::bus
