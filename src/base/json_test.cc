#include "base/json.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJSON(SortedJSON(c.input)), c.want) << c.input;
  }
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

TEST(ParseJSONTest, OrderedKeepsTheDocumentsKeyOrder) {
  const std::string text = R"({"zeta":1,"alpha":{"y":true,"b":"s"}})";
  EXPECT_EQ(EncodeJSON(ParseOrderedJSON(text)), text);
  EXPECT_EQ(EncodeJSON(ParseJSON(text)), R"({"alpha":{"b":"s","y":true},"zeta":1})");
}

}  // namespace
}  // namespace vantle
