// `vantle kestrune setup`: connects one cloud Kestrune bot to this computer.
// It checks that library sync is configured, has the owner approve this
// computer in a browser (a device code at the service), writes the bot's
// agent profile and registry entry, checks that the bot's brain folder is in
// the synced library, makes sure the local daemon is current and reloads its
// profiles, reports completion to the service and prints what it did. Runs
// on the calling thread; the daemon is reached only over its socket and the
// service only over HTTP.
#ifndef VANTLE_CMD_KESTRUNE_SETUP_COMMAND_H_
#define VANTLE_CMD_KESTRUNE_SETUP_COMMAND_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cmd/command_env.h"
#include "kestrune/kestrune_daemon_refresh.h"
#include "kestrune/kestrune_setup_protocol.h"
#include "sync/full_pass.h"
#include "sync/kestrune_brain_lookup.h"
#include "sync/sync_status.h"

namespace vantle::cmd {

// The default of --timeout: how long the approval and everything after it
// may take.
inline constexpr Duration kKestruneSetupDefaultTimeout = std::chrono::minutes(10);

// "sign in so this computer can read ...": the answer when library sync is
// not configured.
inline constexpr std::string_view kKestruneSetupSignInText =
    "sign in so this computer can read the bot's instructions, then rerun this command. "
    "Advanced: run `vantle sync login` before `vantle kestrune setup`";

// The outside effects of setup that tests replace.
struct KestruneSetupOps {
  // Library sync: the status, one full pass and the brain lookup.
  std::function<Result<sync::SyncStatus>(const sync::SyncOptions&)> ReadStatus = sync::ReadStatus;
  std::function<Result<sync::OnceResult>(const Context&, const sync::SyncOptions&)> Once =
      sync::Once;
  std::function<Result<sync::KestruneBrainProjection>(const Context&,
                                                      const sync::KestruneBrainQuery&)>
      FindBrainProjection = sync::FindKestruneBrainProjection;
  // The wait between approval polls.
  bus::KestruneSetupSleep PollSleep = sleepWithContext;
  // The daemon check; a busInstall left unset is the daemon service's real
  // install on this system, with the command's environment.
  bus::kestruneDaemonRefresh Refresh;
  // The completion time.
  std::function<Time()> Now = [] { return SystemClock().Now(); };
};

// The command, given the arguments after "setup".
Status runKestruneSetup(CommandEnv& cli, const std::vector<std::string>& args);
// The same with ops in place of the real effects.
Status runKestruneSetupWith(CommandEnv& cli, const std::vector<std::string>& args,
                            const KestruneSetupOps& ops);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_SETUP_COMMAND_H_
