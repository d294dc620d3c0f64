/*
 * Tests the uninstall command in two ways. The in-process tests call runUninstallWith with a
 * scripted host that records child commands. The binary tests run the built program with recording
 * shell scripts first on PATH and a fake systemctl. Both build a throwaway Installation of two
 * homes, a configuration directory and skill folders, parse the printed JSON, compare action
 * names, statuses and messages, and check which paths remain. Plan and refusal paths must leave
 * every tree in place and run no child. Confirmed runs must remove the trees, log each child call,
 * and keep going past per-action refusals.
 */
#include "cmd/uninstall_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/output.h"
#include "home/paths.h"
#include "session/session_records.h"
#include "sync/sync_config.h"
#include "testing/cli_process.h"
#include "testing/fake_systemctl.h"
#include "testing/other_user.h"
#include "testing/scoped_env.h"
#include "testing/scripted_service_host.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace uninstall_command_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeSystemctl;
using ::vantle::testing::PathExists;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunVantle;
using ::vantle::testing::RunVantleWithPipedInput;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;
using Lines = std::vector<std::string>;

// Creates any missing parents too; an existing directory is not an error.
void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// One installation in a test directory: HOME, a Vantle home h and a Kestrune
// home k holding what such homes hold, Claude Code's configuration directory
// cc, and two of the plugin folders.
struct Installation {
  // Runs after the member initializers below, so tmp and the four path strings already exist. k
  // gets registry.json because a tree holding neither it nor .registry.lock is refused as a home.
  // Two of the five plugin paths listed in Plan are created here, so a confirmed run removes two
  // and skips three.
  Installation() {
    MakeDirs(home);
    MakeDirs(h + "/bus");
    MakeDirs(h + "/logs");
    MakeDirs(k);
    WriteFileOrDie(k + "/registry.json", "{}");
    MakeDirs(cc + "/skills/vantle");
    WriteFileOrDie(cc + "/skills/vantle/SKILL.md", "x");
    MakeDirs(home + "/.openclaw/skills/vantle");
  }

  bus::Paths Paths() const { return *bus::ResolvePaths(h); }

  // Library sync configured for h with root.
  void ConfigureSync(const std::string& root) const {
    ::mkdir((h + "/sync").c_str(), 0700);
    // mkdir's result is ignored, so the config is written whether or not the sync directory
    // already existed. Callers choose the root inside h, inside k or elsewhere to get a planned
    // purge, a refusal, or a kept root.
    sync::Config config{.Version = 1, .BaseURL = "https://sync.invalid", .Root = root};
    WriteFileOrDie(sync::configPath(Paths()), EncodeJSON(sync::configJSON(config)));
  }

  // A session record in h with a tmux session name.
  void RecordSession(const std::string& sessionName) const {
    // Registers through the real session records under h. Each call adds one record, so two calls
    // make the dry-run plan say it would stop 2 sessions.
    Result<bus::SessionRecord> record = bus::RegisterSession(Paths(), {.Profile = "team.alpha",
                                                                       .BotName = "scribe",
                                                                       .ScopeType = "profile",
                                                                       .ScopeID = "team.alpha",
                                                                       .SessionName = sessionName});
    EXPECT_TRUE(record) << record.error().message();
  }

  // The plan for h and k with nothing skipped and no sync root.
  OrderedJSON Plan() const {
    // Expected dry-run order when sync is not configured: no purge_sync_root entry, a session
    // count of 0, daemon and socket paths derived from h, and all five plugin paths listed whether
    // or not they exist.
    OrderedJSON plan = OrderedJSON::array();
    plan.push_back({{"name", "stop_managed_sessions"},
                    {"status", "planned"},
                    {"message", "would stop 0 managed session(s)"}});
    plan.push_back({{"name", "uninstall_daemon"}, {"status", "planned"}, {"path", h}});
    plan.push_back(
        {{"name", "reclaim_daemon_socket"}, {"status", "planned"}, {"path", h + "/daemon.sock"}});
    plan.push_back({{"name", "remove_vantle_home"}, {"status", "planned"}, {"path", h}});
    plan.push_back({{"name", "remove_kestrune_home"}, {"status", "planned"}, {"path", k}});
    plan.push_back({{"name", "remove_plugin_files"},
                    {"status", "planned"},
                    {"paths",
                     {cc + "/skills/vantle", cc + "/plugins/cache/vantle-plugins/vantle",
                      cc + "/plugins/cache/kestrune-labs/vantle-claude-code-plugin",
                      cc + "/plugins/cache/kestrune-labs/kestrune-claude-code-plugin",
                      home + "/.openclaw/skills/vantle"}}});
    // These four strings are the plugin program's arguments. The confirmed-run test expects the
    // recorder to log them in this same order.
    plan.push_back({{"name", "uninstall_claude_plugins"},
                    {"status", "planned"},
                    {"args",
                     {"claude plugin uninstall vantle@vantle-plugins",
                      "claude plugin uninstall kestrune@kestrune-plugins",
                      "claude plugin marketplace remove vantle-plugins",
                      "claude plugin marketplace remove kestrune-plugins"}}});
    // In a plan the npm argument appears as given by --npm, not as resolved on PATH.
    plan.push_back({{"name", "uninstall_cli"},
                    {"status", "planned"},
                    {"args", {"npm", "uninstall", "-g", "@vantle/cli"}}});
    return plan;
  }

