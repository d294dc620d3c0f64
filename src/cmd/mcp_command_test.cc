/*
 * Tests the `vantle mcp run` launcher both in process and through the built binary. Most tests
 * build a Scene: a private temporary tree with a Vantle home holding the acme.worker profile, a
 * bin directory on PATH holding an executable node script, and an entrypoint. Scene::Run drives
 * runMCPWith with a fixed environment, a pinned executable path and a FakeProcessRunner. The
 * runner's recorded calls show the program, arguments, working directory and environment the child
 * would get. Every error case also checks that no child was started. The helpers
 * normalizeMCPBaseURL, mcpBaseEnv, mcpChildEnv and defaultRunMCPChild are also called directly
 * with table-driven cases.
 */
#include "cmd/mcp_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/json.h"
#include "testing/cli_process.h"
#include "testing/fake_daemon.h"
#include "testing/fake_process_runner.h"
#include "cmd/output.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace mcp_command_test {

using ::vantle::testing::FakeProcessRunner;
using ::vantle::testing::ProcessCall;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteAgentProfile;
using ::vantle::testing::WriteFileOrDie;

// Owner that chownOrSkip gives files in the refusal cases. Without the right to change owners,
// lchown to it fails and the case is skipped.
constexpr uid_t kOtherUser = 65534;
// Handle of the profile every Scene writes. RunArgs passes it to --profile, and VantleEntries
// expects it in VANTLE_AGENT_PROFILE.
constexpr char kHandle[] = "acme.worker";
// Common prefix of the development-checkout errors. Refusal cases append the specific reason after
// ": ".
constexpr char kTrustedRoot[] = "development MCP entrypoint requires a trusted repo root";

// The secret of every profile the scenes write.
std::string Secret() { return ::vantle::testing::TestAgentSecret(); }

// getline stops at the end of input, so a trailing newline adds no empty element: "a\nb\n" gives
// {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Creates every missing directory of path with mode 0700.
void MakeDirs(const std::string& path) {
  // Built up one component at a time from "/", so the path is always treated as absolute.
  std::string current;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    // mkdir's result is ignored. Components that already exist pass silently, and any other
    // failure only shows when a file is later written under them.
    current += "/" + part;
    ::mkdir(current.c_str(), 0700);
  }
}

// The outcome of one in-process run.
struct Outcome {
  Status status;
  std::string out;
  std::string err;
  std::vector<ProcessCall> calls;

  // Empty on success, so error tables can compare against it directly; a run that wrongly succeeds
  // shows up as "".
  std::string Message() const { return status ? "" : status.error().message(); }
};

// A private scratch tree: a Vantle home with the profile acme.worker, a bin
// directory on PATH with a stand-in node, and an entrypoint. The launcher's
// executable lies where no package or checkout is found, and the child runs
// on a recording runner.
class Scene {
 public:
  Scene() {
    home = tmp.Join("home");
    agents = home + "/agents";
    bin = tmp.Join("bin");
    server = tmp.Join("server");
    MakeDirs(agents);
    MakeDirs(bin);
    MakeDirs(server);
    node = bin + "/node";
    // Mode 0700 lets it be found on PATH as an executable. The private bin directory matters too,
    // because the launcher refuses a node whose parent is group- or world-writable.
    WriteFileOrDie(node, "#!/bin/sh\nexit 0\n", 0700);
    entry = server + "/index.mjs";
    // A private file in a private directory, which is what the owner and writability checks accept
    // for an explicit entrypoint.
    WriteFileOrDie(entry, "// server\n", 0600);
    WriteAgentProfile(home,
                      {.handle = kHandle, .baseURL = "https://api.example.com/", .handleKey = false});
    env = {{"HOME", "/home/u"},
           {"LANG", "C.UTF-8"},
           {"PATH", bin},
           {"UNRELATED", "x"},
           {"VANTLE_BASE_URL", "https://env.example"},
           {"VANTLE_HOME", tmp.Join("elsewhere")}};
    // Lies under a directory that is never created, so no installed package or checkout is found
    // from it. Tests that want one reassign exe before Run.
    exe = tmp.Join("nowhere/vantle");
  }

  // A development checkout at root; tsxDir ("" for none) holds node_modules/.bin/tsx.
  void Repo(const std::string& root, const std::string& tsxDir) {
    // The layout that marks a checkout: package.json at root plus
    // packages/vantle-mcp/src/index.ts. FindsTheProgram shows this file run relative to root.
    MakeDirs(root + "/packages/vantle-mcp/src");
    WriteFileOrDie(root + "/package.json", "{}\n", 0600);
    WriteFileOrDie(root + "/packages/vantle-mcp/src/index.ts", "// dev server\n", 0600);
    if (!tsxDir.empty()) {
      MakeDirs(tsxDir + "/node_modules/.bin");
      // Executable mode so the launcher can pick it up as tsx. Repo may be called twice on one
      // root to place tsx at two depths.
      WriteFileOrDie(tsxDir + "/node_modules/.bin/tsx", "#!/bin/sh\nexit 0\n", 0700);
    }
  }

