#include "cmd/upgrade_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/process.h"
#include "cmd/dispatch.h"
#include "service/service_label.h"
#include "testing/cli_process.h"
#include "testing/fake_systemctl.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace upgrade_command_test {

using ::vantle::testing::CLIResult;
using ::vantle::testing::FakeSystemctl;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::RunVantle;
using ::vantle::testing::TempDir;
using ::vantle::testing::VantleBinary;
using ::vantle::testing::WaitUntil;
using ::vantle::testing::WriteFileOrDie;

// One in-process run of the command line.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Prepends the subcommand, so Upgrade({"--dry-run"}, env) runs the line {"upgrade", "--dry-run"};
// the map is taken by value and moved into the fixed environment.
Ran Upgrade(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  std::ostringstream out, err;
  std::vector<std::string> line = {"upgrade"};
  line.insert(line.end(), args.begin(), args.end());
  int code = Run(line, out, err, Environment::Fixed(std::move(env)));
  return Ran{code, out.str(), err.str()};
}

// True while pid names a process that has not ended (a zombie has).
bool ProcessRunning(pid_t pid) {
  // A pid that is gone or already reaped gives an empty read and so counts as not running.
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain ')' or spaces, so the state letter is found
  // after the last ')': for "123 (sh) S 1 ...", close is 7 and the letter at close + 2 is 'S'.
  size_t close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

TEST(UpgradeCommandTest, FlagsAndTheDryRun) {
  TempDir tmp;
  // An executable npm in the only PATH directory, so dry runs that name no --npm resolve it to
  // tmp/npm; it exits 9 if anything does run it.
  WriteFileOrDie(tmp.Join("npm"), "#!/bin/sh\nexit 9\n", 0700);
  const std::string version(kProgramVersion);
  const std::map<std::string, std::string> env = {{"PATH", tmp.path()}};

  struct Failure {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // Parsing happens before the dry-run branch, so a tab-only package fails even with --dry-run;
  // whitespace-only values are trimmed to empty, and each failure exits 1 with nothing on standard
  // output.
  const std::vector<Failure> failures = {
      {{"--package", "  "}, env, "upgrade package cannot be empty\n"},
      {{"--package", "\t", "--dry-run"}, env, "upgrade package cannot be empty\n"},
      {{"--npm", " "}, env, "npm binary cannot be empty\n"},
      {{"now"}, env, "upgrade does not accept positional arguments\n"},
      {{"--dry-run", "now"}, env, "upgrade does not accept positional arguments\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(::testing::PrintToString(f.args));
    Ran r = Upgrade(f.args, f.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, f.err);
  }

  // An npm that cannot be resolved is reported in the plan, not as a failure.
  Ran nope = Upgrade({"--dry-run", "--npm", "/nope"},
                     {{"PATH", tmp.path()}, {"VANTLE_CLI_PACKAGE", " \t"}});
  // A whitespace-only VANTLE_CLI_PACKAGE falls back to "@vantle/cli@latest". The exact string
  // compare also pins the key order and the two-space indent with its closing line feed, and the
  // daemon args carry a placeholder in place of the native binary.
  EXPECT_EQ(nope.code, 0) << nope.err;
  EXPECT_EQ(nope.out, EncodeJSON(OrderedJSON::parse(R"({
    "daemon": {"args": ["bus", "install", "--bin", "<resolved npm native binary>"], "skipped": false},
    "dry_run": true,
    "from_version": ")" + version + R"(",
    "npm": {
      "args": ["install", "-g", "--prefer-online", "@vantle/cli@latest"],
      "bin": "/nope",
      "resolution_error": "executable must exist: stat /nope: No such file or directory"
    },
    "ok": true,
    "package": "@vantle/cli@latest"
  })"),
                                 2) +
                          "\n");

  // VANTLE_CLI_PACKAGE " x@2 " is trimmed to "x@2". --skip-daemon shrinks the daemon entry to
  // {"skipped": true}, and the npm entry, compared whole, has no resolution_error once PATH finds
  // tmp/npm.
  Ran skipped = Upgrade({"--dry-run", "--skip-daemon"},
                        {{"PATH", tmp.path()}, {"VANTLE_CLI_PACKAGE", " x@2 "}});
  EXPECT_EQ(skipped.code, 0) << skipped.err;
  SortedJSON plan = SortedJSON::parse(skipped.out);
  EXPECT_EQ(plan["daemon"], SortedJSON::parse(R"({"skipped": true})"));
  EXPECT_EQ(plan["npm"],
            SortedJSON::parse(R"({"args": ["install", "-g", "--prefer-online", "x@2"], "bin": ")" +
                              tmp.Join("npm") + R"("})"));
  EXPECT_EQ(plan["package"], "x@2");

  // --home and --kestrune-home are forwarded into the daemon args ahead of --bin, and the
  // --package value " ./p.tgz " is trimmed like the environment default.
  Ran homes = Upgrade(
      {"--dry-run", "--home", "/h", "--kestrune-home", "/k", "--package", " ./p.tgz "}, env);
  EXPECT_EQ(homes.code, 0) << homes.err;
  SortedJSON withHomes = SortedJSON::parse(homes.out);
  EXPECT_EQ(
      withHomes["daemon"]["args"],
      SortedJSON::parse(R"(["bus", "install", "--home", "/h", "--kestrune-home", "/k", "--bin",
                                  "<resolved npm native binary>"])"));
  EXPECT_EQ(withHomes["package"], "./p.tgz");
}

// The upgrade run by the built binary against a real npm, offline, with its
// global prefix, cache and configuration in the test directory, and a
// stand-in systemctl that starts the daemon the unit names.
class UpgradeEndToEndTest : public ::testing::Test {
 protected:
  // mkdir fails on an existing directory, so each listed directory must be new in the fresh
  // TempDir; "pkg" comes before its subdirectories because mkdir does not create parents.
  void SetUp() override {
    for (const char* dir : {"pkg", "pkg/bin", "pkg/dist", "prefix", "user", "tmp", "cfg"}) {
      ASSERT_EQ(::mkdir(tmp_.Join(dir).c_str(), 0700), 0) << dir;
    }
    const char* path = std::getenv("PATH");
    // Falls back to /usr/bin:/bin when the test itself runs without PATH.
    Result<std::string> npm = LookPath("npm", path != nullptr ? path : "/usr/bin:/bin");
    ASSERT_TRUE(npm) << "npm is needed (scripts/install-deps.sh installs it)";
    npm_ = *npm;
    env_ = {
        {"PATH",
         tmp_.Join("prefix/bin") + ":" + systemctl_.dir() + ":" + DirName(npm_) + ":/usr/bin:/bin"},
        {"HOME", tmp_.Join("user")},
        {"XDG_CONFIG_HOME", tmp_.Join("cfg")},
        {"TMPDIR", tmp_.Join("tmp")},
        {"KESTRUNE_HOME", tmp_.Join("caller-kestrune")},
        {"NPM_CONFIG_PREFIX", tmp_.Join("prefix")},
        {"NPM_CONFIG_CACHE", tmp_.Join("npm-cache")},
        {"NPM_CONFIG_USERCONFIG", tmp_.Join("npmrc")},
        {"NPM_CONFIG_GLOBALCONFIG", tmp_.Join("global-npmrc")},
        {"NPM_CONFIG_OFFLINE", "true"},
        {"NPM_CONFIG_AUDIT", "false"},
        {"NPM_CONFIG_FUND", "false"},
        {"NPM_CONFIG_UPDATE_NOTIFIER", "false"},
    };
  }
  void TearDown() override {
    const std::string recorded = ReadFileOrEmpty(systemctl_.dir() + "/daemon.pid");
    if (recorded.empty()) return;
    const pid_t daemon = static_cast<pid_t>(std::stol(recorded));
    ::kill(daemon, SIGTERM);
    if (!WaitUntil([&] { return !ProcessRunning(daemon); })) ::kill(daemon, SIGKILL);
  }

  // env_ as NAME=VALUE strings, in the map's sorted key order, for children started directly with
  // RunCaptured.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : env_) out.push_back(name + "=" + value);
    return out;
  }

  TempDir tmp_;
  std::string bin_ = [this] {
    ::mkdir(tmp_.Join("bin").c_str(), 0700);
    return tmp_.Join("bin");
  }();
  FakeSystemctl systemctl_{bin_};
  std::string npm_;
  std::map<std::string, std::string> env_;
};

