/*
 * Runs runKestruneStatus against a temporary Vantle home and an owner-only Kestrune home. Output
 * is captured through StatusRun, and --json output is parsed by StatusJSON. Cases cover an unset
 * machine, three fake daemon replies, broken sync and profile files, the brain folder at each sync
 * stage, a Kestrune home taken from the bus configuration, and refused invocations.
 */
#include "cmd/kestrune/kestrune_status_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/command_env.h"
#include "home/registry.h"
#include "testing/brain_mirror.h"
#include "testing/fake_daemon.h"
#include "testing/profile_fixture.h"
#include "testing/registry_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace kestrune_status_command_test {

using ::vantle::testing::AgentProfilePath;
using ::vantle::testing::FakeDaemon;
using ::vantle::testing::MirrorKestruneBrain;
using ::vantle::testing::RegistryBot;
using ::vantle::testing::RunResult;
using ::vantle::testing::WriteBotRegistry;
using ::vantle::testing::WriteBusConfigKestruneHome;
using ::vantle::testing::WriteFileOrDie;

// The test home's bot acme.worker with a brain in the synced library.
bus::BotRegistryEntry WorkerWithBrain() {
  // The brain reference is what lets a status run with a sync root look for the folder.
  bus::BotRegistryEntry bot = RegistryBot("worker", "acme.worker");
  bot.BrainRef = bus::BotBrainRef{.WorkspaceID = "ws_1",
                                  .OwnerAgentID = "agt_owner",
                                  .BotAgentID = "agt_worker",
                                  .ContainerID = "ctr_1",
                                  .RootFolderID = "fld_1",
                                  .RelativePath = "Kestrune/acme/worker/brain",
                                  .SetupGeneration = 1};
  return bot;
}

// A Vantle home with owner.cap (no daemon until a test starts one) and an
// empty, private Kestrune home beside it.
class KestruneStatusTest : public testing::CommandTestBase {
 protected:
  void SetUp() override {
    CommandTestBase::SetUp();
    kestrune_ = tmp_.Join("kestrune");
    // The mkdir must succeed, so the Kestrune home did not exist before and is made with mode
    // 0700.
    ASSERT_EQ(::mkdir(kestrune_.c_str(), 0700), 0);
  }

  // Runs the command with both homes and extra after them; the error's text
  // goes to err.
  RunResult StatusRun(const std::vector<std::string>& extra, bool homes = true) {
    // With homes false only extra is passed, so a test can give its own --home or leave
    // --kestrune-home out.
    std::vector<std::string> args;
    if (homes) args = {"--home", paths_.Home, "--kestrune-home", kestrune_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream out, err;
    CommandEnv cli{out, err, Environment::Fixed({})};
    vantle::Status status = runKestruneStatus(cli, args);
    RunResult r;
    // Any failing Status becomes code 1, and err then holds the Status message rather than what
    // went to the err stream.
    r.code = status ? 0 : 1;
    r.out = out.str();
    r.err = status ? err.str() : status.error().message();
    return r;
  }

  // The --json document of a successful run.
  SortedJSON StatusJSON(std::vector<std::string> extra = {}) {
    // --json goes after any --bot pair.
    extra.push_back("--json");
    RunResult r = StatusRun(extra);
    EXPECT_EQ(r.code, 0) << r.err;
    // Parsing with exceptions off yields a discarded value on bad output, which fails is_object
    // and prints the raw text.
    SortedJSON doc = SortedJSON::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    // An empty object on failure keeps later key lookups from throwing.
    return doc.is_object() ? doc : SortedJSON::object();
  }

  // Replaces any running fake daemon by one answering reply.
  void RestartDaemon(FakeDaemon::ReplyFn reply) {
    // The old daemon is destroyed and its socket file removed, so the new one starts with no file
    // at that path.
    daemon_.reset();
    ::unlink(paths_.Socket.c_str());
    StartDaemon(std::move(reply));
  }

  // Writes the sync configuration naming root as the library's root.
  void ConfigureSync(const std::string& root) {
    // The mkdir is asserted, so this can run only once per test.
    ASSERT_EQ(::mkdir((paths_.Home + "/sync").c_str(), 0700), 0);
    WriteFileOrDie(paths_.Home + "/sync/config.json", EncodeJSON(SortedJSON{{"root", root}}));
  }

  std::string kestrune_;
};

TEST_F(KestruneStatusTest, ReportsAnUnsetMachineWithoutFailing) {
  // Nothing is set up and no daemon runs, so the five fixed lines are followed by exactly one
  // line, daemon_error.
  RunResult text = StatusRun({});
  ASSERT_EQ(text.code, 0) << text.err;
  const std::string head = "home: " + paths_.Home + "\nkestrune_home: " + kestrune_ +
                           "\nsync_configured: false\ndaemon_connected: false\nbots_loaded: 0\n";
  ASSERT_TRUE(text.out.starts_with(head)) << text.out;
  const std::string rest = text.out.substr(head.size());
  EXPECT_TRUE(rest.starts_with("daemon_error: ")) << rest;
  // One line feed means one line after the fixed head.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;

  // An unknown --bot still succeeds with ok true; only bot_found false is added.
  SortedJSON doc = StatusJSON({"--bot", "nobody"});
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["home"], paths_.Home);
  EXPECT_EQ(doc["kestrune_home"], kestrune_);
  EXPECT_EQ(doc["sync"]["configured"], false);
  EXPECT_EQ(doc["sync_error"], "");
  EXPECT_EQ(doc["daemon_connected"], false);
  EXPECT_TRUE(doc["daemon_health"].is_null()) << doc.dump();
  EXPECT_NE(doc["daemon_error"], "");
  EXPECT_TRUE(doc["profile_errors"].is_null()) << doc.dump();
  EXPECT_EQ(doc["bots_loaded"], 0);
  EXPECT_EQ(doc["profiles_loaded"], 0);
  EXPECT_EQ(doc["bot_found"], false);
  EXPECT_FALSE(doc.contains("bot")) << doc.dump();

