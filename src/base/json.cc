#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>

namespace vantle {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Output of the encoder: appended to a string, or only counted.
class JSONSink {
 public:
  explicit JSONSink(std::string* out) : out_(out) {}
  void put(const char* s, std::size_t n) {
    if (n == 0) return;
    if (out_ != nullptr) out_->append(s, n);
    count_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void put(char c) {
    if (out_ != nullptr) out_->push_back(c);
    ++count_;
  }
  void spaces(std::size_t n) {
    if (out_ != nullptr) out_->append(n, ' ');
    count_ += n;
  }
  std::size_t count() const { return count_; }

 private:
  std::string* out_;
  std::size_t count_ = 0;
};

// The length of the well-formed UTF-8 sequence starting at s[0] (a byte of
// 0x80 or more), or 0 when the bytes there are no valid sequence: a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a
// sequence cut short.
std::size_t ValidUTF8Length(const unsigned char* s, std::size_t n) {
  const unsigned char b0 = s[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// A JSON string: standard escaping, with "<", ">" and "&" as \u003c, \u003e
// and \u0026, U+2028 and U+2029 escaped, and each byte that is not part of a
// well-formed UTF-8 sequence replaced by U+FFFD; with escapeDELAndC1, DEL and
// the C1 controls U+0080..U+009F as \u007f and \u0080..\u009f too.
void PutString(JSONSink& sink, std::string_view text, bool escapeDELAndC1) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  sink.put('"');
  std::size_t run = 0;  // start of the bytes that pass unchanged
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' &&
        (c != 0x7F || !escapeDELAndC1)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = ValidUTF8Length(s + i, n - i);
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        sink.put(text.data() + run, i - run);
        sink.put(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      // U+0080..U+009F are C2 80..C2 9F.
      if (escapeDELAndC1 && len == 2 && c == 0xC2 && s[i + 1] <= 0x9F) {
        sink.put(text.data() + run, i - run);
        const char esc[6] = {'\\', 'u', '0', '0', kHex[s[i + 1] >> 4], kHex[s[i + 1] & 0xF]};
        sink.put(esc, 6);
        i += 2;
        run = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      sink.put(text.data() + run, i - run);
      sink.put(kReplacement, 3);
      ++i;
      run = i;
      continue;
    }
    sink.put(text.data() + run, i - run);
    switch (c) {
      case '"':
        sink.put("\\\"");
        break;
      case '\\':
        sink.put("\\\\");
        break;
      case '\b':
        sink.put("\\b");
        break;
      case '\f':
        sink.put("\\f");
        break;
      case '\n':
        sink.put("\\n");
        break;
      case '\r':
        sink.put("\\r");
        break;
      case '\t':
        sink.put("\\t");
        break;
      case '<':
        sink.put("\\u003c");
        break;
      case '>':
        sink.put("\\u003e");
        break;
      case '&':
        sink.put("\\u0026");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        sink.put(esc, 6);
        break;
      }
    }
    ++i;
    run = i;
  }
  sink.put(text.data() + run, n - run);
  sink.put('"');
}

template <typename T>
void PutInteger(JSONSink& sink, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  sink.put(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

std::string FormatJSONNumber(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // The shortest digits that read back to the same double, in scientific
  // form: d[.ddd]e±x.
  char sci[32];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  // The value is 0.digits × 10^point.
  const int k = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (k <= point && point <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(point - k), '0');
  } else if (0 < point && point <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-6 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(point - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(point - 1));
  }
  return out;
}

namespace {

// Writes value; indent < 0 is compact, else pretty with indent spaces per
// level, starting at depth levels in.
template <typename J>
void PutValue(JSONSink& sink, const J& value, int indent, std::size_t depth, bool escapeDELAndC1) {
  using nlohmann::detail::value_t;
  const bool pretty = indent >= 0;
  const std::size_t step = pretty ? static_cast<std::size_t>(indent) : 0;
  switch (value.type()) {
    case value_t::object: {
      if (value.empty()) {
        sink.put("{}");
        return;
      }
      sink.put('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) sink.put(',');
        first = false;
        if (pretty) {
          sink.put('\n');
          sink.spaces(step * (depth + 1));
        }
        PutString(sink, it.key(), escapeDELAndC1);
        sink.put(pretty ? ": " : ":");
        PutValue(sink, it.value(), indent, depth + 1, escapeDELAndC1);
      }
      if (pretty) {
        sink.put('\n');
        sink.spaces(step * depth);
      }
      sink.put('}');
      return;
    }
    case value_t::array: {
      if (value.empty()) {
        sink.put("[]");
        return;
      }
      sink.put('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) sink.put(',');
        first = false;
        if (pretty) {
          sink.put('\n');
          sink.spaces(step * (depth + 1));
        }
        PutValue(sink, element, indent, depth + 1, escapeDELAndC1);
      }
      if (pretty) {
        sink.put('\n');
        sink.spaces(step * depth);
      }
      sink.put(']');
      return;
    }
    case value_t::string:
      PutString(sink, value.template get_ref<const std::string&>(), escapeDELAndC1);
      return;
    case value_t::boolean:
      sink.put(value.template get<bool>() ? "true" : "false");
      return;
    case value_t::number_integer:
      PutInteger(sink, value.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      PutInteger(sink, value.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      sink.put(FormatJSONNumber(value.template get<double>()));
      return;
    case value_t::binary:
    case value_t::discarded:
    case value_t::null:
      sink.put("null");
      return;
  }
}

template <typename J>
std::size_t Serialize(const J& value, int indent, std::string* out, bool escapeDELAndC1 = true) {
  JSONSink sink(out);
  PutValue(sink, value, indent, 0, escapeDELAndC1);
  return sink.count();
}

template <typename J>
std::string Encode(const J& value, int indent) {
  std::string out;
  (void)Serialize(value, indent, &out);
  return out;
}

bool IsHex4(std::string_view text, std::size_t at, unsigned* value) {
  if (at + 4 > text.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *value = v;
  return true;
}

// The text with every \u escape of an unpaired surrogate (a high one not
// followed by a low one, or a low one alone) written as \ufffd, so that the
// parser reads it as U+FFFD; nullopt when there is none. Backslashes can only
// stand inside strings in valid JSON, so each one starts an escape.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view text) {
  std::optional<std::string> fixed;
  std::size_t i = 0;
  while (true) {
    const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (i + 1 >= text.size()) break;
    unsigned unit = 0;
    if (text[i + 1] != 'u' || !IsHex4(text, i + 2, &unit) || unit < 0xD800 || unit > 0xDFFF) {
      i += 2;
      continue;
    }
    unsigned low = 0;
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        IsHex4(text, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      i += 12;
      continue;
    }
    if (!fixed) fixed.emplace(text);
    fixed->replace(i + 2, 4, "fffd");
    i += 6;
  }
  return fixed;
}

// What parse makes of text, after ReplaceLoneSurrogateEscapes.
template <typename Parse>
auto WithLoneSurrogatesReplaced(std::string_view text, const Parse& parse) {
  if (std::optional<std::string> fixed = ReplaceLoneSurrogateEscapes(text)) {
    return parse(std::string_view(*fixed));
  }
  return parse(text);
}

template <typename J, typename Callback>
J ParseText(std::string_view text, const Callback& callback) {
  return WithLoneSurrogatesReplaced(text, [&callback](std::string_view input) {
    return J::parse(input, callback, /*allow_exceptions=*/false);
  });
}

// The members of an ordered object: its pairs in their order. The object type
// is a vector of them that looks each key up by a scan.
using OrderedMembers = OrderedJSON::object_t::Container;
static_assert(std::is_base_of_v<OrderedMembers, OrderedJSON::object_t>);

// Builds an ordered document from the parser's events. The library's own
// builder inserts each key through a scan of the object for an equal one,
// which makes an object of n keys cost n² comparisons. This one scans only
// while an object is small; past that it appends each key as it comes, and
// when the object closes finds the repeated keys by sorting its keys once.
// Either way a repeated key keeps its first place and takes its last value,
// as with the library's builder.
class OrderedDocumentBuilder {
 public:
  using number_integer_t = OrderedJSON::number_integer_t;
  using number_unsigned_t = OrderedJSON::number_unsigned_t;
  using number_float_t = OrderedJSON::number_float_t;
  using string_t = OrderedJSON::string_t;
  using binary_t = OrderedJSON::binary_t;

  // The document once the parse has succeeded.
  OrderedJSON& document() { return root_; }

  bool null() {
    Place(nullptr);
    return true;
  }
  bool boolean(bool value) {
    Place(value);
    return true;
  }
  bool number_integer(number_integer_t value) {
    Place(value);
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    Place(value);
    return true;
  }
  bool number_float(number_float_t value, const string_t& /*text*/) {
    Place(value);
    return true;
  }
  bool string(string_t& value) {
    Place(value);
    return true;
  }
  bool binary(binary_t& value) {
    Place(OrderedJSON::binary(std::move(value)));
    return true;
  }
  bool start_object(std::size_t /*elements*/) {
    open_.push_back(Place(OrderedJSON::value_t::object));
    return true;
  }
  bool key(string_t& key) {
    OrderedMembers& members = Members(open_.back());
    if (members.size() < kScanBelow) {
      for (auto& member : members) {
        if (member.first == key) {
          member_ = &member.second;
          return true;
        }
      }
    }
    members.emplace_back(key, nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    OrderedMembers& members = Members(open_.back());
    if (members.size() > kScanBelow) MergeRepeatedKeys(members);
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    open_.push_back(Place(OrderedJSON::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Exception& /*error*/) {
    return false;
  }

 private:
  // Keys are checked against the others as they come while an object has
  // fewer members than this; a scan of a few keys costs less than sorting.
  static constexpr std::size_t kScanBelow = 16;

  static OrderedMembers& Members(OrderedJSON* object) {
    return *object->get_ptr<OrderedJSON::object_t*>();
  }

  // Stores value where the parse stands: as the document, the next element
  // of the open array, or the value of the open object's last key.
  template <typename Value>
  OrderedJSON* Place(Value&& value) {
    if (open_.empty()) {
      root_ = OrderedJSON(std::forward<Value>(value));
      return &root_;
    }
    OrderedJSON* container = open_.back();
    if (container->is_array()) {
      auto& elements = *container->get_ptr<OrderedJSON::array_t*>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = OrderedJSON(std::forward<Value>(value));
    return member_;
  }

  // Leaves one member per key in members, the first in place with the value
  // of the last, the others removed; the order stays as it was.
  void MergeRepeatedKeys(OrderedMembers& members) {
    byKey_.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) byKey_[i] = i;
    std::sort(byKey_.begin(), byKey_.end(), [&members](std::size_t a, std::size_t b) {
      const int order = members[a].first.compare(members[b].first);
      return order < 0 || (order == 0 && a < b);
    });
    // Each run of equal keys in byKey_ is one key's members, in document order.
    std::vector<bool> repeat;
    for (std::size_t start = 0, end = 0; start < byKey_.size(); start = end) {
      const std::string& key = members[byKey_[start]].first;
      end = start + 1;
      while (end < byKey_.size() && members[byKey_[end]].first == key) ++end;
      if (end - start == 1) continue;
      if (repeat.empty()) repeat.resize(members.size());
      members[byKey_[start]].second = std::move(members[byKey_[end - 1]].second);
      for (std::size_t k = start + 1; k < end; ++k) repeat[byKey_[k]] = true;
    }
    if (repeat.empty()) return;
    OrderedMembers kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!repeat[i]) kept.emplace_back(std::move(members[i]));
    }
    members.swap(kept);
  }

  OrderedJSON root_;
  std::vector<OrderedJSON*> open_;  // the arrays and objects still open, outermost first
  OrderedJSON* member_ = nullptr;   // the value of the open object's last key
  std::vector<std::size_t> byKey_;  // MergeRepeatedKeys's positions, kept for reuse
};

// The parse without a callback: nlohmann's plain DOM parser, which never
// revisits a container, after the one-pass depth check. Ordered documents are
// built by OrderedDocumentBuilder.
template <typename J>
J ParseBoundedText(std::string_view text) {
  if (JSONNestsDeeperThan(text, kMaxJSONDepth)) return J(J::value_t::discarded);
  if constexpr (std::is_same_v<J, OrderedJSON>) {
    return WithLoneSurrogatesReplaced(text, [](std::string_view input) {
      OrderedDocumentBuilder builder;
      if (!OrderedJSON::sax_parse(input, &builder))
        return OrderedJSON(OrderedJSON::value_t::discarded);
      return std::move(builder.document());
    });
  } else {
    return ParseText<J>(text, typename J::parser_callback_t(nullptr));
  }
}

// Whether c can stand inside a JSON number token after its first byte.
bool IsNumberTokenByte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

}  // namespace

const Error& ErrJSONTooDeep() {
  static const Error* e = new Error("json nested too deeply");
  return *e;
}

bool JSONNestsDeeperThan(std::string_view text, int maxDepth) {
  const char* p = text.data();
  const char* const end = p + text.size();
  int depth = 0;
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        // Skip the string: to the first quote that no backslash escapes.
        while (p < end) {
          const char s = *p++;
          if (s == '"') break;
          if (s == '\\' && p < end) ++p;
        }
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

bool SpellNegativeZerosAsFractions(std::string_view text, std::string* out) {
  bool inString = false;
  bool found = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // A number token: its sign, digits, fraction and exponent, which may
    // hold a sign of its own (1e-0).
    std::size_t end = i + 1;
    while (end < text.size() && IsNumberTokenByte(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    i = end - 1;
    if (token != "-0") continue;
    if (!found) out->reserve(text.size() + 8);
    found = true;
    out->append(text.substr(copied, end - copied));
    out->append(".0");
    copied = end;
  }
  if (found) out->append(text.substr(copied));
  return found;
}

std::string EncodeJSON(const OrderedJSON& value, int indent) { return Encode(value, indent); }
std::string EncodeJSON(const SortedJSON& value, int indent) { return Encode(value, indent); }

std::size_t EncodedJSONSize(const OrderedJSON& value) { return Serialize(value, -1, nullptr); }

void AppendJSON(std::string& out, const OrderedJSON& value) { (void)Serialize(value, -1, &out); }

std::string EncodeJSONKeepingDELAndC1(const OrderedJSON& value) {
  std::string out;
  (void)Serialize(value, -1, &out, /*escapeDELAndC1=*/false);
  return out;
}

SortedJSON ParseJSON(std::string_view text) { return ParseBoundedText<SortedJSON>(text); }

OrderedJSON ParseOrderedJSON(std::string_view text) { return ParseBoundedText<OrderedJSON>(text); }

SortedJSON ParseJSON(std::string_view text, const SortedJSON::parser_callback_t& callback) {
  return ParseText<SortedJSON>(text, callback);
}

OrderedJSON ParseOrderedJSON(std::string_view text,
                             const OrderedJSON::parser_callback_t& callback) {
  return ParseText<OrderedJSON>(text, callback);
}

}  // namespace vantle