  // runMCP with args after "mcp".
  Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    // Built from env on every call, so changes a setup makes to s.env before Run take effect.
    CommandEnv cli{out, err, Environment::Fixed(env)};
    FakeProcessRunner runner;
    // What the fake child reports. defaultRunMCPChild then maps it to the returned Status, as in
    // ChildStatusBecomesTheExitStatus.
    runner.result = childStatus;
    mcpLauncher launcher;
    // Pins where the program search starts, rather than the test binary's real location.
    launcher.executablePath = [this]() -> Result<std::string> { return exe; };
    // Wraps the real defaultRunMCPChild around the fake runner, so the exit-status mapping is
    // exercised here too. runner is captured by reference, which is valid because runMCPWith
    // returns before Run does.
    launcher.runMCPChild = [&runner](const std::string& l, const std::vector<std::string>& a,
                                     const std::string& d, const std::vector<std::string>& e) {
      return defaultRunMCPChild(runner, l, a, d, e);
    };
    Outcome o;
    o.status = runMCPWith(cli, args, launcher);
    o.out = out.str();
    o.err = err.str();
    // Copied after the run. An empty list means the launcher refused before starting a child.
    o.calls = runner.calls;
    return o;
  }

  // "run --profile acme.worker --home HOME" and extra.
  std::vector<std::string> RunArgs(const std::vector<std::string>& extra = {}) const {
    // --home makes the launcher use the Scene's home and not the VANTLE_HOME in env.
    std::vector<std::string> args = {"run", "--profile", kHandle, "--home", home};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Declared before the path strings. All of them are set in the constructor body, by which time
  // tmp already exists.
  TempDir tmp;
  std::string home, agents, bin, server, node, entry, exe;
  std::map<std::string, std::string> env;
  // 0 makes the fake child exit successfully. Tests may set another Result before Run.
  Result<int> childStatus = 0;
};

// The VANTLE_ entries the child gets for acme.worker in scene s.
std::vector<std::string> VantleEntries(const Scene& s, const std::string& daemon) {
  return {"VANTLE_MCP_LAUNCHED_BY=vantle-cli",
          std::string("VANTLE_AGENT_PROFILE=") + kHandle,
          "VANTLE_AGENT_SECRET=" + Secret(),
          "VANTLE_BASE_URL=https://api.example.com",
          "VANTLE_HOME=" + s.home,
          "VANTLE_MCP_DAEMON_AVAILABLE=" + daemon};
}

// Each malformed command line must fail before any child runs and must write nothing to out or
// err. "--profile @" counts as missing because the single dropped "@" leaves an empty handle,
// while "@@acme.worker" keeps one "@" and is invalid. After "--", even --profile is positional. A
// --node or --entrypoint containing CR, LF or NUL is refused.
TEST(MCPCommandTest, ArgumentErrors) {
  Scene s;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "usage: vantle mcp run --profile <handle> [--home ~/.vantle]"},
      {{"start"}, "unknown mcp command \"start\""},
      {{"Run"}, "unknown mcp command \"Run\""},
      {{"run"}, "vantle mcp run requires --profile"},
      {{"run", "--profile", "@"}, "vantle mcp run requires --profile"},
      {{"run", "--profile", kHandle, "extra"},
       "vantle mcp run does not accept positional arguments"},
      {{"run", "--", "--profile", kHandle}, "vantle mcp run does not accept positional arguments"},
      {{"run", "--profile", "Acme.Worker"}, "invalid profile"},
      {{"run", "--profile", "@@acme.worker"}, "invalid profile"},
      {{"run", "--profile", "ac.worker"}, "invalid profile"},
      {{"run", "--profile", kHandle, "--node", "/bin/no\rde"}, "invalid mcp launcher path"},
      {{"run", "--profile", kHandle, "--entrypoint", "a\nb"}, "invalid mcp launcher path"},
      {{"run", "--profile", kHandle, "--node", std::string("no\0de", 5)},
       "invalid mcp launcher path"},
      {{"run", "-h"}, "flag: help requested"},
      {{"run", "--help", "--profile", kHandle}, "flag: help requested"},
      {{"run", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"run", "--profile"}, "flag needs an argument: -profile"},
  };
  // One Scene serves every case, since none of them gets far enough to change it.
  for (const Case& c : cases) {
    Outcome o = s.Run(c.args);
    EXPECT_EQ(o.Message(), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out + o.err, "") << "the flag set prints nothing itself";
    EXPECT_TRUE(o.calls.empty());
  }
  // A leading "@" is dropped once.
  Outcome at =
      s.Run({"run", "--profile", "@acme.worker", "--home", s.home, "--entrypoint", s.entry});
  ASSERT_TRUE(at.status) << at.Message();
  ASSERT_EQ(at.calls.size(), 1u);
  EXPECT_EQ(EnvEntryValue(at.calls[0].env, "VANTLE_AGENT_PROFILE"), kHandle);
}

