/*
 * Table test for safeProcessEnv: each case gives input entries and the exact expected output.
 * Together they check input order and first-accepted-wins, and that a refused value frees its key.
 * They also test the 4096-byte limit, keys outside the allow-list, a credential-like value and
 * entries without '='.
 */
#include "base/safe_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/secret.h"

namespace vantle {
namespace safe_env_test {

using Entries = std::vector<std::string>;

TEST(SafeProcessEnvTest, KeepsAllowedSafeEntriesFirstAcceptedWins) {
  // The agent secret prefix plus sixteen letters must be treated as a credential-like value, so
  // COLORTERM carrying it is dropped in the fifth case.
  const std::string secret = std::string(BuildSecretPrefixes().agent_secret) + "abcdefghijklmnop";
  struct Case {
    const char* name;
    Entries in;
    Entries want;
  };
  const std::vector<Case> cases = {
      {"first accepted wins, others dropped",
       {"HOME=/a", "PATH=/x", "HOME=/b", "LC_ALL=C", "TERM=xterm\nevil"},
       {"HOME=/a", "LC_ALL=C"}},
      {"a refused value does not claim its key",
       {"TERM=bad\rvalue", "TERM=xterm-256color", "TERM=vt100"},
       {"TERM=xterm-256color"}},
      {"LC_ alone is an LC_ key", {"LC_=v", "LANG=C.UTF-8", "LC_CTYPE=C"}, {"LC_=v", "LANG=C.UTF-8", "LC_CTYPE=C"}},
      {"4096 bytes pass, 4097 do not",
       {"USER=" + std::string(4097, 'u'), "LOGNAME=" + std::string(4096, 'l')},
       {"LOGNAME=" + std::string(4096, 'l')}},
      {"credential-like values, tmux, shell and vantle variables go",
       {"COLORTERM=" + secret, "TMUX=/tmp/x,1,0", "TMUX_PANE=%1", "SHELL=/bin/sh",
        "VANTLE_HOME=/h", "KESTRUNE_HOME=/k", "TERM_PROGRAM=tmux"},
       {"TERM_PROGRAM=tmux"}},
      {"an entry without = is its own key with an empty value", {"HOME", "HOME=/later"}, {"HOME="}},
  };
  for (const Case& c : cases) {
    // The case name is printed with any mismatch so the failing table row can be found.
    EXPECT_EQ(safeProcessEnv(c.in), c.want) << c.name;
  }
}

}  // namespace safe_env_test
}  // namespace vantle