TEST_F(UpgradeEndToEndTest, InstallsThePackageAndMovesTheDaemonToIt) {
  VANTLE_REQUIRE_BINARY();
  const std::string version(kProgramVersion);
  // The package: a launcher leading to the native binary, which runs the
  // binary under test.
  WriteFileOrDie(tmp_.Join("pkg/package.json"), R"({"name": "@vantle/cli", "version": ")" +
                                                    version +
                                                    R"(", "bin": {"vantle": "bin/vantle"}})");
  // The launcher resolves its own path with readlink -f, so when it is reached through the entry
  // npm puts in prefix/bin it still finds dist/ inside the installed package.
  WriteFileOrDie(
      tmp_.Join("pkg/bin/vantle"),
      "#!/bin/sh\n"
      "exec \"$(dirname \"$(readlink -f \"$0\")\")/../dist/vantle-linux-amd64\" \"$@\"\n",
      0755);
  // The native binary is a script that execs the binary under test with the same arguments, so the
  // installed package runs this build.
  WriteFileOrDie(tmp_.Join("pkg/dist/vantle-linux-amd64"),
                 "#!/bin/sh\nexec '" + VantleBinary() + "' \"$@\"\n", 0755);
  // npm names the tarball of the scoped package @vantle/cli "vantle-cli-<version>.tgz", which is
  // the path checked just below.
  Result<CapturedProcess> packed = RunCaptured(
      Context::Background(), npm_, {"pack", tmp_.Join("pkg"), "--pack-destination", tmp_.path()},
      Entries(), CaptureOptions{.mode = CaptureOutput::kSeparate});
  ASSERT_TRUE(packed) << packed.error().message();
  ASSERT_EQ(packed->exitCode, 0) << packed->errorOutput;
  const std::string tarball = tmp_.Join("vantle-cli-" + version + ".tgz");
  ASSERT_TRUE(::vantle::testing::PathExists(tarball)) << packed->output;

  // The stand-in service manager starts what the unit's ExecStart names.
  systemctl_.RunFirst(
      "restart",
      "env >\"$dir/restart.env\"\n"
      "exec_start=$(sed -n 's/^ExecStart=//p' \"$XDG_CONFIG_HOME/systemd/user/$unit\")\n"
      "eval \"set -- $exec_start\"\n"
      "setsid \"$@\" </dev/null >>\"$dir/daemon.log\" 2>&1 &\n"
      "echo $! >\"$dir/daemon.pid\"\n");

  // The unit name checked further down is derived from this home.
  const std::string home = tmp_.Join("vh");
  CLIResult r = RunVantle({"upgrade", "--home", home, "--package", tarball}, env_);
  ASSERT_EQ(r.exitCode, 0) << r.err << "\n" << ReadFileOrEmpty(systemctl_.dir() + "/daemon.log");
  EXPECT_EQ(r.err, "");
  SortedJSON out = SortedJSON::parse(r.out);

  // npm puts packages under lib/node_modules and launchers under bin, so vantle_bin and path_bin
  // both point at the launcher, while native_bin and service_bin point at the dist binary it leads
  // to.
  const std::string root = tmp_.Join("prefix/lib/node_modules");
  const std::string native = root + "/@vantle/cli/dist/vantle-linux-amd64";
  const std::string launcher = tmp_.Join("prefix/bin/vantle");
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["from_version"], version);
  EXPECT_EQ(out["package"], tarball);
  EXPECT_EQ(out["npm"]["bin"], npm_);
  const SortedJSON& paths = out["cli"]["paths"];
  EXPECT_EQ(paths["npm_prefix"], tmp_.Join("prefix"));
  EXPECT_EQ(paths["npm_root"], root);
  EXPECT_EQ(paths["package_version"], version);
  EXPECT_EQ(paths["vantle_bin"], launcher);
  EXPECT_EQ(paths["path_bin"], launcher);
  EXPECT_EQ(paths["native_bin"], native);
  EXPECT_EQ(paths["service_bin"], native);
  // Any warnings key fails the test.
  EXPECT_FALSE(out.contains("warnings")) << r.out;
  EXPECT_EQ(out["cli"]["health"]["version"], version);
  EXPECT_EQ(out["cli"]["health"]["initialized"], false);
  EXPECT_EQ(out["cli"]["service_health"]["version"], version);
  EXPECT_EQ(out["daemon"]["skipped"], false);
  // No --kestrune-home appears because none was given, and --bin carries the resolved native
  // binary where the dry run had its placeholder.
  EXPECT_EQ(out["daemon"]["args"], SortedJSON::parse(R"(["bus", "install", "--home", ")" + home +
                                                     R"(", "--bin", ")" + native + R"("])"));
  EXPECT_EQ(out["daemon"]["result"]["installed"], true);
  EXPECT_EQ(out["daemon"]["health"]["version"], version);

  // npm kept the native binary's execute bit.
  struct stat st;
  ASSERT_EQ(::stat(native.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // bus install ran with KESTRUNE_HOME present and empty.
  const std::string recorded = "\n" + ReadFileOrEmpty(systemctl_.dir() + "/restart.env");
  EXPECT_NE(recorded.find("\nKESTRUNE_HOME=\n"), std::string::npos) << recorded;
  const std::string unit = service::launchdLabelForHome(home) + ".service";
  const std::vector<std::string> calls = systemctl_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "--user restart " + unit), calls.end())
      << ::testing::PrintToString(calls);
  // The fresh health homes are gone from the temporary directory.
  Result<CapturedProcess> ls =
      RunCaptured(Context::Background(), "/bin/ls", {"-a", tmp_.Join("tmp")}, {}, std::nullopt,
                  CaptureOutput::kStdout);
  ASSERT_TRUE(ls) << ls.error().message();
  // TMPDIR points at tmp/, so any health home left behind would show up in this listing.
  EXPECT_EQ(ls->output.find("vantle-upgrade-health-"), std::string::npos) << ls->output;
}

