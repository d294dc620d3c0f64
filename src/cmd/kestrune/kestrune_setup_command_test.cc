/*
 * Drives runKestruneSetupWith in-process against a KestruneSetupWorld, which holds the home, the
 * sync root and the fake service, plus an optional FakeDaemon on the world's socket and a
 * ScriptedServiceHost whose systemctl fails every run. Each test builds its arguments with Args
 * and runs Setup, which captures the status, standard output and standard error into an Outcome.
 * It then inspects the files written, the requests the daemon recorded, and the bodies and events
 * the fake service received. A test whose reload must succeed calls StartDaemon before Setup;
 * without a daemon the command falls back to installing the service, which fails here.
 */
#include "cmd/kestrune/kestrune_setup_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/dispatch.h"
#include "home/bus_config.h"
#include "home/capability.h"
#include "testing/fake_daemon.h"
#include "testing/kestrune_setup_world.h"
#include "testing/scripted_service_host.h"

namespace vantle::cmd {
namespace kestrune_setup_command_test {

using ::vantle::testing::FakeDaemon;
using ::vantle::testing::FakeReply;
using ::vantle::testing::KestruneSetupWorld;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::ToolExit;
using ::vantle::testing::WriteFileOrDie;

// An attempt id the command accepts; by contrast, "kta_short" is refused. The first test checks
// that it reaches the device-code request, the completion and every event.
constexpr char kAttempt[] = "kta_commandtest0001";

// A reload result without problems.
constexpr char kCleanReload[] =
    R"({"added":["yourhandle.reviewer"],"removed":[],"restarted":[],"errors":[],)"
    R"("profiles_loaded":1,"bots_loaded":1})";

// Error() is empty on success, so a single EXPECT_EQ against an expected message covers both
// passing and failing runs.
struct Outcome {
  Status status = Ok();
  std::string out;
  std::string err;
  std::string Error() const { return status ? "" : status.error().message(); }
};

// The world with owner.cap in its home, a fake daemon whose health
// advertises the setup orientation and whose reload answers reload_, and a
// daemon service install that must not be needed.
class KestruneSetupCommandTest : public ::testing::Test {
 protected:
  // The owner capability is created first and then read back, so the reload request's auth can be
  // compared with the exact capability text.
  void SetUp() override {
    ASSERT_TRUE(bus::EnsureOwnerCapability(w_.paths));
    Result<std::string> cap =
        ReadPrivateCapability(w_.paths.Home, w_.paths.OwnerCapability, "owner capability file");
    ASSERT_TRUE(cap);
    ownerCap_ = *cap;
    // The daemon service is a systemd unit under the world's folder, and
    // systemctl refuses every run.
    host_.isLinux = true;
    // Keeps the systemd unit that an install would write inside the world's temporary folder.
    host_.env["XDG_CONFIG_HOME"] = w_.tmp.Join("cfg");
    // Each daemon-reload counts as one install attempt, and every call returns exit 1, so any
    // install fails; tests without a daemon expect exactly one attempt.
    host_.systemctl = [this](const std::vector<std::string>& args) {
      if (args[1] == "daemon-reload") ++installs_;
      return ToolExit(1, "install not expected");
    };
  }

  void StartDaemon() {
    // Echoes the request id. Health advertises the multiline-v1 orientation feature; any other op
    // gets reload_, which is read when the request arrives, not when the daemon starts.
    daemon_ = std::make_unique<FakeDaemon>(w_.paths.Socket, [this](const std::string& line) {
      SortedJSON request = ParseJSON(line);
      OrderedJSON reply{{"id", request.value("id", "")}, {"ok", true}};
      if (request.value("op", "") == "health") {
        reply["result"] = ParseOrderedJSON(
            R"({"ok":true,"features":{"kestrune_setup_orientation":"multiline-v1"}})");
      } else {
        reply["result"] = ParseOrderedJSON(reload_);
      }
      return EncodeJSON(reply);
    });
    // Fails the test at once if the socket could not be bound, instead of letting the later setup
    // fail at the dial.
    ASSERT_TRUE(daemon_->bound());
  }

