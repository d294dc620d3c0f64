#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vantle {
namespace json_test {

TEST(EncodeJSONTest, EscapesAsReadersExpect) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {std::string("bad\xff"), "\"bad\xEF\xBF\xBD\""},
      {"quote\"back\\slash\nnl", R"("quote\"back\\slash\nnl")"},
      {"é", "\"é\""},
      // Each byte outside well-formed UTF-8 becomes one U+FFFD: a cut
      // sequence, an overlong form, an encoded surrogate, a stray byte.
      {std::string("a\xE2\x80"
                   "b"),
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},
      {std::string("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string("\xF0\x9F\x98\x80\x80"), "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {std::string("\xE2\x80\xA8\xE2\x80"), "\"\\u2028\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string("ctl\x01\x1f\x7f\b\f\r\t", 10), "\"ctl\\u0001\\u001f\\u007f\\b\\f\\r\\t\""},
      // DEL and the C1 controls (C2 80 .. C2 9F) are escaped; the first
      // character after them, and a broken C1 sequence, are not.
      {"\x7f~", R"("\u007f~")"},
      {"a\xc2\x80"
       "b\xc2\x9b"
       "c\xc2\x9f",
       R"("a\u0080b\u009bc\u009f")"},
      {"\xc2\xa0\xc3\xbf\xc4\x80", "\"\xc2\xa0\xc3\xbf\xc4\x80\""},
      {std::string("\xC2"), "\"\xEF\xBF\xBD\""},
      {std::string("\x9b"), "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJSON(SortedJSON(c.input)), c.want) << c.input;
    EXPECT_EQ(EncodeJSON(OrderedJSON(c.input), 2), c.want) << c.input;
  }
  // Keys are escaped alike, in every form of the encoder.
  const OrderedJSON keyed = {{"k\x7f\xc2\x9b", "v\xc2\x85"}};
  EXPECT_EQ(EncodeJSON(keyed), R"({"k\u007f\u009b":"v\u0085"})");
  std::string appended;
  AppendJSON(appended, keyed);
  EXPECT_EQ(appended, EncodeJSON(keyed));
  EXPECT_EQ(EncodedJSONSize(keyed), appended.size());
  // The form for digests keeps them as the bytes they are.
  EXPECT_EQ(EncodeJSONKeepingDELAndC1(keyed), "{\"k\x7f\xc2\x9b\":\"v\xc2\x85\"}");
  EXPECT_EQ(EncodeJSONKeepingDELAndC1(OrderedJSON("<\u2028\x01")), R"("\u003c\u2028\u0001")");
}

TEST(EncodeJSONTest, OrderedKeepsDeclaredOrderSortedSorts) {
  OrderedJSON record;
  record["zeta"] = 1;
  record["alpha"] = nullptr;
  SortedJSON map;
  map["zeta"] = 1;
  map["alpha"] = "x";
  EXPECT_EQ(EncodeJSON(record), R"({"zeta":1,"alpha":null})");
  EXPECT_EQ(EncodeJSON(map), R"({"alpha":"x","zeta":1})");
  EXPECT_EQ(EncodeJSON(map, 2), "{\n  \"alpha\": \"x\",\n  \"zeta\": 1\n}");
  EXPECT_EQ(EncodeJSON(OrderedJSON::array()), "[]");
}

TEST(EncodeJSONTest, DoublesInTheirShortestCommonForm) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0"},
      {0.0, "0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatJSONNumber(c.value), c.want) << c.want;
    EXPECT_EQ(EncodeJSON(SortedJSON{{"n", c.value}}), R"({"n":)" + c.want + "}");
  }
  // Integers keep their integer form; a double read back is the same double.
  EXPECT_EQ(EncodeJSON(SortedJSON::array({1, -1, 18446744073709551615ULL})),
            "[1,-1,18446744073709551615]");
  EXPECT_EQ(EncodeJSON(SortedJSON(std::nan(""))), "null");
  for (const Case& c : cases) {
    EXPECT_EQ(ParseJSON(c.want).get<double>(), c.value) << c.want;
  }
}

TEST(ParseJSONTest, UnpairedSurrogateEscapesReadAsReplacement) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("hi \ud83d")", "hi \xEF\xBF\xBD"},
      {R"("\uDC00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) {
    SortedJSON parsed = ParseJSON(c.text);
    ASSERT_TRUE(parsed.is_string()) << c.text;
    EXPECT_EQ(parsed.get<std::string>(), c.want) << c.text;
    EXPECT_EQ(ParseOrderedJSON(c.text).get<std::string>(), c.want) << c.text;
  }
  EXPECT_TRUE(ParseJSON(R"({"k\udfff":1})").contains("k\xEF\xBF\xBD"));
  EXPECT_TRUE(ParseJSON(R"("\ud800)").is_discarded());
}

TEST(ParseJSONTest, NegativeZeroIsSpelledAsAFractionOnlyWhereItIsANumber) {
  struct Case {
    std::string text;
    std::string want;  // empty: left as it is
  };
  const Case cases[] = {
      {R"({"a":-0})", R"({"a":-0.0})"},
      {"[-0,-0 ,0,-0.5,-0e1,-0E1]", "[-0.0,-0.0 ,0,-0.5,-0e1,-0E1]"},
      {"-0", "-0.0"},
      {R"({"s":"-0","t":"\"-0"})", ""},
      {R"(["\\",-0])", R"(["\\",-0.0])"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(SpellNegativeZerosAsFractions(c.text, &out), !c.want.empty()) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
  std::string out;
  ASSERT_TRUE(SpellNegativeZerosAsFractions(R"({"g":-0})", &out));
  EXPECT_EQ(EncodeJSON(ParseJSON(out)), R"({"g":-0})");
}

// Only a number token that is exactly -0 is respelled: an exponent's sign
// and zero (1e-0) are part of their number, and a zero with a fraction or an
// exponent already reads as the double -0. Whatever the respelling, the text
// decodes, to the value the number means.
TEST(ParseJSONTest, OnlyANegativeZeroNumberIsRespelled) {
  struct Case {
    std::string text;
    std::string respelled;  // empty: left as it is
    std::string decoded;    // the decoded value, encoded
  };
  const Case cases[] = {
      {"1e-0", "", "1"},
      {"1E+0", "", "1"},
      {"5e-0", "", "5"},
      {"-5E-0", "", "-5"},
      {"0e-0", "", "0"},
      {"-0e5", "", "-0"},
      {"-0.0e-0", "", "-0"},
      {"-0.0", "", "-0"},
      {"-0", "-0.0", "-0"},
      {" -0 ", " -0.0 ", "-0"},
      {"[1e-0,-0,5e-0,-0e-0]", "[1e-0,-0.0,5e-0,-0e-0]", "[1,-0,5,-0]"},
      {R"({"a":1E-0,"b":-0,"c":-0E+0,"d":10e-0})", R"({"a":1E-0,"b":-0.0,"c":-0E+0,"d":10e-0})",
       R"({"a":1,"b":-0,"c":-0,"d":10})"},
      {R"({"1e-0":"-0","s":"5e-0 -0e5 \"-0"})", "", R"({"1e-0":"-0","s":"5e-0 -0e5 \"-0"})"},
      {"[-10,-0.5e-0,-0]", "[-10,-0.5e-0,-0.0]", "[-10,-0.5,-0]"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(SpellNegativeZerosAsFractions(c.text, &out), !c.respelled.empty()) << c.text;
    EXPECT_EQ(out, c.respelled) << c.text;
    const std::string& decodable = c.respelled.empty() ? c.text : c.respelled;
    const SortedJSON value = ParseJSON(decodable);
    ASSERT_FALSE(value.is_discarded()) << c.text;
    EXPECT_EQ(EncodeJSON(value), c.decoded) << c.text;
  }
}

// The ordered parser keeps what the library's own ordered parse makes of a
// repeated key (its first place, its last value) in objects small and large,
// the large ones past the point where repeated keys are found by sorting.
TEST(ParseJSONTest, OrderedRepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  auto keys = [](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
      text += "\"k" + std::to_string((i * 37) % 101) + "\":" + std::to_string(i) + ",";
    }
    return text;
  };
  const std::vector<std::string> texts = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1,"y":2},"b":2,"a":{"y":5}})",
      R"({"a":[1],"b":{"c":1,"c":2},"a":null})",
      R"({"a":1,"\u0061":2,"":3,"":4})",
      R"({"b":1,"a":{"k":1},"b":{"a":[{"z":1,"z":{}}]}})",
      "{" + keys(0, 40) + keys(10, 60) + R"("k3":{"n":1,"n":2}})",
      "{" + keys(0, 20) + keys(0, 20) + keys(5, 10) + R"("":0})",
      "{" + keys(0, 30) + R"("k74":{)" + keys(0, 25) + keys(5, 20) + R"("k0":"x"},)" + keys(0, 18) +
          R"("end":true})",
      "[" + std::string("{") + keys(0, 20) + R"("k0":"last"},{"x":1,"x":2}])",
      "{" + keys(0, 50) + R"("k0":})",
      "{" + keys(0, 50) + R"("k0":1} x)",
  };
  for (const std::string& text : texts) {
    const OrderedJSON want = OrderedJSON::parse(text, nullptr, /*allow_exceptions=*/false);
    const OrderedJSON got = ParseOrderedJSON(text);
    ASSERT_EQ(got.is_discarded(), want.is_discarded()) << text;
    if (!want.is_discarded()) {
      EXPECT_EQ(EncodeJSON(got), EncodeJSON(want)) << text;
    }
  }
  EXPECT_EQ(EncodeJSON(ParseOrderedJSON(R"({"z":1,"a":2,"z":3})")), R"({"z":3,"a":2})");
}

