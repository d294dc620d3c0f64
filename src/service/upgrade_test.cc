/*
 * Tests the upgrade end to end in a temporary directory laid out like a global npm install. It
 * holds a shell script answering as npm, a package.json, and launcher and native shell scripts.
 * These append their runs to ran.log and print bus health JSON carrying the mode of their --home
 * directory. upgradeCommandRunner is replaced so children get a fixed PATH, and upgradeLookPath
 * searches searchPath_, which tests change to steer what PATH finds. UpgradeDaemonTest intercepts
 * bus install and daemon health instead of running them, and the remaining tests call the smaller
 * checks directly.
 */
#include "service/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/process.h"
#include "service/upgrade_paths.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace upgrade_test {

using namespace std::chrono_literals;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Splits on newlines without a trailing empty piece: "a\nb\n" gives {"a","b"} and "" gives none,
// so an empty or absent log counts as zero runs.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The keys of an object in the order they are written.
std::vector<std::string> Keys(const OrderedJSON& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A global npm installation laid out in a test directory as if npm had just
// installed the package, a stand-in npm that answers for it, and stand-in
// fresh binaries that record their runs and report a version.
class UpgradeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = CleanPath(tmp_.Join("prefix/lib/node_modules"));
    package_ = JoinPath(root_, "@vantle/cli");
    launcher_ = tmp_.Join("prefix/bin/vantle");
    native_ =
        JoinPath(package_, "dist/" + cliNativeTargetName(upgradeRuntimeOS(), upgradeRuntimeArch()));
    for (const char* dir :
         {"prefix", "prefix/bin", "prefix/lib", "prefix/lib/node_modules",
          "prefix/lib/node_modules/@vantle", "prefix/lib/node_modules/@vantle/cli",
          "prefix/lib/node_modules/@vantle/cli/bin", "prefix/lib/node_modules/@vantle/cli/dist",
          "tmp", "path"}) {
      // Mode 0700 keeps every directory private; the group-writable test loosens one of them to
      // see the upgrade refuse it.
      ASSERT_EQ(::mkdir(tmp_.Join(dir).c_str(), 0700), 0) << dir;
    }
    Package("1.2.3");
    Fresh(JoinPath(package_, "bin/vantle"), "launcher", "1.2.3");
    Fresh(native_, "native", "1.2.3");
    // A relative link from prefix/bin into the package, as npm's bin links make, so the launcher
    // resolves inside the package root.
    ASSERT_EQ(::symlink("../lib/node_modules/@vantle/cli/bin/vantle", launcher_.c_str()), 0);
    npm_ = tmp_.Join("npm");
    // The script logs each call to npm.log and fails install with a 404 message while npm.fail
    // exists. It pads the root it prints with spaces, so the code must trim that output before
    // use.
    WriteFileOrDie(npm_,
                   "#!/bin/sh\n"
                   "echo \"$*\" >>'" +
                       tmp_.Join("npm.log") +
                       "'\n"
                       "case $1 in\n"
                       "  install) [ -f '" +
                       tmp_.Join("npm.fail") +
                       "' ] && { echo 'npm ERR! 404' >&2; exit 1; }; exit 0 ;;\n"
                       "  prefix) echo '" +
                       tmp_.Join("prefix") +
                       "' ;;\n"
                       "  root) echo ' " +
                       root_ +
                       " ' ;;\n"
                       "esac\n",
                   0700);

    // Children that are given no environment get only a fixed PATH, so the scripts' stat and
    // printf come from the system directories.
    host_.commands.upgradeCommandRunner =
        [](const Context& ctx, const std::optional<std::vector<std::string>>& env,
           const std::string& program, const std::vector<std::string>& args) {
          return defaultUpgradeCommandRunner(
              ctx, env ? *env : std::vector<std::string>{"PATH=/usr/bin:/bin"}, program, args);
        };
    // The lambda captures this, so a test can change searchPath_ after SetUp and the next lookup
    // sees the change.
    host_.commands.upgradeLookPath = [this](std::string_view name) {
      return LookPath(name, searchPath_);
    };
    host_.tempDir = tmp_.Join("tmp");
    // By default PATH finds exactly the launcher symlink.
    searchPath_ = tmp_.Join("prefix/bin");
    options_.NPM = npm_;
    options_.PackageSpec = "@vantle/cli@latest";
    // The base fixture skips the daemon; UpgradeDaemonTest turns it back on.
    options_.SkipDaemon = true;
  }

  void Package(const std::string& version) {
    WriteFileOrDie(JoinPath(package_, "package.json"),
                   R"({"name":"@vantle/cli","version":")" + version + R"("})");
  }
  // A fresh binary at path that logs "<name> <args>" and, asked for its bus
  // health, reports version and the mode of the home it was given.
  void Fresh(const std::string& path, const std::string& name, const std::string& version) {
    // The binary is invoked as "bus health --home <home>", so $4 is the home and stat -c %a prints
    // that directory's octal mode.
    WriteFileOrDie(path,
                   "#!/bin/sh\n"
                   "echo \"" +
                       name + " $*\" >>'" + tmp_.Join("ran.log") +
                       "'\n"
                       "printf '{\"ok\":true,\"bin\":\"" +
                       name + "\",\"version\":\"" + version +
                       "\",\"home_mode\":\"%s\"}\\n' \"$(stat -c %a \"$4\")\"\n",
                   0700);
  }
  // Each line is one run of a fresh binary, in the order they ran.
  std::vector<std::string> Ran() const { return Lines(ReadFileOrEmpty(tmp_.Join("ran.log"))); }

  TempDir tmp_;
  std::string root_, package_, launcher_, native_, npm_, searchPath_;
  upgradeHost host_;
  upgradeOptions options_;
};