// The child's environment is exactly the kept launcher variables present in Scene::env, in their
// order (HOME, LANG, PATH), followed by the VANTLE_ entries. UNRELATED and the launcher's own
// VANTLE_BASE_URL and VANTLE_HOME do not reach it. No daemon socket exists, so availability is
// "0".
TEST(MCPCommandTest, RunsTheServerWithTheFilteredEnvironment) {
  Scene s;
  Outcome o = s.Run(s.RunArgs({"--entrypoint", s.entry}));
  ASSERT_TRUE(o.status) << o.Message();
  EXPECT_EQ(o.out + o.err, "");
  ASSERT_EQ(o.calls.size(), 1u);
  const ProcessCall& call = o.calls[0];
  // The bare name node is looked up on the Scene's PATH, which holds only bin.
  EXPECT_EQ(call.program, s.node) << "node comes from the launcher's PATH";
  EXPECT_EQ(call.args, std::vector<std::string>{s.entry});
  // An explicit entrypoint gets no working directory; only checkout runs set one.
  EXPECT_EQ(call.workingDir, "");
  std::vector<std::string> want = {"HOME=/home/u", "LANG=C.UTF-8", "PATH=" + s.bin};
  for (const std::string& e : VantleEntries(s, "0")) want.push_back(e);
  EXPECT_EQ(call.env, want);

  // --unsafe-dev-host only adds its variable, always last.
  Outcome dev = s.Run(s.RunArgs({"--entrypoint", s.entry, "--unsafe-dev-host"}));
  ASSERT_TRUE(dev.status) << dev.Message();
  // want is reused, so the second run must equal the first plus one trailing entry.
  want.push_back("VANTLE_UNSAFE_DEV_HOST=1");
  EXPECT_EQ(dev.calls.at(0).env, want);
}

// A FakeDaemon on home/daemon.sock answers the launcher's health probe. Only a JSON reply with ok
// true makes VANTLE_MCP_DAEMON_AVAILABLE "1". No socket, ok false and unparsable text all give
// "0", and none of them stops the run.
TEST(MCPCommandTest, DaemonAvailabilityFollowsTheHealthReply) {
  struct Case {
    std::string name;
    std::string reply;  // "" for no daemon
    std::string want;
  } cases[] = {
      {"no daemon", "", "0"},
      {"healthy", R"({"id":"x","ok":true,"result":{}})", "1"},
      {"not ok", R"({"id":"x","ok":false,"error":{"code":"INTERNAL","message":"down"}})", "0"},
      {"garbage", "not json", "0"},
  };
  for (const Case& c : cases) {
    // A fresh Scene for each case, so a socket from one case cannot answer the next.
    Scene s;
    std::unique_ptr<testing::FakeDaemon> daemon;
    if (!c.reply.empty()) {
      daemon = std::make_unique<testing::FakeDaemon>(s.home + "/daemon.sock", c.reply);
      ASSERT_TRUE(daemon->bound()) << c.name;
    }
    Outcome o = s.Run(s.RunArgs({"--entrypoint", s.entry}));
    ASSERT_TRUE(o.status) << c.name << ": " << o.Message();
    ASSERT_EQ(o.calls.size(), 1u) << c.name;
    EXPECT_EQ(EnvEntryValue(o.calls[0].env, "VANTLE_MCP_DAEMON_AVAILABLE"), c.want) << c.name;
    if (daemon) {
      std::vector<SortedJSON> requests = daemon->Requests();
      // Exactly one request reaches the daemon per run.
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_EQ(requests[0]["op"], "health");
      // The probe carries no auth field, so the profile's secret is not sent over the socket.
      EXPECT_FALSE(requests[0].contains("auth")) << c.name;
    }
  }
}

