/*
 * Tests the uninstall run against a temporary home. The tests check step order and statuses, which
 * failures end the run and which let it go on, what is left on disk, and how managed sessions are
 * stopped through tmux or through a running daemon. The fixture scripts PATH lookups and child
 * commands, recording each command line, and uses a scripted Linux service host that records
 * systemctl calls. Tests read results mostly through Summary's "name status" strings. Two tests
 * use real processes: private tmux servers, and a local bus daemon fixture.
 */
#include "service/uninstall_perform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "home/paths.h"
#include "service/daemon_profile_calls.h"
#include "session/session_records.h"
#include "sync/sync_config.h"
#include "testing/cli_process.h"
#include "testing/local_bus_daemon.h"
#include "testing/scoped_env.h"
#include "testing/scripted_service_host.h"
#include "testing/scripted_tmux.h"
#include "testing/temp_dir.h"
#include "testing/tmux_server.h"

namespace vantle::service {
namespace uninstall_perform_test {

using ::vantle::testing::PathExists;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::ScriptedTmux;
using ::vantle::testing::TempDir;
using ::vantle::testing::TmuxTestServer;
using ::vantle::testing::ToolExit;
using ::vantle::testing::WriteFileOrDie;

// A Vantle home h (with its bus directory) and a Kestrune home k under a test
// directory that is also HOME; a Linux service host whose unit directory is
// in the test directory; children and lookups scripted, no owner identity
// unless a test gives one.
class UninstallPerformTest : public ::testing::Test {
 protected:
  UninstallPerformTest() {
    // The bus directory exists before ResolvePaths, so paths_ points inside a real tree.
    std::filesystem::create_directories(h_ + "/bus");
    std::filesystem::create_directories(k_);
    // Gives the Kestrune home content, so its removal reports "removed" rather than "skipped".
    WriteFileOrDie(k_ + "/registry.json", "{}");
    paths_ = *bus::ResolvePaths(h_);
    service_.isLinux = true;
    service_.env["XDG_CONFIG_HOME"] = tmp_.Join("cfg");
    host_.service = &service_;
    // No owner identity by default, so session stops go through tmux unless a test replaces this.
    host_.ownerAuth = [](const bus::Paths&) -> Result<bus::SocketAuth> {
      return Fail("owner capability unavailable");
    };
    host_.claudeConfigDir = tmp_.Join("claude-config");
    host_.commands.uninstallLookPath = [this](std::string_view name) -> Result<std::string> {
      // claude resolves only while claudeOnPath_ is true; npm always resolves; any other name
      // fails with a not-found error.
      if (name == "claude" && claudeOnPath_) return std::string("/stand-in/claude");
      if (name == "npm") return std::string("/stand-in/npm");
      return Fail(std::string("exec: \"") + std::string(name) + "\": not found");
    };
    host_.commands.uninstallCommandRunner = [this](const Context&, const std::string& program,
                                                   const std::vector<std::string>& args) {
      // Each call is recorded as program and arguments joined by spaces, so ran_ shows the exact
      // commands and their order.
      std::string line = program;
      for (const std::string& a : args) line += " " + a;
      ran_.push_back(line);
      childCommandOutput out;
      // Only the command line equal to failing_ fails, printing output and returning an exit
      // error. Every other command succeeds with no output.
      if (line == failing_) {
        out.output = "plugin not installed\n";
        out.error = Error("exit status 1");
      }
      return out;
    };
  }

  // A session record of profile team.alpha with tmux session name.
  bus::SessionRecord Record(const std::string& sessionName) {
    // Registers a real record on disk, so the stop step lists it the same way it lists real
    // sessions.
    Result<bus::SessionRecord> record = bus::RegisterSession(paths_, {.Profile = "team.alpha",
                                                                      .BotName = "scribe",
                                                                      .ScopeType = "profile",
                                                                      .ScopeID = "team.alpha",
                                                                      .SessionName = sessionName});
    EXPECT_TRUE(record) << record.error().message();
    return record ? *record : bus::SessionRecord{};
  }

  uninstallResult Run(const uninstallOptions& options = {}) {
    // A fresh result holding only the two homes. Options default to running every step.
    uninstallResult result{.Home = h_, .KestruneHome = k_};
    performUninstall(host_, Context::Background(), result, options);
    return result;
  }

