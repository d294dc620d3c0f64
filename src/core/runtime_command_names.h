// The command names a healthy runtime pane may show. tmux reports only the
// name of a pane's foreground command (node for a runtime written as a
// script), so the names are derived from the runtime's path and from its
// script: the "#!" line, and the exec lines of a shell wrapper. Reading a
// script never fails; an unreadable or unusual one only yields fewer names.
#ifndef VANTLE_CORE_RUNTIME_COMMAND_NAMES_H_
#define VANTLE_CORE_RUNTIME_COMMAND_NAMES_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::bus {

// The most a runtime script is read for its names, in bytes.
inline constexpr size_t kRuntimeScriptReadLimit = 16384;

// True for a name a pane may show: 1 to 128 bytes without "/", "\", CR, LF or
// NUL, and nothing that looks like a secret.
bool isSafePaneCommandName(std::string_view name);

// True for sh, bash, dash, ksh and zsh.
bool isShellInterpreter(std::string_view name);

// word without the blanks, tabs, quotes, backquotes and ";(){}" at its ends.
std::string_view trimShellToken(std::string_view word);

// The words of one shell line: blanks and tabs separate words outside quotes;
// single and double quotes group and are dropped; a backslash outside single
// quotes escapes the next character (a trailing one is kept). An unclosed
// quote runs to the end; no empty words.
std::vector<std::string> splitShellFields(std::string_view line);

// The program an env command line runs, given the words after "env":
// assignments and env's own options (with their values, and the program of a
// split string) are passed over; "" when none is named.
std::string envCommandName(std::span<const std::string> words);

// The program an exec line runs, given the words after "exec": exec's
// options (and the name given by -a) and bare variables are passed over; an
// env program is looked through. "" when none is named.
std::string shellExecCommandName(std::span<const std::string> words);

// The programs a shell wrapper script execs, in order of first appearance,
// each once and only when it is a safe pane command name. Comment lines are
// skipped and only the first exec of a line counts.
std::vector<std::string> shellWrapperExecCommandNames(std::string_view script);

// The names the runtime at path (links followed; at most
// kRuntimeScriptReadLimit bytes read) shows while running: none for a file
// that cannot be read or does not start with "#!"; for env the program it
// runs (env and the program, or a shell wrapper's exec names); for a shell
// its wrapper's exec names, else the shell; any other interpreter alone.
std::vector<std::string> runtimeScriptCommandNames(const std::string& path);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_RUNTIME_COMMAND_NAMES_H_