  // Whether everything the installation holds is still there.
  bool Untouched() const {
    // Checks one entry from each tree the uninstall would remove, so a partial removal of any of
    // them makes this false.
    return PathExists(h + "/bus") && PathExists(k + "/registry.json") &&
           PathExists(cc + "/skills/vantle/SKILL.md") &&
           PathExists(home + "/.openclaw/skills/vantle");
  }

  // tmp is declared first because members initialize in declaration order, and the paths below are
  // joined from it.
  TempDir tmp;
  std::string home = tmp.Join("home");
  std::string h = tmp.Join("h");
  std::string k = tmp.Join("k");
  std::string cc = tmp.Join("cc");
};

// "name status" of each action of a printed document.
Lines Summary(const OrderedJSON& doc) {
  Lines out;
  // A canceled run prints actions as null, so this returns an empty list rather than failing.
  if (!doc.contains("actions") || !doc["actions"].is_array()) return out;
  for (const OrderedJSON& a : doc["actions"]) {
    out.push_back(a.value("name", "") + " " + a.value("status", ""));
  }
  return out;
}

// The action called name (the first one), or null.
OrderedJSON ActionNamed(const OrderedJSON& doc, const std::string& name) {
  if (doc.contains("actions") && doc["actions"].is_array()) {
    for (const OrderedJSON& a : doc["actions"]) {
      // Only the first match is returned. This matters for names that repeat, such as
      // remove_plugin_files, which has one action per path.
      if (a.value("name", "") == name) return a;
    }
  }
  return nullptr;
}

// The command run in the test's process: HOME in the installation, a Linux
// service manager that answers every systemctl run, children and PATH
// lookups recorded instead of run, and standard input as the case says.
class UninstallInProcessTest : public ::testing::Test {
 protected:
  struct Ran {
    int code = -1;
    std::string out, err;
    OrderedJSON doc;
  };

  // Runs one in-process uninstall and maps its Status to an exit code: 0 on success, the code of
  // an exit-status error, otherwise 1 with the message appended to err.
  Ran Uninstall(const Installation& inst, const Lines& args, bool interactive,
                const std::string& typed) {
    ScopedEnv home("HOME", inst.home);
    ScriptedServiceHost service;
    service.isLinux = true;
    service.env["XDG_CONFIG_HOME"] = inst.tmp.Join("cfg");
    service::uninstallHost host;
    host.service = &service;
    host.claudeConfigDir = inst.cc;
    // Every in-process run sees the owner capability as unavailable. The typed-word test shows a
    // confirmed run still ends with code 0 without it.
    host.ownerAuth = [](const bus::Paths&) -> Result<bus::SocketAuth> {
      return Fail("owner capability unavailable");
    };
    host.stdinIsInteractive = [interactive] { return interactive; };
    // Lookups always succeed with a fixed prefix, so a recorded line shows that the looked-up
    // path, not the bare name, was run.
    host.commands.uninstallLookPath = [](std::string_view name) -> Result<std::string> {
      return "/stand-in/" + std::string(name);
    };
    // Each child becomes one line of its program and arguments joined by spaces, and gets an empty
    // output back. ran_ collects across every Uninstall call in a test, which lets
    // PlanAndRefusalPaths check it once after all cases.
    host.commands.uninstallCommandRunner = [this](const Context&, const std::string& program,
                                                  const std::vector<std::string>& a) {
      std::string line = program;
      for (const std::string& x : a) line += " " + x;
      ran_.push_back(line);
      return service::childCommandOutput{};
    };
    std::ostringstream out, err;
    std::istringstream in(typed);
    // The CLI environment is empty. Standard input reads typed, which the prompt consumes only
    // when the host reports a terminal.
    CommandEnv cli{out, err, Environment::Fixed({}), &in};
    Status status = runUninstallWith(cli, args, host);
    Ran r;
    if (status) {
      r.code = 0;
    } else if (const cliExitError* exit = asExitStatus(status.error())) {
      r.code = exit->Code;
    } else {
      r.code = 1;
      // Parse and path failures return without printing, so the message is added to err here for
      // the checks that expect it.
      err << status.error().message() << "\n";
    }
    r.out = out.str();
    r.err = err.str();
    // Parsed only when something was printed. Failures before a result exists leave out empty and
    // doc null.
    if (!r.out.empty()) r.doc = ParseOrderedJSON(r.out);
    return r;
  }

