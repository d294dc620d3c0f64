// JSON output: the one encoding function every document, log line and
// response of the program goes through; and the shared decoding helpers.
#ifndef VANTLE_BASE_JSON_H_
#define VANTLE_BASE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vantle {

// Encodes value compactly (indent < 0) or indented by `indent` spaces per level.
// Strings are escaped as the program's readers expect: "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
// each byte that is not part of well-formed UTF-8 replaced by U+FFFD. DEL and
// the C1 controls (U+0080..U+009F) are written \u007f and \u0080..\u009f,
// like the C0 controls, so that no output printed on a terminal carries a
// control it would act on. Numbers that are doubles are written by
// FormatJSONNumber. Never throws.
std::string EncodeJSON(const OrderedJSON& value, int indent = -1);
std::string EncodeJSON(const SortedJSON& value, int indent = -1);
// The compact EncodeJSON with DEL and the C1 controls left as they are: the
// bytes a digest is taken of that must stay what they always were.
std::string EncodeJSONKeepingDELAndC1(const OrderedJSON& value);
// The same compact encoding appended to out, without an intermediate copy;
// EncodedJSONSize is its length in bytes, so that a caller can reserve the
// whole line at once. For large documents written straight to a socket.
void AppendJSON(std::string& out, const OrderedJSON& value);
std::size_t EncodedJSONSize(const OrderedJSON& value);

// A double as JSON text, the way JSON's common practice writes numbers: the
// shortest digits that read back to the same double; plain digits for
// magnitudes from 1e-6 up to below 1e21 (integral values without a fraction),
// exponent form outside ("1e-7", "1e+21"); "-0" for negative zero; "null" for
// what JSON cannot hold (NaN, infinities).
std::string FormatJSONNumber(double value);

// The deepest nesting of arrays and objects the program decodes: a document
// from outside (a request line, a service answer, a WebSocket event, a file
// read back) that nests deeper is refused. Decoded values are copied,
// compared and encoded recursively (about 1 KiB of stack per level in a
// sanitizer build, and threads may have as little as 512 KiB); the bound
// keeps that far from any stack's end whatever a peer sends. No document of
// the program legitimately nests past a few levels.
inline constexpr int kMaxJSONDepth = 512;

// "json nested too deeply": the text nests arrays and objects deeper than
// kMaxJSONDepth. For decoders whose error names what was wrong.
const Error& ErrJSONTooDeep();

// Whether text opens more than maxDepth arrays and objects at once, read in
// one pass over its bytes: brackets and braces inside strings (escapes
// included) do not count. Says nothing of whether text is valid JSON.
bool JSONNestsDeeperThan(std::string_view text, int maxDepth);

// Decodes text as one JSON document (surrounding whitespace allowed). Text that
// is not one, or that nests deeper than kMaxJSONDepth, gives the discarded
// value (is_discarded()). A \u escape of an unpaired surrogate reads as
// U+FFFD. A key repeated in one object keeps the place of its first
// appearance and takes the value of its last. Stack is linear in the size of
// text, and so is time but for a logarithmic factor in the keys of one object
// (never their square). Kept out of line so the parser is compiled once, not
// in every file that decodes.
SortedJSON ParseJSON(std::string_view text);
OrderedJSON ParseOrderedJSON(std::string_view text);
// The same with nlohmann's parser callback, called on every parse event; an
// exception it throws ends the parse and leaves the call. No depth bound but
// what the callback enforces; the library rescans the enclosing container
// each time one closes, so the time can grow with the square of the size:
// never for text from outside.
SortedJSON ParseJSON(std::string_view text, const SortedJSON::parser_callback_t& callback);
OrderedJSON ParseOrderedJSON(std::string_view text, const OrderedJSON::parser_callback_t& callback);

// The parser reads the number -0 as the integer 0, losing its sign. When text
// holds a number token (outside strings) that is exactly -0, *out becomes text
// with each such token written -0.0 and the answer is true; parsing *out then
// keeps the double -0. Other tokens are left alone: those with a fraction or
// an exponent (-0.0, -0e5) already read as the double -0, and the "-0" inside
// an exponent such as 1e-0 is no token of its own. For decoders that read
// every number as a double.
bool SpellNegativeZerosAsFractions(std::string_view text, std::string* out);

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
// The integer form: a JSON number written as a whole number (no fraction,
// no exponent) that fits in 64 signed bits; 3.0, 1e2 and 2^63 are failures.
template <typename J>
bool ReadJSONField(const J& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto value = it->template get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->template get<std::int64_t>();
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

// The list form: an array of strings replaces out; an array holding anything
// else, or a value that is no array, is a failure.
template <typename J>
bool ReadJSONField(const J& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> items;
  for (const J& item : *it) {
    if (!item.is_string()) return false;
    items.push_back(item.template get<std::string>());
  }
  out = std::move(items);
  return true;
}

}  // namespace vantle

#endif  // VANTLE_BASE_JSON_H_
