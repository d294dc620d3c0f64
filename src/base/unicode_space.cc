#include "base/unicode_space.h"

#include "base/quote.h"

namespace vantle {

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t size;
    if (!IsUnicodeSpace(DecodeRune(s, size))) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    // Find the start of the last rune: step back over continuation bytes.
    size_t start = s.size() - 1;
    size_t steps = 0;
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      start--;
      steps++;
    }
    size_t size;
    int32_t r = DecodeRune(s.substr(start), size);
    if (start + size != s.size()) {
      // Not a whole rune ending here: a stray byte, never white space.
      break;
    }
    if (!IsUnicodeSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace vantle
