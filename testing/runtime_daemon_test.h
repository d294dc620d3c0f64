// A real daemon that starts transient runtimes: the managed-session daemon
// of ManagedSessionDaemonTest with the agent profile yourhandle.reviewer
// (profile-only bot "reviewer"), a 0700 working directory, stand-in runtimes of every kind
// on HOME's .local/bin (each logging to a directory of its own) and a poll
// interval of 250 ms. Every tmux server a start reply or a stand-in names is
// killed after the daemon closed (runtimes outlive the daemon).
#ifndef VANTLE_TESTING_RUNTIME_DAEMON_TEST_H_
#define VANTLE_TESTING_RUNTIME_DAEMON_TEST_H_

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/local_bus_daemon.h"
#include "testing/tmux_server.h"

namespace vantle::testing {

class RuntimeDaemonTest : public ManagedSessionDaemonTest {
 protected:
  static constexpr char kReviewer[] = "yourhandle.reviewer";

  void PrepareHome() override;
  void ConfigureDaemon(DaemonOptions& options) override;
  void TearDown() override;

  // runtime.start as the owner confined to profile, with cwd the working
  // directory and runtime_command ["claude"] unless params name others.
  SocketResponse Start(const std::string& profile,
                       nlohmann::json params = nlohmann::json::object());
  // Start's result, failing the test on an error reply.
  nlohmann::json StartOK(const std::string& profile,
                         nlohmann::json params = nlohmann::json::object());

  // The stand-in of kind on HOME's .local/bin ("claude" for kReadsLines).
  std::string StandIn(StandInRuntime kind) const;
  // The directory the stand-in of kind logs to.
  std::string StandInLog(StandInRuntime kind) const;
  // The tmux session (and server) the stand-in of kind last ran in, from the
  // TMUX variable of its environment; "" before it ran. Remembered for
  // clean-up.
  std::string StandInSession(StandInRuntime kind);

  // The rows of transient_runtimes.
  int64_t Rows() { return Count("SELECT COUNT(*) FROM transient_runtimes"); }
  // The data of every log line of event, in order.
  std::vector<nlohmann::json> EventData(const std::string& event);

  // Kills a runtime's tmux server after the test.
  void Remember(const std::string& session);

  std::string cwd_;

 private:
  std::mutex mu_;
  std::vector<std::string> servers_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_RUNTIME_DAEMON_TEST_H_
