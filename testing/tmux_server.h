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

// Writes the stand-in runtime at path (0755): a /bin/sh script that writes
// its arguments ($0 first, one a line) to logDir/argv, its exact environment
// to logDir/env, and then each line it reads to logDir/lines.
void WriteStandInRuntime(const std::string& path, const std::string& logDir);

// The lines of a file; empty when it cannot be read.
std::vector<std::string> FileLines(const std::string& path);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_TMUX_SERVER_H_
