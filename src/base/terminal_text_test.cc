#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle {
namespace terminal_text_test {

TEST(TerminalTextTest, ControlsAnywhereInTheText) {
  struct Case {
    std::string text;
    bool control;
  };
  const Case cases[] = {
      {"", false},
      {"plain text ~ with / and \\ and ;", false},
      // Printable UTF-8, including runes whose continuation bytes lie in
      // 0x80..0x9F: "é", "€" (E2 82 AC), "—" (E2 80 94), an emoji.
      {"caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x94 \xf0\x9f\x98\x80", false},
      // The first rune after the C1 range and no-break space are text.
      {"\xc2\xa0\xc2\xa1", false},
      {std::string("nul\0", 4), true},
      {"ESC \x1b[31m", true},
      {"interrupt \x03", true},
      {"tab\there", true},
      {"line\nbreak", true},
      {"return\r", true},
      {"\x1f", true},
      {"delete \x7f", true},
      // U+0080, U+009B (CSI) and U+009F, UTF-8 encoded.
      {"\xc2\x80", true},
      {"x\xc2\x9b"
       "31m",
       true},
      {"\xc2\x9f", true},
      // Bytes outside a well-formed sequence, as where a long text is cut
      // into pieces, are left to the reader's decoding.
      {"\x82\xac piece", false},
      {"piece \xe2", false},
      {"\xff", false},
      // The end of a bracketed paste.
      {"before \x1b[201~ after", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasTerminalControl(c.text), c.control) << ::testing::PrintToString(c.text);
  }
}

TEST(TerminalTextTest, AllowedControlsAreText) {
  EXPECT_FALSE(HasTerminalControl("a\tb\r\nc\n", "\t\r\n"));
  EXPECT_TRUE(HasTerminalControl("a\tb\x1b[201~", "\t\r\n"));
  EXPECT_TRUE(HasTerminalControl("a\x7f", "\t\r\n"));
  EXPECT_TRUE(HasTerminalControl("a\xc2\x9b", "\t\r\n"));
  EXPECT_TRUE(HasTerminalControl(std::string("a\0", 2), "\t\r\n"));
}

}  // namespace terminal_text_test
}  // namespace vantle
