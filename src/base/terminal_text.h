// The characters a terminal acts on instead of showing: what must never reach
// a pane inside a value that is typed or pasted as text, and how text from
// outside is shown on a terminal without them.
#ifndef VANTLE_BASE_TERMINAL_TEXT_H_
#define VANTLE_BASE_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace vantle {

// True when text holds a C0 control (U+0000..U+001F) that allowed does not
// list, DEL (U+007F), or a C1 control (U+0080..U+009F, UTF-8 encoded). ESC,
// Ctrl-C and a bracketed paste's end all fall under it; allowed names C0
// controls a caller types as text (a paste's tab and line breaks). A byte
// outside any well-formed UTF-8 sequence is not looked at: a reader decodes
// it as a replacement character, and a long text typed in pieces of fixed
// size has characters cut apart at the pieces' edges.
bool HasTerminalControl(std::string_view text, std::string_view allowed = {});

// text with every character HasTerminalControl finds (allowed names the C0
// controls kept as they are) written as a visible escape: \a \b \t \n \v
// \f \r, other C0 controls and DEL as \xNN, C1 controls as \u00NN (lower-case
// hex). Everything else, a backslash included, is kept byte for byte, so text
// without controls comes back unchanged.
std::string EscapeTerminalControls(std::string_view text, std::string_view allowed = {});

}  // namespace vantle

#endif  // VANTLE_BASE_TERMINAL_TEXT_H_