  // The common arguments, then extra.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    // Every run names the same bot and points the Kestrune home into the world, so the registry
    // lands at w_.kestrune/registry.json.
    std::vector<std::string> args = {"--bot", "yourhandle.reviewer", "--kestrune-home",
                                     w_.kestrune};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Outcome Setup(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    // The environment holds only VANTLE_HOME, so the command sees no variables from the test
    // process.
    CommandEnv cli{out, err, Environment::Fixed({{"VANTLE_HOME", w_.home}})};
    Outcome o;
    o.status = runKestruneSetupWith(cli, args, host_, clock_);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    // Event names in the order the fake service received them.
    for (const SortedJSON& event : w_.Events()) names.push_back(event["msg"]);
    return names;
  }
  std::string Registry() const { return ReadFileOrEmpty(w_.kestrune + "/registry.json"); }
  std::string ProfilePath() const { return w_.home + "/agents/yourhandle.reviewer.json"; }

  KestruneSetupWorld w_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::string reload_ = kCleanReload;
  std::string ownerCap_;
  ScriptedServiceHost host_;
  SystemClock clock_;
  int installs_ = 0;
};

// The runtime is padded with spaces and comes back as plain "codex", and a base URL ending in "//"
// still works. --json suppresses the approval prompt on standard error.
TEST_F(KestruneSetupCommandTest, JSONResultAfterASyncPassFindsTheBrain) {
  StartDaemon();
  Outcome o = Setup(Args({"--json", "--runtime", " codex ", "--setup-attempt-id", kAttempt,
                          "--base-url", w_.api.BaseURL() + "//"}));
  ASSERT_TRUE(o.status) << o.Error();
  EXPECT_EQ(o.err, "") << "no approval prompt with --json";
  EXPECT_EQ(installs_, 0);

  SortedJSON doc = ParseJSON(o.out);
  const std::string brain = w_.root + "/Kestrune/yourhandle/reviewer/brain";
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["bot"], "reviewer");
  EXPECT_EQ(doc["handle"], "yourhandle.reviewer");
  EXPECT_EQ(doc["profile_path"], ProfilePath());
  EXPECT_EQ(doc["registry_path"], w_.kestrune + "/registry.json");
  EXPECT_EQ(doc["brain_path"], brain);
  EXPECT_EQ(doc["brain_relative_path"], "Kestrune/yourhandle/reviewer/brain");
  EXPECT_EQ(doc["sync_root"], w_.root);
  // The generation, the slug and the timezone below all come from the world's default approval.
  EXPECT_EQ(doc["setup_generation"], 3);
  EXPECT_EQ(doc["cloud_setup"],
            (SortedJSON{{"ok", true}, {"bot_slug", "reviewer"}, {"ready", true}}));
  EXPECT_EQ(doc["daemon_reload"], ParseJSON(kCleanReload));
  EXPECT_EQ(doc["daemon_reload_error"], "");
  // Supported because the fake health advertises the orientation feature; not refreshed because no
  // install took place (installs_ is 0).
  EXPECT_EQ(doc["daemon_orientation"]["supported"], true);
  EXPECT_EQ(doc["daemon_orientation"]["refreshed"], false);
  EXPECT_EQ(doc["setup_run_command"], "vantle run reviewer");
  EXPECT_EQ(doc["setup_orientation_delivery"], "automatic_tmux_startup");
  EXPECT_NE(doc["setup_orientation"].get<std::string>().find(brain), std::string::npos);
  // The brain holds no BOOTSTRAP.md.
  EXPECT_EQ(doc["has_bootstrap"], false);
  EXPECT_FALSE(doc.contains("bootstrap_probe_error"));
  EXPECT_FALSE(doc.contains("setup_orientation_warning"));

  // The brain was missing until setup's own pass mirrored it.
  EXPECT_TRUE(PathExists(brain + "/AGENTS.md"));
  SortedJSON registry = ParseJSON(Registry());
  ASSERT_EQ(registry["bots"].size(), 1u);
  EXPECT_EQ(registry["bots"][0]["managed_session"],
            (SortedJSON{{"enabled", true}, {"runtime", "codex"}, {"timezone", "Europe/Berlin"}}));
  Result<bus::BusConfigFile> config = bus::ReadBusConfig(w_.paths);
  ASSERT_TRUE(config && config->found);
  EXPECT_EQ(config->config.kestrune_home, w_.kestrune);

  // The daemon: health, then the owner's reload for the Kestrune home.
  std::vector<SortedJSON> calls = daemon_->Requests();
  // Exactly two calls: one health check, then one reload, and nothing else.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["op"], "health");
  EXPECT_EQ(calls[1]["op"], "reload-profiles");
  EXPECT_EQ(calls[1]["auth"], (SortedJSON{{"mode", "owner"}, {"capability", ownerCap_}}));
  EXPECT_EQ(calls[1]["params"], (SortedJSON{{"kestrune_home", w_.kestrune}}));