// Calls defaultRunMCPChild directly. Status 0 is success, and 3 becomes an exit-status error with
// Code 3. -1, which stands for a child ended by a signal, keeps Code -1. A start error comes back
// unchanged and is not an exit status.
TEST(MCPCommandTest, ChildStatusBecomesTheExitStatus) {
  struct Case {
    std::string name;
    Result<int> result;
    std::optional<int> exitCode;  // nullopt: success, or the start error itself
  } cases[] = {
      {"success", 0, std::nullopt},
      {"status 3", 3, 3},
      {"signal", -1, -1},
      {"start failure", std::unexpected(Error::Errno(ENOENT, "start", "/x/node")), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeProcessRunner runner;
    runner.result = c.result;
    Status st = defaultRunMCPChild(runner, "/x/node", {"/x/e.mjs"}, "", {"A=1"});
    ASSERT_EQ(runner.calls.size(), 1u);
    if (c.exitCode) {
      ASSERT_FALSE(st) << c.name;
      const cliExitError* exit = asExitStatus(st.error());
      ASSERT_NE(exit, nullptr) << c.name;
      EXPECT_EQ(exit->Code, *c.exitCode);
    } else if (c.result) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(asExitStatus(st.error()), nullptr);
      // Formed from the Errno pieces: operation, path, then the system's text for ENOENT.
      EXPECT_EQ(st.error().message(), "start /x/node: No such file or directory");
    }
  }
}

TEST(MCPCommandTest, NormalizesBaseURLs) {
  struct Case {
    std::string in;
    std::string want;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"https://api.example.com/v1/x?y=1#frag", "https://api.example.com", true},
      {"https://api.example.com///", "https://api.example.com", true},
      {"HTTPS://Api.Example.com:8443/", "https://Api.Example.com:8443", true},
      {"http://[::1]:3000/mcp", "http://[::1]:3000", true},
      {"ftp://files.example", "ftp://files.example", true},
      {"http://b\xc3\xbc"
       "cher.example/",
       "http://b%C3%BCcher.example", true},
      {"https://user:pw@api.example.com", "base URL must not include username or password", false},
      {"https://user@api.example.com/", "base URL must not include username or password", false},
      {"api.example.com", "invalid --base-url \"api.example.com\"", false},
      {"localhost:8080", "invalid --base-url \"localhost:8080\"", false},
      {"https://", "invalid --base-url \"https://\"", false},
      {"https:///path", "invalid --base-url \"https:///path\"", false},
      {"//api.example.com", "invalid --base-url \"//api.example.com\"", false},
      {"", "invalid --base-url \"\"", false},
      {"https://api example.com", "invalid --base-url \"https://api example.com\"", false},
      {"https://api.example.com:port", "invalid --base-url \"https://api.example.com:port\"",
       false},
      {"https://api.example.com/%zz", "invalid --base-url \"https://api.example.com/%zz\"", false},
      {"https://api.example.com\n", "invalid --base-url \"https://api.example.com\\n\"", false},
      {":8080", "invalid --base-url \":8080\"", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = normalizeMCPBaseURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    }
  }
}

// The flag is normalized before comparison, so its path, query and fragment don't count against
// the profile. A profile without a URL is compared with kDefaultBaseURL, never with
// VANTLE_BASE_URL from the environment. A profile URL that fails to normalize is reported with the
// profile's handle in front.
TEST(MCPCommandTest, BaseURLFlagMustMatchTheProfile) {
  struct Case {
    std::string name;
    std::string profileURL;  // "" for none: the built-in endpoint
    std::string flag;
    std::string want;  // "" for a run
  } cases[] = {
      {"match with path, query and fragment", "https://api.example.com/",
       "https://api.example.com/v1?q=1#f", ""},
      {"mismatch", "https://api.example.com/", "https://other.example.com/x",
       "--base-url must match selected profile base_url https://api.example.com; create or use a "
       "profile for https://other.example.com instead"},
      {"flag unusable", "https://api.example.com/", "nope", "invalid --base-url \"nope\""},
      {"flag with user", "https://api.example.com/", "https://u@api.example.com",
       "base URL must not include username or password"},
      {"profile unusable", "not a url", "",
       "invalid base_url in profile \"acme.worker\": invalid --base-url \"not a url\""},
      {"no profile URL: built-in endpoint, not VANTLE_BASE_URL", "", "https://env.example",
       "--base-url must match selected profile base_url " + std::string(kDefaultBaseURL) +
           "; create or use a profile for https://env.example instead"},
  };
  for (const Case& c : cases) {
    Scene s;
    // Overwrites the Scene's default profile so each case sets its own base URL.
    WriteAgentProfile(s.home, {.handle = kHandle, .baseURL = c.profileURL, .handleKey = false});
    std::vector<std::string> extra = {"--entrypoint", s.entry};
    if (!c.flag.empty()) extra.insert(extra.end(), {"--base-url", c.flag});
    Outcome o = s.Run(s.RunArgs(extra));
    EXPECT_EQ(o.Message(), c.want) << c.name;
    // One child on success and none on any error.
    EXPECT_EQ(o.calls.size(), c.want.empty() ? 1u : 0u) << c.name;
    if (c.want.empty()) {
      // Even with a flag carrying a path, the child gets the profile's normalized URL.
      EXPECT_EQ(EnvEntryValue(o.calls.at(0).env, "VANTLE_BASE_URL"), "https://api.example.com");
    }
  }
}

