// `vantle sync`: the foreground handle on library sync. runSync picks the
// subcommand; each subcommand parses its own flags (all take --home), calls
// the library sync operation and prints its result.
#ifndef VANTLE_CMD_SYNC_COMMAND_H_
#define VANTLE_CMD_SYNC_COMMAND_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/command_env.h"
#include "sync/device_login.h"
#include "sync/full_pass.h"
#include "sync/login.h"
#include "sync/state_home.h"
#include "sync/sync_status.h"

namespace vantle::cmd {

// The library sync operations that tests replace; the subcommands call the
// others (the switches, the recoveries, logout) directly.
struct SyncCommandOps {
  // One full pass (sync::Once).
  std::function<Result<sync::OnceResult>(const Context&, const sync::SyncOptions&)> Once =
      sync::Once;
  // Login with a key (sync::Login with the system clock).
  std::function<Result<sync::Config>(const Context&, const sync::SyncOptions&)> Login =
      [](const Context& ctx, const sync::SyncOptions& options) {
        return sync::Login(ctx, options);
      };
  // The device approval: start, then poll until approved.
  std::function<Result<sync::DeviceLoginSession>(const Context&, const sync::SyncOptions&)>
      StartDeviceLogin = sync::StartDeviceLogin;
  std::function<Result<std::string>(const Context&, const sync::SyncOptions&,
                                    const sync::DeviceLoginSession&)>
      PollDeviceLogin = [](const Context& ctx, const sync::SyncOptions& options,
                           const sync::DeviceLoginSession& session) {
        return sync::PollDeviceLogin(ctx, options, session);
      };
  // How long the device approval may take, start and polls together.
  std::chrono::nanoseconds DeviceLoginWindow = std::chrono::minutes(10);
  // The status, as status, doctor and live status read it.
  std::function<Result<sync::SyncStatus>(const sync::SyncOptions&)> ReadStatus = sync::ReadStatus;
};

// The fourteen-line usage of `vantle sync`, naming the default base URL.
std::string syncUsage();

// Dispatches the arguments after `sync`: "help", "-h" and "--help" print the
// usage; no argument or a leading flag runs `once` with every argument; the
// words login, once, status, doctor, conflicts, recover, enable/start,
// disable/stop, live and logout run their subcommand with the arguments after
// the word; an unknown word (the empty one included) fails with "unknown sync
// command %q" and the usage.
Status runSync(CommandEnv& cli, const std::vector<std::string>& args);
Status runSyncWith(CommandEnv& cli, const std::vector<std::string>& args,
                   const SyncCommandOps& ops);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SYNC_COMMAND_H_
