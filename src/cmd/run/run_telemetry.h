// The telemetry of `vantle run` during a Kestrune setup attempt: one
// "kestrune_local_runtime_started" event to the profile's service when a
// runtime starts or a managed session is attached. Best effort: nothing it
// meets changes the command.
#ifndef VANTLE_CMD_RUN_RUN_TELEMETRY_H_
#define VANTLE_CMD_RUN_RUN_TELEMETRY_H_

#include "cmd/command_env.h"
#include "cmd/run/run_command.h"
#include "home/paths.h"
#include "kestrune/kestrune_setup_telemetry.h"

namespace vantle::cmd {

// The environment variable that names the setup attempt when --setup-attempt-id
// is not given.
inline constexpr char kEnvKestruneSetupAttemptID[] = "VANTLE_KESTRUNE_SETUP_ATTEMPT_ID";

// Sends the event through send when the attempt id (options.SetupAttemptID,
// else env's VANTLE_KESTRUNE_SETUP_ATTEMPT_ID trimmed) has the attempt id form,
// options.Profile is set, and the profile state (loaded as the managed runtime
// check loads it) has that agent profile with a non-blank base URL. The data:
// setup_attempt_id, bot_slug (the first registry bot, by name, of that
// handle; left out without one), runtime (options.Runtime as typed) and
// cli_version; the client has a 5 s limit and takes its proxy variables from
// env. Returns once the sender has returned.
void emitKestruneLocalRuntimeStarted(const Environment& env,
                                     const bus::KestruneSetupTelemetrySender& send,
                                     const bus::Paths& paths, const runtimeRunOptions& options);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_TELEMETRY_H_
