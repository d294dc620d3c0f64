// The confirmation `vantle uninstall` asks for at a terminal: whether standard
// input is one, and the typed word that lets the removal go ahead.
#ifndef VANTLE_SERVICE_UNINSTALL_PROMPT_H_
#define VANTLE_SERVICE_UNINSTALL_PROMPT_H_

#include <cstddef>
#include <istream>
#include <ostream>
#include <string_view>

namespace vantle::service {

// Whether standard input (descriptor 0) is a character device; false when
// its status cannot be read. The null device is one, so the prompt shows.
bool stdinIsCharacterDevice();

// Writes "This will remove Vantle and Kestrune local state:\n  <home>\n
// <kestruneHome>\nType 'uninstall' to continue: " to err and reads one line
// from in. True only when that line, trimmed of surrounding white space, is
// exactly "uninstall"; end of input, a read failure or a line longer than the
// limit is a refusal.
bool confirmUninstall(std::istream& in, std::ostream& err, std::string_view home,
                      std::string_view kestruneHome);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UNINSTALL_PROMPT_H_
