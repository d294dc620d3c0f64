#include "base/unicode_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle {
namespace unicode_case_test {

TEST(UnicodeCaseTest, LowerUnicodeMapsEachCodePoint) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Plan-A.MD", "plan-a.md"},
      {"ÄRGER Über", "ärger über"},
      {"ΣΑΣ", "σασ"},                   // no final-sigma context
      {"\xC4\xB0stanbul", "istanbul"},  // U+0130, one code point for one
      {"\xE2\x84\xAA", "k"},            // KELVIN SIGN
      {"Ǆ", "ǆ"},
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // stray bytes kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerUnicode(c.in), c.want) << c.in;
}

}  // namespace unicode_case_test
}  // namespace vantle