TEST_F(UpgradeFixture, FreshPackageIsCheckedThroughBothBinaries) {
  Result<OrderedJSON> r = performUpgrade(host_, Context::Background(), options_);
  ASSERT_TRUE(r) << r.error().message();
  const OrderedJSON& out = *r;
  EXPECT_EQ(Keys(out),
            (std::vector<std::string>{"cli", "daemon", "from_version", "npm", "ok", "package"}));
  EXPECT_EQ(out["npm"],
            OrderedJSON::parse(
                R"({"args":["install","-g","--prefer-online","@vantle/cli@latest"],"bin":")" +
                npm_ + R"("})"));
  EXPECT_EQ(out["daemon"], OrderedJSON::parse(R"({"skipped":true})"));
  const OrderedJSON& paths = out["cli"]["paths"];
  // path_warning is absent because PATH finds the launcher itself.
  EXPECT_EQ(Keys(paths),
            (std::vector<std::string>{"npm_prefix", "npm_root", "package_root", "package_version",
                                      "vantle_bin", "path_bin", "native_bin", "service_bin"}));
  EXPECT_EQ(paths["npm_prefix"], tmp_.Join("prefix"));
  EXPECT_EQ(paths["npm_root"], root_);
  EXPECT_EQ(paths["package_root"], package_);
  EXPECT_EQ(paths["package_version"], "1.2.3");
  EXPECT_EQ(paths["vantle_bin"], launcher_);
  // path_bin is the cleaned lookup result, the symlink itself and not its target.
  EXPECT_EQ(paths["path_bin"], launcher_);
  EXPECT_EQ(paths["native_bin"], native_);
  EXPECT_EQ(paths["service_bin"], native_);
  EXPECT_EQ(out["cli"]["health"]["bin"], "launcher");
  EXPECT_EQ(out["cli"]["service_health"]["bin"], "native");
  // Each health home was private and is gone.
  EXPECT_EQ(out["cli"]["health"]["home_mode"], "700");
  const std::vector<std::string> ran = Ran();
  ASSERT_EQ(ran.size(), 2u);
  // Only this prefix of each health home's name is fixed.
  const std::string home = tmp_.Join("tmp/vantle-upgrade-health-");
  EXPECT_TRUE(ran[0].starts_with("launcher bus health --home " + home)) << ran[0];
  EXPECT_TRUE(ran[1].starts_with("native bus health --home " + home)) << ran[1];
  // rmdir succeeds only on an empty directory, so this proves every health home was removed.
  EXPECT_EQ(::rmdir(tmp_.Join("tmp").c_str()), 0) << "health homes left behind";
  // npm is asked to install first, and only then for its prefix and root.
  EXPECT_EQ(Lines(ReadFileOrEmpty(tmp_.Join("npm.log"))),
            (std::vector<std::string>{"install -g --prefer-online @vantle/cli@latest", "prefix -g",
                                      "root -g"}));
}

