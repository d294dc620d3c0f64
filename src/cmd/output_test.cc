/*
 * Checks the output conventions every command relies on: printJSON layout, key order and escaping,
 * the error for a failed stream, the exit-status payload surviving wrapping, and the fixed layout
 * of the CLI usage text. The usage test reads the text line by line and pins chosen lines and
 * column widths, and checks that the hidden commands are absent.
 */
#include "cmd/output.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace output_test {

TEST(PrintJSONTest, IndentsSortsEscapesAndEndsWithALineFeed) {
  SortedJSON value = SortedJSON::object();
  value["zeta"] = "a<b>&c\u2028";
  value["alpha"] = SortedJSON::array();
  value["mid"] = SortedJSON::object();
  value["list"] = {1, nullptr};
  std::ostringstream out;
  ASSERT_TRUE(printJSON(out, value));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"alpha\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    null\n"
            "  ],\n"
            "  \"mid\": {},\n"
            "  \"zeta\": \"a\\u003cb\\u003e\\u0026c\\u2028\"\n"
            "}\n");
}

// OrderedJSON keeps b before a as inserted, and the invalid byte 0xff is written as the Unicode
// replacement character.
TEST(PrintJSONTest, RecordsKeepTheirFieldOrderAndBadBytesAreReplaced) {
  OrderedJSON value = OrderedJSON::object();
  value["b"] = std::string("x\xff");
  value["a"] = true;
  std::ostringstream out;
  ASSERT_TRUE(printJSON(out, value));
  EXPECT_EQ(out.str(), "{\n  \"b\": \"x\xef\xbf\xbd\",\n  \"a\": true\n}\n");
}

// With badbit already set, the flush leaves the stream failed, so printing returns an error.
TEST(PrintJSONTest, AFailedWriteIsAnError) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(printJSON(out, SortedJSON::object()));
}

TEST(ExitStatusErrorTest, FoundThroughWrappingWithItsText) {
  Error err = exitStatusError(2);
  EXPECT_EQ(err.message(), "exit status 2");
  Error wrapped = Error::Wrap("doctor", err);
  const cliExitError* exit = asExitStatus(wrapped);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code, 2);
  EXPECT_EQ(asExitStatus(exitStatusError(-1))->Error(), "exit status -1");
  // A plain error with the same text has no payload, so the exit status is found by payload and
  // never by text.
  EXPECT_EQ(asExitStatus(Error("exit status 2")), nullptr);
}

// getline yields no empty entry after a final line feed, so the count matches the text's lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CLIUsageTest, SixtyOneLinesWithFixedColumns) {
  const std::string& usage = cliUsage();
  EXPECT_FALSE(usage.ends_with("\n"));
  std::vector<std::string> lines = Lines(usage);
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines[0], "Vantle CLI");
  EXPECT_EQ(lines[7], "Start here:");
  EXPECT_EQ(lines[8], "  vantle docs                          Full local CLI guide for agents");
  // A command too long for the column stands alone; its description follows.
  EXPECT_EQ(lines[12], "  vantle run --runtime <binary> --profile <handle> [runtime args...]");
  // Descriptions in the start-here block begin at column 39, so a command 37 characters or longer
  // takes its own line; the Commands block uses column 15.
  EXPECT_EQ(lines[13], std::string(39, ' ') + "Launch a live runtime for daemon nudges");
  EXPECT_EQ(lines[15], "Daemon and local delivery:");
  EXPECT_EQ(lines[21], "  vantle mcp run --profile <handle>    Launch the MCP server for one "
                       "registered profile");
  EXPECT_EQ(lines[30], "Commands:");
  EXPECT_EQ(lines[31], "  run          Launch a runtime in tmux and bind it to a profile");
  EXPECT_EQ(lines[45], "  uninstall    Remove local CLI state, daemon service, plugins, or sync "
                       "files");
  EXPECT_EQ(lines[57], "Environment:");
  EXPECT_EQ(lines[60], "  VANTLE_LOCAL_SYNC_ROOT and VANTLE_LOCAL_DOCS_ROOT are set inside "
                       "managed runtimes when local sync is enabled.");
  for (const std::string hidden : {"daemon", "session-exec", "__runtime-tail", "notifications"}) {
    EXPECT_EQ(usage.find("  " + hidden + " "), std::string::npos) << hidden;
  }
}

}  // namespace output_test
}  // namespace vantle::cmd
