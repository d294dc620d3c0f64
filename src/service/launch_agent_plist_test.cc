/*
 * Checks the plist builder and its escaping by exact string comparison. One test pins the whole
 * 33-line document for a plain home. Another feeds a home full of markup and a newline, then looks
 * for its escaped form at each place home appears. Two more test xmlText on single cases and the
 * pair writer at a chosen depth.
 */
#include "service/launch_agent_plist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantle::service {
namespace launch_agent_plist_test {

// Builds a config whose log paths and last program argument derive from home, so one odd home
// reaches every escaped field.
launchAgentConfig AgentConfig(const std::string& home) {
  launchAgentConfig cfg;
  cfg.Label = "dev.vantle.vantled.0123456789ab";
  cfg.Home = home;
  cfg.BinaryPath = "/opt/v/vantle";
  cfg.PlistPath = "/Users/u/Library/LaunchAgents/" + cfg.Label + ".plist";
  cfg.StdoutPath = home + "/logs/vantled.out.log";
  cfg.StderrPath = home + "/logs/vantled.err.log";
  // BinaryPath leads ProgramArguments and home closes it, the order the full-document test
  // expects.
  cfg.ProgramArguments = std::vector<std::string>{cfg.BinaryPath, "bus", "run", "--home", home};
  return cfg;
}

// Any change to key order, indentation or literal text breaks this comparison.
TEST(LaunchAgentPlistTest, PropertyListHasItsThirtyThreeLines) {
  EXPECT_EQ(buildLaunchAgentPlist(AgentConfig("/Users/u/.vantle")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>dev.vantle.vantled.0123456789ab</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/opt/v/vantle</string>\n"
            "\t\t<string>bus</string>\n"
            "\t\t<string>run</string>\n"
            "\t\t<string>--home</string>\n"
            "\t\t<string>/Users/u/.vantle</string>\n"
            "\t</array>\n"
            "\t<key>EnvironmentVariables</key>\n"
            "\t<dict>\n"
            "\t\t<key>VANTLE_HOME</key>\n"
            "\t\t<string>/Users/u/.vantle</string>\n"
            "\t</dict>\n"
            "\t<key>WorkingDirectory</key>\n"
            "\t<string>/Users/u/.vantle</string>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/Users/u/.vantle/logs/vantled.out.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/Users/u/.vantle/logs/vantled.err.log</string>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Background</string>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgentPlistTest, XMLTextEscapesMarkupAndReplacesWhatXMLCannotHold) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\x01" "b\x7f", "a\xef\xbf\xbd" "b\x7f"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},  // U+FFFE
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
      {"", ""},
  };
  // SCOPED_TRACE tags each failure with its input, since every case shares one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xmlText(c.in), c.out);
  }
}

TEST(LaunchAgentPlistTest, HomeIsEscapedWhereverItStands) {
  const std::string plist = buildLaunchAgentPlist(AgentConfig("/Users/u/a&b<c>\nd"));
  const std::string escaped = "/Users/u/a&amp;b&lt;c&gt;&#xA;d";
  // Home is the last argument, so its escaped form sits right before the closing array tag.
  EXPECT_NE(plist.find("\t\t<string>" + escaped + "</string>\n\t</array>"), std::string::npos);
  EXPECT_NE(plist.find("\t<key>WorkingDirectory</key>\n\t<string>" + escaped + "</string>\n"),
            std::string::npos);
  EXPECT_NE(plist.find("\t<string>" + escaped + "/logs/vantled.err.log</string>\n"),
            std::string::npos);
  // The raw home must not survive anywhere in the output.
  EXPECT_EQ(plist.find("a&b"), std::string::npos);
  size_t lines = 0;
  for (char c : plist) lines += c == '\n';
  // There are still 33 lines because the newline inside home became &#xA; and added no line feed.
  EXPECT_EQ(lines, 33u);
}

TEST(LaunchAgentPlistTest, PairIsWrittenAtItsDepth) {
  std::string b;
  writePlistStringIndented(b, "K<", "v&", 3);
  writePlistString(b, "A", "B");
  // Depth 3 gives three tabs on both lines; writePlistString then appends its depth 1 pair
  // directly after.
  EXPECT_EQ(b, "\t\t\t<key>K&lt;</key>\n\t\t\t<string>v&amp;</string>\n\t<key>A</key>\n\t<string>B</string>\n");
}

}  // namespace launch_agent_plist_test
}  // namespace vantle::service