  Lines ran_;
};

// Each case gets a fresh Installation, runs once in process, and must leave every tree in place.
// The check after the loop confirms that no case reached a child command.
TEST_F(UninstallInProcessTest, PlanAndRefusalPaths) {
  const std::string prompt = "This will remove Vantle and Kestrune local state:\n  ";
  struct Case {
    std::string name;
    std::function<Lines(const Installation&)> args;
    bool interactive = false;
    std::string typed;
    std::function<void(const Installation&)> setup = [](const Installation&) {};
    int wantCode = 0;
    std::function<void(const Installation&, const Ran&)> check;
  };
  // Shared by several cases. The [&] lambdas below hold a reference to it, and it outlives the
  // loop that calls them.
  auto homes = [](const Installation& i) { return Lines{"--home", i.h, "--kestrune-home", i.k}; };
  const std::vector<Case> cases = {
      {.name = "refused without a terminal",
       .args = homes,
       .wantCode = 2,
       .check =
           [](const Installation& i, const Ran& r) {
             // The refusal prints the full plan with confirmation_required and exits 2. No prompt
             // is written, because the host reports no terminal.
             OrderedJSON want = {{"ok", false},
                                 {"dry_run", true},
                                 {"confirmation_required", true},
                                 {"home", i.h},
                                 {"kestrune_home", i.k},
                                 {"actions", i.Plan()},
                                 {"message",
                                  "Refusing to uninstall without confirmation. Re-run with --yes, "
                                  "or use --dry-run to inspect the plan."}};
             EXPECT_EQ(r.doc, want);
             EXPECT_EQ(r.err, "");
           }},
      {.name = "dry run wins over --yes",
       .args =
           [&](const Installation& i) {
             Lines a = homes(i);
             a.insert(a.end(), {"--dry-run", "--yes"});
             return a;
           },
       .check =
           [](const Installation& i, const Ran& r) {
             // Dry run is checked before --yes, so --yes has no effect. The exact document carries
             // neither confirmed nor confirmation_required.
             OrderedJSON want = {
                 {"ok", true},
                 {"dry_run", true},
                 {"home", i.h},
                 {"kestrune_home", i.k},
                 {"actions", i.Plan()},
                 {"message",
                  "Dry run only. Re-run with --yes to remove Vantle and Kestrune local state."}};
             EXPECT_EQ(r.doc, want);
           }},
      {.name = "dry run with sync, sessions, skips and an npm path",
       .args =
           [&](const Installation& i) {
             Lines a = homes(i);
             a.insert(a.end(), {"--dry-run", "--skip-plugins", "--skip-cli", "--keep-sync-root"});
             return a;
           },
       .setup =
           [](const Installation& i) {
             // The sync root lies outside both homes, so --keep-sync-root can skip it. The two
             // records make the session count 2.
             i.ConfigureSync(i.tmp.Join("docs"));
             i.RecordSession("vantle-one");
             i.RecordSession("vantle-two");
           },
       .check =
           [](const Installation& i, const Ran& r) {
             EXPECT_EQ(r.doc["sync_root"], i.tmp.Join("docs"));
             // With --skip-plugins, a single remove_plugins entry replaces the per-path plugin
             // actions and the plugin commands. That leaves eight actions, with the two skips at
             // indexes 6 and 7.
             EXPECT_EQ(Summary(r.doc),
                       (Lines{"stop_managed_sessions planned", "purge_sync_root skipped",
                              "uninstall_daemon planned", "reclaim_daemon_socket planned",
                              "remove_vantle_home planned", "remove_kestrune_home planned",
                              "remove_plugins skipped", "uninstall_cli skipped"}));
             EXPECT_EQ(r.doc["actions"][0]["message"], "would stop 2 managed session(s)");
             EXPECT_EQ(r.doc["actions"][1], OrderedJSON({{"name", "purge_sync_root"},
                                                         {"status", "skipped"},
                                                         {"path", i.tmp.Join("docs")},
                                                         {"message", "--keep-sync-root set"}}));
             EXPECT_EQ(r.doc["actions"][6]["message"], "--skip-plugins set");
             EXPECT_EQ(r.doc["actions"][7]["message"], "--skip-cli set");
           }},
      {.name = "sync root planned for a purge; npm as given",
       .args =
           [&](const Installation& i) {
             Lines a = homes(i);
             a.insert(a.end(), {"--dry-run", "--npm", "./bin/npm"});
             return a;
           },
       .setup = [](const Installation& i) { i.ConfigureSync(i.h + "/docs"); },
       .check =
           [](const Installation& i, const Ran& r) {
             // A root inside h may be purged when it is not kept, so it is planned with no
             // message.
             EXPECT_EQ(r.doc["actions"][1], OrderedJSON({{"name", "purge_sync_root"},
                                                         {"status", "planned"},
                                                         {"path", i.h + "/docs"}}));
             // The last action is uninstall_cli, and its program is taken verbatim from --npm.
             EXPECT_EQ(r.doc["actions"].back()["args"][0], "./bin/npm");
           }},
      {.name = "typed answer that is not the word cancels",
       .args = homes,
       .interactive = true,
       .typed = "Uninstall\n",
       .wantCode = 2,
       .check =
           [&](const Installation& i, const Ran& r) {
             // Case matters: "Uninstall" is not the word, so the run cancels with exit 2. The
             // prompt still lists both homes on err, and actions stays null because nothing was
             // planned.
             OrderedJSON want = {{"ok", false},        {"dry_run", false},
                                 {"home", i.h},        {"kestrune_home", i.k},
                                 {"actions", nullptr}, {"message", "Uninstall canceled."}};
             EXPECT_EQ(r.doc, want);
             EXPECT_EQ(r.err, prompt + i.h + "\n  " + i.k + "\nType 'uninstall' to continue: ");
           }},
      {.name = "positional argument",
       .args = [](const Installation&) { return Lines{"now"}; },
       .wantCode = 1,
       .check =
           [](const Installation&, const Ran& r) {
             // Flag parsing fails before any result exists. Nothing is printed, and the in-process
             // handler writes the message with code 1.
             EXPECT_EQ(r.out, "");
             EXPECT_EQ(r.err, "uninstall does not accept positional arguments\n");
           }},
      {.name = "a sync root that --keep-sync-root cannot keep",
       .args =
           [&](const Installation& i) {
             Lines a = homes(i);
             a.insert(a.end(), {"--yes", "--keep-sync-root"});
             return a;
           },
       .setup = [](const Installation& i) { i.ConfigureSync(i.k + "/docs"); },
       .wantCode = 1,
       .check =
           [](const Installation& i, const Ran& r) {
             EXPECT_EQ(r.out, "");
             // A root under k cannot be kept because removing k would take it with it. Despite
             // --yes, this fails before anything is printed.
             EXPECT_EQ(r.err, "--keep-sync-root cannot preserve " + i.k +
                                  "/docs because it is inside Kestrune home " + i.k + "\n");
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Installation per case keeps one case's sync config or session records out of the next.
    Installation inst;
    c.setup(inst);
    Ran r = Uninstall(inst, c.args(inst), c.interactive, c.typed);
    EXPECT_EQ(r.code, c.wantCode) << r.err;
    c.check(inst, r);
    EXPECT_TRUE(inst.Untouched());
  }
  // ran_ collects across all cases, so this single empty check proves none of them ran a child.
  EXPECT_EQ(ran_, Lines{});
}

TEST_F(UninstallInProcessTest, TheTypedWordRunsTheUninstall) {
  Installation inst;
  // Spaces around the word are accepted, unlike a capitalized word. The run removes both homes,
  // and its last child is npm at the looked-up path.
  Ran r = Uninstall(inst, {"--home", inst.h, "--kestrune-home", inst.k}, true, "  uninstall \n");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.doc["confirmed"], true);
  EXPECT_EQ(r.doc["dry_run"], false);
  EXPECT_FALSE(PathExists(inst.h));
  EXPECT_FALSE(PathExists(inst.k));
  EXPECT_EQ(ran_.back(), "/stand-in/npm uninstall -g @vantle/cli");
}

// An installation for the built vantle: HOME, CLAUDE_CONFIG_DIR and
// XDG_CONFIG_HOME in the test directory, and recording claude, npm and
// systemctl stand-ins first on a PATH that holds nothing else but /usr/bin
// and /bin, so no real plugin folder, package or service is ever touched.
struct Machine {
  // Runs after the members below, so bin already exists when the two recorders are written into
  // it.
  Machine() {
    WriteRecorder("claude", "");
    WriteRecorder("npm", "");
  }

  // A stand-in that appends its name and arguments to calls, then runs tail.
  void WriteRecorder(const std::string& name, const std::string& tail) const {
    // Each script appends one line, its name and arguments, to calls before tail runs. tail may
    // exit first with its own status; otherwise the script exits 0. Mode 0755 makes it executable.
    WriteFileOrDie(
        bin + "/" + name,
        "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >>'" + calls + "'\n" + tail + "exit 0\n",
        0755);
  }

  std::map<std::string, std::string> Env() const {
    // bin comes first so the recorders are found before any installed program. The config and XDG
    // variables point into the test directory so plugin and service files resolve there.
    return {{"PATH", bin + ":/usr/bin:/bin"},
            {"HOME", inst.home},
            {"CLAUDE_CONFIG_DIR", inst.cc},
            {"XDG_CONFIG_HOME", inst.tmp.Join("cfg")}};
  }

  // "uninstall", then the home flags, then more.
  Lines Args(const Lines& more) const {
    Lines out = {"uninstall", "--home", inst.h, "--kestrune-home", inst.k};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  Lines Calls() const {
    Lines out;
    // No recorder having run means no calls file, which gives an empty list.
    std::istringstream in(ReadFileOrEmpty(calls));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  Installation inst;
  // Declared after inst so the directory is made inside a test directory that already exists.
  // systemctl is declared after bin so it is built with a filled path.
  std::string bin = [this] {
    MakeDirs(inst.tmp.Join("bin"));
    return inst.tmp.Join("bin");
  }();
  std::string calls = inst.tmp.Join("calls");
  FakeSystemctl systemctl{bin};
};

class UninstallCommandTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture per test, so each test gets its own Machine, calls file and trees.
  Machine m_;
};

TEST_F(UninstallCommandTest, PipedInputIsRefusedAndTheNullDeviceAsks) {
  VANTLE_REQUIRE_BINARY();
  const Installation& i = m_.inst;
  // Empty piped input counts as no terminal: exit 2, the full plan, and no prompt on err.
  CLIResult piped = RunVantleWithPipedInput(m_.Args({}), m_.Env(), "");
  EXPECT_EQ(piped.exitCode, 2) << piped.err;
  EXPECT_EQ(piped.err, "");
  OrderedJSON doc = ParseOrderedJSON(piped.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["confirmation_required"], true);
  EXPECT_EQ(doc["actions"], i.Plan());

  // Here standard input counts as a terminal. The prompt appears on err, no word is read, and the
  // run cancels with exit 2 and null actions.
  CLIResult asked = RunVantle(m_.Args({}), m_.Env());
  EXPECT_EQ(asked.exitCode, 2);
  EXPECT_EQ(asked.err, "This will remove Vantle and Kestrune local state:\n  " + i.h + "\n  " +
                           i.k + "\nType 'uninstall' to continue: ");
  OrderedJSON canceled = ParseOrderedJSON(asked.out);
  EXPECT_EQ(canceled["actions"], nullptr);
  EXPECT_EQ(canceled["message"], "Uninstall canceled.");

  CLIResult dry = RunVantle(m_.Args({"--dry-run", "--yes"}), m_.Env());
  EXPECT_EQ(dry.exitCode, 0);
  EXPECT_EQ(ParseOrderedJSON(dry.out)["message"],
            "Dry run only. Re-run with --yes to remove Vantle and Kestrune local state.");

  // Neither the refusal, the cancel nor the dry run touched a tree or ran a recorder or systemctl.
  EXPECT_TRUE(i.Untouched());
  EXPECT_EQ(m_.Calls(), Lines{});
  EXPECT_EQ(m_.systemctl.Calls(), Lines{});
}

TEST_F(UninstallCommandTest, ConfirmedRunRemovesEverything) {
  VANTLE_REQUIRE_BINARY();
  const Installation& i = m_.inst;
  CLIResult r = RunVantle(m_.Args({"--yes"}), m_.Env());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  OrderedJSON doc = ParseOrderedJSON(r.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["confirmed"], true);
  // The five remove_plugin_files entries follow Plan's path order. The two skill folders
  // Installation created are removed, and the three cache folders that never existed are skipped.
  // Each of the four plugin commands is its own action.
  EXPECT_EQ(Summary(doc),
            (Lines{"stop_managed_sessions skipped", "purge_sync_root skipped",
                   "uninstall_daemon removed", "reclaim_daemon_socket removed",
                   "remove_vantle_home removed", "remove_kestrune_home removed",
                   "remove_plugin_files removed", "remove_plugin_files skipped",
                   "remove_plugin_files skipped", "remove_plugin_files skipped",
                   "remove_plugin_files removed", "uninstall_claude_plugins removed",
                   "uninstall_claude_plugins removed", "uninstall_claude_plugins removed",
                   "uninstall_claude_plugins removed", "uninstall_cli removed"}));
  EXPECT_EQ(ActionNamed(doc, "purge_sync_root")["message"], "library sync is not configured");
  // Unlike a plan, the performed npm action records the PATH lookup's result, which here is the
  // recorder in bin.
  EXPECT_EQ(ActionNamed(doc, "uninstall_cli")["args"],
            OrderedJSON({m_.bin + "/npm", "uninstall", "-g", "@vantle/cli"}));
  EXPECT_FALSE(PathExists(i.h));
  EXPECT_FALSE(PathExists(i.k));
  EXPECT_FALSE(PathExists(i.cc + "/skills/vantle"));
  EXPECT_FALSE(PathExists(i.home + "/.openclaw/skills/vantle"));
  // Only the trees are removed. HOME itself, the parent of the second skill folder, stays.
  EXPECT_TRUE(PathExists(i.home));
  EXPECT_EQ(m_.Calls(), (Lines{"claude plugin uninstall vantle@vantle-plugins",
                               "claude plugin uninstall kestrune@kestrune-plugins",
                               "claude plugin marketplace remove vantle-plugins",
                               "claude plugin marketplace remove kestrune-plugins",
                               "npm uninstall -g @vantle/cli"}));
  Lines systemctl = m_.systemctl.Calls();
  // The service is disabled and stopped in one call, then the manager reloads. The unit argument
  // is checked only by its prefix.
  ASSERT_EQ(systemctl.size(), 2u);
  EXPECT_TRUE(systemctl[0].starts_with("--user disable --now ")) << systemctl[0];
  EXPECT_EQ(systemctl[1], "--user daemon-reload");

  // A second run finds nothing left.
  CLIResult again = RunVantle(m_.Args({"--yes", "--skip-cli", "--skip-plugins"}), m_.Env());
  // Missing homes are not failures. The second run exits 0 and reports h as absent.
  EXPECT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(ActionNamed(ParseOrderedJSON(again.out), "remove_vantle_home")["message"],
            "path does not exist");
}

// Confirmed runs that meet a refusal or a failure on the way: the run goes on
// and one action tells.
TEST_F(UninstallCommandTest, RefusedTreesAndMissingPrograms) {
  VANTLE_REQUIRE_BINARY();
  // status, message and error are compared with the action's fields, where an absent field reads
  // as empty. kept is optional and checked only when set.
  struct Case {
    std::string name;
    std::function<Lines(const Installation&)> homes;  // the home flags
    std::function<void(const Machine&)> setup = [](const Machine&) {};
    std::string action;  // the action that tells
    std::string status, message, error;
    int wantCode = 1;
    std::function<std::string(const Installation&)> kept;  // a path that must stay
  };
  const std::vector<Case> cases = {
      {.name = "the user's home as Vantle home",
       .homes =
           [](const Installation& i) {
             // HOME itself given as h is refused, and the skill folder under HOME surviving shows
             // the tree stayed.
             return Lines{"--home", i.home, "--kestrune-home", i.k};
           },
       .action = "remove_vantle_home",
       .status = "error",
       .error = "refusing to remove user home directory",
       .kept = [](const Installation& i) { return i.home + "/.openclaw"; }},
      {.name = "Kestrune home equal to the Vantle home",
       .homes =
           [](const Installation& i) {
             // With k equal to h, k is already gone once h is removed, which is reported as a skip
             // and exit 0.
             return Lines{"--home", i.h, "--kestrune-home", i.h};
           },
       .action = "remove_kestrune_home",
       .status = "skipped",
       .message = "already removed",
       .wantCode = 0},
      {.name = "Kestrune home inside the Vantle home",
       .homes =
           [](const Installation& i) {
             // k inside h gets a registry so it would qualify as a home, yet removing h takes it
             // first and the action finds no path.
             return Lines{"--home", i.h, "--kestrune-home", i.h + "/kestrune"};
           },
       .setup =
           [](const Machine& m) {
             MakeDirs(m.inst.h + "/kestrune");
             WriteFileOrDie(m.inst.h + "/kestrune/registry.json", "{}");
           },
       .action = "remove_kestrune_home",
       .status = "skipped",
       .message = "path does not exist",
       .wantCode = 0},
      {.name = "Kestrune home the parent of HOME",
       .homes =
           [](const Installation& i) {
             // tmp holds HOME, so k here is an ancestor of HOME. The registry written there rules
             // out the missing-registry refusal, leaving the ancestor rule as the one that
             // refuses.
             return Lines{"--home", i.h, "--kestrune-home", i.tmp.path()};
           },
       .setup = [](const Machine& m) { WriteFileOrDie(m.inst.tmp.Join("registry.json"), "{}"); },
       .action = "remove_kestrune_home",
       .status = "error",
       .error = "refusing to remove an ancestor of the user home directory",
       .kept = [](const Installation& i) { return i.tmp.Join("registry.json"); }},
      {.name = "Kestrune home without its entries",
       .homes =
           [](const Installation& i) {
             return Lines{"--home", i.h, "--kestrune-home", i.k};
           },
       .setup = [](const Machine& m) { ::unlink((m.inst.k + "/registry.json").c_str()); },
       .action = "remove_kestrune_home",
       .status = "error",
       .error = "refusing to remove path: it holds neither registry.json nor .registry.lock, so it "
                "does not look like a Kestrune home; remove it by hand if it is one",
       .kept = [](const Installation& i) { return i.k; }},
      {.name = "no claude on PATH",
       .homes =
           [](const Installation& i) {
             return Lines{"--home", i.h, "--kestrune-home", i.k};
           },
       .setup = [](const Machine& m) { ::unlink((m.bin + "/claude").c_str()); },
       .action = "uninstall_claude_plugins",
       .status = "skipped",
       .message = "claude not found on PATH",
       .wantCode = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.setup(m);
    Lines args = {"uninstall", "--yes"};
    // Every case runs with --yes, so each one reaches the removal and the action under test.
    for (const std::string& a : c.homes(m.inst)) args.push_back(a);
    CLIResult r = RunVantle(args, m.Env());
    EXPECT_EQ(r.exitCode, c.wantCode) << r.out << r.err;
    OrderedJSON doc = ParseOrderedJSON(r.out);
    // ok follows the exit code: true exactly when the case expects 0.
    EXPECT_EQ(doc["ok"], c.wantCode == 0);
    OrderedJSON action = ActionNamed(doc, c.action);
    ASSERT_TRUE(action.is_object()) << r.out;
    EXPECT_EQ(action["status"], c.status);
    EXPECT_EQ(action.value("message", ""), c.message);
    EXPECT_EQ(action.value("error", ""), c.error);
    EXPECT_EQ(ActionNamed(doc, "uninstall_cli")["status"], "removed");  // the run went on
    if (c.kept) {
      EXPECT_TRUE(PathExists(c.kept(m.inst)));
    }
  }
}

TEST_F(UninstallCommandTest, FailingPluginCommandLeavesTheOthersRunning) {
  VANTLE_REQUIRE_BINARY();
  // The tail fails only the second plugin command, where $1 is plugin, $2 uninstall and $3 the
  // plugin name. That call is logged before failing, the other three and npm still run, so five
  // calls are recorded and the run exits 1.
  m_.WriteRecorder("claude",
                   "[ \"$2\" = uninstall ] && [ \"$3\" = kestrune@kestrune-plugins ] && "
                   "{ echo 'not installed' >&2; exit 1; }\n");
  CLIResult r = RunVantle(m_.Args({"--yes"}), m_.Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  OrderedJSON doc = ParseOrderedJSON(r.out);
  EXPECT_EQ(doc["ok"], false);
  Lines statuses;
  for (const OrderedJSON& a : doc["actions"]) {
    if (a["name"] == "uninstall_claude_plugins") statuses.push_back(a["status"]);
  }
  EXPECT_EQ(statuses, (Lines{"removed", "error", "removed", "removed"}));
  EXPECT_EQ(m_.Calls().size(), 5u);
}

TEST_F(UninstallCommandTest, FailuresBeforeAnyRemovalEndTheRun) {
  VANTLE_REQUIRE_BINARY();
  const Installation& i = m_.inst;
  // A sync root inside the Vantle home cannot be kept: nothing is printed.
  i.ConfigureSync(i.h + "/docs");
  CLIResult refused = RunVantle(m_.Args({"--yes", "--keep-sync-root"}), m_.Env());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "--keep-sync-root cannot preserve " + i.h +
                             "/docs because it is inside Vantle home " + i.h + "\n");
  ::unlink((i.h + "/sync/config.json").c_str());

  // A session record that cannot be read ends the run before anything goes.
  MakeDirs(i.h + "/bus/sessions");
  // The sync config was unlinked above, so this run passes the keep check. The record is malformed
  // and written with mode 0. Reading it fails before any removal, leaving stop_managed_sessions as
  // the only action.
  WriteFileOrDie(i.h + "/bus/sessions/sess_broken.json", "{", 0);
  CLIResult stopped = RunVantle(m_.Args({"--yes"}), m_.Env());
  EXPECT_EQ(stopped.exitCode, 1);
  EXPECT_EQ(Summary(ParseOrderedJSON(stopped.out)), Lines{"stop_managed_sessions error"});
  EXPECT_TRUE(i.Untouched());
  EXPECT_EQ(m_.Calls(), Lines{});
  EXPECT_EQ(m_.systemctl.Calls(), Lines{});
}

TEST_F(UninstallCommandTest, HomesOfAnotherOwnerOrAboveALinkedHomeStay) {
  VANTLE_REQUIRE_BINARY();
  const Installation& i = m_.inst;
  // HOME is a link into real/; the parent of its target is refused.
  MakeDirs(i.tmp.Join("real/u"));
  // HOME becomes the link hl to real/u, so real is an ancestor only of the link's target. The
  // refusal shows that HOME's link is resolved before the ancestor check.
  ASSERT_EQ(::symlink(i.tmp.Join("real/u").c_str(), i.tmp.Join("hl").c_str()), 0);
  // The registry keeps the missing-registry rule from refusing first.
  WriteFileOrDie(i.tmp.Join("real/registry.json"), "{}");
  std::map<std::string, std::string> env = m_.Env();
  env["HOME"] = i.tmp.Join("hl");
  CLIResult r = RunVantle({"uninstall", "--yes", "--skip-plugins", "--skip-cli", "--home", i.h,
                           "--kestrune-home", i.tmp.Join("real")},
                          env);
  EXPECT_EQ(r.exitCode, 1);
  OrderedJSON k = ActionNamed(ParseOrderedJSON(r.out), "remove_kestrune_home");
  EXPECT_EQ(k["status"], "error");
  EXPECT_EQ(k["error"], "refusing to remove an ancestor of the user home directory");
  EXPECT_TRUE(PathExists(i.tmp.Join("real/u")));

  if (::geteuid() != 0) return;  // only root can give a tree away
  MakeDirs(i.tmp.Join("theirs/bus"));
  // The tree now belongs to another user, so removing it is refused as an owner mismatch and its
  // contents stay.
  ASSERT_EQ(::chown(i.tmp.Join("theirs").c_str(), testing::kOtherUID, testing::kOtherGID), 0);
  CLIResult theirs = RunVantle({"uninstall", "--yes", "--skip-plugins", "--skip-cli", "--home",
                                i.tmp.Join("theirs"), "--kestrune-home", i.k},
                               m_.Env());
  EXPECT_EQ(theirs.exitCode, 1);
  OrderedJSON h = ActionNamed(ParseOrderedJSON(theirs.out), "remove_vantle_home");
  EXPECT_EQ(h["status"], "error");
  EXPECT_EQ(h["error"], "refusing to remove path: owner mismatch");
  EXPECT_TRUE(PathExists(i.tmp.Join("theirs/bus")));
}

}  // namespace uninstall_command_test
}  // namespace vantle::cmd
