// `vantle kestrune setup`: connects one cloud Kestrune bot to this computer.
// It checks that library sync is configured, has the owner approve this
// computer in a browser (a device code at the service), writes the bot's
// agent profile and registry entry, checks that the bot's brain folder is in
// the synced library, makes sure the local daemon is current and reloads its
// profiles, reports completion to the service and prints what it did. Runs
// on the calling thread; the daemon is reached only over its socket and the
// service only over HTTP.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_COMMAND_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/command_env.h"
#include "service/service_host.h"

namespace vantle::cmd {

// "sign in so this computer can read ...": the answer when library sync is
// not configured.
inline constexpr std::string_view kKestruneSetupSignInText =
    "sign in so this computer can read the bot's instructions, then rerun this command. "
    "Advanced: run `vantle sync login` before `vantle kestrune setup`";

// The command, given the arguments after "setup".
Status runKestruneSetup(CommandEnv& cli, const std::vector<std::string>& args);
// The same with serviceHost as the daemon service's manager (when the daemon
// must be installed or refreshed) and clock for the completion time and the
// daemon check's wait.
Status runKestruneSetupWith(CommandEnv& cli, const std::vector<std::string>& args,
                            service::ServiceHost& serviceHost, const Clock& clock);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_COMMAND_H_
