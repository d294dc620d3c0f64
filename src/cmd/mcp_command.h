// `vantle mcp run`: finds the service's MCP server program, gives it a small
// filtered environment carrying one agent profile's identity and secret, and
// runs it in the foreground on the launcher's own standard streams.
#ifndef VANTLE_CMD_MCP_COMMAND_H_
#define VANTLE_CMD_MCP_COMMAND_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "home/paths.h"
#include "home/profiles.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// A resolved program: the launcher, its one argument (the entrypoint) and the
// working directory ("" means the launcher's own).
struct mcpProgram {
  std::string Launcher;           // absolute path of node or tsx
  std::vector<std::string> Args;  // exactly one: the entrypoint
  std::string Dir;                // the repository root, or ""
};

// Runs the child: (launcher, arguments, working directory, environment). Its
// non-zero exit status comes back as an exit-status error.
using runMCPChildFunc = std::function<Status(const std::string&, const std::vector<std::string>&,
                                             const std::string&, const std::vector<std::string>&)>;

// What the launcher takes from its surroundings; tests replace both.
struct mcpLauncher {
  // The running executable's path as the system reports it.
  std::function<Result<std::string>()> executablePath = CurrentExecutablePath;
  // Runs the child; empty means defaultRunMCPChild on the real runner.
  runMCPChildFunc runMCPChild;
};

// The `mcp` group, given the arguments after `mcp`: only `run`.
Status runMCP(CommandEnv& cli, const std::vector<std::string>& args);
// As above with the launcher's surroundings given.
Status runMCPWith(CommandEnv& cli, const std::vector<std::string>& args,
                  const mcpLauncher& launcher);

// Scheme "://" host[:port] of text, without path, query, fragment or trailing
// "/"; refuses a text without scheme or host and any user name or password.
Result<std::string> normalizeMCPBaseURL(std::string_view text);

// The kept variables of entries (HOME, LANG, LC_ALL, LOGNAME, PATH, SHELL,
// TEMP, TMP, TMPDIR, USER), each once with its first value, in their order.
std::vector<std::string> mcpBaseEnv(const std::vector<std::string>& entries);
// entries with overrides merged: replaced in place, new names appended in
// the given order; malformed entries dropped; a repeated name keeps its first
// position and its last value.
std::vector<std::string> mcpChildEnv(
    const std::vector<std::string>& entries,
    const std::vector<std::pair<std::string, std::string>>& overrides);

// Runs the child on runner and waits: exit status 0 is success, another is an
// exit-status error (-1 for a child ended by a signal); a start failure is
// returned as it is.
Status defaultRunMCPChild(ProcessRunner& runner, const std::string& launcher,
                          const std::vector<std::string>& args, const std::string& dir,
                          const std::vector<std::string>& env);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_MCP_COMMAND_H_
