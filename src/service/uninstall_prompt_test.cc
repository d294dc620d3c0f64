/*
 * Runs confirmUninstall over string streams with a table of typed inputs, checking which inputs
 * count as confirmation. It also checks that the prompt written to err is identical whatever is
 * typed, including empty input.
 */
#include "service/uninstall_prompt.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantle::service {
namespace uninstall_prompt_test {

TEST(ConfirmUninstallTest, OnlyTheExactWordConfirms) {
  struct Case {
    std::string typed;
    bool want;
  };
  // The last case puts 70000 spaces before the word. That is past the 65536-character line limit,
  // so it is refused before any trimming.
  const std::vector<Case> cases = {
      {"uninstall\n", true},
      {" \tuninstall  \r\n", true},
      {"uninstall", true},  // end of input after the word
      {"uninstall\nmore\n", true},
      {"Uninstall\n", false},
      {"UNINSTALL\n", false},
      {"yes\n", false},
      {"uninstall now\n", false},
      {"\nuninstall\n", false},  // only the first line counts
      {"", false},
      {std::string(70000, ' ') + "uninstall\n", false},  // longer than a line may be
  };
  for (const Case& c : cases) {
    // Long inputs are traced by their last 12 characters, to keep failure output short.
    SCOPED_TRACE(c.typed.size() > 40 ? c.typed.substr(c.typed.size() - 12) : c.typed);
    std::istringstream in(c.typed);
    std::ostringstream err;
    EXPECT_EQ(confirmUninstall(in, err, "/h", "/k"), c.want);
    EXPECT_EQ(err.str(),
              "This will remove Vantle and Kestrune local state:\n  /h\n  /k\n"
              "Type 'uninstall' to continue: ");
  }
}

}  // namespace uninstall_prompt_test
}  // namespace vantle::service
