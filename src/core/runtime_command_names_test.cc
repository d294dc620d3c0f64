/*
 * Tests the three functions declared for runtime command names, each with a table of cases. Each
 * script is written as an executable file in a temporary folder and the names derived from it are
 * compared. Shell lines are split into words, and candidate pane names are checked against the
 * length, separator and secret rules. The script table covers env with its options, shell wrappers
 * with exec lines, a native binary, an empty file, a missing file and the read limit.
 */
#include "core/runtime_command_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vantle::bus {
namespace runtime_command_names_test {

using Names = std::vector<std::string>;

TEST(RuntimeCommandNamesTest, ScriptNames) {
  // One byte over the 128-byte name limit, so an exec naming it yields no usable name and the
  // wrapper case falls back to the shell, sh.
  const std::string long129(129, 'n');
  struct Case {
    std::string script;
    Names want;
  };
  const std::vector<Case> cases = {
      {"#!/usr/bin/env node\nconsole.log(1)\n", {"env", "node"}},
      {"#!/usr/bin/env -S node --no-warnings\n", {"env", "node"}},
      {"#!/usr/bin/env -Snode --no-warnings\n", {"env", "node"}},
      {"#!/usr/bin/env --split-string=node\n", {"env", "node"}},
      {"#!/usr/bin/env FOO=1 -i mytool\n", {"env", "mytool"}},
      {"#!/usr/bin/env -u HOME --chdir=/tmp -C /x node\n", {"env", "node"}},
      {"#!/usr/bin/env\n", {"env"}},
      {"#!/bin/sh\nexec -a claude /opt/claude/bin/claude-bin \"$@\"\n", {"claude-bin"}},
      {"#!/bin/sh\necho starting\n", {"sh"}},
      {"#!/bin/sh\nif true; then exec /usr/bin/node app.js; fi\n", {"node"}},
      {"#!/bin/sh\n# exec /usr/bin/node\n", {"sh"}},
      {"#!/bin/sh\nexec \"$X\" app.js\n", {"app.js"}},
      {"#!/bin/sh\nexec env FOO=1 node\n", {"node"}},
      {"#!/bin/bash\nexec /a/node x\nexec /b/node y\nexec /c/deno\n", {"node", "deno"}},
      {"#!/bin/sh\nexec /opt/" + long129 + "\n", {"sh"}},
      {"#!/usr/bin/env bash\nexec /opt/x/runtime \"$@\"\n", {"runtime"}},
      {"#!/usr/bin/env bash\necho starting\n", {"env", "bash"}},
      {"  #!/usr/bin/python3 -u  \n", {"python3"}},
      {"#!\n", {}},
      {"\x7f" "ELF\x02\x01", {}},
      {"", {}},
  };
  testing::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case gets its own file named by a running count, so no case reads another case's
    // script.
    const std::string path = tmp.Join("runtime" + std::to_string(++n));
    testing::WriteFileOrDie(path, c.script, 0755);
    EXPECT_EQ(runtimeScriptCommandNames(path), c.want);
  }
  EXPECT_EQ(runtimeScriptCommandNames(tmp.Join("missing")), Names{});

  // Only the first 16384 bytes are read: an exec beyond them is not seen.
  const std::string path = tmp.Join("large");
  // The 10 bytes of "#!/bin/sh\n" plus kRuntimeScriptReadLimit filler bytes put the exec line at
  // byte 16395 or later, past the read limit, so only the shell name is found.
  testing::WriteFileOrDie(path, "#!/bin/sh\n" + std::string(kRuntimeScriptReadLimit, '#') +
                                    "\nexec /usr/bin/node\n", 0755);
  EXPECT_EQ(runtimeScriptCommandNames(path), Names{"sh"});
}

TEST(RuntimeCommandNamesTest, SplitShellFields) {
  struct Case {
    std::string line;
    Names want;
  };
  const std::vector<Case> cases = {
      {R"('a b' "c\"d" e\ f)", {"a b", "c\"d", "e f"}},
      {R"(abc\)", {"abc\\"}},
      {R"('' x "")", {"x"}},
      {R"('a\b')", {"a\\b"}},
      {R"("unclosed x)", {"unclosed x"}},
      {"  a\tb  ", {"a", "b"}},
      {"caf\xc3\xa9 'n\xc3\xa4'", {"caf\xc3\xa9", "n\xc3\xa4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitShellFields(c.line), c.want);
  }
}

TEST(RuntimeCommandNamesTest, SafePaneCommandNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"node", true},           {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false},              {"a/b", false},                {"a\\b", false},
      {"a\nb", false},          {std::string("a\0b", 3), false}, {"ntf_abc123", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSafePaneCommandName(c.name), c.safe);
  }
}

}  // namespace runtime_command_names_test
}  // namespace vantle::bus
