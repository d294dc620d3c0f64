// Private tmux servers for tests: one "-L vantle-t..." server per test, with
// a home of its own (no .tmux.conf), killed and its socket removed when the
// test ends; and the stand-in coding-assistant runtime that panes start.
#ifndef VANTLE_TESTING_TMUX_SERVER_H_
#define VANTLE_TESTING_TMUX_SERVER_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

// A tmux session name (also its server's socket name) unique to one test,
// with HOME pointing at a fresh directory under the test's TempDir for as long
// as it lives. The destructor kills the server and unlinks its socket.
class TmuxTestServer {
 public:
  // home becomes HOME; it is created (0700) when missing.
  explicit TmuxTestServer(const std::string& home);
  ~TmuxTestServer();
  TmuxTestServer(const TmuxTestServer&) = delete;
  TmuxTestServer& operator=(const TmuxTestServer&) = delete;

  // "vantle-t" and 12 random hex digits.
  const std::string& name() const { return name_; }
  // Runs tmux -L name() with args directly (for what the controller does not
  // offer); tmux's combined output, or why it failed (a non-zero exit too).
  Result<std::string> Run(const std::vector<std::string>& args) const;
  // The socket file of the server.
  std::string SocketPath() const;

 private:
  std::string name_;
  ScopedEnv home_;
};

// What a stand-in runtime does once it has logged its start. tmux names a
// pane's command after argv[0] of the terminal's foreground process group
// leader: "sh" for these /bin/sh scripts.
enum class StandInRuntime {
  // Prints a second line 200 ms after the banner (so a settle wait ends
  // soon), then writes each line it reads to logDir/lines; the pane shows
  // "sh", one of the script's expected names.
  kReadsLines,
  // Hands the terminal to a process group of its own that runs sleep 30
  // (job control: setpgid and tcsetpgrp for the child): the pane shows
  // "sleep", a busy pane.
  kBusy,
  // Reads one line (a new runtime's startup instruction) into logDir/lines,
  // then runs sleep 2 in a process group of its own with the terminal (the
  // pane shows "sleep", a busy pane), then goes on as kReadsLines.
  kBusyAfterInput,
  // Its only exec line names a program it never runs, so that program is its
  // one expected script name; then sleeps 30 s in the pane's group: the pane
  // shows "sh", never the runtime.
  kNeverShows,
  // The same exec line, then exits 0 at once: the pane and session close.
  kExitsAtOnce,
};

// The program the exec line of kNeverShows and kExitsAtOnce names.
inline constexpr char kStandInUnstartedProgram[] = "vantle-stand-in-unstarted";

// Writes a stand-in runtime at path (0755): a /bin/sh script that writes its
// arguments ($0 first, one a line) to logDir/argv and its exact environment
// to logDir/env, prints a banner line, then behaves as kind says.
void WriteStandInRuntime(const std::string& path, const std::string& logDir,
                         StandInRuntime kind = StandInRuntime::kReadsLines);

// The lines of a file; empty when it cannot be read.
std::vector<std::string> FileLines(const std::string& path);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_TMUX_SERVER_H_
