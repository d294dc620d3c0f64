// Case mapping in the Unicode sense, one code point at a time.
#ifndef VANTLE_BASE_UNICODE_CASE_H_
#define VANTLE_BASE_UNICODE_CASE_H_

#include <string>
#include <string_view>

namespace vantle {

// s with every code point replaced by its simple lower-case mapping (one code
// point for one, no context: U+0130 gives "i", U+03A3 always U+03C3). A byte
// that does not start a well-formed UTF-8 sequence is kept as it is.
std::string LowerUnicode(std::string_view s);

}  // namespace vantle

#endif  // VANTLE_BASE_UNICODE_CASE_H_
