/*
 * Runs the built vantle binary in child processes against a temporary home, then checks exit
 * codes, stdout JSON, stderr text and the files left behind. The cases cover init creating private
 * directories and keeping owner.cap across runs, health creating nothing, and the argument and
 * owner checks of repair. They also cover the daemon serving health and refusing a second
 * instance, clean shutdown on signals, and the refusal of a secret-like home.
 */
#include "cmd/bus_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/cli_process.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace bus_commands_test {

using testing::CLIResult;
using testing::PathExists;
using testing::RunVantle;
using testing::RunningDaemon;
using testing::WaitUntil;

// lstat checks the path's own mode rather than a link target's, and masking to 07777 keeps only
// the permission bits, so 0700 compares directly.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

SortedJSON ParseOut(const CLIResult& r) {
  // Parses without throwing: a bad document comes back discarded, and the test fails with the raw
  // output.
  SortedJSON doc = SortedJSON::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc;
}

class BusCommandsTest : public ::testing::Test {
 protected:
  // The home is a not-yet-existing path under the temp dir, so tests can check that nothing was
  // created.
  void SetUp() override { home_ = tmp_.Join("h"); }

  void Init() {
    CLIResult r = RunVantle({"bus", "init", "--home", home_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  ::vantle::testing::TempDir tmp_;
  std::string home_;
};

TEST_F(BusCommandsTest, InitCreatesAPrivateHomeAndIsRepeatable) {
  VANTLE_REQUIRE_BINARY();
  CLIResult first = RunVantle({"bus", "init", "--home", home_});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  SortedJSON doc = ParseOut(first);
  const std::string cap = home_ + "/bus/capabilities/owner.cap";
  SortedJSON want = {{"history_path", home_ + "/bus/history.sqlite"},
                     {"home", home_},
                     {"ok", true},
                     {"owner_capability_new", true},
                     {"owner_capability_path", cap},
                     {"schema_version", 1},
                     {"socket_path", home_ + "/daemon.sock"}};
  EXPECT_EQ(doc, want);
  // Keys appear sorted, indented by two blanks.
  EXPECT_TRUE(first.out.starts_with("{\n  \"history_path\": ")) << first.out;

  // Every home directory must be 0700, and the capability and history files 0600.
  for (const std::string dir : {"", "/logs", "/bus", "/bus/ops", "/bus/ops/pending",
                                "/bus/ops/done", "/bus/sessions", "/bus/capabilities",
                                "/bus/private", "/bus/spool"}) {
    EXPECT_EQ(ModeOf(home_ + dir), 0700u) << dir;
  }
  EXPECT_EQ(ModeOf(cap), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/bus/history.sqlite"), 0600u);

  // Saves the token so the second init can be shown to report owner_capability_new false and leave
  // owner.cap unchanged.
  const std::string token = ::vantle::testing::ReadFileOrEmpty(cap);
  CLIResult second = RunVantle({"bus", "init", "--home", home_});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  want["owner_capability_new"] = false;
  EXPECT_EQ(ParseOut(second), want);
  EXPECT_EQ(::vantle::testing::ReadFileOrEmpty(cap), token);
}

TEST_F(BusCommandsTest, InitStopsParsingAtAPositional) {
  VANTLE_REQUIRE_BINARY();
  // "extra" ends the flags, so --home is not read and the default home is used.
  const std::string user = tmp_.Join("user");
  ASSERT_EQ(::mkdir(user.c_str(), 0700), 0);
  // HOME points at a fresh directory, so the default home, HOME/.vantle, lands inside the temp
  // dir.
  CLIResult r = RunVantle({"bus", "init", "extra", "--home", home_}, {{"HOME", user}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ParseOut(r)["home"], user + "/.vantle");
  EXPECT_FALSE(PathExists(home_));
  // VANTLE_HOME is used when --home is absent.
  CLIResult env = RunVantle({"bus", "init"}, {{"HOME", user}, {"VANTLE_HOME", home_}});
  ASSERT_EQ(env.exitCode, 0) << env.err;
  EXPECT_EQ(ParseOut(env)["home"], home_);
}

TEST_F(BusCommandsTest, HealthOfAMissingHomeCreatesNothing) {
  VANTLE_REQUIRE_BINARY();
  // bus health ignores the extra positional.
  CLIResult r = RunVantle({"bus", "health", "--home", home_, "extra"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  SortedJSON want = {{"history_path", home_ + "/bus/history.sqlite"},
                     {"home", home_},
                     {"initialized", false},
                     {"ok", true},
                     {"protocol_version", 1},
                     {"schema_version", nullptr},
                     {"socket_path", home_ + "/daemon.sock"},
                     {"version", "0.1.7-alpha.166"}};
  EXPECT_EQ(ParseOut(r), want);
  // schema_version must be printed as JSON null rather than left out.
  EXPECT_NE(r.out.find("\"schema_version\": null"), std::string::npos);
  EXPECT_FALSE(PathExists(home_));

  Init();
  CLIResult ready = RunVantle({"bus", "health", "--home", home_});
  ASSERT_EQ(ready.exitCode, 0) << ready.err;
  want["initialized"] = true;
  want["schema_version"] = 1;
  EXPECT_EQ(ParseOut(ready), want);
}

TEST_F(BusCommandsTest, RepairArgumentChecksComeFirst) {
  VANTLE_REQUIRE_BINARY();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case fails before touching the home: a bad id, a positional, a missing store for a real
  // repair, or an unknown managed session.
  const std::vector<Case> cases = {
      {{"bus", "repair", "--message-id", "msg_short", "--home", home_}, "invalid message_id"},
      {{"messages", "repair", "--op-id", "op_bad", "--home", home_}, "invalid op_id"},
      {{"bus", "repair", "--home", home_, "extra"},
       "messages repair does not accept positional arguments"},
      {{"bus", "repair", "--home", home_}, "bus is not initialized"},
      {{"daemon", "health", "--home", home_, "extra"},
       "daemon health does not accept positional arguments"},
      {{"session-exec", "sess_x", "gen_y"}, "invalid managed session"},
  };
  for (const Case& c : cases) {
    CLIResult r = RunVantle(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
  }
  // None of the failing commands created the home.
  EXPECT_FALSE(PathExists(home_));
  // Both words lead to one flag set.
  CLIResult bogus = RunVantle({"bus", "repair", "--bogus"});
  // An unknown flag prints the usage of the shared messages repair flag set.
  EXPECT_NE(bogus.err.find("Usage of vantle messages repair:"), std::string::npos) << bogus.err;
}

TEST_F(BusCommandsTest, DryRunWithoutStoreNeedsNoOwner) {
  VANTLE_REQUIRE_BINARY();
  // Even a broken session environment does not matter before a store exists.
  CLIResult r = RunVantle({"bus", "repair", "--dry-run", "--home", home_},
                          {{"VANTLE_PROFILE", "acme.w1x"}});
  // VANTLE_PROFILE without the runtime mark would fail the auth check, but with no store the dry
  // run returns before any check.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  SortedJSON want = {
      {"actions", SortedJSON::array()}, {"dry_run", true}, {"initialized", false}, {"ok", true}};
  EXPECT_EQ(ParseOut(r), want);
  EXPECT_NE(r.out.find("\"actions\": []"), std::string::npos);
  EXPECT_FALSE(PathExists(home_));
}

TEST_F(BusCommandsTest, DryRunOnAnInitialisedHomeIsOwnerOnly) {
  VANTLE_REQUIRE_BINARY();
  Init();
  CLIResult owner = RunVantle({"bus", "repair", "--dry-run", "--home", home_});
  ASSERT_EQ(owner.exitCode, 0) << owner.err;
  SortedJSON want = {
      {"actions", SortedJSON::array()}, {"dry_run", true}, {"initialized", true}, {"ok", true}};
  EXPECT_EQ(ParseOut(owner), want);

  CLIResult partial = RunVantle({"bus", "repair", "--dry-run", "--home", home_},
                                {{"VANTLE_PROFILE", "acme.w1x"}});
  // Once a store exists the owner check runs, and the partial session environment fails it.
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_EQ(partial.out, "");
  EXPECT_EQ(partial.err, "incomplete managed-session environment\n");

  // A complete, valid managed session is refused even though a dry run only reads.
  const std::string session = "sess_" + std::string(24, 'a');
  // Builds a session capability file under capabilities/<profile>/<session>/ with 0700
  // directories, so the environment below is complete rather than partial.
  const std::string generation = "gen_" + std::string(20, 'b');
  const std::string dir = home_ + "/bus/capabilities/acme.w1x/" + session;
  std::filesystem::create_directories(dir);
  ::chmod((home_ + "/bus/capabilities/acme.w1x").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  const std::string capFile = dir + "/" + generation + ".cap";
  ::vantle::testing::WriteFileOrDie(capFile, "cap_" + std::string(43, 's'));
  const std::map<std::string, std::string> env = {{"VANTLE_PROFILE", "acme.w1x"},
                                                  {"VANTLE_BOT_NAME", "w1x"},
                                                  {"VANTLE_SESSION_ID", session},
                                                  {"VANTLE_SESSION_GENERATION", generation},
                                                  {"VANTLE_SESSION_CAP_FILE", capFile}};
  // Both command groups give the same owner-only refusal.
  for (const std::string group : {"bus", "messages"}) {
    CLIResult managed = RunVantle({group, "repair", "--dry-run", "--home", home_}, env);
    EXPECT_EQ(managed.exitCode, 1);
    EXPECT_EQ(managed.err, "owner-only command is not allowed from a managed session\n");
  }
  // A transient runtime's VANTLE_PROFILE alone acts as the owner.
  CLIResult runtime = RunVantle({"bus", "repair", "--dry-run", "--home", home_},
                                {{"VANTLE_PROFILE", "acme.w1x"}, {"VANTLE_RUNTIME_RUN", "1"}});
  EXPECT_EQ(runtime.exitCode, 0) << runtime.err;
}

TEST_F(BusCommandsTest, DaemonHealthWithoutADaemonFails) {
  VANTLE_REQUIRE_BINARY();
  Init();
  CLIResult r = RunVantle({"daemon", "health", "--home", home_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The error names the socket path that could not be reached.
  EXPECT_NE(r.err.find(home_ + "/daemon.sock"), std::string::npos) << r.err;
}

TEST_F(BusCommandsTest, RunServesHealthRefusesASecondDaemonAndStopsOnSIGTERM) {
  VANTLE_REQUIRE_BINARY();
  RunningDaemon daemon(home_, tmp_.path());
  ASSERT_GT(daemon.pid(), 0);
  // The daemon must report ready before any socket call; its stderr is shown if start-up failed.
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();

  CLIResult health = RunVantle({"daemon", "health", "--home", home_});
  ASSERT_EQ(health.exitCode, 0) << health.err;
  SortedJSON result = ParseOut(health);
  // Only the result: no response envelope around it.
  EXPECT_FALSE(result.contains("result"));
  EXPECT_FALSE(result.contains("id"));
  // The pid in the result must be the child daemon's, so the reply came from the running daemon.
  EXPECT_EQ(result["pid"], daemon.pid());
  EXPECT_EQ(result["version"], "0.1.7-alpha.166");
  // The daemon has its notification client; no poller runs without profiles.
  EXPECT_EQ(result["notification_pollers_enabled"], true);
  EXPECT_EQ(result["notification_pollers"], SortedJSON::array());

  CLIResult second = RunVantle({"bus", "run", "--home", home_});
  EXPECT_EQ(second.exitCode, 1);
  // A second bus run fails because the socket file exists, and the first daemon keeps serving, as
  // the repair call below shows.
  EXPECT_EQ(second.err, "daemon socket already exists: " + home_ + "/daemon.sock\n");

  // The repair request goes to the daemon as the owner.
  CLIResult repair = RunVantle({"bus", "repair", "--home", home_});
  EXPECT_EQ(repair.exitCode, 0) << repair.err;

  // After SIGTERM the daemon must exit 0, write nothing to stderr and remove its socket and pid
  // files.
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  int status = daemon.WaitExit();
  ASSERT_NE(status, -1) << "daemon did not stop";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << daemon.Stderr();
  EXPECT_EQ(daemon.Stderr(), "");
  EXPECT_FALSE(PathExists(home_ + "/daemon.sock"));
  EXPECT_FALSE(PathExists(home_ + "/daemon.pid"));
}

TEST_F(BusCommandsTest, RunSurvivesASecondSignalDuringShutdown) {
  VANTLE_REQUIRE_BINARY();
  RunningDaemon daemon(home_, tmp_.path());
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();
  // Extra signals sent during shutdown must not kill the process: it still exits normally with
  // code 0 and removes its files.
  ASSERT_EQ(::kill(daemon.pid(), SIGINT), 0);
  (void)::kill(daemon.pid(), SIGTERM);
  (void)::kill(daemon.pid(), SIGINT);
  int status = daemon.WaitExit();
  ASSERT_NE(status, -1) << "daemon did not stop";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << daemon.Stderr();
  EXPECT_FALSE(PathExists(home_ + "/daemon.sock"));
  EXPECT_FALSE(PathExists(home_ + "/daemon.pid"));
}

TEST_F(BusCommandsTest, ASecretLikeHomeIsRefusedWithoutBeingEchoed) {
  VANTLE_REQUIRE_BINARY();
  // The home path contains a secret-like component; every command must refuse it with one fixed
  // message and never print it on stdout.
  const std::string secret = "cap_" + std::string(24, 'Q');
  const std::string home = tmp_.Join(secret);
  const std::string want = "vantle home must not contain a secret-like value\n";
  const std::vector<std::vector<std::string>> commands = {
      {"bus", "init", "--home", home},
      {"bus", "run", "--home", home},
      {"bus", "health", "--home", home},
      {"messages", "list", "--home", home},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    CLIResult r = RunVantle(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  }
  // The same for VANTLE_HOME.
  CLIResult env = RunVantle({"bus", "init"}, {{"VANTLE_HOME", home}});
  EXPECT_EQ(env.exitCode, 1);
  EXPECT_EQ(env.err, want);
  // The refusal comes before any directory is created.
  EXPECT_FALSE(PathExists(home));
}

TEST_F(BusCommandsTest, RunFailsOnAnUnusableHome) {
  VANTLE_REQUIRE_BINARY();
  // A file where the home should be: start-up fails, nothing keeps running.
  ::vantle::testing::WriteFileOrDie(home_, "not a directory");
  CLIResult r = RunVantle({"bus", "run", "--home", home_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.err.empty());
}

}  // namespace bus_commands_test
}  // namespace vantle::cmd
