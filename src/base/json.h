// JSON output: the one encoding function every document, log line and
// response of the program goes through; and the shared decoding helpers.
#ifndef VANTLE_BASE_JSON_H_
#define VANTLE_BASE_JSON_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace vantle {

// Encodes value compactly (indent < 0) or indented by `indent` spaces per level.
// Strings are escaped as the program's readers expect: "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
// invalid UTF-8 replaced by U+FFFD. Never throws.
std::string EncodeJSON(const OrderedJSON& value, int indent = -1);
std::string EncodeJSON(const SortedJSON& value, int indent = -1);
// The same compact encoding appended to out, without an intermediate copy;
// EncodedJSONSize is its length in bytes, so that a caller can reserve the
// whole line at once. For large documents written straight to a socket.
void AppendJSON(std::string& out, const OrderedJSON& value);
std::size_t EncodedJSONSize(const OrderedJSON& value);

// Decodes text as one JSON document (surrounding whitespace allowed). Text that
// is not one gives the discarded value (is_discarded()). Kept out of line so
// the parser is compiled once, not in every file that decodes.
SortedJSON ParseJSON(std::string_view text);
OrderedJSON ParseOrderedJSON(std::string_view text);
// The same with nlohmann's parser callback, called on every parse event; an
// exception it throws ends the parse and leaves the call.
SortedJSON ParseJSON(std::string_view text, const SortedJSON::parser_callback_t& callback);
OrderedJSON ParseOrderedJSON(std::string_view text, const OrderedJSON::parser_callback_t& callback);

// Decoding one field of a JSON object into out: an absent or null key leaves
// out as it is and succeeds; a value of the field's type (string, or boolean
// for a bool) fills out; a value of any other type is a decoding failure
// (false). J is OrderedJSON or SortedJSON.
template <typename J>
bool ReadJSONField(const J& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}
template <typename J>
bool ReadJSONField(const J& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}
template <typename J>
bool ReadJSONField(const J& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->template get<bool>();
  return true;
}

}  // namespace vantle

#endif  // VANTLE_BASE_JSON_H_
