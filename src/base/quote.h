// Double-quoted, escaped renderings of arbitrary byte strings for error texts.
#ifndef VANTLE_BASE_QUOTE_H_
#define VANTLE_BASE_QUOTE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantle {

// Returns s as a double-quoted literal: \a \b \f \n \r \t \v \\ \" escapes,
// other control bytes and invalid UTF-8 bytes as \xNN (lower-case hex),
// non-printable runes as \uXXXX or \UXXXXXXXX, printable runes kept as UTF-8.
// Accepts any bytes.
std::string GoQuote(std::string_view s);

// Decodes the UTF-8 sequence at the start of s, which must not be empty.
// Returns the code point and sets width to its byte length; returns -1 with
// width 1 for a malformed, overlong, surrogate or out-of-range sequence.
int32_t DecodeRune(std::string_view s, size_t& width);

}  // namespace vantle

#endif  // VANTLE_BASE_QUOTE_H_
