// JSON output: the one encoding function every document, log line and
// response of the program goes through.
#ifndef VANTLE_BASE_JSON_H_
#define VANTLE_BASE_JSON_H_

#include <string>

#include <nlohmann/json.hpp>

namespace vantle {

// Records keep their declared key order; maps sort their keys.
using OrderedJSON = nlohmann::ordered_json;
using SortedJSON = nlohmann::json;

// Encodes value compactly (indent < 0) or indented by `indent` spaces per level.
// Strings are escaped as the program's readers expect: "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
// invalid UTF-8 replaced by U+FFFD. Never throws.
std::string EncodeJSON(const OrderedJSON& value, int indent = -1);
std::string EncodeJSON(const SortedJSON& value, int indent = -1);

}  // namespace vantle

#endif  // VANTLE_BASE_JSON_H_
