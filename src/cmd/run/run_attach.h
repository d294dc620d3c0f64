// The tmux side of `vantle run`: putting the terminal into a runtime's or a
// managed session's tmux session (switching the client when the command
// already runs inside that session's server), and asking whether the session
// still exists. Each session runs on a private tmux server whose socket name
// is the session name; tmux is the one found on PATH and speaks to the
// terminal directly.
#ifndef VANTLE_CMD_RUN_RUN_ATTACH_H_
#define VANTLE_CMD_RUN_RUN_ATTACH_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// Runs tmux from env's PATH on runner with the process's standard input,
// output and error and no time limit: "-L <session> attach-session -t
// <session>" with env's entries less every "TMUX=" one, or, when TMUX names
// the session's own server, "-L <session> switch-client -t <session>" with
// env unchanged. Exit status 0 is success; another status (-1 for a signal)
// is an exit-status error carrying it, which the entry turns into the exit
// code without text; a failure to start tmux is returned unchanged. A name
// off "^vantle-[a-z0-9-]{3,80}$" fails with "invalid runtime tmux session";
// one that is no socket name with that check's error.
Status attachRuntimeTmuxSession(const Environment& env, ProcessRunner& runner,
                                std::string_view session);

// Runs "tmux -L <session> has-session -t <session>" (tmux from env's PATH,
// env's entries, no time limit, both outputs captured): true on status 0;
// false, without error, when the output says the session, pane, window or
// server is gone; any other outcome is an error. The same name checks as
// attachRuntimeTmuxSession.
Result<bool> runtimeTmuxSessionExists(const Environment& env, std::string_view session);

// True when tmux's output, lower-cased, holds "can't find session", "can't
// find pane", "can't find window", "no server running" or "no such file or
// directory".
bool runtimeTmuxHasSessionMissingOutput(std::string_view output);

// The socket name of the tmux server the process runs inside: the last path
// element of TMUX's text before its first ","; "" when TMUX is unset or empty.
std::string currentTmuxSocketName(const Environment& env);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_ATTACH_H_
