// `vantle sync`: the foreground handle on library sync. runSync picks the
// subcommand; each subcommand parses its own flags (all take --home), calls
// the library sync operation and prints its result.
#ifndef VANTLE_CMD_SYNC_COMMAND_H_
#define VANTLE_CMD_SYNC_COMMAND_H_

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/command_env.h"
#include "sync/full_pass.h"
#include "sync/state_home.h"

namespace vantle::cmd {

// The library sync operations the subcommands call; replaceable in tests.
struct SyncCommandOps {
  // One full pass (sync::Once).
  std::function<Result<sync::OnceResult>(const Context&, const sync::SyncOptions&)> Once =
      sync::Once;
};

// The fourteen-line usage of `vantle sync`, naming the default base URL.
std::string syncUsage();

// Dispatches the arguments after `sync`: "help", "-h" and "--help" print the
// usage; no argument or a leading flag runs `once` with every argument; an
// unknown word (the empty one included) fails with "unknown sync command %q"
// and the usage.
Status runSync(CommandEnv& cli, const std::vector<std::string>& args);
Status runSyncWith(CommandEnv& cli, const std::vector<std::string>& args,
                   const SyncCommandOps& ops);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SYNC_COMMAND_H_