  // The service: the attempt id of the flag throughout, the runtime chosen.
  std::vector<SortedJSON> completions = w_.Bodies(testing::kKestruneCompletePath);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["setup_attempt_id"], kAttempt);
  EXPECT_EQ(completions[0]["local_setup_runtime"], "codex");
  EXPECT_EQ(w_.Bodies(testing::kKestruneDeviceCodesPath)[0]["setup_attempt_id"], kAttempt);
  // On success the service receives only these two events; a finish event appears only in the
  // failed-completion test below.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"kestrune_cli_prereq_checked",
                                                    "kestrune_cli_setup_started"}));
  for (const SortedJSON& event : w_.Events())
    EXPECT_EQ(event["data"]["setup_attempt_id"], kAttempt);
}

// Each case fails argument checks before any network call or file write. The request and folder
// checks after the loop cover every case at once.
TEST_F(KestruneSetupCommandTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--bot", "yourhandle.reviewer", "extra"},
       "kestrune setup does not accept positional arguments"},
      {{}, "--bot is required"},
      {{"--bot", "reviewer"},
       "owner handle is required; pass --bot <owner.slug> or --owner <handle>"},
      {{"--bot", "reviewer", "--owner", "ab"}, "invalid owner handle"},
      {{"--bot", "yourhandle.reviewer", "--runtime", "Claude"}, "invalid Kestrune runtime"},
      {{"--bot", "yourhandle.reviewer", "--setup-attempt-id", "kta_short"},
       "invalid setup attempt id"},
      {{"--bot", "yourhandle.reviewer", "--kestrune-home", "relative/k"}, "invalid kestrune home"},
      {{"--bot", "yourhandle.reviewer", "--base-url", "http://example.com"},
       "Kestrune setup base URL \"http://example.com\" is not allowed: plain http is only "
       "allowed to loopback addresses"},
  };
  for (const Case& c : cases) {
    Outcome o = Setup(c.args);
    EXPECT_EQ(o.Error(), c.want) << ::testing::PrintToString(c.args);
  }
  // No case reached the fake service or created the agents folder.
  EXPECT_TRUE(w_.api.Requests().empty());
  EXPECT_FALSE(PathExists(w_.home + "/agents"));
}

TEST_F(KestruneSetupCommandTest, LibrarySyncNotConfigured) {
  // Removing the sync config is what makes library sync count as not configured.
  ASSERT_EQ(::unlink((w_.home + "/sync/config.json").c_str()), 0);
  Outcome o = Setup(Args({"--base-url", w_.api.BaseURL()}));
  EXPECT_EQ(o.Error(), kKestruneSetupSignInText);
  std::vector<SortedJSON> events = w_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["msg"], "kestrune_cli_prereq_checked");
  // The single prerequisite event records the failure. It carries no attempt id, because none was
  // passed and the service never issued one.
  EXPECT_EQ(events[0]["data"]["outcome"], "failed");
  EXPECT_EQ(events[0]["data"]["failure_code"], "not_configured");
  EXPECT_EQ(events[0]["data"]["prereq"], "library_sync");
  EXPECT_EQ(events[0]["data"]["bot_slug"], "reviewer");
  EXPECT_FALSE(events[0]["data"].contains("setup_attempt_id"));
  // The run stopped before asking for a device code.
  EXPECT_TRUE(w_.Bodies(testing::kKestruneDeviceCodesPath).empty());
}

TEST_F(KestruneSetupCommandTest, ExpiredCodeWritesNothing) {
  // The first poll answers 410, which ends the run as an expired code before the profile or the
  // Kestrune home is created.
  w_.api.QueueReplyOnce("POST", testing::kKestrunePollPath, FakeReply{.Status = 410, .Body = "{}"});
  Outcome o = Setup(Args());
  EXPECT_EQ(o.Error(), "Kestrune setup code expired");
  EXPECT_FALSE(PathExists(ProfilePath()));
  EXPECT_FALSE(PathExists(w_.kestrune));
  // The approval prompt came before the polls.
  EXPECT_EQ(o.err, "Open this URL to approve connecting this computer to yourhandle.reviewer:\n" +
                       w_.api.BaseURL() +
                       "/activate\n\nCode: ABCD-1234\n"
                       "Only approve if the browser code matches this terminal code.\n");
}

