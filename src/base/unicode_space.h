// White space in the Unicode sense, for settings and values typed by people.
#ifndef VANTLE_BASE_UNICODE_SPACE_H_
#define VANTLE_BASE_UNICODE_SPACE_H_

#include <cstdint>
#include <string_view>

namespace vantle {

// True for ASCII blanks and controls \t..\r, NEL, NBSP and the Unicode space
// separators (U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(int32_t rune);

// s without leading and trailing Unicode white space; a stray byte is never
// white space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace vantle

#endif  // VANTLE_BASE_UNICODE_SPACE_H_
