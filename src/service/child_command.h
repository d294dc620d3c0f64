// The outside programs that `vantle uninstall` and `vantle upgrade` run (npm,
// claude and the freshly installed vantle): the two child-process runners,
// the bounded run of one child with its error texts, and the reading of a
// child's output as text or as one JSON object. Each command reaches them
// through its own holder of replaceable runner and PATH lookup.
#ifndef VANTLE_SERVICE_CHILD_COMMAND_H_
#define VANTLE_SERVICE_CHILD_COMMAND_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace vantle::service {

// What a runner returns: on success the child's standard output; on failure
// (it could not start, or it did not exit with status 0) its standard output
// followed by its standard error, beside the failure.
struct childCommandOutput {
  std::string output;
  std::optional<Error> error;
};

// Runs program (an absolute path) with args under ctx, with the inherited
// environment.
using uninstallCommandRunnerFunc = std::function<childCommandOutput(
    const Context& ctx, const std::string& program, const std::vector<std::string>& args)>;
// Runs program with args under ctx; env, when given, replaces the inherited
// environment.
using upgradeCommandRunnerFunc = std::function<childCommandOutput(
    const Context& ctx, const std::optional<std::vector<std::string>>& env,
    const std::string& program, const std::vector<std::string>& args)>;
// The path of the program name found on PATH, or the lookup's error.
using commandLookPathFunc = std::function<Result<std::string>(std::string_view name)>;

// How long a runner still reads a killed child's output while descendants
// hold it open.
inline constexpr Duration kChildCommandWaitDelay = std::chrono::seconds(5);

// The real uninstall runner: the process environment, both outputs captured
// apart (nothing reaches the terminal); when ctx ends only the child is
// killed, and its output is given up kChildCommandWaitDelay later.
childCommandOutput defaultUninstallCommandRunner(const Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args);
// The real upgrade runner: as the uninstall one, but the child leads a new
// process group, which an ended ctx kills as a whole (SIGKILL) before the
// child itself; env (none: the process environment) is its environment.
childCommandOutput defaultUpgradeCommandRunner(const Context& ctx,
                                               const std::optional<std::vector<std::string>>& env,
                                               const std::string& program,
                                               const std::vector<std::string>& args);
// LookPath of name on this process's PATH.
Result<std::string> defaultCommandLookPath(std::string_view name);

// What `vantle uninstall` runs its children and lookups through.
struct uninstallCommands {
  uninstallCommandRunnerFunc uninstallCommandRunner = defaultUninstallCommandRunner;
  commandLookPathFunc uninstallLookPath = defaultCommandLookPath;
};

// What `vantle upgrade` runs its children and lookups through.
struct upgradeCommands {
  upgradeCommandRunnerFunc upgradeCommandRunner = defaultUpgradeCommandRunner;
  commandLookPathFunc upgradeLookPath = defaultCommandLookPath;
};

// A bounded run through cmds.uninstallCommandRunner under a child of ctx with
// the time limit. When that child context has ended: "<command line> timed
// out after <limit>" for a deadline (the parent's included, the limit still
// the child's), else "<command line> canceled: <ctx error>", and no output.
// When the program failed: "<command line>: <error>\n<trimmed output>", or
// "<command line>: <error>" when the trimmed output is empty; the output is
// returned beside the error. Otherwise the output and no error.
childCommandOutput runUninstallCommand(const uninstallCommands& cmds, const Context& ctx,
                                       Duration limit, const std::string& program,
                                       const std::vector<std::string>& args);

// The same bounded run through cmds.upgradeCommandRunner, env passed on; an
// error comes without output.
Result<std::string> runUpgradeCommandWithEnv(const upgradeCommands& cmds, const Context& ctx,
                                             Duration limit,
                                             const std::optional<std::vector<std::string>>& env,
                                             const std::string& program,
                                             const std::vector<std::string>& args);
// runUpgradeCommandWithEnv with the inherited environment.
Result<std::string> runUpgradeCommand(const upgradeCommands& cmds, const Context& ctx,
                                      Duration limit, const std::string& program,
                                      const std::vector<std::string>& args);
// runUpgradeCommand's output trimmed of surrounding white space.
Result<std::string> runUpgradeOutputString(const upgradeCommands& cmds, const Context& ctx,
                                           Duration limit, const std::string& program,
                                           const std::vector<std::string>& args);
// runUpgradeCommandWithEnv (its error unchanged) with the output decoded as one
// JSON object; anything else fails with "<program base name> returned non-JSON
// output: <trimmed output, quoted>".
Result<SortedJSON> runUpgradeJSONCommandWithEnv(const upgradeCommands& cmds, const Context& ctx,
                                                Duration limit,
                                                const std::optional<std::vector<std::string>>& env,
                                                const std::string& program,
                                                const std::vector<std::string>& args);
// runUpgradeJSONCommandWithEnv with the inherited environment.
Result<SortedJSON> runUpgradeJSONCommand(const upgradeCommands& cmds, const Context& ctx,
                                         Duration limit, const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_CHILD_COMMAND_H_