TEST_F(KestruneSetupCommandTest, AbsoluteApprovalURLIsShownAsItIs) {
  // An absolute verificationUri replaces the base-URL form and is printed unchanged.
  w_.api.SetReply("POST", testing::kKestruneDeviceCodesPath,
                  FakeReply{.Status = 201,
                            .Body = R"({"userCode":"ABCD-1234","deviceCode":"dc",)"
                                    R"("verificationUri":"https://approve.example/x?c=1"})"});
  w_.api.QueueReplyOnce("POST", testing::kKestrunePollPath, FakeReply{.Status = 410, .Body = "{}"});
  Outcome o = Setup(Args());
  EXPECT_EQ(o.Error(), "Kestrune setup code expired");
  EXPECT_NE(o.err.find(":\nhttps://approve.example/x?c=1\n\nCode: ABCD-1234\n"), std::string::npos)
      << o.err;
}

// A reply whose texts would clear the screen, move the cursor over the code
// line, retitle the terminal or start a C1 control sequence: each is shown
// with its controls escaped, the prompt's own line feeds kept.
TEST_F(KestruneSetupCommandTest, HostileServiceTextIsShownEscaped) {
  w_.api.SetReply(
      "POST", testing::kKestruneDeviceCodesPath,
      FakeReply{.Status = 201,
                .Body = R"({"userCode":"ABCD-1234\u001b[1A\u001b[2KCode: ZZZZ\u009b2J",)"
                        R"("deviceCode":"dc","verificationUri":)"
                        R"("https://approve.example/x\u001b]0;owned\u0007\u001b[2J\r\n\u007f"})"});
  Outcome o = Setup(Args());
  // The poll goes to the path of that user code, which the fake refuses.
  EXPECT_TRUE(o.Error().starts_with("Kestrune setup poll failed: HTTP ")) << o.Error();
  EXPECT_EQ(o.err,
            "Open this URL to approve connecting this computer to yourhandle.reviewer:\n"
            "https://approve.example/x\\x1b]0;owned\\a\\x1b[2J\\r\\n\\x7f\n\n"
            "Code: ABCD-1234\\x1b[1A\\x1b[2KCode: ZZZZ\\u009b2J\n"
            "Only approve if the browser code matches this terminal code.\n");

  // An error reply's text (at most 4096 bytes) is escaped in the error, on
  // the command's standard error too.
  w_.api.SetReply(
      "POST", testing::kKestruneDeviceCodesPath,
      FakeReply{.Status = 500, .Body = "\x1b[2J\x1b]0;title\x07 broken\nline\xc2\x9b \n"});
  const std::string want =
      "Kestrune setup request failed: HTTP 500 \\x1b[2J\\x1b]0;title\\a broken\\nline\\u009b";
  EXPECT_EQ(Setup(Args()).Error(), want);
  std::ostringstream out, err;
  std::vector<std::string> args = {"kestrune", "setup"};
  for (const std::string& arg : Args()) args.push_back(arg);
  // Through the top-level dispatcher the same failure becomes exit code 1, with the message plus a
  // line feed on standard error and no prompt before it.
  EXPECT_EQ(cmd::Run(args, out, err, Environment::Fixed({{"VANTLE_HOME", w_.home}})), 1);
  EXPECT_EQ(err.str(), want + "\n");
}

TEST_F(KestruneSetupCommandTest, NoTimeLeftFailsTheDeviceCodeRequestAtOnce) {
  // With a zero timeout the device-code request fails on its deadline. By then only the
  // prerequisite event has been sent.
  Outcome o = Setup(Args({"--timeout", "0s"}));
  EXPECT_NE(o.Error().find("deadline exceeded"), std::string::npos) << o.Error();
  EXPECT_EQ(EventNames(), std::vector<std::string>{"kestrune_cli_prereq_checked"});
  EXPECT_TRUE(w_.Bodies(testing::kKestruneDeviceCodesPath).empty());
}

// Approvals the local files refuse: nothing reaches the registry, which keeps
// its earlier content.
TEST_F(KestruneSetupCommandTest, ApprovalsTheLocalFilesRefuse) {
  // A registry is already present with known content; each refused case must leave it byte for
  // byte unchanged.
  const std::string earlier = "{\n  \"bots\": []\n}\n";
  ASSERT_EQ(::mkdir(w_.kestrune.c_str(), 0700), 0);
  WriteFileOrDie(w_.kestrune + "/registry.json", earlier);
  struct Case {
    std::string key;
    SortedJSON value;
    std::string want;
  } cases[] = {
      {"schedule_timezone", "Nowhere/City",
       "Kestrune registry validation failed: [{Code:INVALID_BOT Message:invalid managed session "
       "timezone Profile:yourhandle.reviewer Bot:reviewer}]"},
      {"agent_secret", "unprefixedsecretvalue",
       "Kestrune registry validation failed: [{Code:MISSING_CREDENTIAL_PROFILE "
       "Message:credential profile not loaded: missing agent secret "
       "Profile:yourhandle.reviewer Bot:reviewer}]"},
      {"bot_slug", "other",
       "local Kestrune brain projection does not match approved setup for yourhandle.reviewer"},
      {"brain",
       {{"workspaceId", "ws"}, {"containerId", "ctr_none"}, {"rootFolderId", "fld"}},
       "kestrune brain projection not found"},
  };
  for (const Case& c : cases) {
    // The approval starts fresh on every pass, so each case differs from the default in its one
    // key only.
    SortedJSON approved = KestruneSetupWorld::Approved();
    approved[c.key] = c.value;
    w_.ServeApproval(approved);
    Outcome o = Setup(Args());
    EXPECT_EQ(o.Error(), c.want) << c.key;
    EXPECT_EQ(Registry(), earlier) << c.key;
  }
  // No refused approval was reported as complete to the service.
  EXPECT_TRUE(w_.Bodies(testing::kKestruneCompletePath).empty());
}

TEST_F(KestruneSetupCommandTest, ReloadProblemsFailAfterTheFilesAreWritten) {
  // One reload error is enough to fail the run. The message reads "reported 1 error(s): CODE:
  // message".
  reload_ =
      R"({"added":[],"removed":[],"restarted":[],"errors":[{"code":"INVALID_BOT","message":"invalid bot name","bot":"x"}],)"
      R"("profiles_loaded":1,"bots_loaded":1})";
  StartDaemon();
  Outcome o = Setup(Args());
  EXPECT_EQ(o.Error(),
            "Kestrune daemon profile reload failed after writing local files: daemon profile "
            "reload reported 1 error(s): INVALID_BOT: invalid bot name");
  // The profile, the registry entry and the bus config were written before the reload and stay in
  // place; no completion is sent.
  EXPECT_TRUE(PathExists(ProfilePath()));
  EXPECT_NE(Registry().find("\"reviewer\""), std::string::npos);
  EXPECT_TRUE(PathExists(w_.home + "/bus/config.json"));
  EXPECT_TRUE(w_.Bodies(testing::kKestruneCompletePath).empty());
}

TEST_F(KestruneSetupCommandTest, NoDaemonAndAFailedInstallFailAtTheReload) {
  Outcome o = Setup(Args());
  EXPECT_EQ(installs_, 1);
  EXPECT_TRUE(o.Error().starts_with(
      "Kestrune daemon profile reload failed after writing local files: dial unix " +
      w_.paths.Socket))
      << o.Error();
  EXPECT_NE(Registry().find("\"reviewer\""), std::string::npos);
}

TEST_F(KestruneSetupCommandTest, FailedCompletionIsReportedToTheServiceAndReturned) {
  StartDaemon();
  // The completion answers 500 with a padded body, and the error shows the body trimmed.
  w_.api.SetReply("POST", testing::kKestruneCompletePath,
                  FakeReply{.Status = 500, .Body = "  service trouble \n"});
  Outcome o = Setup(Args());
  EXPECT_EQ(o.Error(), "Kestrune setup request failed: HTTP 500 service trouble");
  // No summary is printed when the completion fails.
  EXPECT_EQ(o.out, "");
  std::vector<SortedJSON> events = w_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["msg"], "kestrune_local_setup_finished");
  // Without --setup-attempt-id the service's attempt id is used from the approval on.
  EXPECT_EQ(events[2]["data"], (SortedJSON{{"setup_attempt_id", "kta_fromtheservice01"},
                                           {"bot_slug", "reviewer"},
                                           {"outcome", "failed"},
                                           {"failure_code", "complete_failed"},
                                           {"cli_version", events[2]["data"]["cli_version"]}}));
  // The first event precedes the approval, so it has no attempt id yet.
  EXPECT_FALSE(events[0]["data"].contains("setup_attempt_id"));
  // Everything local stays.
  EXPECT_TRUE(PathExists(ProfilePath()));
  EXPECT_NE(Registry().find("\"reviewer\""), std::string::npos);
}

}  // namespace kestrune_setup_command_test
}  // namespace vantle::cmd