// The not-found message ends differently depending on the cause. With no failing files, it adds
// nothing. When only other files failed (Bad_Name.json and acme.other.json holding {} make 2), it
// adds a count and a doctor hint. When acme.worker.json itself exists but is rejected, here for
// mode 0644, it adds that file's own error in place of the count.
TEST(MCPCommandTest, MissingProfileNamesTheLoadProblem) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> setup;
    std::string suffix;
  } cases[] = {
      {"no profiles", [](Scene& s) { ::unlink((s.agents + "/acme.worker.json").c_str()); }, ""},
      {"another file failed",
       [](Scene& s) {
         ::unlink((s.agents + "/acme.worker.json").c_str());
         WriteFileOrDie(s.agents + "/Bad_Name.json", "{}", 0600);
         WriteFileOrDie(s.agents + "/acme.other.json", "{}", 0600);
       },
       " (2 profile load error(s); run `vantle doctor` for details)"},
      {"its own file failed",
       [](Scene& s) {
         WriteFileOrDie(s.agents + "/acme.other.json", "{}", 0600);
         ::chmod((s.agents + "/acme.worker.json").c_str(), 0644);
       },
       ": profile file must be private"},
  };
  for (const Case& c : cases) {
    Scene s;
    c.setup(s);
    Outcome o = s.Run(s.RunArgs({"--entrypoint", s.entry}));
    EXPECT_EQ(o.Message(),
              "agent profile \"acme.worker\" was not found under " + s.agents + c.suffix)
        << c.name;
    // A rejected profile must not leak its secret into the message.
    EXPECT_EQ(o.Message().find(Secret()), std::string::npos);
    EXPECT_TRUE(o.calls.empty());
  }
}

// Of the launcher list, base keeps PATH=/first (the first value of the repeat), HOME, TMPDIR= (an
// empty value counts) and USER=u=v (split at the first "="). It drops OTHER, "=nameless" and
// NOEQUALS. The merge then replaces HOME in place and appends VANTLE_A and VANTLE_B in the order
// given.
TEST(MCPCommandTest, EnvironmentKeepsTenVariablesOnceAndMergesOverrides) {
  std::vector<std::string> launcher = {"OTHER=1",   "PATH=/first", "HOME=/h", "PATH=/second",
                                       "=nameless", "NOEQUALS",    "TMPDIR=", "USER=u=v"};
  std::vector<std::string> base = mcpBaseEnv(launcher);
  EXPECT_EQ(base, (std::vector<std::string>{"PATH=/first", "HOME=/h", "TMPDIR=", "USER=u=v"}));
  std::vector<std::string> child =
      mcpChildEnv(base, {{"VANTLE_A", "1"}, {"HOME", "/override"}, {"VANTLE_B", "2"}});
  EXPECT_EQ(child, (std::vector<std::string>{"PATH=/first", "HOME=/override", "TMPDIR=", "USER=u=v",
                                             "VANTLE_A=1", "VANTLE_B=2"}));
  // A merge of raw entries: malformed ones dropped, a repeat keeps its first
  // place and its last value.
  EXPECT_EQ(mcpChildEnv({"A=1", "B", "=x", "C=3", "A=2"}, {{"D", "4"}}),
            (std::vector<std::string>{"A=2", "C=3", "D=4"}));
}