  static std::vector<std::string> Summary(const uninstallResult& result) {
    std::vector<std::string> out;
    // "name status" strings keep order comparisons short and readable.
    for (const uninstallAction& a : result.Actions) out.push_back(a.Name + " " + a.StatusWord);
    return out;
  }

  TempDir tmp_;
  // Declared after tmp_ and before h_ and k_, so HOME is set to a directory that already exists,
  // and both homes are built from it in member order.
  ScopedEnv home_{"HOME", tmp_.path()};
  std::string h_ = tmp_.Join("h");
  std::string k_ = tmp_.Join("k");
  bus::Paths paths_;
  ScriptedServiceHost service_;
  uninstallHost host_;
  // Switches the claude lookup off for tests that need "claude not found".
  bool claudeOnPath_ = true;
  // An exact command line, program included, that the runner makes fail.
  std::string failing_;
  std::vector<std::string> ran_;
};

TEST_F(UninstallPerformTest, RunsEveryStepInOrderAndGoesOnPastLaterFailures) {
  // One of the plugin folders exists, so the first plugin-file action is "removed" and the other
  // four are "skipped".
  std::filesystem::create_directories(tmp_.Join("claude-config/skills/vantle"));
  // A socket path that cannot be removed: the reclaim warns and the run goes on.
  std::filesystem::create_directories(paths_.Socket + "/busy");
  // The second plugin command fails, which checks that the third and fourth still run.
  failing_ = "/stand-in/claude plugin uninstall kestrune@kestrune-plugins";

  uninstallResult result = Run();
  EXPECT_EQ(Summary(result), (std::vector<std::string>{
                                 "stop_managed_sessions skipped",
                                 "purge_sync_root skipped",
                                 "uninstall_daemon removed",
                                 "reclaim_daemon_socket warning",
                                 "remove_vantle_home removed",
                                 "remove_kestrune_home removed",
                                 "remove_plugin_files removed",
                                 "remove_plugin_files skipped",
                                 "remove_plugin_files skipped",
                                 "remove_plugin_files skipped",
                                 "remove_plugin_files skipped",
                                 "uninstall_claude_plugins removed",
                                 "uninstall_claude_plugins error",
                                 "uninstall_claude_plugins removed",
                                 "uninstall_claude_plugins removed",
                                 "uninstall_cli removed",
                             }));
  // OK is cleared by the "error" action; a "warning" alone leaves it set.
  EXPECT_FALSE(result.OK);  // the failed plugin command; the warning alone would not clear it
  EXPECT_EQ(result.Actions[0].Message, "no managed sessions recorded");
  EXPECT_EQ(result.Actions[1].Message, "library sync is not configured");
  EXPECT_EQ(result.Actions[2].Detail->value("service_manager", ""), "systemd");
  EXPECT_EQ(result.Actions[3].Path, paths_.Socket);
  EXPECT_EQ(result.Actions[3].Error,
            "daemon socket path " + paths_.Socket +
                " is a directory, not a socket; move it out of the way and try again");
  // Index 12 is the second of the four plugin commands, following six earlier steps and five
  // plugin-file actions.
  const uninstallAction& failed = result.Actions[12];
  EXPECT_EQ(failed.Args, (std::vector<std::string>{"/stand-in/claude", "plugin", "uninstall",
                                                   "kestrune@kestrune-plugins"}));
  EXPECT_EQ(failed.Error,
            "/stand-in/claude plugin uninstall kestrune@kestrune-plugins: exit status 1\n"
            "plugin not installed");
  EXPECT_EQ(EncodeJSON(*failed.Detail), R"({"output":"plugin not installed"})");
  // The first plugin command printed nothing, so no Detail object was made.
  EXPECT_FALSE(result.Actions[11].Detail);  // no output, no detail
  // The commands ran in this order, and npm ran last, after the plugin failure.
  EXPECT_EQ(ran_, (std::vector<std::string>{
                      "/stand-in/claude plugin uninstall vantle@vantle-plugins",
                      "/stand-in/claude plugin uninstall kestrune@kestrune-plugins",
                      "/stand-in/claude plugin marketplace remove vantle-plugins",
                      "/stand-in/claude plugin marketplace remove kestrune-plugins",
                      "/stand-in/npm uninstall -g @vantle/cli",
                  }));
  EXPECT_FALSE(PathExists(h_));
  EXPECT_FALSE(PathExists(k_));
  EXPECT_FALSE(PathExists(tmp_.Join("claude-config/skills/vantle")));
  // Both calls happened, and the unit directory lies under the test directory.
  EXPECT_EQ(service_.systemctlCalls.size(), 2u);  // disable --now, daemon-reload
}

TEST_F(UninstallPerformTest, LinkedSocketPathIsRemovedWithoutTouchingItsTarget) {
  const std::string outside = tmp_.Join("outside");
  std::filesystem::create_directories(outside);
  WriteFileOrDie(outside + "/keep", "kept");
  // A symlink at the socket path pointing outside the homes.
  ASSERT_EQ(::symlink(outside.c_str(), paths_.Socket.c_str()), 0);

  uninstallResult result = Run();
  ASSERT_GE(result.Actions.size(), 4u);
  // Action 3 is the reclaim, after stop, purge and service removal.
  EXPECT_EQ(result.Actions[3].Name + " " + result.Actions[3].StatusWord,
            "reclaim_daemon_socket removed");
  EXPECT_TRUE(result.Actions[3].Error.empty()) << result.Actions[3].Error;
  EXPECT_FALSE(PathExists(h_));
  // The link was removed but not followed: the file in its target is unchanged.
  EXPECT_EQ(testing::ReadFileOrEmpty(outside + "/keep"), "kept");
}

TEST_F(UninstallPerformTest, SkipsAndMissingProgramsAreRecorded) {
  claudeOnPath_ = false;
  // The npm path is relative and does not exist, so it cannot resolve, and claude is off PATH.
  uninstallResult withoutClaude = Run({.NPM = "./no/such/npm"});
  ASSERT_GE(withoutClaude.Actions.size(), 2u);
  // The plugin commands are second to last and the CLI is last, which holds because the
  // plugin-file actions come before them.
  const uninstallAction& plugins = withoutClaude.Actions[withoutClaude.Actions.size() - 2];
  EXPECT_EQ(plugins.Name, "uninstall_claude_plugins");
  EXPECT_EQ(plugins.StatusWord, "skipped");
  EXPECT_EQ(plugins.Message, "claude not found on PATH");
  const uninstallAction& cli = withoutClaude.Actions.back();
  EXPECT_EQ(cli.StatusWord, "error");
  EXPECT_EQ(cli.Args,
            (std::vector<std::string>{"./no/such/npm", "uninstall", "-g", "@vantle/cli"}));
  // The message begins with the resolver's error text. The exact path part is not pinned.
  EXPECT_TRUE(cli.Error.starts_with("executable must exist: ")) << cli.Error;
  EXPECT_FALSE(withoutClaude.OK);

  // This second run follows the first, which already removed both homes, so the home removals are
  // skipped.
  uninstallResult skipped = Run({.SkipCLI = true, .SkipPlugins = true, .KeepSyncRoot = true});
  EXPECT_EQ(Summary(skipped), (std::vector<std::string>{
                                  "stop_managed_sessions skipped",
                                  "purge_sync_root skipped",
                                  "uninstall_daemon removed",
                                  "reclaim_daemon_socket removed",
                                  "remove_vantle_home skipped",
                                  "remove_kestrune_home skipped",
                                  "remove_plugins skipped",
                                  "uninstall_cli skipped",
                              }));
  // Skips and a missing path leave OK true.
  EXPECT_TRUE(skipped.OK);
  EXPECT_EQ(skipped.Actions[1].Message, "--keep-sync-root set");
  // Action 4 is the Vantle home, which the earlier run deleted.
  EXPECT_EQ(skipped.Actions[4].Message, "path does not exist");
}

TEST_F(UninstallPerformTest, StepsThatEndTheRun) {
  // A service manager that fails: nothing after the service removal runs.
  service_.systemctl = [](const std::vector<std::string>&) { return ToolExit(1, "boom"); };
  uninstallResult serviceFailed = Run();
  EXPECT_EQ(Summary(serviceFailed),
            (std::vector<std::string>{"stop_managed_sessions skipped", "purge_sync_root skipped",
                                      "uninstall_daemon error"}));
  EXPECT_FALSE(serviceFailed.OK);
  // The run ended at the service removal, so the home is still there.
  EXPECT_TRUE(PathExists(h_));

  // A session record that cannot be read fails the listing before anything goes.
  ::mkdir(paths_.Sessions.c_str(), 0700);
  // Unparseable content with mode 0, so the record cannot be listed.
  WriteFileOrDie(paths_.Sessions + "/sess_broken.json", "{not json", 0);
  // Still after the failed run above, so the home exists, and the listing failure now ends the run
  // at its first step.
  uninstallResult listingFailed = Run();
  EXPECT_EQ(Summary(listingFailed), (std::vector<std::string>{"stop_managed_sessions error"}));
  EXPECT_FALSE(listingFailed.Actions[0].Error.empty());
  EXPECT_TRUE(PathExists(paths_.Sessions + "/sess_broken.json"));
  // Nothing was deleted, not even the Kestrune home.
  EXPECT_TRUE(PathExists(k_));
}

TEST_F(UninstallPerformTest, SessionsGoThroughTmuxWhenTheDaemonCannotStopThem) {
  // The owner identity is there but no daemon answers.
  host_.ownerAuth = [](const bus::Paths&) -> Result<bus::SocketAuth> {
    // An identity is returned, so callSocket is tried. With no daemon the call fails and each
    // record falls back to tmux.
    return bus::SocketAuth{.Mode = "owner", .Capability = "cap_x"};
  };
  std::vector<std::string> killed;
  int made = 0;
  // Counts factory calls, to show the controller is made once per stop.
  host_.newUninstallTmuxController = [&]() -> std::unique_ptr<bus::TmuxController> {
    ++made;
    auto tmux = std::make_unique<ScriptedTmux>();
    tmux->killSession = [&](const Context&, const std::string& session) -> Status {
      killed.push_back(session);
      // The error for a session that is not running is matched with Is, so it is counted as
      // already missing.
      if (session == "vantle-gone") return Fail(bus::errTmuxSessionNotRunning());
      if (session == "vantle-stuck") return Fail("tmux exited 1");
      return Ok();
    };
    return tmux;
  };
  Record("vantle-live");
  Record("vantle-gone");
  uninstallAction ok = stopManagedSessionsForUninstall(host_, Context::Background(), paths_);
  EXPECT_EQ(ok.StatusWord, "removed");
  EXPECT_EQ(EncodeJSON(*ok.Detail),
            R"({"already_missing":1,"killed_tmux":1,"records":2,"stopped_via_daemon":0})");
  EXPECT_EQ(made, 1);

  // The two earlier records stay on disk, so the second stop sees four: live and gone succeed
  // again, stuck and unnamed fail.
  bus::SessionRecord stuck = Record("vantle-stuck");
  bus::SessionRecord unnamed = Record("");
  uninstallAction failed = stopManagedSessionsForUninstall(host_, Context::Background(), paths_);
  EXPECT_EQ(failed.StatusWord, "error");
  // Failures in record order (by session id), joined.
  std::vector<std::string> texts = {"vantle-stuck: tmux exited 1",
                                    unnamed.SessionID + ": missing tmux session name"};
  // Records come back ordered by session id, so the expected join follows whichever id sorts
  // first.
  if (unnamed.SessionID < stuck.SessionID) std::swap(texts[0], texts[1]);
  EXPECT_EQ(failed.Error, texts[0] + "; " + texts[1]);
  // The record count includes the successful records as well as the failed ones.
  EXPECT_EQ(failed.Detail->at("records"), 4);
}

TEST_F(UninstallPerformTest, ConfiguredSyncIsLoggedOutAndPurged) {
  ::mkdir((h_ + "/sync").c_str(), 0700);
  const std::string root = tmp_.Join("docs");
  // A config with a root but no credentials. The base URL is never contacted.
  sync::Config config{.Version = 1, .BaseURL = "https://sync.invalid", .Root = root};
  WriteFileOrDie(sync::configPath(paths_), EncodeJSON(sync::configJSON(config)));
  // No credentials: nothing to revoke, so no request leaves the process.
  uninstallAction action = purgeSyncRootForUninstall(host_, Context::Background(), paths_);
  EXPECT_EQ(action.StatusWord, "removed") << action.Error;
  EXPECT_EQ(action.Path, root);
  EXPECT_EQ(EncodeJSON(*action.Detail),
            R"({"removed":true,"serverRevoked":false,"purgedLocal":true})");
  // The logout removed the sync config, which is why the next call reports sync as not configured.
  EXPECT_FALSE(PathExists(sync::configPath(paths_)));

  EXPECT_EQ(purgeSyncRootForUninstall(host_, Context::Background(), paths_).Message,
            "library sync is not configured");
}

// The default controller against real private tmux servers: two of three
// recorded sessions run, the third's server is gone.
TEST_F(UninstallPerformTest, DefaultControllerKillsRunningServers) {
  // Both are cleared for the test, so tmux commands do not follow the surrounding environment's
  // socket settings.
  ScopedEnv tmuxTmp("TMUX_TMPDIR", std::nullopt);
  ScopedEnv insideTmux("TMUX", std::nullopt);
  // Two servers, each of which gets one session named after the server.
  TmuxTestServer first(tmp_.path());
  TmuxTestServer second(tmp_.path());
  for (TmuxTestServer* server : {&first, &second}) {
    Result<std::string> started =
        server->Run({"new-session", "-d", "-s", server->name(), "sleep 60"});
    ASSERT_TRUE(started) << started.error().message();
  }
  Record(first.name());
  Record(second.name());
  // No server has this name, so the default controller reports it as not running and it is counted
  // as already missing.
  Record("vantle-t000000000000");
  // Forces the default controller instead of a scripted one.
  host_.newUninstallTmuxController = defaultUninstallTmuxController;
  uninstallAction action = stopManagedSessionsForUninstall(host_, Context::Background(), paths_);
  EXPECT_EQ(action.StatusWord, "removed") << action.Error;
  EXPECT_EQ(EncodeJSON(*action.Detail),
            R"({"already_missing":1,"killed_tmux":2,"records":3,"stopped_via_daemon":0})");
  // has-session fails on both servers after the kill.
  EXPECT_FALSE(first.Run({"has-session", "-t", first.name()}));
  EXPECT_FALSE(second.Run({"has-session", "-t", second.name()}));
}

// A running daemon stops the sessions itself, with the reason "uninstall";
// tmux is not asked.
class UninstallDaemonSessionsTest : public ::vantle::testing::LocalBusDaemonTest {};

TEST_F(UninstallDaemonSessionsTest, RunningDaemonStopsEveryRecordedSession) {
  // Registered while the fixture's daemon is running, so sessions.stop can find the record.
  Result<bus::SessionRecord> record =
      bus::RegisterSession(paths_, {.Profile = "acme.worker",
                                    .BotName = "worker",
                                    .ScopeType = "profile",
                                    .ScopeID = "acme.worker",
                                    .SessionName = "vantle-t000000000001"});
  ASSERT_TRUE(record) << record.error().message();
  // A fresh host: only ownerAuth and the tmux factory are set, which is all the stop step reads.
  uninstallHost host;
  host.ownerAuth = [](const bus::Paths& paths) -> Result<bus::SocketAuth> {
    // The identity comes from the owner capability under paths, the same source the daemon checks
    // against.
    std::optional<bus::SocketAuth> owner = ownerAuthFromCapability(paths);
    if (!owner) return Fail("owner capability unavailable");
    return *owner;
  };
  int tmuxKills = 0;
  host.newUninstallTmuxController = [&]() -> std::unique_ptr<bus::TmuxController> {
    auto tmux = std::make_unique<ScriptedTmux>();
    tmux->killSession = [&](const Context&, const std::string&) -> Status {
      ++tmuxKills;
      return Ok();
    };
    return tmux;
  };
  // Bounded like a whole uninstall run, so a daemon that hangs cannot stall the test.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUninstallRunLimit);
  uninstallAction action = stopManagedSessionsForUninstall(host, ctx, paths_);
  cancel();
  EXPECT_EQ(action.StatusWord, "removed") << action.Error;
  EXPECT_EQ(EncodeJSON(*action.Detail),
            R"({"already_missing":0,"killed_tmux":0,"records":1,"stopped_via_daemon":1})");
  // The daemon's reply was OK, so no tmux kill was attempted.
  EXPECT_EQ(tmuxKills, 0);
  Result<bus::SessionRecord> after = bus::ReadSessionRecord(paths_, record->SessionID);
  ASSERT_TRUE(after) << after.error().message();
  // The daemon marked the record dead and logged exactly one session.dead event with the reason
  // that was sent.
  EXPECT_EQ(after->State, "dead");
  std::vector<nlohmann::json> dead = LogEvents("session.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0]["data"]["reason"], "uninstall");
}

}  // namespace uninstall_perform_test
}  // namespace vantle::service
