/*
 * Tests the unit text and its escaping. The unit is checked byte for byte for a plain home.
 * Awkward homes are checked line by line, since each line escapes differently. The tests also
 * cover the quoting helpers on their own, and the control-character check, both directly and
 * through the config derivation. Config builds a full record from a home and binary, and LineOf
 * pulls out a single line of the unit for comparison.
 */
#include "service/systemd_unit.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/scripted_service_host.h"
#include "testing/temp_dir.h"

namespace vantle::service {
namespace systemd_unit_test {

using ::vantle::testing::ScopedEnv;
using ::vantle::testing::ScriptedServiceHost;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// A record as the derivation fills it, for a home and binary given as text.
systemdServiceConfig Config(const std::string& home, const std::string& binary = "/opt/v/vantle") {
  systemdServiceConfig cfg;
  // A fixed label gives every test the same unit name and unit path.
  cfg.Label = "dev.vantle.vantled.0123456789ab";
  cfg.UnitName = cfg.Label + ".service";
  cfg.Home = home;
  cfg.BinaryPath = binary;
  cfg.UnitPath = "/home/u/.config/systemd/user/" + cfg.UnitName;
  cfg.StdoutPath = home + "/logs/vantled.out.log";
  cfg.StderrPath = home + "/logs/vantled.err.log";
  // Argument 0 is the binary, so ExecStart= begins with it, and the home appears as the last
  // argument.
  cfg.ProgramArguments = std::vector<std::string>{binary, "bus", "run", "--home", home};
  return cfg;
}

// The line of text that begins with prefix.
std::string LineOf(const std::string& text, const std::string& prefix) {
  // Searching for "\n" + prefix matches only at the start of a line. A prefix that begins the
  // text, such as "[Unit]", is not found.
  size_t at = text.find("\n" + prefix);
  // A missing line yields "", which then fails the caller's comparison instead of throwing.
  if (at == std::string::npos) return "";
  // If the line were last with no line feed, end would be npos and substr would take the rest of
  // the text.
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

TEST(SystemdUnitTest, UnitHasItsSixteenLines) {
  // Pins every line and its order, including the two blank separator lines, so any edit to
  // buildSystemdUnit must update this text.
  EXPECT_EQ(buildSystemdUnit(Config("/home/u/.vantle")),
            "[Unit]\n"
            "Description=Vantle local bus daemon\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/v/vantle\" \"bus\" \"run\" \"--home\" \"/home/u/.vantle\"\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "Environment=\"VANTLE_HOME=/home/u/.vantle\"\n"
            "StandardOutput=append:/home/u/.vantle/logs/vantled.out.log\n"
            "StandardError=append:/home/u/.vantle/logs/vantled.err.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(SystemdUnitTest, HomesAreEscapedForEachLine) {
  // Each case lists the expected output for three lines, because the three escapers differ: %
  // doubles everywhere, quote and backslash are escaped only inside quotes, and $ doubles only on
  // ExecStart=.
  struct Case {
    std::string home;
    std::string exec;  // the home's word on ExecStart=
    std::string env;   // the Environment= line
    std::string out;   // the StandardOutput= line
  } cases[] = {
      {"/home/u/100%", "\"/home/u/100%%\"", "Environment=\"VANTLE_HOME=/home/u/100%%\"",
       "StandardOutput=append:/home/u/100%%/logs/vantled.out.log"},
      {"/h/a\"b", "\"/h/a\\\"b\"", "Environment=\"VANTLE_HOME=/h/a\\\"b\"",
       "StandardOutput=append:/h/a\"b/logs/vantled.out.log"},
      {"/h/a\\b", "\"/h/a\\\\b\"", "Environment=\"VANTLE_HOME=/h/a\\\\b\"",
       "StandardOutput=append:/h/a\\b/logs/vantled.out.log"},
      // Only ExecStart= expands $: each $ there is written $$.
      {"/h/a${HOME}b", "\"/h/a$${HOME}b\"", "Environment=\"VANTLE_HOME=/h/a${HOME}b\"",
       "StandardOutput=append:/h/a${HOME}b/logs/vantled.out.log"},
      {"/h/a$$b", "\"/h/a$$$$b\"", "Environment=\"VANTLE_HOME=/h/a$$b\"",
       "StandardOutput=append:/h/a$$b/logs/vantled.out.log"},
      {"/h/$HOME", "\"/h/$$HOME\"", "Environment=\"VANTLE_HOME=/h/$HOME\"",
       "StandardOutput=append:/h/$HOME/logs/vantled.out.log"},
      {"/h/caf\xc3\xa9", "\"/h/caf\xc3\xa9\"", "Environment=\"VANTLE_HOME=/h/caf\xc3\xa9\"",
       "StandardOutput=append:/h/caf\xc3\xa9/logs/vantled.out.log"},
  };
  // The home appears in every path, so each case also changes the stdout line and the last
  // ExecStart= argument.
  for (const Case& c : cases) {
    // Puts the home in any failure message, so a failing case can be told apart from the others.
    SCOPED_TRACE(c.home);
    const std::string unit = buildSystemdUnit(Config(c.home));
    EXPECT_EQ(LineOf(unit, "ExecStart="),
              "ExecStart=\"/opt/v/vantle\" \"bus\" \"run\" \"--home\" " + c.exec);
    EXPECT_EQ(LineOf(unit, "Environment="), c.env);
    EXPECT_EQ(LineOf(unit, "StandardOutput="), c.out);
  }
}

TEST(SystemdUnitTest, QuotingReplacesInvalidUTF8) {
  // A lone byte that does not decode is replaced, while the letters on both sides are kept.
  EXPECT_EQ(systemdQuoteArg("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(systemdQuoteArg(""), "\"\"");
  // In order: % doubled, $ kept, quote and backslash each escaped with a backslash.
  EXPECT_EQ(systemdQuoteArg("%$\"\\"), "\"%%$\\\"\\\\\"");
  EXPECT_EQ(systemdExecArg("%$"), "\"%%$$\"");
  // Every % is doubled, including existing pairs: "%%" becomes "%%%%".
  EXPECT_EQ(systemdUnitPathValue("/a%b%%c"), "/a%%b%%%%c");
}

TEST(SystemdUnitTest, ControlCharactersAreRefusedByName) {
  struct Case {
    // spoil adds one control character to one field of an otherwise valid config, so the error has
    // to name exactly that field.
    std::function<void(systemdServiceConfig&)> spoil;
    std::string name;
  } cases[] = {
      {[](systemdServiceConfig& c) { c.BinaryPath += "\x7f"; }, "binary path"},
      {[](systemdServiceConfig& c) { c.StdoutPath += "\r"; }, "stdout path"},
      {[](systemdServiceConfig& c) { c.StderrPath += "\t"; }, "stderr path"},
      {[](systemdServiceConfig& c) { c.UnitName += "\x01"; }, "unit name"},
      {[](systemdServiceConfig& c) { c.UnitPath += "\n"; }, "unit path"},
      {[](systemdServiceConfig& c) { (*c.ProgramArguments)[1] = "b\x1bus"; }, "program argument 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemdServiceConfig cfg = Config("/home/u/.vantle");
    c.spoil(cfg);
    Status valid = validateSystemdServiceConfig(cfg);
    // ASSERT stops the case here, so error() is never read on a success.
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message(),
              "invalid systemd unit value for " + c.name + ": control characters are not allowed");
  }
  // Neither the label nor the Kestrune home is looked at; non-ASCII passes.
  systemdServiceConfig fine = Config("/home/u/\xc3\xa9t\xc3\xa9");
  // Newlines here would be refused if they were in a checked field. Passing shows these two fields
  // are skipped, and the non-ASCII home passes too.
  fine.Label += "\n";
  fine.KestruneHome = "/k\n";
  EXPECT_TRUE(validateSystemdServiceConfig(fine));
}

TEST(SystemdUnitTest, DerivationRefusesAHomeWithALineFeed) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path());
  // A real executable file, so the binary check passes and the line feed in the home is the only
  // fault.
  WriteFileOrDie(tmp.Join("vantle"), "#!/bin/sh\n", 0755);
  ScriptedServiceHost host;
  // Keeps the unit directory inside the temporary directory.
  host.env["XDG_CONFIG_HOME"] = tmp.Join("cfg");
  Result<systemdServiceConfig> cfg =
      newSystemdServiceConfig(host, tmp.Join("a\nb"), tmp.Join("k"), tmp.Join("vantle"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "invalid systemd unit value for home: control characters are not allowed");
}

}  // namespace systemd_unit_test
}  // namespace vantle::service