// Covers each way the program is chosen: explicit entrypoint, installed package beside dist, and
// development checkout with tsx or --node. Also covers the errors when none applies.
TEST(MCPCommandTest, FindsTheProgram) {
  // Each case builds its layout in a fresh scene and expects a program or an error.
  struct Case {
    std::string name;
    std::function<void(Scene&, std::vector<std::string>& extra)> setup;
    std::function<mcpProgram(const Scene&)> want;  // empty when wantError applies
    std::function<std::string(const Scene&)> wantError;
  } cases[] = {
      {"explicit .ts without --node",
       [](Scene& s, auto& extra) {
         // A TypeScript entrypoint given without --node is refused with the checkout error, since
         // nothing here is a checkout.
         WriteFileOrDie(s.server + "/index.ts", "//\n", 0600);
         extra = {"--entrypoint", s.server + "/index.ts"};
       },
       nullptr, [](const Scene&) { return std::string(kTrustedRoot); }},
      {"explicit .tsx with --node",
       [](Scene& s, auto& extra) {
         WriteFileOrDie(s.server + "/index.tsx", "//\n", 0600);
         extra = {"--entrypoint", s.server + "/index.tsx", "--node", s.node};
       },
       [](const Scene& s) {
         return mcpProgram{s.node, {s.server + "/index.tsx"}, ""};
       },
       nullptr},
      {"explicit .mjs with --node as an absolute path, PATH not searched",
       [](Scene& s, auto& extra) {
         // node22 is named by absolute path, and PATH points at a missing directory, which shows
         // that PATH is not consulted.
         std::string other = s.tmp.Join("other");
         MakeDirs(other);
         WriteFileOrDie(other + "/node22", "#!/bin/sh\n", 0700);
         s.env["PATH"] = s.tmp.Join("empty");
         extra = {"--entrypoint", s.entry, "--node", other + "/node22"};
       },
       [](const Scene& s) {
         return mcpProgram{s.tmp.Join("other/node22"), {s.entry}, ""};
       },
       nullptr},
      {"explicit entrypoint missing",
       [](Scene& s, auto& extra) {
         extra = {"--entrypoint", s.server + "/absent.mjs"};
       },
       nullptr,
       [](const Scene& s) { return "MCP entrypoint does not exist: " + s.server + "/absent.mjs"; }},
      {"no node on PATH",
       [](Scene& s, auto& extra) {
         // Neither a missing directory nor a trailing empty element supplies node.
         s.env["PATH"] = s.tmp.Join("empty") + ":";
         extra = {"--entrypoint", s.entry};
       },
       nullptr, [](const Scene&) { return std::string("vantle mcp run requires node on PATH"); }},
      {"installed package beside dist, reached through a link",
       [](Scene& s, auto&) {
         // The executable is reached through links/vantle. The package is only found from the
         // link's target, lib/cli/dist/vantle, with mcp/vantle-mcp.mjs beside dist.
         std::string pkg = s.tmp.Join("lib/cli");
         MakeDirs(pkg + "/dist");
         MakeDirs(pkg + "/mcp");
         WriteFileOrDie(pkg + "/dist/vantle", "", 0700);
         WriteFileOrDie(pkg + "/mcp/vantle-mcp.mjs", "//\n", 0600);
         MakeDirs(s.tmp.Join("links"));
         ::symlink((pkg + "/dist/vantle").c_str(), s.tmp.Join("links/vantle").c_str());
         s.exe = s.tmp.Join("links/vantle");
       },
       [](const Scene& s) {
         return mcpProgram{s.node, {s.tmp.Join("lib/cli/mcp/vantle-mcp.mjs")}, ""};
       },
       nullptr},
      {"checkout above the executable, nearest tsx",
       [](Scene& s, auto&) {
         // tsx exists both at the root and under packages/vantle-mcp. The package one wins. The
         // executable path itself need not exist, and the search climbs from it to the directory
         // holding package.json.
         std::string root = s.tmp.Join("repo");
         s.Repo(root, root);
         s.Repo(root, root + "/packages/vantle-mcp");
         s.exe = root + "/target/bin/vantle";
       },
       [](const Scene& s) {
         // The argument is relative to the root, which becomes the working directory.
         return mcpProgram{s.tmp.Join("repo/packages/vantle-mcp/node_modules/.bin/tsx"),
                           {"packages/vantle-mcp/src/index.ts"},
                           s.tmp.Join("repo")};
       },
       nullptr},
      {"checkout with --node",
       [](Scene& s, auto& extra) {
         s.Repo(s.tmp.Join("repo"), "");
         s.exe = s.tmp.Join("repo/vantle");
         // A bare --node name is resolved on PATH, and it replaces tsx for the checkout's
         // index.ts.
         extra = {"--node", "node"};
       },
       [](const Scene& s) {
         return mcpProgram{s.node, {"packages/vantle-mcp/src/index.ts"}, s.tmp.Join("repo")};
       },
       nullptr},
      {"checkout without tsx",
       [](Scene& s, auto&) {
         // tsx placed in tmp, the root's parent, is not found, because the search stops at the
         // root.
         s.Repo(s.tmp.Join("repo"), s.tmp.path());  // above the root: not searched
         s.exe = s.tmp.Join("repo/vantle");
       },
       nullptr,
       [](const Scene&) {
         return std::string(
             "development MCP entrypoint requires tsx; run npm install in the monorepo");
       }},
      {"dist without the script is no package",
       [](Scene& s, auto&) {
         // A dist directory with no mcp/vantle-mcp.mjs beside it is not taken as a package, and
         // nothing else matches.
         MakeDirs(s.tmp.Join("pkg/dist"));
         s.exe = s.tmp.Join("pkg/dist/vantle");
       },
       nullptr,
       [](const Scene&) {
         return std::string(
             "could not locate Vantle MCP entrypoint; reinstall @vantle/cli or run from the "
             "monorepo");
       }},
  };
  for (const Case& c : cases) {
    Scene s;
    std::vector<std::string> extra;
    c.setup(s, extra);
    Outcome o = s.Run(s.RunArgs(extra));
    // Cases set exactly one of want and wantError.
    if (c.want) {
      ASSERT_TRUE(o.status) << c.name << ": " << o.Message();
      ASSERT_EQ(o.calls.size(), 1u) << c.name;
      mcpProgram want = c.want(s);
      EXPECT_EQ(o.calls[0].program, want.Launcher) << c.name;
      EXPECT_EQ(o.calls[0].args, want.Args) << c.name;
      EXPECT_EQ(o.calls[0].workingDir, want.Dir) << c.name;
    } else {
      EXPECT_EQ(o.Message(), c.wantError(s)) << c.name;
      EXPECT_TRUE(o.calls.empty()) << c.name;
    }
  }
}

