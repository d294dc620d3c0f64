// The built executable's daemon (`vantle bus run`) starting transient
// runtimes in real tmux: a Vantle home with one agent profile, a stand-in
// runtime, owner calls over the socket, the daemon's log events and the
// stored runtime rows. Runtimes outlive the daemon; their tmux servers live in
// tmux's default socket directory and are killed after the test.
#ifndef VANTLE_TESTING_RUNTIME_PROCESS_DAEMON_H_
#define VANTLE_TESTING_RUNTIME_PROCESS_DAEMON_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "home/paths.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

// A Vantle home with the agent profile yourhandle.reviewer and a library
// sync root (so that started runtimes get an env), HOME a fresh directory
// whose .local/bin holds the stand-in runtime "claude", and a 0700 working
// directory. Every runtime's tmux server is killed after the test.
class RuntimeProcessDaemonTest : public ::testing::Test {
 protected:
  static constexpr char kReviewer[] = "yourhandle.reviewer";

  void SetUp() override;
  void TearDown() override;

  // Runs the daemon (the n-th time) and waits until it serves; reads the
  // owner capability it wrote.
  void RunDaemon(int n);
  // kill -TERM, and the wait until it has gone.
  void TerminateDaemon();

  // op with params as the owner confined to yourhandle.reviewer; the result,
  // or null after failing the test on an error reply.
  nlohmann::json Call(const std::string& op, const nlohmann::json& params);
  // runtime.start of the stand-in with role; the runtime record of the reply
  // (an empty object after a failure). Its tmux server is killed after the test.
  nlohmann::json Start(const std::string& role);

  // Runs sql on a connection of the test's own.
  void Exec(const std::string& sql);
  // The run ids, and the session names, of the stored runtime rows.
  std::set<std::string> StoredRunIDs();
  std::set<std::string> StoredSessions();
  // The data of every daemon log line of event, in order.
  std::vector<nlohmann::json> Events(const std::string& event);
  // The seven keys of a runtime's log lines.
  static nlohmann::json SevenKeys(const nlohmann::json& runtime);
  // Whether the runtime's private tmux server (in tmux's default socket
  // directory) answers for its session.
  static bool ServerRuns(const std::string& session);
  // The sessions of the runtime tmux servers ("vantle-run-...") in tmux's
  // default socket directory that answer and whose session's VANTLE_HOME is
  // this home.
  std::set<std::string> HomeServers() const;
  // True when no tmux client (a tmux process that is not a server, which
  // leads a session of its own) is left creating a session of this home, nor
  // a child of a daemon of this home that has not become tmux yet: a daemon
  // killed in the middle of a session's creation leaves its tmux command
  // running. Call it while no daemon of this home runs. Linux only (reads
  // /proc).
  bool HomeTmuxClientsGone() const;

  TempDir tmp_;
  std::string home_;
  bus::Paths paths_;
  std::string claude_;                      // the stand-in runtime
  std::map<std::string, std::string> env_;  // HOME and KESTRUNE_HOME of every child
  std::unique_ptr<RunningDaemon> daemon_;
  std::string owner_;  // the owner capability
  std::set<std::string> sessions_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_RUNTIME_PROCESS_DAEMON_H_
