#include "cmd/mcp_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/build_settings.h"
#include "base/context.h"
#include "base/filepath.h"
#include "base/flags.h"
#include "base/patterns.h"
#include "base/quote.h"
#include "base/trusted_path.h"
#include "base/url.h"
#include "base/workdir.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/output.h"

namespace vantle::cmd {
namespace {

// The parsed options of `vantle mcp run`.
struct mcpRunOptions {
  std::string Home;            // --home: the Vantle home, may be empty
  std::string Profile;         // --profile: a handle, without its leading "@"
  std::string BaseURL;         // --base-url: must match the profile's, may be empty
  std::string Node;            // --node: the node executable, may be empty
  std::string Entrypoint;      // --entrypoint: the server program, may be empty
  bool UnsafeDevHost = false;  // --unsafe-dev-host: tells the server only
};

constexpr std::string_view kMCPUsage =
    "usage: vantle mcp run --profile <handle> [--home ~/.vantle]";
constexpr std::string_view kEntrypointLabel = "MCP entrypoint";
constexpr std::string_view kRepoRootLabel = "MCP repo root";
constexpr std::string_view kNodeLabel = "node executable";
constexpr std::string_view kTSXLabel = "tsx executable";

// "development MCP entrypoint requires a trusted repo root"; a root or a
// development entrypoint that fails its trust check carries the reason after it.
const Error& errUntrustedRepoRoot() {
  static const Error err("development MCP entrypoint requires a trusted repo root");
  return err;
}

// The inherited variables that reach the server.
bool isKeptVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kept = {
      "HOME", "LANG", "LC_ALL", "LOGNAME", "PATH", "SHELL", "TEMP", "TMP", "TMPDIR", "USER"};
  for (std::string_view k : kept) {
    if (k == name) return true;
  }
  return false;
}

// Splits "NAME=value"; nullopt without "=" or without a name.
std::optional<std::pair<std::string, std::string>> splitEntry(const std::string& entry) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  return std::make_pair(entry.substr(0, eq), entry.substr(eq + 1));
}

// ---- Trust checks of what the launcher runs.

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The way to path as named (links owned by root or the user allowed) and the
// file it leads to: a regular file owned by root or the user that nobody else
// may write, in directories that only root or the user can write.
Status validateTrustedMCPEntrypoint(const std::string& path) {
  const std::string label(kEntrypointLabel);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(label + " must exist");
  if (Status s = validateTrustedExecutableReferencePath(path, st, label); !s) return s;
  std::optional<std::string> real = realPath(path);
  if (!real) return Fail(label + " must exist");
  if (Status s = validateTrustedSearchPathDir(DirName(*real), label + " parent"); !s) return s;
  if (::lstat(real->c_str(), &st) != 0) return Fail(label + " must exist");
  if (!S_ISREG(st.st_mode)) return Fail(label + " must be a regular file");
  if (Status s = validateTrustedPathOwner(st, label); !s) return s;
  if ((st.st_mode & 0022) != 0) return Fail(label + " must not be group- or world-writable");
  return Ok();
}

// The launcher as named must be a trusted way to a trusted executable.
Status validateTrustedMCPLauncher(const std::string& path, std::string_view label) {
  const std::string text(label);
  struct stat st;
  if (!isSafeAbsoluteLocalPath(path)) return Fail("invalid " + text);
  if (::lstat(path.c_str(), &st) != 0) return Fail(text + " must exist");
  if (Status s = validateTrustedExecutableReferencePath(path, st, label); !s) return s;
  std::optional<std::string> real = realPath(path);
  if (!real) return Fail(text + " must exist");
  return validateTrustedExecutablePath(*real, label);
}

// path made absolute against the working directory, whose name must fit in
// PATH_MAX bytes: a longer one fails rather than being read.
Result<std::string> absolutePath(std::string_view path) { return AbsolutePath(path, PATH_MAX); }

// The launcher text made absolute: a bare name from searchPath, a relative
// path against the current directory.
Result<std::string> launcherPath(const std::string& launcher, std::string_view searchPath) {
  if (launcher.find('/') == std::string::npos) return LookPath(launcher, searchPath);
  return absolutePath(launcher);
}