TEST_F(UpgradeEndToEndTest, SIGTERMCancelsTheRunningChildAndItsGroup) {
  VANTLE_REQUIRE_BINARY();
  const std::string started = tmp_.Join("started");
  const std::string npm = tmp_.Join("bin/npm");
  // Writing "$$ $!" to a .tmp file and then renaming it makes the started file appear whole, so
  // the reader below never sees half a line.
  WriteFileOrDie(npm,
                 "#!/bin/sh\n"
                 "sleep 300 &\n"
                 "echo \"$$ $!\" >'" +
                     started +
                     ".tmp'\n"
                     "mv '" +
                     started + ".tmp' '" + started +
                     "'\n"
                     "wait\n",
                 0700);
  const int outFd = ::open(tmp_.Join("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int errFd = ::open(tmp_.Join("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  ASSERT_GE(errFd, 0);
  pid_t pid = ::vantle::testing::SpawnVantle({"upgrade", "--npm", npm, "--package", "x@1"}, env_,
                                             outFd, errFd);
  ::close(outFd);
  ::close(errFd);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileOrEmpty(started).empty(); }));
  std::istringstream pids(ReadFileOrEmpty(started));
  pid_t child = 0, grandchild = 0;
  pids >> child >> grandchild;
  ASSERT_GT(grandchild, 0);
  // SIGTERM goes to the vantle process alone; the test then expects exit 1, empty standard output
  // and one error line naming the canceled npm command.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Join("out")), "");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Join("err")),
            "npm install failed: " + npm +
                " install -g --prefer-online x@1 canceled: context canceled\n");
  EXPECT_FALSE(ProcessRunning(child));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(grandchild); }))
      << "the npm stand-in's group outlived the cancellation";
  // Kills a leftover sleep so that a failure does not leave it running for 300 seconds.
  if (ProcessRunning(grandchild)) ::kill(grandchild, SIGKILL);
}

}  // namespace upgrade_command_test
}  // namespace vantle::cmd
