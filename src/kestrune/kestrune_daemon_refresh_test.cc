/*
 * Exercises the Kestrune daemon helpers against a fake daemon on the test's socket, a scripted
 * service host and a fake clock. The feature check and the reload error text are checked from
 * tables of JSON inputs. The health and reload calls are checked for the request they send and for
 * what they build from each kind of reply. The orientation tests pass
 * ensureKestruneSetupOrientationDaemon a refresh whose probe logs the fake-clock offset of each
 * call and may return scripted answers, and whose pause advances the fake clock, so the 10 s wait
 * finishes at once. The scripted systemctl counts installs, can fail the enable step, and can
 * start a daemon when the service restarts.
 */
#include "kestrune/kestrune_daemon_refresh.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "service/service_label.h"
#include "service/service_manager.h"
#include "testing/fake_daemon.h"
#include "testing/scripted_service_host.h"

namespace vantle::bus {
namespace kestrune_daemon_refresh_test {

using namespace std::chrono_literals;
using ::vantle::testing::CommandTestBase;
using ::vantle::testing::FakeDaemon;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::ToolExit;

// A reply line of the fake daemon.
std::string Reply(const std::string& json) { return EncodeJSON(ParseOrderedJSON(json)); }

// Health that advertises the setup orientation as the daemon does.
constexpr char kCurrentHealth[] =
    R"({"ok":true,"version":"dev","features":{"kestrune_setup_orientation":"multiline-v1"}})";
// Health of a daemon from before the orientation.
constexpr char kOldHealth[] = R"({"ok":true,"version":"old"})";

// The production builder sits in an unnamed namespace in the .cc and cannot be called from here,
// so the expected text is spelled out; any change to the wording must be made in both places.
std::string Warning(const std::string& reason) {
  return "automatic tmux setup orientation is not confirmed because the persistent Vantle bus is "
         "not current (" +
         reason +
         "). Setup files were written; run `vantle bus install` with the freshly installed CLI, "
         "then start the runtime again if the first launch does not show the Kestrune "
         "orientation.";
}

// The cases cover texts that are trimmed and lower-cased, booleans, other JSON types, and the
// feature placed outside a features object.
TEST(KestruneSetupOrientationSupportTest, FeatureValues) {
  struct Case {
    const char* health;
    bool supported;
  } cases[] = {
      {R"({"features":{"kestrune_setup_orientation":"multiline-v1"}})", true},
      {R"({"features":{"kestrune_setup_orientation":true}})", true},
      {R"({"features":{"kestrune_setup_orientation":"yes"}})", true},
      {R"({"features":{"kestrune_setup_orientation":" YES\t"}})", true},
      {R"({"features":{"kestrune_setup_orientation":" False "}})", false},
      {R"({"features":{"kestrune_setup_orientation":"0"}})", false},
      {R"({"features":{"kestrune_setup_orientation":"  "}})", false},
      {R"({"features":{"kestrune_setup_orientation":1}})", false},
      {R"({"features":{"kestrune_setup_orientation":false}})", false},
      {R"({"features":{"kestrune_setup_orientation":null}})", false},
      {R"({"features":{"kestrune_setup_orientation":{"v":1}}})", false},
      {R"({"features":{"other":"multiline-v1"}})", false},
      {R"({"features":["kestrune_setup_orientation"]})", false},
      {R"({"kestrune_setup_orientation":"multiline-v1"})", false},
      {R"("multiline-v1")", false},
      {"null", false},
  };
  // Streaming the health text names the failing case in the test output.
  for (const Case& c : cases) {
    EXPECT_EQ(kestruneDaemonSupportsSetupOrientation(ParseOrderedJSON(c.health)), c.supported)
        << c.health;
  }
}

class KestruneDaemonHealthTest : public CommandTestBase {};

// No daemon is started yet, so the socket path is missing and the call fails while dialing.
TEST_F(KestruneDaemonHealthTest, RepliesAndTransportErrors) {
  // No daemon: not connected, nothing, the dial error.
  kestruneDaemonHealthResult none = kestruneDaemonHealth(Context::Background(), paths_);
  EXPECT_FALSE(none.connected);
  EXPECT_FALSE(none.health);
  EXPECT_TRUE(none.error.starts_with("dial unix " + paths_.Socket)) << none.error;

  // The reply is captured by reference, so assigning answer later changes what the running fake
  // daemon sends without restarting it.
  std::string answer =
      Reply(R"({"id":"r","ok":true,"result":)" + std::string(kCurrentHealth) + "}");
  StartDaemon([&answer](const std::string&) { return answer; });
  kestruneDaemonHealthResult up = kestruneDaemonHealth(Context::Background(), paths_);
  EXPECT_TRUE(up.connected);
  EXPECT_EQ(up.error, "");
  ASSERT_TRUE(up.health);
  EXPECT_EQ(*up.health, ParseOrderedJSON(kCurrentHealth));
  // One health request: no auth, empty params.
  SortedJSON request = Requests().back();
  EXPECT_EQ(request["op"], "health");
  EXPECT_FALSE(request.contains("auth"));
  EXPECT_EQ(request["params"], SortedJSON::object());

  // A refused request: the whole reply and its error text.
  struct Case {
    std::string reply, error;
  } cases[] = {
      {R"({"id":"r","ok":false,"error":{"code":"CONFLICT","message":"busy","retryable":true}})",
       "CONFLICT: busy"},
      {R"({"id":"r","ok":false,"error":{"code":"","message":"just a message","retryable":false}})",
       "just a message"},
      {R"({"id":"r","ok":false})", "socket operation failed"},
  };
  // Each refused reply leaves connected false, yet health holds the whole reply, with its id and
  // ok false.
  for (const Case& c : cases) {
    answer = Reply(c.reply);
    kestruneDaemonHealthResult refused = kestruneDaemonHealth(Context::Background(), paths_);
    EXPECT_FALSE(refused.connected) << c.reply;
    EXPECT_EQ(refused.error, c.error);
    ASSERT_TRUE(refused.health);
    EXPECT_EQ((*refused.health)["ok"], false);
    EXPECT_EQ(refused.health->value("id", ""), "r");
  }
}

// Stand-ins for the probe, the service manager, the clock and the pause: the
// probe asks the real socket (or a scripted answer), the daemon service is
// really installed as a systemd unit under the test's folder with every
// systemctl run recorded, and a pause moves the clock by its length at once.
class KestruneOrientationDaemonTest : public CommandTestBase {
 protected:
  // A Linux host with XDG_CONFIG_HOME under the temporary folder makes busInstall write a systemd
  // user unit there.
  void SetUp() override {
    CommandTestBase::SetUp();
    host_.isLinux = true;
    host_.env["XDG_CONFIG_HOME"] = tmp_.Join("cfg");
    // daemon-reload counts one install. A failing enable makes busInstall fail after that count.
    // restart runs onInstall_, so a daemon can appear during the install.
    host_.systemctl = [this](const std::vector<std::string>& args) {
      if (args[1] == "daemon-reload") ++installs_;
      if (installError_ && args[1] == "enable") return ToolExit(1);
      if (args[1] == "restart" && onInstall_) onInstall_();
      return ToolExit(0);
    };
  }