// Parses the arguments after `run`; the flag set prints nothing itself.
Result<mcpRunOptions> parseMCPRunArgs(const std::vector<std::string>& args) {
  mcpRunOptions options;
  FlagSet fs("vantle mcp run");
  fs.SetOutput(nullptr);
  fs.StringVar(&options.Home, "home", "", kHomeUsage);
  fs.StringVar(&options.Profile, "profile", "", "agent profile handle");
  fs.StringVar(&options.BaseURL, "base-url", "", "override Vantle API base URL");
  fs.StringVar(&options.Node, "node", "", "node executable");
  fs.StringVar(&options.Entrypoint, "entrypoint", "", "MCP entrypoint override");
  fs.BoolVar(&options.UnsafeDevHost, "unsafe-dev-host", false,
             "allow localhost MCP API base URL for development");
  if (Status parsed = fs.Parse(args); !parsed) return Fail(parsed.error());
  if (!fs.Args().empty()) return Fail("vantle mcp run does not accept positional arguments");
  if (options.Profile.starts_with("@")) options.Profile.erase(0, 1);
  if (options.Profile.empty()) return Fail("vantle mcp run requires --profile");
  if (!MatchesWhole(Patterns().profileHandlePattern, options.Profile)) {
    return Fail("invalid profile");
  }
  for (const std::string* path : {&options.Node, &options.Entrypoint}) {
    if (path->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail("invalid mcp launcher path");
    }
  }
  return options;
}

// True when path exists (links followed) and is not a directory.
bool regularFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ": message" of the first load error about handle, else a count of the load
// errors, else "".
std::string profileErrorSuffix(const std::vector<bus::ProfileReloadError>& errors,
                               std::string_view handle) {
  for (const bus::ProfileReloadError& err : errors) {
    if (err.Profile == handle) return ": " + err.Message;
  }
  if (!errors.empty()) {
    return " (" + std::to_string(errors.size()) +
           " profile load error(s); run `vantle doctor` for details)";
  }
  return "";
}

// True when the daemon of paths answers a health request with ok within 1 s.
bool mcpDaemonAvailable(const bus::Paths& paths) {
  using namespace std::chrono_literals;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  Result<bus::SocketResponse> reply =
      bus::callSocket(ctx, "health", std::nullopt, std::nullopt, 1s, paths);
  cancel();
  return reply.has_value() && reply->OK;
}

// The package root when the executable (links resolved) lies in a directory
// named "dist" whose parent holds mcp/vantle-mcp.mjs.
std::optional<std::string> inferMCPPackageRootFromExecutable(const mcpLauncher& launcher) {
  if (!launcher.executablePath) return std::nullopt;
  Result<std::string> exe = launcher.executablePath();
  if (!exe || exe->empty()) return std::nullopt;
  std::string resolved = realPath(*exe).value_or(CleanPath(*exe));
  std::string dir = DirName(resolved);
  if (BaseName(dir) != "dist") return std::nullopt;
  std::string root = DirName(dir);
  if (!regularFileExists(JoinPath(root, "mcp/vantle-mcp.mjs"))) return std::nullopt;
  return root;
}

