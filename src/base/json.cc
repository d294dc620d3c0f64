#include "base/json.h"

namespace vantle {
namespace {

// The serializer's output, escaped on the way: after nlohmann's serializer the
// bytes below can only stand inside strings (they are never structural), so
// escaping them in the whole text is exact. "<", ">" and "&" become \u003c,
// \u003e and \u0026; the UTF-8 forms of U+2028 and U+2029 (E2 80 A8 and
// E2 80 A9) become \u2028 and \u2029, also when the serializer hands their
// bytes over in separate pieces. With no target string the bytes are only
// counted.
class EscapingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit EscapingOutput(std::string* out) : out_(out) {}

  void write_character(char c) override { write_characters(&c, 1); }

  void write_characters(const char* s, std::size_t n) override {
    std::size_t run = 0;  // start of the bytes that pass unchanged
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char u = static_cast<unsigned char>(s[i]);
      if (held_ == 0 && u != '<' && u != '>' && u != '&' && u != 0xE2) continue;
      put(s + run, i - run);
      step(u);
      run = i + 1;
    }
    put(s + run, n - run);
  }

  // Writes out the start of a sequence still held back; call once at the end.
  void finish() { release(); }

  std::size_t count() const { return count_; }

 private:
  void put(const char* s, std::size_t n) {
    if (n == 0) return;
    if (out_ != nullptr) out_->append(s, n);
    count_ += n;
  }

  void release() {
    if (held_ >= 1) put("\xE2", 1);
    if (held_ >= 2) put("\x80", 1);
    held_ = 0;
  }

  // One byte that is special itself or follows held-back bytes.
  void step(unsigned char u) {
    if (held_ == 1 && u == 0x80) {
      held_ = 2;
      return;
    }
    if (held_ == 2 && (u == 0xA8 || u == 0xA9)) {
      held_ = 0;
      put(u == 0xA8 ? "\\u2028" : "\\u2029", 6);
      return;
    }
    release();
    switch (u) {
      case '<':
        put("\\u003c", 6);
        return;
      case '>':
        put("\\u003e", 6);
        return;
      case '&':
        put("\\u0026", 6);
        return;
      case 0xE2:
        held_ = 1;
        return;
      default: {
        const char c = static_cast<char>(u);
        put(&c, 1);
        return;
      }
    }
  }

  std::string* out_;
  std::size_t count_ = 0;
  int held_ = 0;  // bytes of E2 80 held back: 0, 1 or 2
};

// Runs the serializer over value into out (nullptr: count only); the number
// of bytes written.
template <typename J>
std::size_t Serialize(const J& value, int indent, std::string* out) {
  auto output = std::make_shared<EscapingOutput>(out);
  nlohmann::detail::serializer<J> serializer(output, ' ',
                                             nlohmann::detail::error_handler_t::replace);
  if (indent >= 0) {
    serializer.dump(value, true, false, static_cast<unsigned int>(indent));
  } else {
    serializer.dump(value, false, false, 0);
  }
  output->finish();
  return output->count();
}

template <typename J>
std::string Encode(const J& value, int indent) {
  std::string out;
  (void)Serialize(value, indent, &out);
  return out;
}

}  // namespace

std::string EncodeJSON(const OrderedJSON& value, int indent) { return Encode(value, indent); }
std::string EncodeJSON(const SortedJSON& value, int indent) { return Encode(value, indent); }

std::size_t EncodedJSONSize(const OrderedJSON& value) { return Serialize(value, -1, nullptr); }

void AppendJSON(std::string& out, const OrderedJSON& value) { (void)Serialize(value, -1, &out); }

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
