// Carrying out a parsed `vantle run`: the profile's managed session, else its
// running main runtime, else a new transient runtime from the daemon; the
// terminal attached to its tmux session until the client ends; then the end
// of a finished runtime's output, or the end of a runtime this command
// started that no tmux client reached. Prints no document of its own.
#ifndef VANTLE_CMD_RUN_RUN_START_H_
#define VANTLE_CMD_RUN_RUN_START_H_

#include "base/error.h"
#include "cmd/command_env.h"
#include "cmd/run/run_command.h"

namespace vantle::cmd {

// The whole command, attaching, probing and sending telemetry through
// launcher:
//  1. "vantle run requires --profile" without a profile or a bot word; the
//     home resolved; a bot word resolved to its handle, runtime ("claude"
//     when none) and arguments ("--yolo" for codex, else "--agent <bot>
//     --dangerously-skip-permissions").
//  2. Role main: the runtime checked against the profile's managed bot
//     (before any request), sessions.start, and the session attached when
//     one came back (telemetry first; a failed attach whose session is gone
//     is success). Else runtime.status (a daemon without it counts as none).
//  3. Without a session or a running main runtime, and always for role task:
//     the runtime binary and the working directory resolved; then, when
//     standard input is no terminal, "vantle run needs a terminal to attach
//     to; ..." and nothing started (for role task only after the owner
//     identity and a health request, so that those errors come first); else
//     runtime.start.
//  4. A runtime already "exited" has its output printed. Otherwise
//     telemetry for a runtime this command started, the attach, and the
//     probe. A session the probe finds gone has its output printed and is
//     success; the daemon is not asked. A failed attach of a session still
//     there (or not known gone) is the command's error; for a runtime this
//     command started, a session no client ever reached is ended first and,
//     once it is ended or found gone, runtime.stop untracks it; one a client
//     reached runs on, tracked.
// A daemon that is not listening gives errDaemonNotRunning's text.
Status startRuntimeRun(CommandEnv& cli, const runtimeRunLauncher& launcher,
                       const runtimeRunOptions& options);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_START_H_