// The nearest directory at or above the executable's directory (links not
// resolved) holding packages/vantle-mcp/src/index.ts and package.json.
std::optional<std::string> findMCPRepoRoot(const mcpLauncher& launcher) {
  if (!launcher.executablePath) return std::nullopt;
  Result<std::string> exe = launcher.executablePath();
  if (!exe || exe->empty()) return std::nullopt;
  std::string dir = DirName(CleanPath(*exe));
  for (;;) {
    if (regularFileExists(JoinPath(dir, "packages/vantle-mcp/src/index.ts")) &&
        regularFileExists(JoinPath(dir, "package.json"))) {
      return dir;
    }
    std::string parent = DirName(dir);
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// The launcher of a TypeScript entrypoint: node when given, else the nearest
// node_modules/.bin/tsx from the entrypoint's directory up to repoRoot.
Result<std::string> resolveMCPDevTSX(std::string_view entrypoint, std::string_view node,
                                     std::string_view repoRoot) {
  if (!node.empty()) return std::string(node);
  if (repoRoot.empty()) return Fail(errUntrustedRepoRoot());
  const std::string root = CleanPath(repoRoot);
  std::string dir = DirName(entrypoint);
  for (;;) {
    std::optional<std::string> rel = RelPath(root, dir);
    if (!rel || *rel == ".." || rel->starts_with("../")) break;
    std::string candidate = JoinPath(dir, "node_modules/.bin/tsx");
    if (regularFileExists(candidate)) return candidate;
    if (dir == root) break;
    std::string parent = DirName(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return Fail("development MCP entrypoint requires tsx; run npm install in the monorepo");
}

// The program for an entrypoint (absolute, cleaned, must exist): a ".ts" or
// ".tsx" source runs under resolveMCPDevTSX, anything else under --node or
// node on searchPath. repoRoot may be empty.
Result<mcpProgram> mcpProgramForEntrypoint(std::string_view entrypoint, std::string_view node,
                                           std::string_view repoRoot, std::string_view searchPath) {
  Result<std::string> abs = absolutePath(entrypoint);
  if (!abs) return Fail(abs.error());
  if (!regularFileExists(*abs)) return Fail("MCP entrypoint does not exist: " + *abs);
  if (Status trusted = validateTrustedMCPEntrypoint(*abs); !trusted) {
    if (repoRoot.empty()) return Fail(trusted.error());
    return Fail(Error::WithDetail(errUntrustedRepoRoot(), trusted.error().message()));
  }

  mcpProgram program;
  program.Dir = std::string(repoRoot);
  std::string launcher;
  std::string_view label = kNodeLabel;
  if (abs->ends_with(".ts") || abs->ends_with(".tsx")) {
    Result<std::string> tsx = resolveMCPDevTSX(*abs, node, repoRoot);
    if (!tsx) return Fail(tsx.error());
    launcher = *tsx;
    if (node.empty()) label = kTSXLabel;
    std::string arg = *abs;
    if (!repoRoot.empty()) {
      std::optional<std::string> rel = RelPath(CleanPath(repoRoot), *abs);
      if (rel && !rel->starts_with("..")) arg = *rel;
    }
    program.Args = {arg};
  } else {
    if (!node.empty()) {
      launcher = std::string(node);
    } else {
      Result<std::string> found = LookPath("node", searchPath);
      if (!found) return Fail("vantle mcp run requires node on PATH");
      launcher = *found;
    }
    program.Args = {*abs};
  }

  Result<std::string> path = launcherPath(launcher, searchPath);
  if (!path) return Fail(path.error());
  if (Status trusted = validateTrustedMCPLauncher(*path, label); !trusted) {
    return Fail(trusted.error());
  }
  program.Launcher = *path;
  return program;
}

// The program to run: --entrypoint, else the installed package beside the
// executable, else the development checkout above it. The entrypoint, the
// repository root and the launcher must pass the trust checks. searchPath is
// the launcher's PATH.
Result<mcpProgram> resolveMCPProgram(const mcpRunOptions& options, const mcpLauncher& launcher,
                                     std::string_view searchPath) {
  if (!options.Entrypoint.empty()) {
    return mcpProgramForEntrypoint(options.Entrypoint, options.Node, "", searchPath);
  }
  if (std::optional<std::string> root = inferMCPPackageRootFromExecutable(launcher)) {
    return mcpProgramForEntrypoint(JoinPath(*root, "mcp/vantle-mcp.mjs"), options.Node, "",
                                   searchPath);
  }
  if (std::optional<std::string> root = findMCPRepoRoot(launcher)) {
    // The checkout supplies the code the agent secret is handed to.
    if (Status trusted = validateTrustedSearchPathDir(*root, kRepoRootLabel); !trusted) {
      return Fail(Error::WithDetail(errUntrustedRepoRoot(), trusted.error().message()));
    }
    return mcpProgramForEntrypoint(JoinPath(*root, "packages/vantle-mcp/src/index.ts"),
                                   options.Node, *root, searchPath);
  }
  return Fail(
      "could not locate Vantle MCP entrypoint; reinstall @vantle/cli or run from the monorepo");
}

// Loads the profile, checks the base URL, resolves and checks the program,
// builds the environment and runs the child.
Status runMCPCommand(CommandEnv& cli, const mcpRunOptions& options, const mcpLauncher& launcher) {
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, options.Home);
  if (!paths) return Fail(paths.error());

  // Profiles without a base URL get the built-in endpoint; VANTLE_BASE_URL
  // plays no part here.
  bus::AgentProfileLoad load = bus::LoadAgentProfiles(kDefaultBaseURL, *paths);
  auto found = load.Profiles.find(options.Profile);
  if (found == load.Profiles.end()) {
    return Fail("agent profile " + GoQuote(options.Profile) + " was not found under " +
                bus::AgentProfilesDir(*paths) + profileErrorSuffix(load.Errors, options.Profile));
  }
  const bus::AgentProfile& profile = found->second;

  Result<std::string> baseURL = normalizeMCPBaseURL(profile.BaseURL);
  if (!baseURL) {
    return Fail(
        Error::Wrap("invalid base_url in profile " + GoQuote(profile.Handle), baseURL.error()));
  }
  if (!options.BaseURL.empty()) {
    Result<std::string> given = normalizeMCPBaseURL(options.BaseURL);
    if (!given) return Fail(given.error());
    if (*given != *baseURL) {
      return Fail("--base-url must match selected profile base_url " + *baseURL +
                  "; create or use a profile for " + *given + " instead");
    }
  }

  Result<mcpProgram> program = resolveMCPProgram(options, launcher, cli.env.Get("PATH"));
  if (!program) return Fail(program.error());

  const bool daemonUp = mcpDaemonAvailable(*paths);
  std::vector<std::pair<std::string, std::string>> overrides = {
      {"VANTLE_MCP_LAUNCHED_BY", "vantle-cli"},
      {"VANTLE_AGENT_PROFILE", profile.Handle},
      {"VANTLE_AGENT_SECRET", profile.AgentSecret},
      {"VANTLE_BASE_URL", *baseURL},
      {"VANTLE_HOME", paths->Home},
      {"VANTLE_MCP_DAEMON_AVAILABLE", daemonUp ? "1" : "0"}};
  if (options.UnsafeDevHost) overrides.emplace_back("VANTLE_UNSAFE_DEV_HOST", "1");
  std::vector<std::string> env = mcpChildEnv(mcpBaseEnv(cli.env.Entries()), overrides);

  // The child writes to the same descriptors: nothing of ours may follow it.
  cli.out.flush();
  cli.err.flush();
  if (launcher.runMCPChild) {
    return launcher.runMCPChild(program->Launcher, program->Args, program->Dir, env);
  }
  SystemProcessRunner runner;
  return defaultRunMCPChild(runner, program->Launcher, program->Args, program->Dir, env);
}

}  // namespace

// ---- The command.

Status runMCP(CommandEnv& cli, const std::vector<std::string>& args) {
  return runMCPWith(cli, args, mcpLauncher{});
}

Status runMCPWith(CommandEnv& cli, const std::vector<std::string>& args,
                  const mcpLauncher& launcher) {
  if (args.empty()) return Fail(std::string(kMCPUsage));
  if (args[0] != "run") return Fail("unknown mcp command " + GoQuote(args[0]));
  Result<mcpRunOptions> options = parseMCPRunArgs(restArgs(args));
  if (!options) return Fail(options.error());
  return runMCPCommand(cli, *options, launcher);
}

// ---- Program resolution.

// ---- Base URL, daemon, environment and error suffix.

Result<std::string> normalizeMCPBaseURL(std::string_view text) {
  std::optional<URLParts> parts = ParseURL(text);
  if (!parts || parts->scheme.empty() || parts->host.empty()) {
    return Fail("invalid --base-url " + GoQuote(text));
  }
  if (parts->hasUserinfo) return Fail("base URL must not include username or password");
  std::string out = parts->scheme + "://" + EscapeURLHost(parts->host);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string> mcpBaseEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& entry : entries) {
    std::optional<std::pair<std::string, std::string>> kv = splitEntry(entry);
    if (!kv || !isKeptVariable(kv->first)) continue;
    if (std::find(seen.begin(), seen.end(), kv->first) != seen.end()) continue;
    seen.push_back(kv->first);
    out.push_back(kv->first + "=" + kv->second);
  }
  return out;
}

std::vector<std::string> mcpChildEnv(
    const std::vector<std::string>& entries,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::string, std::string>> merged;
  std::map<std::string, size_t, std::less<>> index;
  auto put = [&](const std::string& name, const std::string& value) {
    auto it = index.find(name);
    if (it != index.end()) {
      merged[it->second].second = value;
    } else {
      index.emplace(name, merged.size());
      merged.emplace_back(name, value);
    }
  };
  for (const std::string& entry : entries) {
    if (std::optional<std::pair<std::string, std::string>> kv = splitEntry(entry)) {
      put(kv->first, kv->second);
    }
  }
  for (const auto& [name, value] : overrides) {
    if (!name.empty()) put(name, value);
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

Status defaultRunMCPChild(ProcessRunner& runner, const std::string& launcher,
                          const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& env) {
  Result<int> status = runner.RunForeground(launcher, args, dir, env);
  if (!status) return Fail(status.error());
  if (*status == 0) return Ok();
  return Fail(exitStatusError(*status));
}

}  // namespace vantle::cmd
