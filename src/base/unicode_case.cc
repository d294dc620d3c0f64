/*
 * Lower-cases UTF-8 text one code point at a time. ASCII bytes are mapped directly, other
 * sequences are decoded with DecodeRune and mapped with ICU's u_tolower, then re-encoded by
 * appendUTF8. Malformed bytes are copied unchanged.
 */
#include "base/unicode_case.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/quote.h"

namespace vantle {
namespace {

// Encodes r in one to four bytes, chosen by range; e.g. U+00E4 gives 0xC0|3 = 0xC3 and 0x80|0x24 =
// 0xA4.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

std::string LowerUnicode(std::string_view s) {
  std::string out;
  // This is only a hint, since the output length can differ: KELVIN SIGN takes three bytes and
  // becomes one-byte "k".
  out.reserve(s.size());
  while (!s.empty()) {
    const auto byte = static_cast<unsigned char>(s.front());
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      s.remove_prefix(1);
      continue;
    }
    size_t width = 1;
    // DecodeRune sets width to the bytes consumed; a negative rune marks a malformed sequence,
    // whose first byte is copied as it is.
    const int32_t rune = DecodeRune(s, width);
    if (rune < 0) {
      out.push_back(s.front());
    } else {
      appendUTF8(out, static_cast<uint32_t>(u_tolower(rune)));
    }
    s.remove_prefix(width);
  }
  return out;
}

}  // namespace vantle
