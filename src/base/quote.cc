/*
 * Renders arbitrary bytes as a double-quoted, escaped literal. GoQuote walks the input one UTF-8
 * sequence at a time through DecodeRune. It copies printable runes unchanged, backslash-escapes
 * quote and backslash, gives seven control characters their named escapes and writes hex escapes
 * for everything else. IsPrintable decides which valid runes count as printable, and AppendHex
 * writes fixed-width lower-case hex.
 */
#include "base/quote.h"

#include <cstdint>

namespace vantle {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// True for runes shown as themselves: everything valid except controls,
// separators other than ASCII space, format characters, private use,
// noncharacters U+FFFE/U+FFFF and surrogates.
bool IsPrintable(int32_t r) {
  // ASCII 0x20 to 0x7E is settled here, so every later check sees only runes from 0x80 upward.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, bidi, narrow space
  if (r >= 0x205F && r <= 0x2064) return false;
  if (r >= 0x2066 && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  // DecodeRune never returns more than 0x10FFFF, so this covers U+F0000 up to that limit.
  if (r >= 0xF0000) return false;  // planes 15 and 16: private use
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Writes digits most significant first and drops bits above the chosen width. For v 0x7F with 2
  // digits the shifts are 4 and 0, giving "7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

int32_t DecodeRune(std::string_view s, size_t& width) {
  // Setting width to 1 first means every -1 return leaves it 1, so the caller steps over exactly
  // one bad byte.
  width = 1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t r;
  int32_t min;
  // Lead bytes 0xC0 and 0xC1 fall to the else branch since they only begin overlong two-byte
  // forms; leads above 0xF4 would exceed U+10FFFF. n is the length, r holds the lead byte's
  // payload bits, and min is the smallest code point that needs n bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A truncated sequence is rejected before any byte past the end of s is read.
  if (s.size() < n) return -1;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: for C2 A2, r starts at 0x02 and becomes (0x02 << 6) |
    // 0x22 = 0xA2.
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms fail the min test (E0 80 80 decodes to 0, below 0x800), F4 with a high second
  // byte passes 0x10FFFF, and ED A0 or above yields surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  width = n;
  return r;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  // Input size plus the two quotes is the exact length when nothing needs escaping.
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    size_t width;
    const int32_t r = DecodeRune(s, width);
    // A bad byte is escaped on its own and decoding resumes at the next byte, so each byte of a
    // broken sequence becomes its own \xNN.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      // Copies the rune's original bytes rather than encoding r again.
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

}  // namespace vantle