TEST_F(UpgradeFixture, WithoutANativeBinaryTheLauncherServesAndRunsOnce) {
  // Mode 0600 removes the execute bit, so the native binary counts as unusable.
  ASSERT_EQ(::chmod(native_.c_str(), 0600), 0);
  Result<OrderedJSON> r = performUpgrade(host_, Context::Background(), options_);
  ASSERT_TRUE(r) << r.error().message();
  const OrderedJSON& paths = (*r)["cli"]["paths"];
  EXPECT_FALSE(paths.contains("native_bin"));
  EXPECT_EQ(paths["service_bin"], launcher_);
  // The launcher's health serves as the service health, and the launcher is not run a second time.
  EXPECT_EQ((*r)["cli"]["service_health"], (*r)["cli"]["health"]);
  EXPECT_EQ(Ran().size(), 1u);
}

TEST_F(UpgradeFixture, PathThatFindsAnotherVantleOnlyWarns) {
  const std::string other = tmp_.Join("path/vantle");
  WriteFileOrDie(other, "#!/bin/sh\n", 0700);
  const std::string viaLink = tmp_.Join("link-dir");
  ASSERT_EQ(::mkdir(viaLink.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(native_.c_str(), (viaLink + "/vantle").c_str()), 0);
  const std::string dangling = tmp_.Join("dangling");
  ASSERT_EQ(::mkdir(dangling.c_str(), 0700), 0);
  struct Case {
    std::string searchPath;
    std::string wantPathBin;
    std::string wantWarning;
  };
  // The first PATH finds another executable ahead of the launcher and warns. The second finds a
  // link to the native binary, which is accepted. The third names a directory that does not exist,
  // so the lookup fails.
  const std::vector<Case> cases = {
      {tmp_.Join("path") + ":" + tmp_.Join("prefix/bin"), other,
       "vantle on PATH resolves to " + other + ", not fresh global binary " + launcher_},
      {viaLink, viaLink + "/vantle", ""},
      {tmp_.Join("nowhere"), "",
       "fresh global vantle binary is installed at " + launcher_ +
           ", but vantle was not found on PATH: look up vantle on PATH: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searchPath);
    searchPath_ = c.searchPath;
    Result<OrderedJSON> r = performUpgrade(host_, Context::Background(), options_);
    ASSERT_TRUE(r) << r.error().message();
    const OrderedJSON& paths = (*r)["cli"]["paths"];
    EXPECT_EQ(paths.value("path_bin", ""), c.wantPathBin);
    EXPECT_EQ(paths.value("path_warning", ""), c.wantWarning);
    if (c.wantWarning.empty()) {
      // A PATH warning is also copied into a top-level warnings array, which is absent when there
      // is none.
      EXPECT_FALSE(r->contains("warnings"));
    } else {
      EXPECT_EQ((*r)["warnings"], OrderedJSON::array({c.wantWarning}));
    }
  }

  // A PATH entry whose link cannot be resolved is reported, not fatal.
  ASSERT_EQ(::unlink((viaLink + "/vantle").c_str()), 0);
  // With a plain file in place of the link, the left side resolves, so the failure comes from the
  // missing right-hand path.
  WriteFileOrDie(viaLink + "/vantle", "#!/bin/sh\n", 0700);
  Result<bool> same = sameResolvedExecutable(viaLink + "/vantle", tmp_.Join("gone"));
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().message().starts_with("could not resolve fresh global vantle binary " +
                                                 tmp_.Join("gone") + ": "))
      << same.error().message();
  // Entries are trimmed, cleaned and deduplicated; empty and all-space entries are dropped.
  EXPECT_EQ(uniqueUpgradeAcceptedBins({" /a/b/ ", "", "/a//b", "/c", "  "}),
            (std::vector<std::string>{"/a/b", "/c"}));
}

// Each case changes one thing in the passing layout and expects the text of the first step that
// fails.
TEST_F(UpgradeFixture, StepFailuresEndTheUpgradeWithTheirTexts) {
  // A launcher reporting another version than the package.
  Fresh(JoinPath(package_, "bin/vantle"), "launcher", "9.9.9");
  Result<OrderedJSON> mismatch = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "fresh CLI version \"9.9.9\" does not match installed package version \"1.2.3\"");
  // The launcher is checked before the native binary, so its mismatch stops the upgrade after a
  // single run.
  EXPECT_EQ(Ran().size(), 1u);

  Fresh(JoinPath(package_, "bin/vantle"), "launcher", "1.2.3");
  // The native binary must match the package version too, not only the launcher.
  Fresh(native_, "native", "1.2.4");
  Result<OrderedJSON> native = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message(),
            "fresh CLI version \"1.2.4\" does not match installed package version \"1.2.3\"");

  // An array is valid JSON but not an object, and it is still reported as non-JSON output.
  WriteFileOrDie(native_, "#!/bin/sh\necho '[]'\n", 0700);
  Result<OrderedJSON> broken = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "fresh service binary health check failed: " +
                                          BaseName(native_) + " returned non-JSON output: \"[]\"");

  // While npm.fail exists, the script exits 1, and the error carries the command line, the exit
  // status and npm's stderr.
  WriteFileOrDie(tmp_.Join("npm.fail"), "");
  Result<OrderedJSON> install = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(),
            "npm install failed: " + npm_ +
                " install -g --prefer-online @vantle/cli@latest: exit status 1\nnpm ERR! 404");

  // An npm path that does not exist fails when npm is resolved.
  options_.NPM = tmp_.Join("no-npm");
  Result<OrderedJSON> npm = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(npm);
  EXPECT_TRUE(npm.error().message().starts_with("executable must exist: "))
      << npm.error().message();
}