  kestruneDaemonRefresh Refresh() {
    kestruneDaemonRefresh r{.serviceHost = host_, .clock = clock_};
    // The offset is recorded before answering. script_ therefore receives the 1-based count of
    // probes so far and replaces the real socket call when set.
    r.healthProbe = [this](const Context& ctx, const Paths& paths) {
      probes_.push_back(clock_.Now() - start_);
      if (script_) return script_(probes_.size());
      return kestruneDaemonHealth(ctx, paths);
    };
    // The pause advances the fake clock by its length and always returns true, so only the
    // deadline can end the wait.
    r.sleep = [this](const Context&, Duration d) {
      sleeps_.push_back(d);
      clock_.Advance(d);
      return true;
    };
    return r;
  }

  std::string Kestrune() const { return tmp_.Join("k"); }
  // The error of the install whose `systemctl --user enable` exits with 1.
  std::string EnableError() const {
    // The expected failure text: the systemctl command naming the unit label derived from the
    // Vantle home, followed by the unsupported persistent service message.
    return "systemctl --user enable --now " + service::launchdLabelForHome(paths_.Home) +
           ".service failed: exit status 1. " +
           service::unsupportedPersistentServiceMessage("install");
  }

  const Time start_ = Time(std::chrono::seconds(1'800'000'000));
  // The clock starts at start_, so each recorded probe time is an offset from the beginning of the
  // test.
  FakeClock clock_{start_};
  ScriptedServiceHost host_;
  std::vector<Duration> probes_;  // when each probe ran, from the start
  std::vector<Duration> sleeps_;
  int installs_ = 0;
  std::function<kestruneDaemonHealthResult(size_t n)> script_;
  bool installError_ = false;
  std::function<void()> onInstall_;
};

// A current daemon: one probe, no systemctl runs, and a JSON form without warning, initial_error
// or install_result.
TEST_F(KestruneOrientationDaemonTest, CurrentDaemonNeedsNothing) {
  StartDaemon([](const std::string&) {
    return Reply(R"({"id":"r","ok":true,"result":)" + std::string(kCurrentHealth) + "}");
  });
  kestruneSetupDaemonOrientation got =
      ensureKestruneSetupOrientationDaemon(Context::Background(), Kestrune(), paths_, Refresh());
  EXPECT_TRUE(got.Supported);
  EXPECT_FALSE(got.Refreshed);
  EXPECT_EQ(got.Warning, "");
  EXPECT_EQ(got.Health, ParseOrderedJSON(kCurrentHealth));
  EXPECT_EQ(got.InitialHealth, ParseOrderedJSON(kCurrentHealth));
  EXPECT_EQ(installs_, 0);
  EXPECT_TRUE(host_.systemctlCalls.empty());
  EXPECT_EQ(probes_.size(), 1u);
  // The expected key order follows the order in which ToJSON inserts keys.
  EXPECT_EQ(EncodeJSON(ToJSON(got)), R"({"supported":true,"refreshed":false,"initial_health":)" +
                                         EncodeJSON(ParseOrderedJSON(kCurrentHealth)) +
                                         R"(,"health":)" +
                                         EncodeJSON(ParseOrderedJSON(kCurrentHealth)) + "}");
}

TEST_F(KestruneOrientationDaemonTest, NoDaemonInstallsThenProbesEveryQuarterSecondForTenSeconds) {
  // No daemon ever answers: the install runs, then probes 250 ms apart until
  // 10 s have passed.
  kestruneSetupDaemonOrientation got =
      ensureKestruneSetupOrientationDaemon(Context::Background(), Kestrune(), paths_, Refresh());
  EXPECT_EQ(installs_, 1);
  EXPECT_FALSE(got.Supported);
  EXPECT_TRUE(got.Refreshed);
  ASSERT_EQ(probes_.size(), 42u) << "the first probe, then one at 0 s, 0.25 s, ..., 10 s";
  EXPECT_EQ(probes_[0], 0s);
  for (size_t i = 1; i < probes_.size(); ++i)
    EXPECT_EQ(probes_[i], static_cast<int>(i - 1) * 250ms) << i;
  // The last probe lands exactly on the 10 s deadline, so the loop stops without a 41st pause.
  EXPECT_EQ(sleeps_, std::vector<Duration>(40, 250ms));

  // Every probe failed to dial, so neither health field is ever set.
  EXPECT_FALSE(got.InitialHealth);
  EXPECT_TRUE(got.InitialError.starts_with("dial unix " + paths_.Socket)) << got.InitialError;
  EXPECT_FALSE(got.Health);
  // The install of the Vantle home and the Kestrune home, with the running
  // program, not a dry run.
  ASSERT_TRUE(got.InstallResult);
  EXPECT_EQ((*got.InstallResult)["home"], paths_.Home);
  EXPECT_EQ((*got.InstallResult)["kestrune_home"], Kestrune());
  EXPECT_EQ((*got.InstallResult)["installed"], true);
  EXPECT_FALSE(got.InstallResult->contains("dry_run"));
  Result<std::string> running = CurrentExecutablePath();
  ASSERT_TRUE(running);
  // An empty executable argument makes the install use the running program, which here is the test
  // binary.
  EXPECT_EQ((*got.InstallResult)["program_arguments"][0], *running);
  // Every probe fails to dial the same socket, so the last error named equals the first probe's
  // dial error.
  EXPECT_EQ(got.Warning,
            Warning("Kestrune setup refreshed the Vantle bus daemon, but daemon health still "
                    "did not advertise \"kestrune_setup_orientation\": " +
                    got.InitialError));
  OrderedJSON json = ToJSON(got);
  EXPECT_FALSE(json.contains("health"));
  EXPECT_FALSE(json.contains("initial_health"));
  EXPECT_EQ(json["install_result"], OrderedJSON(*got.InstallResult));
}

TEST_F(KestruneOrientationDaemonTest, InstallThatStartsACurrentDaemon) {
  // The real pause between probes: the daemon the install starts answers at
  // the next probe.
  std::unique_ptr<FakeDaemon> started;
  // The daemon starts during the install's restart step, so the probe made right after the install
  // already connects and the real pause is never reached.
  onInstall_ = [&] {
    started = std::make_unique<FakeDaemon>(paths_.Socket, [](const std::string&) {
      return Reply(R"({"id":"r","ok":true,"result":)" + std::string(kCurrentHealth) + "}");
    });
  };
  kestruneDaemonRefresh refresh = Refresh();
  refresh.sleep = sleepWithContext;
  kestruneSetupDaemonOrientation got =
      ensureKestruneSetupOrientationDaemon(Context::Background(), Kestrune(), paths_, refresh);
  EXPECT_TRUE(got.Supported);
  EXPECT_TRUE(got.Refreshed);
  EXPECT_EQ(got.Warning, "");
  EXPECT_EQ(got.Health, ParseOrderedJSON(kCurrentHealth));
  // The first probe ran before any daemon existed, so it recorded a dial error.
  EXPECT_NE(got.InitialError, "");
  EXPECT_EQ(probes_.size(), 2u);
}

TEST_F(KestruneOrientationDaemonTest, OldDaemonThatTurnsCurrentAfterTheRefresh) {
  // n counts probes: 1 is the first, 2 comes right after the install, 3 and 4 follow one pause
  // each, so the daemon turns current on the fourth probe after two pauses.
  script_ = [](size_t n) {
    kestruneDaemonHealthResult r;
    r.connected = true;
    r.health = ParseOrderedJSON(n < 4 ? kOldHealth : kCurrentHealth);
    return r;
  };
  kestruneSetupDaemonOrientation got =
      ensureKestruneSetupOrientationDaemon(Context::Background(), Kestrune(), paths_, Refresh());
  EXPECT_TRUE(got.Supported);
  EXPECT_TRUE(got.Refreshed);
  EXPECT_EQ(got.InitialHealth, ParseOrderedJSON(kOldHealth));
  EXPECT_EQ(got.InitialError, "");
  EXPECT_EQ(got.Health, ParseOrderedJSON(kCurrentHealth));
  EXPECT_EQ(sleeps_, std::vector<Duration>(2, 250ms));

  // One that stays old: the reason names no error, and Health is the last answer.
  probes_.clear();
  sleeps_.clear();
  script_ = [](size_t) {
    kestruneDaemonHealthResult r;
    r.connected = true;
    r.health = ParseOrderedJSON(kOldHealth);
    return r;
  };
  got = ensureKestruneSetupOrientationDaemon(Context::Background(), Kestrune(), paths_, Refresh());
  EXPECT_FALSE(got.Supported);
  // Every probe connected without error, so lastError stays empty and the reason has no ": error"
  // tail.
  EXPECT_EQ(got.Health, ParseOrderedJSON(kOldHealth));
  EXPECT_EQ(got.Warning, Warning("Kestrune setup refreshed the Vantle bus daemon, but daemon "
                                 "health still did not advertise \"kestrune_setup_orientation\""));
}

TEST_F(KestruneOrientationDaemonTest, FailedInstallWarnsAndRefreshesNothing) {
  installError_ = true;
  kestruneSetupDaemonOrientation got =
      ensureKestruneSetupOrientationDaemon(Context::Background(), Kestrune(), paths_, Refresh());
  // daemon-reload runs before the failing enable, so the failed install is still counted once.
  EXPECT_EQ(installs_, 1);
  EXPECT_FALSE(got.Supported);
  EXPECT_FALSE(got.Refreshed);
  EXPECT_EQ(got.Warning, Warning("automatic daemon refresh failed: " + EnableError()));
  EXPECT_FALSE(got.Health);
  EXPECT_FALSE(got.InstallResult);
  // Only the first probe runs; the failed install returns before any wait.
  EXPECT_EQ(probes_.size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
  OrderedJSON json = ToJSON(got);
  EXPECT_EQ(json["refreshed"], false);
  EXPECT_EQ(json["warning"], got.Warning);
  EXPECT_TRUE(json.contains("initial_error"));
  EXPECT_FALSE(json.contains("install_result"));
}

TEST_F(KestruneOrientationDaemonTest, CallerEndsTheWait) {
  // Every probe reports a dial error and never connects.
  script_ = [](size_t) {
    kestruneDaemonHealthResult r;
    r.error = "dial unix: connection refused";
    return r;
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  kestruneDaemonRefresh refresh = Refresh();
  // The third pause cancels ctx and then performs a zero-length context wait, which reports the
  // ended context as false.
  refresh.sleep = [&, cancel = cancel](const Context& c, Duration d) {
    sleeps_.push_back(d);
    if (sleeps_.size() == 3) cancel();
    return sleepWithContext(c, 0s);
  };
  kestruneSetupDaemonOrientation got =
      ensureKestruneSetupOrientationDaemon(ctx, Kestrune(), paths_, refresh);
  EXPECT_FALSE(got.Supported);
  EXPECT_TRUE(got.Refreshed);
  EXPECT_EQ(got.Warning, Warning("daemon health wait was canceled before it advertised "
                                 "\"kestrune_setup_orientation\": context canceled"));
  EXPECT_EQ(sleeps_.size(), 3u);
  // The first probe, the one right after the install, and one after each of the first two pauses
  // make four probes; the third pause ends the wait.
  EXPECT_EQ(probes_.size(), 4u);
}

// The owner identity the setup command hands over, taken from owner.cap.
class KestruneProfileReloadTest : public CommandTestBase {
 protected:
  // Uses the ownerCap_ fixture capability, so the request's auth matches OwnerAuth().
  Result<SocketAuth> Owner() const {
    SocketAuth auth;
    auth.Mode = "owner";
    auth.Capability = ownerCap_;
    return auth;
  }
};

TEST_F(KestruneProfileReloadTest, AsOwnerWithTheKestruneHome) {
  std::string answer = Reply(
      R"({"id":"r","ok":true,"result":{"added":["acme.reviewer"],"removed":[],"restarted":[],)"
      R"("errors":[],"profiles_loaded":1,"bots_loaded":1}})");
  StartDaemon([&answer](const std::string&) { return answer; });
  const Result<SocketAuth> owner = Owner();
  const std::string kestrune = tmp_.Join("k");

  kestruneProfileReload got =
      reloadKestruneProfiles(Context::Background(), owner, kestrune, paths_);
  EXPECT_EQ(got.error, "");
  ASSERT_TRUE(got.result);
  EXPECT_EQ((*got.result)["bots_loaded"], 1);
  SortedJSON request = OnlyRequest();
  EXPECT_EQ(request["op"], "reload-profiles");
  EXPECT_EQ(request["auth"], OwnerAuth());
  // The Kestrune home is the only parameter sent.
  EXPECT_EQ(request["params"], (SortedJSON{{"kestrune_home", kestrune}}));

  // Load problems inside an ok reply become the error text.
  answer = Reply(
      R"({"id":"r","ok":true,"result":{"added":[],"removed":[],"restarted":[],"errors":[)"
      R"({"code":"MISSING_CREDENTIAL_PROFILE","message":"credential profile not loaded","bot":"x"},)"
      R"({"code":"","message":""}],"profiles_loaded":0,"bots_loaded":0}})");
  // The second error has an empty code and message, so it counts toward "2 error(s)" but adds no
  // part.
  got = reloadKestruneProfiles(Context::Background(), owner, kestrune, paths_);
  EXPECT_EQ(got.error,
            "daemon profile reload reported 2 error(s): MISSING_CREDENTIAL_PROFILE: credential "
            "profile not loaded");

  // A refused request: the whole reply and its error.
  answer = Reply(
      R"({"id":"r","ok":false,"error":{"code":"UNAUTHORIZED","message":"invalid capability","retryable":false}})");
  // A refused reload keeps the whole reply as its result, and the error text is built as for
  // health.
  got = reloadKestruneProfiles(Context::Background(), owner, kestrune, paths_);
  EXPECT_EQ(got.error, "UNAUTHORIZED: invalid capability");
  ASSERT_TRUE(got.result);
  EXPECT_EQ((*got.result)["error"]["code"], "UNAUTHORIZED");
}

TEST_F(KestruneProfileReloadTest, NoOwnerOrNoDaemon) {
  // An identity that could not be taken (a managed session's refusal) never
  // gets as far as the socket.
  const Result<SocketAuth> session =
      Fail("owner-only command is not allowed from a managed session");
  StartDaemon();
  kestruneProfileReload got =
      reloadKestruneProfiles(Context::Background(), session, tmp_.Join("k"), paths_);
  EXPECT_EQ(got.error, "owner-only command is not allowed from a managed session");
  EXPECT_FALSE(got.result);
  EXPECT_TRUE(Requests().empty());
  // Stopping the daemon and removing its socket makes the next call fail while dialing.
  daemon_.reset();
  std::filesystem::remove(paths_.Socket);

  const Result<SocketAuth> owner = Owner();
  got = reloadKestruneProfiles(Context::Background(), owner, tmp_.Join("k"), paths_);
  EXPECT_TRUE(got.error.starts_with("dial unix " + paths_.Socket)) << got.error;
  EXPECT_FALSE(got.result);
}

// The cases show that unknown keys are ignored, a null entry is counted, and a wrong type anywhere
// (list items, codes, counts) makes the result unreadable.
TEST(KestruneProfileReloadErrorTest, ResultTexts) {
  struct Case {
    const char* result;  // nullptr: absent
    std::string error;
  } cases[] = {
      {nullptr, ""},
      {"null", ""},
      {R"({"added":[],"errors":[],"profiles_loaded":2,"bots_loaded":1})", ""},
      {R"({"errors":null,"extra":"kept out"})", ""},
      {R"({"errors":[{"code":" INVALID_BOT ","message":" invalid bot name "},{"code":"","message":""}]})",
       "daemon profile reload reported 2 error(s): INVALID_BOT: invalid bot name"},
      {R"({"errors":[{"code":"ONLY_CODE"},{"message":"only message"},null]})",
       "daemon profile reload reported 3 error(s): ONLY_CODE; only message"},
      {R"({"errors":[{"code":"  "}]})", "daemon profile reload reported 1 error(s)"},
      {R"("reloaded")", "daemon profile reload returned an unreadable result"},
      {R"([])", "daemon profile reload returned an unreadable result"},
      {R"({"errors":"none"})", "daemon profile reload returned an unreadable result"},
      {R"({"errors":[{"code":5}]})", "daemon profile reload returned an unreadable result"},
      {R"({"added":[1]})", "daemon profile reload returned an unreadable result"},
      {R"({"profiles_loaded":"2"})", "daemon profile reload returned an unreadable result"},
      {R"({"bots_loaded":1.5})", "daemon profile reload returned an unreadable result"},
  };
  for (const Case& c : cases) {
    std::optional<OrderedJSON> result;
    // A null pointer in the table stands for an absent result, unlike the JSON text "null".
    if (c.result != nullptr) result = ParseOrderedJSON(c.result);
    EXPECT_EQ(kestruneProfileReloadError(result), c.error) << (c.result ? c.result : "absent");
  }
}

}  // namespace kestrune_daemon_refresh_test
}  // namespace vantle::bus
