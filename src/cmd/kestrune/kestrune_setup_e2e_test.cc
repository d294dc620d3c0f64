// `vantle kestrune setup` end to end: the built executable against the
// in-process fake service (library sync and the setup endpoints) and a real
// daemon, running or started by the daemon service install through a
// stand-in systemctl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/cli_process.h"
#include "testing/fake_systemctl.h"
#include "testing/kestrune_setup_world.h"

namespace vantle::cmd {
namespace kestrune_setup_e2e_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeSystemctl;
using ::vantle::testing::KestruneSetupWorld;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunningDaemon;
using ::vantle::testing::RunVantle;
using ::vantle::testing::WaitUntil;

// Builds the device label the command is expected to send: "Kestrune local runtime on <host>" with
// trailing spaces and line feeds trimmed. If gethostname fails or the name is empty, it falls back
// to the plain label. Reading one byte short of the zeroed buffer keeps the name terminated.
std::string HostLabel() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "Kestrune local runtime";
  std::string host(name);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\n')) host.pop_back();
  return host.empty() ? "Kestrune local runtime" : "Kestrune local runtime on " + host;
}

// Counts occurrences that may overlap, because each search restarts one byte after the last match;
// for example "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The world, a stand-in systemctl first on PATH, and the child's variables.
class KestruneSetupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTLE_REQUIRE_BINARY();
    ASSERT_EQ(::mkdir(w_.tmp.Join("bin").c_str(), 0700), 0);
    systemctl_ = std::make_unique<FakeSystemctl>(w_.tmp.Join("bin"));
    env_ = {{"PATH", systemctl_->PathValue()},
            {"HOME", w_.tmp.path()},
            {"XDG_CONFIG_HOME", w_.tmp.Join("cfg")}};
  }

  void TearDown() override {
    if (daemon_) return;  // the test's own daemon, ended with the fixture
    // A daemon the stand-in started.
    const std::string pid = ReadFileOrEmpty(w_.home + "/daemon.pid");
    if (!pid.empty()) {
      ::kill(std::stoi(pid), SIGTERM);
      EXPECT_TRUE(WaitUntil([&] { return !PathExists(w_.home + "/daemon.pid"); }));
    }
  }

  CLIResult Setup(const std::string& baseURL) {
    // A 30 second timeout bounds the approval polling and the daemon check in the child.
    return RunVantle({"kestrune", "setup", "--bot", "yourhandle.reviewer", "--home", w_.home,
                      "--kestrune-home", w_.kestrune, "--base-url", baseURL, "--timeout", "30s"},
                     env_);
  }

  // The daemon's health, through the command line.
  SortedJSON DaemonHealth() {
    CLIResult r = RunVantle({"daemon", "health", "--home", w_.home}, env_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ParseJSON(r.out);
  }

  KestruneSetupWorld w_;
  std::unique_ptr<FakeSystemctl> systemctl_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<RunningDaemon> daemon_;
};

