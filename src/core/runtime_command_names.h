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

// The words of one shell line: blanks and tabs separate words outside quotes;
// single and double quotes group and are dropped; a backslash outside single
// quotes escapes the next character (a trailing one is kept). An unclosed
// quote runs to the end; no empty words.
std::vector<std::string> splitShellFields(std::string_view line);

// The names the runtime at path (links followed; at most
// kRuntimeScriptReadLimit bytes read) shows while running: none for a file
// that cannot be read or does not start with "#!"; for env the program it
// runs (env and the program, or a shell wrapper's exec names); for a shell
// its wrapper's exec names, else the shell; any other interpreter alone.
std::vector<std::string> runtimeScriptCommandNames(const std::string& path);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_RUNTIME_COMMAND_NAMES_H_