// An object of many keys keeps them in the document's order, each found by
// lookup.
TEST(ParseJSONTest, OrderedObjectOfManyKeysKeepsTheirOrder) {
  constexpr int kKeys = 20000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string((i * 7919) % kKeys) + "\":" + std::to_string(i);
  }
  text += '}';
  const OrderedJSON object = ParseOrderedJSON(text);
  ASSERT_TRUE(object.is_object());
  ASSERT_EQ(object.size(), static_cast<std::size_t>(kKeys));
  int i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), "k" + std::to_string((i * 7919) % kKeys));
    EXPECT_EQ(it.value().get<int>(), i);
  }
  EXPECT_EQ(object.at("k7919").get<int>(), 1);
  EXPECT_EQ(EncodeJSON(object), text);
}

TEST(ParseJSONTest, DiscardsWhatIsNotOneDocument) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"a":[1,2.5,"x"],"b":null})", true},
      {" \n\t[]\r\n ", true},
      {"null", true},
      {"", false},
      {"{", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1},)", false},
      {"'single'", false},
      {std::string("\"bad\xff\""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ParseJSON(c.text).is_discarded(), c.valid) << c.text;
    EXPECT_EQ(!ParseOrderedJSON(c.text).is_discarded(), c.valid) << c.text;
  }
}

