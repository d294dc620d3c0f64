// `vantle uninstall`: removes one user's local installation (managed sessions,
// library sync's projections, the daemon's service and socket, the Vantle and
// Kestrune homes, the product's plugins and the npm package) after
// confirmation, or prints the plan. Prints its result also when it fails,
// then exits 1, or 2 when it was refused or canceled.
#ifndef VANTLE_CMD_UNINSTALL_COMMAND_H_
#define VANTLE_CMD_UNINSTALL_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"
#include "service/uninstall_host.h"
#include "service/uninstall_result.h"

namespace vantle::cmd {

// `vantle uninstall [--home H] [--kestrune-home K] [--npm NPM] [--yes]
// [--dry-run] [--skip-cli] [--skip-plugins] [--keep-sync-root]` on the
// running system.
Status runUninstall(CommandEnv& cli, const std::vector<std::string>& args);
// The same with the surroundings of host; the prompt reads cli.in and writes
// cli.err.
Status runUninstallWith(CommandEnv& cli, const std::vector<std::string>& args,
                        const service::uninstallHost& host);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_UNINSTALL_COMMAND_H_
