#include "base/json.h"

namespace vantle {
namespace {

// After nlohmann's dump, the bytes below can only stand inside strings (they are
// never structural), so escaping them in the whole text is exact.
std::string EscapeForOutput(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
        static_cast<unsigned char>(dumped[i + 1]) == 0x80) {
      unsigned char third = static_cast<unsigned char>(dumped[i + 2]);
      if (third == 0xA8 || third == 0xA9) {
        out += third == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

template <typename J>
std::string Encode(const J& value, int indent) {
  return EscapeForOutput(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string EncodeJSON(const OrderedJSON& value, int indent) { return Encode(value, indent); }
std::string EncodeJSON(const SortedJSON& value, int indent) { return Encode(value, indent); }

SortedJSON ParseJSON(std::string_view text) {
  return SortedJSON::parse(text, nullptr, /*allow_exceptions=*/false);
}

OrderedJSON ParseOrderedJSON(std::string_view text) {
  return OrderedJSON::parse(text, nullptr, /*allow_exceptions=*/false);
}

SortedJSON ParseJSON(std::string_view text, const SortedJSON::parser_callback_t& callback) {
  return SortedJSON::parse(text, callback, /*allow_exceptions=*/false);
}

OrderedJSON ParseOrderedJSON(std::string_view text, const OrderedJSON::parser_callback_t& callback) {
  return OrderedJSON::parse(text, callback, /*allow_exceptions=*/false);
}

}  // namespace vantle
