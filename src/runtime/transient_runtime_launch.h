// What a transient runtime's tmux session is made of: its name, the shell
// line its pane runs, the pipe that copies the pane's output into its log,
// the log's path, and the pane command names that show the runtime in the
// foreground of its pane. Every value put into a shell line is quoted with
// shellQuote. No state of their own; safe to call from any thread.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIME_LAUNCH_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIME_LAUNCH_H_

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"
#include "runtime/transient_runtime_record.h"

namespace vantle::bus {

// <bus dir>/runtime-logs/<run id>.log; the directory is made with its parents
// and set to 0700 (its errors unchanged), the log itself is not created.
// "invalid runtime output log path" without a bus directory or for a run id
// not of the session id form.
Result<std::string> transientRuntimeOutputLogPath(std::string_view runID, const Paths& paths);

// "vantle-run-" + bot word + "-" + the first 12 hex digits of
// SHA-256(profile + ":" + runID), the bot word being the profile-only bot's
// name of the profile (its last label, else "agent"). "invalid runtime
// session selector" for a profile or run id not of its form, else the tmux
// session name check's error. Depends on nothing else.
Result<std::string> transientRuntimeSessionName(std::string_view profile, std::string_view runID);

// The POSIX shell line the session runs, elements joined by "; ": "sleep 0.1"
// when there is an output log (the pipe attaches meanwhile); the exported
// profile; VANTLE_RUNTIME_RUN=1; an export of each Env entry that has a "=",
// a local-sync key, and a value without CR, LF, NUL or anything secret-looking
// (others dropped silently); PATH of the trusted directories (the shim's
// directory, the command path's, then trustedRuntimeSearchPath's own), left
// out when none is left; the export of both; and "exec" with the quoted
// RuntimePath and the quoted words after the first. Never fails.
std::string transientRuntimeLaunchCommand(const TransientRuntimeRecord& record);

// The command tmux feeds the pane's output to: the quoted shim path (the word
// vantle without one), " __runtime-tail --log ", the quoted log path and
// " --bytes 65536". Empty without a log path: no pipe is attached.
std::string transientRuntimeOutputPipeCommand(std::string_view outputLogPath,
                                              std::string_view vantleCommandPath);

// The base names of the first command word, RuntimeCommandPath and
// RuntimePath, and the names runtimeScriptCommandNames gives for RuntimePath;
// each only when set and a safe pane command name. Reads the runtime's script.
std::set<std::string> expectedTransientRuntimeCommandNames(const TransientRuntimeRecord& record);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_LAUNCH_H_