  // Without --bot neither bot key is written.
  SortedJSON plain = StatusJSON();
  EXPECT_FALSE(plain.contains("bot_found")) << plain.dump();
}

TEST_F(KestruneStatusTest, DaemonHealthAsTheProbeFoundIt) {
  // The result the daemon answers with, which must come back unchanged as daemon_health.
  const SortedJSON health = {{"ok", true}, {"version", "9.9.9"}, {"profiles_loaded", 0}};
  struct Case {
    const char* name;
    std::function<SortedJSON(const SortedJSON& request)> reply;
    bool connected;
    std::function<SortedJSON(const SortedJSON& request)> shown;
    std::string error;
  };
  auto refusal = [](const SortedJSON& request) {
    return SortedJSON{
        {"id", request["id"]},
        {"ok", false},
        {"error", {{"code", "UNAUTHORIZED"}, {"message", "no"}, {"retryable", false}}}};
  };
  // A failure reply without an error object; the command then reports the generic socket error.
  auto bare = [](const SortedJSON& request) {
    return SortedJSON{{"id", request["id"]}, {"ok", false}};
  };
  // shown gives the expected daemon_health from the request: the result on success, the whole
  // reply on failure.
  const std::vector<Case> cases = {
      {"answers",
       [&](const SortedJSON& request) {
         return SortedJSON{{"id", request["id"]}, {"ok", true}, {"result", health}};
       },
       true, [&](const SortedJSON&) { return health; }, ""},
      {"refuses", refusal, false, refusal, "UNAUTHORIZED: no"},
      {"fails without error object", bare, false, bare, "socket operation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reply is built from the parsed request line so it echoes the request id.
    RestartDaemon([&](const std::string& line) {
      return EncodeJSON(c.reply(SortedJSON::parse(line, nullptr, false)));
    });
    SortedJSON doc = StatusJSON();
    // Exactly one request reached the daemon: a health op sent without auth.
    SortedJSON request = OnlyRequest();
    EXPECT_EQ(request["op"], "health");
    EXPECT_FALSE(request.contains("auth")) << request.dump();
    EXPECT_EQ(doc["daemon_connected"], c.connected);
    EXPECT_EQ(doc["daemon_health"], c.shown(request));
    EXPECT_EQ(doc["daemon_error"], c.error);
    EXPECT_EQ(doc["ok"], true) << "the daemon's state does not decide ok";

    // A second request, to the same daemon; only the daemon lines of the text are checked.
    RunResult text = StatusRun({});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(
        text.out.find(std::string("daemon_connected: ") + (c.connected ? "true" : "false") + "\n"),
        std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("daemon_error: ") != std::string::npos, !c.error.empty()) << text.out;
  }
}

TEST_F(KestruneStatusTest, ReportsSyncAndProfileProblems) {
  // An agent profile that does not decode and a sync configuration that does
  // not either: both are reported, neither fails the command.
  WriteBotRegistry(paths_.Home, kestrune_, {RegistryBot("worker", kProfile)});
  // One profile loads and this file gives the single INVALID_AGENT_PROFILE error, so
  // profiles_loaded is 1 beside one error.
  WriteFileOrDie(paths_.Home + "/agents/acme.broken.json", "{not json");
  ASSERT_EQ(::mkdir((paths_.Home + "/sync").c_str(), 0700), 0);
  WriteFileOrDie(paths_.Home + "/sync/config.json", "{not json");

  SortedJSON doc = StatusJSON();
  // ok is false from both problems, yet the run exits 0.
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["sync"]["configured"], false);
  const std::string syncError = doc["sync_error"].get<std::string>();
  EXPECT_NE(syncError, "");
  ASSERT_TRUE(doc["profile_errors"].is_array()) << doc.dump();
  ASSERT_EQ(doc["profile_errors"].size(), 1u) << doc.dump();
  const SortedJSON& problem = doc["profile_errors"][0];
  EXPECT_EQ(problem["code"], "INVALID_AGENT_PROFILE");
  EXPECT_EQ(doc["bots_loaded"], 1);
  EXPECT_EQ(doc["profiles_loaded"], 1);

  RunResult text = StatusRun({"--bot", "worker"});
  ASSERT_EQ(text.code, 0) << text.err;
  // Fixes text order: bot_found right after bots_loaded, then sync_error, with the profile error
  // as the last line.
  const std::string tail = "bots_loaded: 1\nbot_found: true\nsync_error: " + syncError + "\n";
  EXPECT_NE(text.out.find(tail), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("profile_error: INVALID_AGENT_PROFILE " +
                                 problem["message"].get<std::string>() + "\n"))
      << text.out;
}

