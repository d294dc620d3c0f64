/*
 * Tests the tmux naming and command-text helpers through their returned text or error message,
 * covering managed session names, the pane command, the nudge line, the name and pane-target
 * checks, the recognition of a missing session from tmux output, and the tmuxArgument escaping.
 * Each case compares one folded string, so a wrong error message fails as surely as a wrong value.
 */
#include "session/tmux_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/secret.h"
#include "session/tmux_controller.h"

namespace vantle::bus {
namespace tmux_names_test {

// Fixed-length ids with their prefixes: 28 characters after "sess_" and "msg_", 20 after "gen_",
// so the shortened ids in later cases fail only on length or content.
const std::string kSessionID = "sess_abcdefghijklmnopqrstuvwxyz01";
const std::string kGeneration = "gen_abcdefghijklmnopqrst";
const std::string kMessageID = "msg_abcdefghijklmnopqrstuvwxyz01";

// Folds a Result into one string, "ok: " plus the value or the bare error message, so one
// EXPECT_EQ checks both success and the exact failure text.
std::string errorOf(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().message(); }

TEST(TmuxNamesTest, ManagedSessionNameIsTheBotAndAHashOfTheSessionID) {
  // The suffix is the expected 12-hex-digit hash of kSessionID; the same id gives the same suffix
  // in the 63-character case below.
  EXPECT_EQ(errorOf(tmuxSessionName("scribe", kSessionID)), "ok: vantle-scribe-5c2be7bfb680");
  // An upper-case bot name is refused as a bot name before any session name is formed.
  EXPECT_EQ(errorOf(tmuxSessionName("Scribe", kSessionID)), "invalid bot name");
  EXPECT_EQ(errorOf(tmuxSessionName("scribe", "sess_short")), "invalid session id");
  // 63 characters is accepted because the part after "vantle-" is 63 + 1 + 12 = 76 characters,
  // inside the 3 to 80 limit of the session name check.
  EXPECT_EQ(errorOf(tmuxSessionName(std::string(63, 'b'), kSessionID)),
            "ok: vantle-" + std::string(63, 'b') + "-5c2be7bfb680");
}

TEST(TmuxNamesTest, PaneCommandQuotesThePathAndNotTheIDs) {
  // Only the path is quoted: the quote in "it's" becomes '\'' inside single quotes, while the
  // session id and generation are appended bare.
  EXPECT_EQ(errorOf(sessionExecCommand("/opt/it's/vantle", kSessionID, kGeneration)),
            "ok: '/opt/it'\\''s/vantle' session-exec " + kSessionID + " " + kGeneration);
  // A generation that is too short, or a session id carrying a space and ";", is refused under the
  // same message as a bad session id.
  EXPECT_EQ(errorOf(sessionExecCommand("/opt/vantle", kSessionID, "gen_x")), "invalid managed-session id");
  EXPECT_EQ(errorOf(sessionExecCommand("/opt/vantle", "sess_1; rm", kGeneration)),
            "invalid managed-session id");
  // A bare executable name with no directory is refused.
  EXPECT_EQ(errorOf(sessionExecCommand("vantle", kSessionID, kGeneration)), "invalid vantle binary path");
}

TEST(TmuxNamesTest, NudgeLine) {
  EXPECT_EQ(errorOf(formatTmuxNudge("scribe", kMessageID)),
            "ok: # vantle message for scribe: run vantle messages receive " + kMessageID +
                ". If no visible reply is needed run vantle activity complete " + kMessageID);
  // An "evt_" id in place of a "msg_" id and a bot name starting with "-" are both refused as
  // nudge input.
  EXPECT_EQ(errorOf(formatTmuxNudge("scribe", "evt_abcdefghijklmnopqrstuvwxyz01")), "invalid nudge input");
  EXPECT_EQ(errorOf(formatTmuxNudge("-scribe", kMessageID)), "invalid nudge input");
}

TEST(TmuxNamesTest, NamesAndTargets) {
  // A name that passes the shape rules but looks like a credential; the ASSERT makes sure the case
  // below tests the credential rule and not some other malformed form.
  const std::string secretName = "vantle-cap_" + std::string(24, 'a');
  ASSERT_TRUE(containsSecretValue(secretName));
  struct Case {
    std::string text;
    bool session, pane;
  };
  // One table for all three checks: "vantle-ab" has only 2 characters after the prefix, 80 is the
  // largest accepted length and 81 is refused, "%" has no digits, "%12345678901" has 11 digits,
  // and "other:0.0" lacks the "vantle-" prefix.
  const std::vector<Case> cases = {
      {"vantle-abc", true, false},
      {"vantle-ab", false, false},
      {"vantle-ABC", false, false},
      {"vantle-" + std::string(80, 'a'), true, false},
      {"vantle-" + std::string(81, 'a'), false, false},
      {secretName, false, false},
      {"vantle-abc:0.1", false, true},
      {"vantle-abc:1000.1", false, false},
      {"%12", false, true},
      {"%", false, false},
      {"%12345678901", false, false},
      {"other:0.0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateTmuxSessionName(c.text).has_value(), c.session) << c.text;
    // The socket column reuses the session column because no case contains "/", the one character
    // on which the two checks differ.
    EXPECT_EQ(validateTmuxSocketName(c.text).has_value(), c.session) << c.text;
    EXPECT_EQ(validateTmuxPaneTarget(c.text).has_value(), c.pane) << c.text;
  }
  EXPECT_EQ(validateTmuxSessionName("x").error().message(), "invalid tmux session name");
  EXPECT_EQ(validateTmuxSocketName("x").error().message(), "invalid tmux socket name");
  EXPECT_EQ(validateTmuxPaneTarget("x").error().message(), "invalid tmux pane target");

  EXPECT_EQ(errorOf(TmuxSocketNameForPaneTarget("vantle-a-b-c:0.0")), "ok: vantle-a-b-c");
  // A pane id has no session part, so its socket name is empty, meaning the user's default tmux
  // server.
  EXPECT_EQ(errorOf(TmuxSocketNameForPaneTarget("%12")), "ok: ");
  EXPECT_EQ(TmuxPaneTargetSession("vantle-a-b-c:0.0"), std::make_pair(std::string("vantle-a-b-c"), true));
  // A ":" in the first position gives no session part.
  EXPECT_EQ(TmuxPaneTargetSession(":0.0"), std::make_pair(std::string(), false));
  EXPECT_EQ(TmuxPaneTargetSession("%3"), std::make_pair(std::string(), false));
}

TEST(TmuxNamesTest, GoneTargetsAreRecognisedFromTmuxOutput) {
  // "Can't" is capitalised to show that the match is made on lower-cased output.
  for (const char* gone : {"can't find session: vantle-x", "Can't find pane: %3", "can't find window: 4",
                           "no server running on /tmp/tmux-0/vantle-x",
                           "error connecting to /tmp/tmux-0/vantle-x (No such file or directory)"}) {
    EXPECT_TRUE(tmuxHasSessionMissingOutput(gone)) << gone;
  }
  // Unrelated tmux errors are not taken for a missing session.
  EXPECT_FALSE(tmuxHasSessionMissingOutput("unknown option -- q"));
}

TEST(TmuxNamesTest, ArgumentsEndingInASemicolonAreEscaped) {
  // Only a trailing ";" gets a backslash: "a\;" becomes "a\\;", a ";" in the middle stays, and
  // empty input stays empty.
  EXPECT_EQ(tmuxArgument("abc;"), "abc\\;");
  EXPECT_EQ(tmuxArgument(";"), "\\;");
  EXPECT_EQ(tmuxArgument("a\\;"), "a\\\\;");
  EXPECT_EQ(tmuxArgument("a;b"), "a;b");
  EXPECT_EQ(tmuxArgument(""), "");
}

}  // namespace tmux_names_test
}  // namespace vantle::bus
