// `vantle upgrade`: replaces the installed program with a fresh copy of its
// npm package and moves the daemon over to it. Prints one JSON document on
// success and nothing on standard output after a failure; SIGINT and SIGTERM
// cancel it.
#ifndef VANTLE_CMD_UPGRADE_COMMAND_H_
#define VANTLE_CMD_UPGRADE_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"
#include "service/upgrade.h"

namespace vantle::cmd {

// `vantle upgrade [--home H] [--kestrune-home K] [--package SPEC] [--npm NPM]
// [--skip-daemon] [--dry-run]` on the running system.
Status runUpgrade(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_UPGRADE_COMMAND_H_