TEST_F(UpgradeFixture, AnInstallationOthersCanWriteIsRefusedBeforeAnyFreshBinaryRuns) {
  // Making the prefix group-writable is refused; the message names that directory, though it lies
  // several levels above the binary.
  ASSERT_EQ(::chmod(tmp_.Join("prefix").c_str(), 0770), 0);
  Result<OrderedJSON> r = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fresh vantle binary")) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "fresh vantle binary parent must not be group- or world-writable (" +
                tmp_.Join("prefix") + ")");
  // Nothing has run when the refusal comes, so the fresh binaries are never executed.
  EXPECT_TRUE(Ran().empty());

  // The native binary is held to the same rule.
  ASSERT_EQ(::chmod(tmp_.Join("prefix").c_str(), 0700), 0);
  // dist is the native binary's own parent, and 0777 makes it world-writable.
  ASSERT_EQ(::chmod(JoinPath(package_, "dist").c_str(), 0777), 0);
  Result<OrderedJSON> service = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(service);
  EXPECT_TRUE(service.error().message().starts_with("fresh service binary"))
      << service.error().message();
  EXPECT_EQ(service.error().message(),
            "fresh service binary parent must not be group- or world-writable (" +
                JoinPath(package_, "dist") + ")");
  EXPECT_TRUE(Ran().empty());
}

TEST_F(UpgradeFixture, PackageLayoutProblems) {
  const upgradeCommands& cmds = host_.commands;
  // Calls path resolution directly for a fixed linux/amd64 target, without npm install.
  auto resolve = [&] {
    return resolveNpmInstalledVantlePaths(cmds, Context::Background(), npm_, "linux", "amd64");
  };
  const std::string manifest = JoinPath(package_, "package.json");
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string wantPrefix;
  };
  // The " " version shows that the check trims, and the numeric version shows that a non-string
  // counts as missing.
  const std::vector<Case> cases = {
      {"no manifest", [&] { ::unlink(manifest.c_str()); },
       "fresh @vantle/cli package.json not found under npm root: open " + manifest},
      {"broken manifest", [&] { WriteFileOrDie(manifest, "{\"version\":"); },
       "fresh @vantle/cli package.json is not valid JSON: "},
      {"blank version", [&] { WriteFileOrDie(manifest, R"({"version":" "})"); },
       "fresh @vantle/cli package.json is missing version"},
      {"version of another type", [&] { WriteFileOrDie(manifest, R"({"version":1})"); },
       "fresh @vantle/cli package.json is missing version"},
      {"launcher outside the package",
       [&] {
         ::unlink(launcher_.c_str());
         // A regular file in place of the link resolves to itself, which lies outside the package
         // root.
         WriteFileOrDie(launcher_, "#!/bin/sh\n", 0700);
       },
       "fresh global vantle binary at " + launcher_ +
           " does not resolve into installed package root " + package_},
      {"launcher missing", [&] { ::unlink(launcher_.c_str()); },
       "fresh global vantle binary not found; checked " + launcher_ +
           "; npm may have bin-links disabled or a nonstandard global bin layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a restored manifest and launcher link, and that layout must resolve
    // first, so each failure comes from that case's change alone.
    Package("1.2.3");
    ::unlink(launcher_.c_str());
    ASSERT_EQ(::symlink("../lib/node_modules/@vantle/cli/bin/vantle", launcher_.c_str()), 0);
    ASSERT_TRUE(resolve());
    c.change();
    Result<upgradeInstalledPaths> r = resolve();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
  }
  // The package root is not strictly inside itself, so a binary equal to the root is refused.
  EXPECT_TRUE(validateUpgradeBinBelongsToPackage(package_, package_)
                  .error()
                  .message()
                  .ends_with("does not resolve into installed package root " + package_));
}

