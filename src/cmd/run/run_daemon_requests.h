// The daemon requests of `vantle run`, each sent as the owner of the profile
// (ownerOnlyAuth, so never from inside a managed session) with its own limit,
// but for health, which needs no auth:
//
//   sessions.start  profile, expected_runtime when known          15 s
//                   again with profile alone when expected_runtime
//                   was refused and the profile has a managed bot  15 s
//   runtime.status  profile                                        10 s
//   runtime.start   profile, cwd, runtime_command, role "task"
//                   when not main, runtime_command_path when the
//                   binary was resolved                            15 s
//                   again with the binary first in runtime_command
//                   when runtime_command_path was refused          15 s
//   runtime.stop    run_id                                         10 s
//   health          none; when a new runtime is refused before any
//                   other request                                   5 s
//
// A daemon that is not listening (no socket file, connection refused) gives
// errDaemonNotRunning's text; other transport failures come back unchanged,
// and a refusal that is not read as a fallback gives the reply's error.
#ifndef VANTLE_CMD_RUN_RUN_DAEMON_REQUESTS_H_
#define VANTLE_CMD_RUN_RUN_DAEMON_REQUESTS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/command_env.h"
#include "cmd/run/run_command.h"
#include "home/paths.h"
#include "home/session_record.h"
#include "runtime/transient_runtime_record.h"

namespace vantle::cmd {

// What sessions.start gave: the managed session, or none (Obtained false) when
// the daemon's refusal sends the command on to a transient runtime.
struct managedSessionOutcome {
  bus::SessionRecord Session;
  bool Obtained = false;
};

// Asks for profile's managed session (expected_runtime sent when not ""). A
// refused expected_runtime gives no session when hasConfiguredBot is false
// and is sent again with profile alone when it is true. A session without
// session_id or session_name fails with "managed session start response was
// incomplete".
Result<managedSessionOutcome> startManagedSessionViaDaemon(
    const Context& ctx, const Environment& env, std::string_view profile,
    std::string_view expectedRuntime, bool hasConfiguredBot, const bus::Paths& paths);

// What runtime.status gave: profile's running main runtime, or none.
struct existingRuntimeOutcome {
  bus::TransientRuntimeRecord Runtime;
  bool Found = false;
};

// Asks for profile's running main runtime; found when the result's runtime is
// an object with a run_id. The reply's health is not read.
Result<existingRuntimeOutcome> existingMainRuntimeViaDaemon(const Context& ctx,
                                                            const Environment& env,
                                                            std::string_view profile,
                                                            const bus::Paths& paths);

// What runtime.start gave: the runtime, and whether the daemon handed back one
// that was already running.
struct runtimeStartOutcome {
  bus::TransientRuntimeRecord Runtime;
  bool Existing = false;
};

// The parameters of runtime.start for options (Runtime, Args, Role,
// RuntimePath) and cwd. withPath sends RuntimePath as runtime_command_path
// (when set); without it RuntimePath takes Runtime's place at the head of
// runtime_command.
SortedJSON runtimeStartParams(std::string_view cwd, const runtimeRunOptions& options,
                              bool withPath);

// Asks for a new runtime for options.Profile in cwd, sent once more in the
// second form when runtime_command_path was refused. A runtime without run_id
// or session_name fails with "runtime start response was incomplete".
Result<runtimeStartOutcome> startRuntimeViaDaemon(const Context& ctx, const Environment& env,
                                                  std::string_view cwd, const bus::Paths& paths,
                                                  const runtimeRunOptions& options);

// What the first request of profile's owner would find out without asking
// for anything: the owner identity's failure (inside a managed session,
// say), else errDaemonNotRunning's error when a health request finds the
// daemon not listening; Ok for any other outcome.
Status ownerReachesDaemonViaHealth(const Context& ctx, const Environment& env,
                                   std::string_view profile, const bus::Paths& paths);

// Asks the daemon to stop tracking run id runID of profile.
Status stopRuntimeViaDaemon(const Context& ctx, const Environment& env, std::string_view profile,
                            std::string_view runID, const bus::Paths& paths);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_DAEMON_REQUESTS_H_
