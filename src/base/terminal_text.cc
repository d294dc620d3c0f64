#include "base/terminal_text.h"

#include <cstdint>

#include "base/quote.h"

namespace vantle {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The escape of one control character r.
void appendControlEscape(std::string& out, int32_t r) {
  static constexpr std::string_view kNamed = "\a\b\t\n\v\f\r";
  static constexpr std::string_view kLetters = "abtnvfr";
  if (const size_t named = kNamed.find(static_cast<char>(r));
      r < 0x20 && named != std::string_view::npos) {
    out += '\\';
    out += kLetters[named];
    return;
  }
  out += r < 0x80 ? "\\x" : "\\u00";
  out += kLowerHex[(r >> 4) & 0xF];
  out += kLowerHex[r & 0xF];
}

// True when the rune r (-1 for a byte outside a well-formed sequence) is a
// control that allowed does not list.
bool isTerminalControl(int32_t r, std::string_view allowed) {
  if (r >= 0 && r < 0x20) return allowed.find(static_cast<char>(r)) == std::string_view::npos;
  return r >= 0x7F && r <= 0x9F;
}

}  // namespace

bool HasTerminalControl(std::string_view text, std::string_view allowed) {
  while (!text.empty()) {
    size_t width;
    const int32_t r = DecodeRune(text, width);
    // r < 0: a byte outside a well-formed sequence, left to the reader.
    if (isTerminalControl(r, allowed)) return true;
    text.remove_prefix(width);
  }
  return false;
}

std::string EscapeTerminalControls(std::string_view text, std::string_view allowed) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t width;
    const int32_t r = DecodeRune(text, width);
    if (isTerminalControl(r, allowed)) {
      appendControlEscape(out, r);
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

}  // namespace vantle
