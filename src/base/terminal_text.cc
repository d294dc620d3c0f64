#include "base/terminal_text.h"

#include <cstdint>

#include "base/quote.h"

namespace vantle {

bool HasTerminalControl(std::string_view text, std::string_view allowed) {
  while (!text.empty()) {
    size_t width;
    const int32_t r = DecodeRune(text, width);
    // r < 0: a byte outside a well-formed sequence, left to the reader.
    if (r >= 0 && r < 0x20 && allowed.find(static_cast<char>(r)) == std::string_view::npos) {
      return true;
    }
    if (r >= 0x7F && r <= 0x9F) return true;
    text.remove_prefix(width);
  }
  return false;
}

}  // namespace vantle
