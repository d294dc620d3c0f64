// tmux names and the texts that reach tmux: session names, socket names and
// pane targets with their checks, the name of a managed session, the nudge
// line, and the shell command line of a managed session's pane.
#ifndef VANTLE_SESSION_TMUX_NAMES_H_
#define VANTLE_SESSION_TMUX_NAMES_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "home/session_record.h"

namespace vantle::bus {

// "vantle-" and 3 to 80 of a-z, 0-9 and "-", no credential-like value; else
// "invalid tmux session name".
Status validateTmuxSessionName(std::string_view name);
// The same form without "/"; else "invalid tmux socket name".
Status validateTmuxSocketName(std::string_view name);

// The socket name of a session's private server: the name itself, once it
// passed both checks.
Result<std::string> TmuxSocketNameForSession(std::string_view session);
// The socket of a pane target's server: its session part, or "" for a pane id
// (the user's default server, no "-L").
Result<std::string> TmuxSocketNameForPaneTarget(std::string_view target);
// The text before the first ":" when that is not the first character and is a
// valid session name, with true; else "" and false.
std::pair<std::string, bool> TmuxPaneTargetSession(std::string_view target);

// True when tmux's output, lower-cased, says a session, pane, window or
// server is gone.
bool tmuxHasSessionMissingOutput(std::string_view output);

// "vantle-" + bot name + "-" + the first 12 hex digits of SHA-256(session id):
// "invalid bot name", "invalid session id", or the session name check.
Result<std::string> tmuxSessionName(std::string_view botName, std::string_view sessionID);

// text in single quotes for a POSIX shell, each quote inside as '\''.
std::string shellQuote(std::string_view text);

// The pane command of a managed session: the quoted executable, then
// "session-exec", the session id and the generation. "invalid managed-session
// id" or "invalid vantle binary path".
Result<std::string> sessionExecCommand(std::string_view executablePath, std::string_view sessionID,
                                       std::string_view generation);

// The one-line nudge for a message: "invalid nudge input" for a bad bot name
// or message id, "unsafe nudge text" for shell or line characters.
Result<std::string> formatTmuxNudge(std::string_view botName, std::string_view messageID);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_TMUX_NAMES_H_
