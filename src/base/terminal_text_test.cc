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

TEST(TerminalTextTest, ControlsAreShownAsEscapes) {
  struct Case {
    std::string text, allowed, shown;
  };
  const Case cases[] = {
      {"", "", ""},
      // Text without controls comes back byte for byte, backslashes included.
      {"https://example.test/a?b=1#c \\x1b", "", "https://example.test/a?b=1#c \\x1b"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      // A screen clear and a title change.
      {"\x1b[2J\x1b[H", "", "\\x1b[2J\\x1b[H"},
      {"\x1b]0;owned\x07"
       "code",
       "", "\\x1b]0;owned\\acode"},
      {"\x1b]0;owned\x1b\\", "", "\\x1b]0;owned\\x1b\\"},
      {"a\tb\nc\rd\x08"
       "e\x0b"
       "f\x0cg",
       "", "a\\tb\\nc\\rd\\be\\vf\\fg"},
      {std::string("nul\0end", 7), "", "nul\\x00end"},
      {"\x1f\x7f", "", "\\x1f\\x7f"},
      // C1 controls as UTF-8 code points: U+0080, U+009B (CSI), U+009F.
      {"\xc2\x80 \xc2\x9b"
       "2J \xc2\x9f",
       "", "\\u0080 \\u009b2J \\u009f"},
      // Bytes outside a well-formed sequence are left to the reader.
      {"\x9b\xff piece \xe2", "", "\x9b\xff piece \xe2"},
      // Allowed controls stay; the others do not.
      {"line one\nline\ttwo\x1b[2J\n", "\t\n", "line one\nline\ttwo\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = EscapeTerminalControls(c.text, c.allowed);
    EXPECT_EQ(shown, c.shown) << ::testing::PrintToString(c.text);
    EXPECT_FALSE(HasTerminalControl(shown, c.allowed)) << ::testing::PrintToString(shown);
  }
}

}  // namespace terminal_text_test
}  // namespace vantle