// Walks one bot through no sync, an unsynced root and a mirrored brain, then checks a bot without
// a brain reference.
TEST_F(KestruneStatusTest, BotBrainFolder) {
  const bus::BotRegistryEntry worker = WorkerWithBrain();
  WriteBotRegistry(paths_.Home, kestrune_, {worker});
  const std::string root = tmp_.Join("library");
  const std::string expected = root + "/Kestrune/acme/worker/brain";

  // Library sync not set up: the brain is not looked at.
  SortedJSON unset = StatusJSON({"--bot", "worker"});
  // With no sync root kestruneStatusBrainOf returns early: empty path, no error.
  ASSERT_EQ(unset["bot_found"], true) << unset.dump();
  const SortedJSON& bot = unset["bot"];
  EXPECT_EQ(bot["name"], "worker");
  EXPECT_EQ(bot["handle"], kProfile);
  EXPECT_EQ(bot["profile_loaded"], true);
  EXPECT_EQ(bot["credential_profile"], AgentProfilePath(paths_.Home, kProfile));
  EXPECT_EQ(bot["brain_ref"], SortedJSON::parse(EncodeJSON(bus::ToJSON(*worker.BrainRef))));
  EXPECT_EQ(bot["brain_path"], "");
  EXPECT_EQ(bot["brain_exists"], false);
  EXPECT_EQ(bot["brain_error"], "");

  // A root, but the brain not synced yet: where it will be, and why not yet.
  ConfigureSync(root);
  // The root exists but the brain is not mirrored, so validation fails and the computed path is
  // shown with an error.
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // Looked up by handle this time; --bot accepts a name or a handle.
  SortedJSON pending = StatusJSON({"--bot", kProfile});
  EXPECT_EQ(pending["sync"]["configured"], true);
  EXPECT_EQ(pending["sync"]["root"], root);
  ASSERT_EQ(pending["bot_found"], true) << pending.dump();
  EXPECT_EQ(pending["bot"]["brain_path"], expected);
  EXPECT_EQ(pending["bot"]["brain_exists"], false);
  EXPECT_NE(pending["bot"]["brain_error"], "");

  // Mirrored: the checked folder.
  EXPECT_EQ(MirrorKestruneBrain(paths_, root, worker), expected);
  // The mirrored folder passes validation and becomes the shown path.
  SortedJSON mirrored = StatusJSON({"--bot", "worker"});
  EXPECT_EQ(mirrored["bot"]["brain_path"], expected);
  EXPECT_EQ(mirrored["bot"]["brain_exists"], true);
  EXPECT_EQ(mirrored["bot"]["brain_error"], "") << mirrored.dump();
  // ok is true, since sync reads cleanly and all profiles load.
  EXPECT_EQ(mirrored["ok"], true);

  // A bot without brain reference, beside a sync root.
  WriteBotRegistry(paths_.Home, kestrune_, {worker, RegistryBot("helper", "acme.helper")});
  // helper has no brain reference, so even with a root nothing is examined.
  SortedJSON helper = StatusJSON({"--bot", "helper"});
  ASSERT_EQ(helper["bot_found"], true) << helper.dump();
  EXPECT_TRUE(helper["bot"]["brain_ref"].is_null());
  EXPECT_EQ(helper["bot"]["brain_path"], "");
  EXPECT_EQ(helper["bot"]["brain_exists"], false);
}

TEST_F(KestruneStatusTest, KestruneHomeFromTheBusConfiguration) {
  WriteBusConfigKestruneHome(paths_.Home, kestrune_);
  // Without --kestrune-home the home comes from the bus configuration written above.
  RunResult r = StatusRun({"--home", paths_.Home, "--json"}, false);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SortedJSON::parse(r.out)["kestrune_home"], kestrune_);
}

TEST_F(KestruneStatusTest, RefusesBadInvocations) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case fails before printing: a positional word, a relative Kestrune home, an undefined
  // flag.
  const std::vector<Case> cases = {
      {{"--home", paths_.Home, "extra"}, "kestrune status does not accept positional arguments"},
      {{"--home", paths_.Home, "--kestrune-home", "relative/k"}, "invalid kestrune home"},
      {{"--home", paths_.Home, "--nope"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    RunResult r = StatusRun(c.args, false);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.error) << c.args.back();
    // Failures come back only as the Status, so standard output stays empty.
    EXPECT_EQ(r.out, "") << c.args.back();
  }
}

}  // namespace kestrune_status_command_test
}  // namespace vantle::cmd
