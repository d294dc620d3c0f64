// The tmux side of `vantle run`: putting the terminal into a runtime's or a
// managed session's tmux session (switching the client when the command
// already runs inside that session's server), and asking whether the session
// still exists, and ending a session no client ever reached. Each session
// runs on a private tmux server whose socket name is the session name; tmux is
// the one found on PATH and speaks to the terminal directly. Every tmux call
// looks for the server's socket in the folder the daemon's tmux made it in.
#ifndef VANTLE_CMD_RUN_RUN_ATTACH_H_
#define VANTLE_CMD_RUN_RUN_ATTACH_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// env's entries as the command's tmux calls get them: a TMUX_TMPDIR entry
// only when the daemon's environment filter (safeProcessEnv) would keep it, so
// that tmux looks for a session's socket where the daemon's tmux, which runs
// with the filtered environment, made it; every other entry as it is.
std::vector<std::string> runtimeTmuxEnvEntries(const Environment& env);

// Runs tmux from env's PATH on runner with the process's standard input,
// output and error and no time limit: "-L <session> attach-session -t
// <session>" with runtimeTmuxEnvEntries less every "TMUX=" one, or, when TMUX
// names the session's own server, "-L <session> switch-client -t <session>"
// with runtimeTmuxEnvEntries. Exit status 0 is success; another status (-1 for a signal)
// is an exit-status error carrying it, which the entry turns into the exit
// code without text; a failure to start tmux is returned unchanged. A name
// off "^vantle-[a-z0-9-]{3,80}$" fails with "invalid runtime tmux session";
// one that is no socket name with that check's error.
Status attachRuntimeTmuxSession(const Environment& env, ProcessRunner& runner,
                                std::string_view session);

// Runs "tmux -L <session> has-session -t <session>" (tmux from env's PATH,
// runtimeTmuxEnvEntries, no time limit, both outputs captured): true on
// status 0; false, without error, when the output says the session, pane,
// window or server is gone; any other outcome is an error. A server winding
// down ("server exited unexpectedly", "no current target": it is ending or
// holds no session) is asked again every 25 ms until it is gone, for at most
// 2 s, after which the session counts as gone. The same name checks as
// attachRuntimeTmuxSession.
Result<bool> runtimeTmuxSessionExists(const Environment& env, std::string_view session);

// Ends a session that no tmux client has ever been attached to, in one call
// to its server so that no client can come in between: "tmux -L <session>
// if-shell -F -t <session> '#{session_last_attached}' 'display-message -p
// reached' 'kill-session -t <session>'", run as the probe runs has-session (a
// winding-down server included), but within kEndRuntimeSessionLimit. True when
// the session is ended now or was gone already; false, and the session left
// running, when a client reached it at some time (whatever ended that
// client); any other outcome (the limit included) is an error. The same name
// checks as attachRuntimeTmuxSession.
Result<bool> endUnattachedRuntimeTmuxSession(const Environment& env, std::string_view session);
inline constexpr std::chrono::seconds kEndRuntimeSessionLimit{5};

// True when tmux's output, lower-cased, holds "can't find session", "can't
// find pane", "can't find window", "no server running" or "no such file or
// directory".
bool runtimeTmuxHasSessionMissingOutput(std::string_view output);

// The socket name of the tmux server the process runs inside: the last path
// element of TMUX's text before its first ","; "" when TMUX is unset or empty.
std::string currentTmuxSocketName(const Environment& env);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_ATTACH_H_