// Every child of the daemon part answered by a script, no process started.
class UpgradeDaemonTest : public UpgradeFixture {
 protected:
  void SetUp() override {
    UpgradeFixture::SetUp();
    options_.SkipDaemon = false;
    options_.Home = tmp_.Join("home");
    // KESTRUNE_HOME appears twice to check that only one entry remains after the override.
    host_.environ = {"A=1", "KESTRUNE_HOME=/k", "B=2", "KESTRUNE_HOME=/again"};
    // The fixture runner is kept for every other child, such as npm and the fresh health checks.
    upgradeCommandRunnerFunc real = host_.commands.upgradeCommandRunner;
    host_.commands.upgradeCommandRunner =
        [this, real](const Context& ctx, const std::optional<std::vector<std::string>>& env,
                     const std::string& program,
                     const std::vector<std::string>& args) -> childCommandOutput {
      // bus install is recorded with its environment and answered with installOutput_.
      if (args.size() >= 2 && args[0] == "bus" && args[1] == "install") {
        installs_.push_back({args, env});
        return childCommandOutput{installOutput_, std::nullopt};
      }
      if (args.size() >= 2 && args[0] == "daemon" && args[1] == "health") {
        healthArgs_ = args;
        ++healthTries_;
        // The first two tries report an old version, so the wait has to retry until the third try
        // reports daemonVersion_.
        std::string version = healthTries_ >= 3 ? daemonVersion_ : "0.9.0";
        return childCommandOutput{R"({"ok":true,"version":")" + version + R"("})", std::nullopt};
      }
      return real(ctx, env, program, args);
    };
  }

  struct Install {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;
  };
  std::vector<Install> installs_;
  std::vector<std::string> healthArgs_;
  int healthTries_ = 0;
  std::string installOutput_ = R"({"ok":true,"installed":true})";
  std::string daemonVersion_ = "1.2.3";
};

TEST_F(UpgradeDaemonTest, ReinstallsWithTheFreshBinaryAndWaitsForItsVersion) {
  // A 10 ms pause keeps the three tries quick.
  host_.daemonWait.interval = 10ms;
  Result<OrderedJSON> r = performUpgrade(host_, Context::Background(), options_);
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<std::string> args = {"bus",   "install", "--home", tmp_.Join("home"),
                                         "--bin", native_};
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].args, args);
  // Without --kestrune-home, KESTRUNE_HOME is there and empty.
  EXPECT_EQ(installs_[0].env, (std::vector<std::string>{"A=1", "KESTRUNE_HOME=", "B=2"}));
  EXPECT_EQ(healthArgs_,
            (std::vector<std::string>{"daemon", "health", "--home", tmp_.Join("home")}));
  // Exactly three tries: the wait stops at the first matching version.
  EXPECT_EQ(healthTries_, 3);
  const OrderedJSON& daemon = (*r)["daemon"];
  EXPECT_EQ(Keys(daemon), (std::vector<std::string>{"args", "health", "result", "skipped"}));
  EXPECT_EQ(daemon["args"], OrderedJSON(args));
  EXPECT_EQ(daemon["health"]["version"], "1.2.3");
  // result is the install output parsed as JSON.
  EXPECT_EQ(daemon["result"], OrderedJSON::parse(R"({"installed":true,"ok":true})"));
  EXPECT_EQ(daemon["skipped"], false);

  // With --kestrune-home the environment is inherited.
  installs_.clear();
  healthTries_ = 0;
  options_.KestruneHome = tmp_.Join("kestrune");
  ASSERT_TRUE(performUpgrade(host_, Context::Background(), options_));
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].args,
            (std::vector<std::string>{"bus", "install", "--home", tmp_.Join("home"),
                                      "--kestrune-home", tmp_.Join("kestrune"), "--bin", native_}));
  // With --kestrune-home no environment is passed, so the child inherits the caller's.
  EXPECT_FALSE(installs_[0].env);

  // Install output that is not JSON fails the reinstall with the binary's base name and the quoted
  // text.
  installOutput_ = "installed\n";
  Result<OrderedJSON> text = performUpgrade(host_, Context::Background(), options_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "daemon reinstall failed: " + BaseName(native_) +
                                        " returned non-JSON output: \"installed\"");
}

