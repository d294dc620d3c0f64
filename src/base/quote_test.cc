/*
 * Table test for GoQuote: each case pairs input bytes with the exact quoted result. The cases
 * cover quote and backslash escapes, control bytes, valid multi-byte UTF-8 kept as is and several
 * kinds of malformed UTF-8 escaped byte by byte. Others test runes on either side of the
 * non-printable ranges.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace vantle {
namespace quote_test {

TEST(QuoteTest, GoQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Raw literals keep backslashes as written; cases mixing raw bytes with escapes use ordinary
  // literals with doubled backslashes.
  const Case cases[] = {
      {"", R"("")"},
      {R"(unknown id kind "x")", R"("unknown id kind \"x\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80 ~", "\"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80 ~\""},
      // Invalid UTF-8: stray, truncated, overlong, surrogate, above U+10FFFF.
      {"a\xff" "b", R"("a\xffb")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // A validly encoded U+FFFD is an ordinary printable rune.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Non-printable runes, and their printable neighbours.
      {"\xc2\x85\xc2\xa0\xc2\xa1\xc2\xad", "\"\\u0085\\u00a0\xc2\xa1\\u00ad\""},
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8b\xe2\x80\x90", "\"\\u1680\\u2000\\u200b\xe2\x80\x90\""},
      {"\xe2\x80\xa8\xe2\x80\xaf\xe2\x80\xb0\xe2\x81\x9f\xe2\x81\xa6\xe3\x80\x80",
       "\"\\u2028\\u202f\xe2\x80\xb0\\u205f\\u2066\\u3000\""},
      {"\xef\xbb\xbf\xee\x80\x80\xef\xbf\xb9\xef\xbf\xbf", R"("\ufeff\ue000\ufff9\uffff")"},
      {"\xf3\xb0\x80\x80\xf4\x8f\xbf\xbd", R"("\U000f0000\U0010fffd")"},
  };
  for (const auto& c : cases) {
    // PrintToString shows the input escaped, since the raw bytes may not print readably.
    EXPECT_EQ(GoQuote(c.in), c.want) << "input bytes: " << ::testing::PrintToString(std::string(c.in));
  }
}

}  // namespace quote_test
}  // namespace vantle
