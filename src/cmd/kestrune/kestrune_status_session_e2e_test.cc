// `vantle kestrune status` and `vantle kestrune session reset` end to end: the
// built executable run as a child against a daemon started with `vantle bus
// run`, or against a fake daemon socket that records what it was sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/workdir.h"
#include "testing/cli_process.h"
#include "testing/fake_daemon.h"
#include "testing/registry_fixture.h"

namespace vantle::cmd {
namespace kestrune_status_session_e2e_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::RegistryBot;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;
using ::vantle::testing::WriteBotRegistry;

// The fixture home (owner.cap, no daemon until a test starts one) and a
// Kestrune home beside it, with the executable run as a child.
class KestruneEndToEndTest : public testing::CommandTestBase {
 protected:
  void SetUp() override {
    CommandTestBase::SetUp();
    kestrune_ = tmp_.Join("kestrune");
    ASSERT_EQ(::mkdir(kestrune_.c_str(), 0700), 0);
  }

  // `vantle kestrune <args...>` with KESTRUNE_HOME set to the test's and vars.
  CLIResult Kestrune(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
    args.insert(args.begin(), "kestrune");
    vars.emplace("KESTRUNE_HOME", kestrune_);
    return RunVantle(args, vars);
  }

  std::string kestrune_;
};

TEST_F(KestruneEndToEndTest, StatusBeforeAndAfterTheDaemonStarts) {
  VANTLE_REQUIRE_BINARY();
  CLIResult down = Kestrune({"status", "--home", paths_.Home, "--kestrune-home", kestrune_});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  EXPECT_TRUE(down.out.starts_with("home: " + paths_.Home + "\nkestrune_home: " + kestrune_ +
                                   "\nsync_configured: false\ndaemon_connected: false\n"
                                   "bots_loaded: 0\ndaemon_error: "))
      << down.out;
  EXPECT_EQ(down.err, "");

  WriteBotRegistry(paths_.Home, kestrune_, {RegistryBot("worker", kProfile)});
  RunningDaemon daemon(paths_.Home, tmp_.path(), {{"KESTRUNE_HOME", kestrune_}});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Stderr();
  CLIResult up = Kestrune({"status", "--home", paths_.Home, "--bot", "worker", "--json"});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  SortedJSON doc = SortedJSON::parse(up.out, nullptr, false);
  EXPECT_EQ(doc["ok"], true) << up.out;
  EXPECT_EQ(doc["kestrune_home"], kestrune_);
  EXPECT_EQ(doc["daemon_connected"], true) << up.out;
  EXPECT_EQ(doc["daemon_error"], "");
  EXPECT_EQ(doc["daemon_health"]["features"]["kestrune_setup_orientation"], "multiline-v1");
  EXPECT_EQ(doc["daemon_health"]["profiles_loaded"], 1);
  EXPECT_EQ(doc["bots_loaded"], 1);
  EXPECT_EQ(doc["bot_found"], true);
  EXPECT_EQ(doc["bot"]["handle"], kProfile);
}

TEST_F(KestruneEndToEndTest, SessionResetFromAManagedSession) {
  VANTLE_REQUIRE_BINARY();
  StartDaemon();
  Result<std::string> cwd = WorkingDirectory();
  ASSERT_TRUE(cwd);

  std::map<std::string, std::string> session = SessionVars();
  session.emplace("VANTLE_HOME", paths_.Home);
  CLIResult reset = Kestrune({"session", "reset", "--log-path", "daily/../reset.log"}, session);
  ASSERT_EQ(reset.exitCode, 0) << reset.err;
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["op"], "sessions.reset-complete");
  EXPECT_EQ(request["auth"], SessionAuth());
  EXPECT_EQ(request["params"], SortedJSON({{"log_path", *cwd + "/reset.log"}}));
  // The echoing daemon's whole reply, printed.
  SortedJSON printed = SortedJSON::parse(reset.out, nullptr, false);
  EXPECT_EQ(printed["ok"], true) << reset.out;
  EXPECT_EQ(printed["result"]["params"]["log_path"], *cwd + "/reset.log");

  CLIResult plain = Kestrune({"session", "reset", "--log-path", "x", "--home", paths_.Home});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_EQ(plain.err, "kestrune session reset must be run from a managed Kestrune session\n");
  EXPECT_EQ(plain.out, "");
  CLIResult bare = Kestrune({"session"}, session);
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.err, "kestrune session requires a subcommand\n");
  EXPECT_EQ(Requests().size(), 1u) << "only the managed session's reset reached the daemon";
}

}  // namespace kestrune_status_session_e2e_test
}  // namespace vantle::cmd