TEST_F(UpgradeDaemonTest, ADaemonKeepingTheOldVersionFailsAfterTheWait) {
  daemonVersion_ = "0.9.0";
  auto start = std::chrono::steady_clock::now();
  Result<OrderedJSON> r = performUpgrade(host_, Context::Background(), options_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "daemon did not become healthy after upgrade: daemon version \"0.9.0\" does not match "
            "fresh CLI version \"1.2.3\"");
  // The default 30 s deadline applies, so this test takes at least that long.
  EXPECT_GE(took, 30s);
  // Tries half a second apart: no more than the 30 s hold.
  EXPECT_GE(healthTries_, 2);
  EXPECT_LE(healthTries_, 62);
}

TEST(UpgradeDaemonWaitTest, ACanceledWaitSaysSo) {
  upgradeCommands cmds;
  cmds.upgradeCommandRunner = [](const Context&, const std::optional<std::vector<std::string>>&,
                                 const std::string&, const std::vector<std::string>&) {
    // Every try fails, so only the cancellation can end the wait before the 30 s deadline.
    return childCommandOutput{"", Error("exit status 1")};
  };
  // The canceller fires after 50 ms, during the first 500 ms pause between tries.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  Result<SortedJSON> r = waitForUpgradeDaemonHealth(cmds, ctx, "/bin/vantle", "", "1.2.3");
  canceller.join();
  ASSERT_FALSE(r);
  // The cancel error replaces the last try's failure in the message.
  EXPECT_EQ(r.error().message(), "daemon health check canceled after upgrade: context canceled");
}

TEST(UpgradeChecksTest, VersionsPlatformsAndEnvironments) {
  EXPECT_TRUE(validateUpgradeCLIHealth(SortedJSON::parse(R"({"version":"1"})"), "1"));
  // An empty package version accepts any reported version.
  EXPECT_TRUE(validateUpgradeCLIHealth(SortedJSON::parse(R"({"version":"1"})"), ""));
  // A numeric version counts as no version reported.
  EXPECT_EQ(validateUpgradeCLIHealth(SortedJSON::parse(R"({"version":1})"), "1").error().message(),
            "fresh CLI health did not report a version");
  // An empty expected version accepts a health with no version at all.
  EXPECT_TRUE(validateUpgradeDaemonVersion(SortedJSON::parse(R"({})"), ""));
  EXPECT_EQ(
      validateUpgradeDaemonVersion(SortedJSON::parse(R"({"version":""})"), "1").error().message(),
      "daemon health did not report a version");

  const std::string unsupported =
      "vantle upgrade is supported on macOS and Linux on x64 or arm64 only; @vantle/cli currently "
      "ships npm binaries only for macOS and Linux on x64 or arm64";
  // Only the exact names amd64 and arm64 pass; "x86_64" is refused.
  const std::vector<std::tuple<std::string, std::string, bool>> platforms = {
      {"linux", "amd64", true},  {"linux", "arm64", true},    {"darwin", "amd64", true},
      {"darwin", "arm64", true}, {"linux", "x86_64", false},  {"windows", "amd64", false},
      {"linux", "386", false},   {"freebsd", "arm64", false},
  };
  for (const auto& [os, arch, ok] : platforms) {
    Status s = validateUpgradeSupportedPlatformForRuntime(os, arch);
    EXPECT_EQ(s.has_value(), ok) << os << "/" << arch;
    if (!ok) {
      EXPECT_EQ(s.error().message(), unsupported);
    }
  }
#if defined(__linux__) && defined(__x86_64__)
  // This is checked only where the build target is known.
  EXPECT_EQ(upgradeRuntimeOS(), "linux");
  EXPECT_EQ(upgradeRuntimeArch(), "amd64");
#endif
  EXPECT_EQ(cliNativeTargetName("darwin", "arm64"), "vantle-darwin-arm64");

  // The first K= entry is emptied in place and the later K=y dropped. KEY=z stays because matching
  // is on the key followed by "=".
  EXPECT_EQ(envWithValue({"A=1", "K=x", "B=2", "K=y", "KEY=z"}, "K", ""),
            (std::vector<std::string>{"A=1", "K=", "B=2", "KEY=z"}));
  EXPECT_EQ(envWithValue({"A=1"}, "K", "v"), (std::vector<std::string>{"A=1", "K=v"}));
  // An all-blank value falls back to @vantle/cli@latest; otherwise the trimmed value is the spec.
  EXPECT_EQ(defaultUpgradePackage(" \t "), "@vantle/cli@latest");
  EXPECT_EQ(defaultUpgradePackage(" ./pkg.tgz\n"), "./pkg.tgz");
}

}  // namespace upgrade_test
}  // namespace vantle::service