// Each case plants one file, link or directory that another user owns or could write, and expects
// a refusal before any child starts. Writability is checked on the repo root (the open/repo case
// shows a writable parent counts), on the entrypoint, and on its parent as found after following a
// link. It is also checked on node's parent. The entrypoint, a link to it, tsx and node must each
// be owned by root or the current user.
TEST(MCPCommandTest, RefusesCodeOthersCouldHavePlaced) {
  // lchown changes a link itself rather than its target, which is what the link-owner case needs.
  // On failure the case is skipped, not failed.
  auto chownOrSkip = [](const std::string& path) {
    return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
  };
  struct Case {
    std::string name;
    // Prepares the scene and the extra arguments; false when it needs rights
    // this run lacks.
    std::function<bool(Scene&, std::vector<std::string>&)> setup;
    std::string want;
  } cases[] = {
      {"group-writable repo root",
       [](Scene& s, auto&) {
         s.Repo(s.tmp.Join("repo"), s.tmp.Join("repo"));
         ::chmod(s.tmp.Join("repo").c_str(), 0770);
         s.exe = s.tmp.Join("repo/bin/vantle");
         return true;
       },
       std::string(kTrustedRoot) + ": MCP repo root must not be group- or world-writable"},
      {"repo root under a world-writable directory",
       [](Scene& s, auto&) {
         MakeDirs(s.tmp.Join("open"));
         ::chmod(s.tmp.Join("open").c_str(), 0777);
         s.Repo(s.tmp.Join("open/repo"), s.tmp.Join("open/repo"));
         s.exe = s.tmp.Join("open/repo/vantle");
         return true;
       },
       std::string(kTrustedRoot) + ": MCP repo root must not be group- or world-writable"},
      {"development entrypoint of another user",
       [&](Scene& s, auto&) {
         s.Repo(s.tmp.Join("repo"), s.tmp.Join("repo"));
         s.exe = s.tmp.Join("repo/vantle");
         return chownOrSkip(s.tmp.Join("repo/packages/vantle-mcp/src/index.ts"));
       },
       std::string(kTrustedRoot) + ": MCP entrypoint must be owned by root or the current user"},
      {"tsx of another user",
       [&](Scene& s, auto&) {
         s.Repo(s.tmp.Join("repo"), s.tmp.Join("repo"));
         s.exe = s.tmp.Join("repo/vantle");
         return chownOrSkip(s.tmp.Join("repo/node_modules/.bin/tsx"));
       },
       "tsx executable must be owned by root or the current user"},
      {"entrypoint of another user",
       [&](Scene& s, auto& extra) {
         extra = {"--entrypoint", s.entry};
         return chownOrSkip(s.entry);
       },
       "MCP entrypoint must be owned by root or the current user"},
      {"group-writable entrypoint",
       [](Scene& s, auto& extra) {
         ::chmod(s.entry.c_str(), 0620);
         extra = {"--entrypoint", s.entry};
         return true;
       },
       "MCP entrypoint must not be group- or world-writable"},
      {"entrypoint in a world-writable directory",
       [](Scene& s, auto& extra) {
         ::chmod(s.server.c_str(), 0777);
         extra = {"--entrypoint", s.entry};
         return true;
       },
       "MCP entrypoint parent must not be group- or world-writable"},
      {"trusted link to an entrypoint in a world-writable directory",
       [](Scene& s, auto& extra) {
         MakeDirs(s.tmp.Join("open"));
         ::chmod(s.tmp.Join("open").c_str(), 0777);
         WriteFileOrDie(s.tmp.Join("open/x.mjs"), "//\n", 0600);
         ::symlink(s.tmp.Join("open/x.mjs").c_str(), (s.server + "/link.mjs").c_str());
         extra = {"--entrypoint", s.server + "/link.mjs"};
         return true;
       },
       "MCP entrypoint parent must not be group- or world-writable"},
      {"entrypoint link of another user",
       [&](Scene& s, auto& extra) {
         ::symlink(s.entry.c_str(), (s.server + "/link.mjs").c_str());
         extra = {"--entrypoint", s.server + "/link.mjs"};
         return chownOrSkip(s.server + "/link.mjs");
       },
       "MCP entrypoint symlink must be owned by root or the current user"},
      {"node in a world-writable directory",
       [](Scene& s, auto& extra) {
         ::chmod(s.bin.c_str(), 0777);
         extra = {"--entrypoint", s.entry, "--node", s.node};
         return true;
       },
       "node executable parent must not be group- or world-writable"},
      {"node on PATH of another user",
       [&](Scene& s, auto& extra) {
         extra = {"--entrypoint", s.entry};
         return chownOrSkip(s.node);
       },
       "node executable must be owned by root or the current user"},
  };
  for (const Case& c : cases) {
    Scene s;
    std::vector<std::string> extra;
    // Cases that could not change an owner print a skip line and move on without running.
    if (!c.setup(s, extra)) {
      std::cout << "[  SKIPPED ] " << c.name << ": changing an owner needs root\n";
      continue;
    }
    Outcome o = s.Run(s.RunArgs(extra));
    EXPECT_EQ(o.Message(), c.want) << c.name;
    EXPECT_TRUE(o.calls.empty()) << c.name;
  }
}

