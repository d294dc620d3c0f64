// A real daemon on a fresh home with three agent profiles, called over its
// socket as the owner: the fixture of the end-to-end message tests.
#ifndef VANTLE_TESTING_LOCAL_BUS_DAEMON_H_
#define VANTLE_TESTING_LOCAL_BUS_DAEMON_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/safe_env.h"
#include "daemon/daemon_start.h"
#include "proto/socket_client.h"
#include "session/session_records.h"
#include "store/bus_time.h"
#include "testing/cli_process.h"
#include "testing/fake_notification_api.h"
#include "testing/profile_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::testing {

using namespace std::chrono_literals;
using ::vantle::bus::Daemon;
using ::vantle::bus::DaemonOptions;
using ::vantle::bus::Paths;
using ::vantle::bus::ResolvePaths;
using ::vantle::bus::SocketAuth;
using ::vantle::bus::SocketRequest;
using ::vantle::bus::SocketResponse;
using ::vantle::bus::StartDaemon;

// A daemon on a fresh home with the agent profiles acme.sender, acme.worker
// and acme.other (no registry bots: each is served by its profile-only bot),
// called over its socket with the owner capability.
class LocalBusDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The base URL written into the three profiles ("" leaves it out).
  virtual std::string ProfileBaseURL() const { return ""; }
  // The name of the Vantle home's directory in the test's TempDir.
  virtual std::string HomeDirName() const { return "h"; }
  // Changes the options the daemon starts with (a notification client, say).
  virtual void ConfigureDaemon(DaemonOptions&) {}
  // Adds to the Vantle home (and the Kestrune home under tmp_) after the three
  // profiles are written and before the daemon starts.
  virtual void PrepareHome() {}

  void TearDown() override;

  // Closes the daemon and starts a new one on the same home with the same
  // options: the next start finds whatever the first one left behind.
  void RestartDaemon();

  // An owner request for op with params, confined to authProfile when not empty.
  SocketRequest OwnerRequest(const std::string& op, const nlohmann::json& params,
                             const std::string& authProfile = "acme.worker") const;

  // Sends op with params as the owner (confined to authProfile when not
  // empty) and returns the decoded response.
  SocketResponse Call(const std::string& op, const nlohmann::json& params,
                      const std::string& authProfile = "acme.worker");

  // The owner's auth object as JSON text, confined to profile when not empty.
  std::string OwnerAuthJSON(const std::string& profile = "acme.worker") const;

  // Writes line (a request and its line feed, sent as given) on a fresh
  // connection and returns the raw response line, or "" when none came in 20 s.
  std::string RawCall(const std::string& line) const;

  // The response's result (an object) as plain JSON; null on an error reply.
  static nlohmann::json ResultOf(const SocketResponse& response);

  static void ExpectError(const SocketResponse& response, const std::string& code,
                          const std::string& message, bool retryable = false);

  // One integer from the store, read on the daemon's own connection.
  int64_t Count(const std::string& sql);

  // The log lines whose msg is event, decoded.
  std::vector<nlohmann::json> LogEvents(const std::string& event);

  nlohmann::json SendParams(std::vector<std::string> to, const std::string& content,
                            const std::string& key = "");

  // Sends one message from acme.sender to acme.worker and returns its id.
  std::string SendToWorker(const std::string& content = "please look");

  // A cloud-backed row of kind for acme.worker, as the notification intake
  // would mirror it.
  void InsertCloudMessage(const std::string& kind, const std::string& id, const std::string& state,
                          const std::string& holder, Time lease, const std::string& refs = "{}");

  // The same for the bot botName of profile, created at createdAt.
  void InsertCloudMessageFor(const std::string& profile, const std::string& botName,
                             const std::string& kind, const std::string& id,
                             const std::string& state, const std::string& holder, Time lease,
                             const std::string& refs, Time createdAt);

  TempDir tmp_;
  Paths paths_;
  std::shared_ptr<Daemon> daemon_;
  std::string owner_;

 private:
  // Starts daemon_ on paths_ with ConfigureDaemon's options and reads the
  // owner capability.
  void StartTestDaemon();
};

// Kills the private tmux server of a managed session named name (nothing
// when empty) and removes its socket.
void KillSessionServer(const std::string& name);

// The same daemon with managed sessions: the agent profile team.alpha (base
// URL the fake notification API on 127.0.0.1) served by the registry bot
// "scribe" (managed session enabled, runtime claude, no brain_ref), the bot
// "quill" of acme.other with managed sessions disabled, an existing Kestrune
// home, HOME a fresh directory without .tmux.conf whose .local/bin holds the
// stand-in runtime as "claude" (logging under RuntimeLog()), sessions
// launched with the built vantle program, through SettledLaunchTmux, and no
// submit delay. Every tmux server a session record names is killed and its
// socket removed afterwards.
class ManagedSessionDaemonTest : public LocalBusDaemonTest {
 protected:
  void PrepareHome() override;

  void ConfigureDaemon(DaemonOptions& options) override;

  void TearDown() override;

  // Kills the private tmux server of a session and removes its socket.
  static void KillServer(const std::string& name) { KillSessionServer(name); }

  // Whether the private tmux server of a session answers.
  static bool ServerRuns(const std::string& name);

  // The fake notification API's URL, the profile's base URL.
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(api_.port()); }
  // Where the stand-in runtime logs its argv, env and the lines typed.
  std::string RuntimeLog() const { return tmp_.Join("runtime-log"); }

  // A session's request for op, with the capability of its record.
  SocketRequest SessionRequest(const ::vantle::bus::SessionRecord& record, const std::string& op,
                               const nlohmann::json& params) const;

  SocketResponse SessionCall(const ::vantle::bus::SessionRecord& record, const std::string& op,
                             const nlohmann::json& params);

  // The record of a session, read from its file.
  ::vantle::bus::SessionRecord Record(const std::string& sessionID);

  FakeNotificationAPI api_{{.AgentSecret = TestAgentSecret()}};
  std::string userHome_;
  std::unique_ptr<ScopedEnv> home_;
  std::string vantleProgram_ = VantleBinary();
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_LOCAL_BUS_DAEMON_H_