// Here a daemon is already running, so setup should only reload it and never touch systemctl.
TEST_F(KestruneSetupE2ETest, ConnectsTheBotToARunningDaemon) {
  daemon_ = std::make_unique<RunningDaemon>(w_.home, w_.tmp.path(), env_);
  ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Stderr();
  const std::string base = w_.api.BaseURL();

  // The base URL has a trailing slash, yet the profile stores it without one.
  CLIResult r = Setup(base + "/");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Open this URL to approve connecting this computer to yourhandle.reviewer:\n" +
                       base +
                       "/activate\n\nCode: ABCD-1234\n"
                       "Only approve if the browser code matches this terminal code.\n");
  EXPECT_TRUE(
      r.out.starts_with("Kestrune setup finished.\n"
                        "Connected bot: reviewer (yourhandle.reviewer)\n"
                        "\n"
                        "Local paperwork, now pleasantly filed:\n"))
      << r.out;
  // The startup note appears exactly once. There is no background-helper line, because the running
  // daemon needed no refresh.
  EXPECT_EQ(Count(r.out, "\n  startup note: "), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "background helper"), 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nNext:\n  start: vantle run reviewer\n")) << r.out;
  EXPECT_TRUE(systemctl_->Calls().empty());

  // The files.
  SortedJSON profile = ParseJSON(ReadFileOrEmpty(w_.home + "/agents/yourhandle.reviewer.json"));
  EXPECT_EQ(profile["base_url"], base);
  EXPECT_EQ(profile["handle"], "yourhandle.reviewer");
  SortedJSON registry = ParseJSON(ReadFileOrEmpty(w_.kestrune + "/registry.json"));
  ASSERT_EQ(registry["bots"].size(), 1u) << registry;
  const SortedJSON& bot = registry["bots"][0];
  EXPECT_EQ(bot["name"], "reviewer");
  EXPECT_EQ(bot["display_name"], "Reviewer");
  EXPECT_EQ(bot["brain_ref"]["relative_path"], "Kestrune/yourhandle/reviewer/brain");
  EXPECT_EQ(bot["brain_ref"]["setup_generation"], 3);
  EXPECT_EQ(bot["managed_session"],
            (SortedJSON{{"enabled", true}, {"runtime", "claude"}, {"timezone", "Europe/Berlin"}}));
  EXPECT_EQ(ParseJSON(ReadFileOrEmpty(w_.home + "/bus/config.json"))["kestrune_home"], w_.kestrune);

  // The daemon took the new profile in.
  SortedJSON health = DaemonHealth();
  EXPECT_EQ(health["agent_profile_handles"], SortedJSON::array({"yourhandle.reviewer"})) << health;
  EXPECT_EQ(health["profile_load_errors"], SortedJSON::array()) << health;

  // What the service saw.
  std::vector<SortedJSON> events = w_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["msg"], "kestrune_cli_prereq_checked");
  EXPECT_EQ(events[0]["data"]["outcome"], "ok");
  EXPECT_FALSE(events[0]["data"].contains("failure_code"));
  EXPECT_EQ(events[1]["msg"], "kestrune_cli_setup_started");
  std::vector<SortedJSON> starts = w_.Bodies(testing::kKestruneDeviceCodesPath);
  ASSERT_EQ(starts.size(), 1u);
  // The device label must match the host-based label built above.
  EXPECT_EQ(starts[0]["device_label"], HostLabel());
  EXPECT_EQ(starts[0]["sync_root"], w_.root);
  EXPECT_EQ(starts[0]["owner_handle"], "yourhandle");
  ASSERT_EQ(w_.Bodies(testing::kKestrunePollPath).size(), 1u);
  std::vector<SortedJSON> completions = w_.Bodies(testing::kKestruneCompletePath);
  ASSERT_EQ(completions.size(), 1u);
  // Both timestamps are the same completion time; the token and the runtime come from the world's
  // approval.
  EXPECT_EQ(completions[0]["registry_synced_at"], completions[0]["ready_for_runs_at"]);
  EXPECT_EQ(completions[0]["completion_token"], "ct_reviewer");
  EXPECT_EQ(completions[0]["local_setup_runtime"], "claude");
}

TEST_F(KestruneSetupE2ETest, NoDaemonIsInstalledAsAServiceAndThenReloaded) {
  // The stand-in service manager starts what the unit's ExecStart names.
  systemctl_->RunFirst(
      "restart",
      "exec_start=$(sed -n 's/^ExecStart=//p' \"$XDG_CONFIG_HOME/systemd/user/$unit\")\n"
      "eval \"set -- $exec_start\"\n"
      "setsid \"$@\" </dev/null >>\"$dir/daemon.log\" 2>&1 &\n");
  // Plain http is accepted here because the host is loopback.
  CLIResult r = Setup("http://localhost:" + std::to_string(w_.api.port()));
  ASSERT_EQ(r.exitCode, 0) << r.err << "\n" << ReadFileOrEmpty(w_.tmp.Join("bin/daemon.log"));
  // This time the daemon was installed, so the summary includes the background-helper refresh line
  // as well as the startup note.
  EXPECT_NE(r.out.find("\n  background helper: refreshed so future nudges know where to go\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  startup note: queued for automatic delivery when the bot starts\n"),
            std::string::npos)
      << r.out;
  std::vector<std::string> calls = systemctl_->Calls();
  ASSERT_FALSE(calls.empty());
  // The last service-manager call is a user-level restart of the unit.
  EXPECT_EQ(calls.back().substr(0, 15), "--user restart ");
  EXPECT_EQ(DaemonHealth()["agent_profile_handles"], SortedJSON::array({"yourhandle.reviewer"}));
  // The unit names the Kestrune home.
  EXPECT_EQ(ParseJSON(ReadFileOrEmpty(w_.home + "/bus/config.json"))["kestrune_home"], w_.kestrune);
}

}  // namespace kestrune_setup_e2e_test
}  // namespace vantle::cmd