// The whole launcher through the built executable: a stand-in node records
// what it was given and exits 3.
TEST(MCPCommandProcessTest, ServerStatusAndEnvironmentThroughTheBinary) {
  // Needs the built vantle executable, unlike the in-process tests above.
  VANTLE_REQUIRE_BINARY();
  Scene s;
  std::string record = s.tmp.Join("record");
  MakeDirs(record);
  // Records the shell's starting environment: /proc/$$/environ where readable, NUL-separated and
  // turned into lines, or else env's output. It also writes each argument on its own line, then
  // exits 3 so the test can see the child's status come back.
  std::string probe = s.bin + "/probe-node";
  WriteFileOrDie(probe,
                 "#!/bin/sh\n"
                 "if [ -r /proc/$$/environ ]; then /usr/bin/tr '\\0' '\\n' </proc/$$/environ >'" +
                     record + "/env'; else /usr/bin/env >'" + record + "/env'; fi\n" +
                     "printf '%s\\n' \"$@\" >'" + record + "/args'\nexit 3\n",
                 0700);

  // MCP_TEST_UNRELATED and VANTLE_BASE_URL are added to the launcher's environment. Neither may
  // reach the child as given.
  testing::CLIResult r =
      testing::RunVantle({"mcp", "run", "--profile", kHandle, "--home", s.home, "--entrypoint",
                          s.entry, "--node", probe},
                         {{"MCP_TEST_UNRELATED", "1"}, {"VANTLE_BASE_URL", "https://env.example"}});
  // The child's exit 3 becomes vantle's own exit code, and nothing is printed.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(Lines(ReadFileOrEmpty(record + "/args")), std::vector<std::string>{s.entry});
  std::vector<std::string> env = Lines(ReadFileOrEmpty(record + "/env"));
  const std::set<std::string> kept = {"HOME",  "LANG", "LC_ALL", "LOGNAME", "PATH",
                                      "SHELL", "TEMP", "TMP",    "TMPDIR",  "USER"};
  std::vector<std::string> vantle;
  for (const std::string& entry : env) {
    // The name is the text before the first "=", or the whole entry if it has none.
    std::string name = entry.substr(0, entry.find('='));
#ifndef __linux__
    if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
#endif
    if (name.starts_with("VANTLE_")) {
      vantle.push_back(entry);
    } else {
      // Every non-VANTLE_ name must be one of the ten kept variables.
      EXPECT_TRUE(kept.contains(name)) << "the server must not get " << name;
    }
  }
  // The VANTLE_ entries match in content and order, with VANTLE_BASE_URL from the profile and not
  // from the environment given above.
  EXPECT_EQ(vantle, VantleEntries(s, "0"));
}

}  // namespace mcp_command_test
}  // namespace vantle::cmd