// Only brackets and braces outside strings count towards the depth; an
// escaped quote does not end a string, an escaped backslash does not escape
// the quote after it.
TEST(ParseJSONTest, TheDepthScanCountsOnlyContainersOutsideStrings) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name;
    std::string text;
    int limit;
    bool deeper;
  };
  const std::vector<Case> cases = {
      {"flat", R"({"a":1})", 1, false},
      {"at the limit", arrays(3), 3, false},
      {"past the limit", arrays(4), 3, true},
      {"objects and arrays mixed", R"({"a":[{"b":[]}]})", 3, true},
      {"closed ones do not add up", "[[],[],[],[]]", 2, false},
      {"brackets in a string", R"(["[[[[{{{{"])", 1, false},
      {"an escaped quote keeps the string open", R"(["\"[[[["])", 1, false},
      {"an escaped backslash ends before the quote", R"(["\\",[[]]])", 2, true},
      {"an unterminated string", "[\"[[[[", 1, false},
      {"stray closers first", "]]]][[", 1, true},
      {"empty", "", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONNestsDeeperThan(c.text, c.limit), c.deeper) << c.name;
  }
}

// Every document decoded nests at most kMaxJSONDepth containers; a deeper one
// is discarded, however deep, without the stack or the time growing past the
// text's size.
TEST(ParseJSONTest, DocumentsNestedPastTheBoundAreDiscarded) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(ParseJSON(arrays(kMaxJSONDepth)).is_discarded());
  EXPECT_FALSE(ParseOrderedJSON(arrays(kMaxJSONDepth)).is_discarded());
  EXPECT_TRUE(ParseJSON(arrays(kMaxJSONDepth + 1)).is_discarded());
  EXPECT_TRUE(ParseOrderedJSON(arrays(kMaxJSONDepth + 1)).is_discarded());
  const std::string deep = R"({"ok":true,"activity":{"x":)" + arrays(400000) + "}}";
  EXPECT_TRUE(ParseJSON(deep).is_discarded());
  EXPECT_TRUE(ParseOrderedJSON(deep).is_discarded());
  // Brackets inside strings are text, however many.
  const SortedJSON text = ParseJSON("[\"" + std::string(2000, '[') + "\"]");
  ASSERT_FALSE(text.is_discarded());
  EXPECT_EQ(text[0].get<std::string>().size(), 2000u);
  // Wide is not deep.
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += "{},";
  wide += "{}]";
  const SortedJSON objects = ParseJSON(wide);
  ASSERT_FALSE(objects.is_discarded());
  EXPECT_EQ(objects.size(), 100001u);
}

TEST(ParseJSONTest, OrderedKeepsTheDocumentsKeyOrder) {
  const std::string text = R"({"zeta":1,"alpha":{"y":true,"b":"s"}})";
  EXPECT_EQ(EncodeJSON(ParseOrderedJSON(text)), text);
  EXPECT_EQ(EncodeJSON(ParseJSON(text)), R"({"alpha":{"b":"s","y":true},"zeta":1})");
}

TEST(ReadJSONFieldTest, IntegerFormTakesWholeNumbersOfSixtyFourBitsOnly) {
  struct Case {
    std::string value;  // the JSON text of key "n"; "" leaves the key out
    bool ok;
    std::int64_t want;  // what out holds afterwards (it starts at 7)
  };
  const Case cases[] = {
      {"", true, 7},
      {"null", true, 7},
      {"0", true, 0},
      {"-12", true, -12},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 7},
      {"3.0", false, 7},
      {"1e2", false, 7},
      {"1.5", false, 7},
      {"\"4\"", false, 7},
      {"true", false, 7},
  };
  for (const Case& c : cases) {
    const std::string text = c.value.empty() ? "{}" : "{\"n\":" + c.value + "}";
    std::int64_t sorted = 7;
    std::int64_t ordered = 7;
    EXPECT_EQ(ReadJSONField(ParseJSON(text), "n", sorted), c.ok) << text;
    EXPECT_EQ(ReadJSONField(ParseOrderedJSON(text), "n", ordered), c.ok) << text;
    EXPECT_EQ(sorted, c.want) << text;
    EXPECT_EQ(ordered, c.want) << text;
  }
}

}  // namespace json_test
}  // namespace vantle
