/*
 * Tests the startup instruction formatters against exact expected lines and against their fallback
 * order. Paths that make a line too long or carry a control character are dropped variant by
 * variant. Bad handles, bot names, display names, base URLs and brain roots are refused with their
 * own messages. Kestrune cases make real brain folders in a temporary directory, one holding a
 * BOOTSTRAP.md, because the bootstrap probe reads the filesystem.
 */
#include "core/startup_prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vantle::bus {
namespace startup_prompt_test {

// The expected lines show this base accepted by the link builder, its link being the base followed
// by /llms.txt.
constexpr std::string_view kBase = "http://127.0.0.1:8765";

TEST(StartupInstructionTest, PlainVariants) {
  // With no paths every variant is pathless, so the first one passes and the line points at the
  // link.
  EXPECT_EQ(*formatTmuxStartupInstruction(kBase, "team.alpha", {}),
            "You are an agent running on vantle with the handle team.alpha. Before handling "
            "Vantle work, fetch, read, and understand the full agent instructions at "
            "http://127.0.0.1:8765/llms.txt. Write through the Vantle API or web UI.");
  // The docs root is named as given, a trailing slash included.
  EXPECT_EQ(
      *formatTmuxStartupInstruction(kBase, "team.alpha", {.DocsRoot = "/d/", .SyncRoot = "/s"}),
      "You are an agent running on vantle with the handle team.alpha. Before handling "
      "Vantle work, read /d//llms.txt. Prefer /s for broad local reads, and write through "
      "the Vantle API or web UI.");

  // Too long with both roots: the docs root alone; too long with it: no paths.
  const std::string longPath = "/" + std::string(400, 'p');
  // A 401-byte sync root pushes the first variant past 512 bytes; the second variant, with the
  // docs root alone, fits.
  Result<std::string> docsOnly =
      formatTmuxStartupInstruction(kBase, "team.alpha", {.DocsRoot = "/d", .SyncRoot = longPath});
  ASSERT_TRUE(docsOnly);
  EXPECT_NE(docsOnly->find("read /d/llms.txt. Write through"), std::string::npos) << *docsOnly;
  // Two copies give an 802-byte docs root, too long even alone, so the pathless variant is used
  // and the short sync root goes with it.
  Result<std::string> bare = formatTmuxStartupInstruction(
      kBase, "team.alpha", {.DocsRoot = longPath + longPath, .SyncRoot = "/s"});
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->find("instructions at http://127.0.0.1:8765/llms.txt. Write"), std::string::npos);

  struct Refusal {
    std::string base, handle;
    startupInstructionPaths paths;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {std::string(kBase), "Team.Alpha", {}, "invalid profile handle"},
      {std::string(kBase), "@team.alpha", {}, "invalid profile handle"},
      // A base URL the client refuses fails every variant, even with a docs root.
      {"http://example.com", "team.alpha", {.DocsRoot = "/d"}, "invalid notification base url"},
      {"https://" + std::string(600, 'h') + ".example", "team.alpha", {}, "invalid tmux startup instruction"},
  };
  // The 600-byte host is accepted by the link builder but makes even the pathless line too long,
  // so the generic error of the last variant is returned.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.base + " " + r.handle);
    Result<std::string> got = formatTmuxStartupInstruction(r.base, r.handle, r.paths);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
  }
}

TEST(StartupInstructionTest, InstructionCheck) {
  // Exactly at the byte limit the line passes.
  EXPECT_TRUE(validateStartupInstruction(std::string(512, 'a')));
  // Beside CR, LF and NUL every other control: ESC, Ctrl-C, CSI as a C1
  // control, the end of a bracketed paste, tab and DEL.
  for (const std::string& bad :
       {std::string(513, 'a'), std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3),
        std::string("use ntf_abcdef please"),
        std::string("a\x1b"
                    "b"),
        std::string("a\x03"),
        std::string("a\xc2\x9b"
                    "31m"),
        std::string("a\x1b[201~b"), std::string("a\tb"), std::string("a\x7f")}) {
    // Every cause, length, control or secret, yields the one generic message.
    Status got = validateStartupInstruction(bad);
    ASSERT_FALSE(got) << ::testing::PrintToString(bad);
    EXPECT_EQ(got.error().message(), "invalid tmux startup instruction");
  }
  // Multi-byte UTF-8 letters and symbols pass, while the two-byte C1 control listed above fails.
  EXPECT_TRUE(validateStartupInstruction("caf\xc3\xa9 \xe2\x80\x94 \xe2\x82\xac"));
}

TEST(StartupInstructionTest, ControlCharactersInNamesAndPaths) {
  testing::TempDir tmp;
  const std::string brain = tmp.Join("brain");
  ASSERT_EQ(::mkdir(brain.c_str(), 0700), 0);
  // Each control is tried in every slot: display name, bot name, brain root, and the docs and sync
  // roots.
  for (const std::string control : {"\x1b", "\x03", "\xc2\x9b", "\x1b[201~"}) {
    SCOPED_TRACE(::testing::PrintToString(control));
    // Names shown in the line are refused with their own texts.
    Result<std::string> display = formatKestruneTmuxStartupInstruction(
        kBase, "alpha", "Alpha" + control, "team.alpha", {.BrainRoot = brain});
    ASSERT_FALSE(display);
    // The display name message comes from validateOrientationDisplayName, not from this file.
    EXPECT_EQ(display.error().message(), "invalid kestrune bot display name");
    Result<std::string> bot = formatKestruneTmuxStartupInstruction(
        kBase, "al" + control + "pha", "", "team.alpha", {.BrainRoot = brain});
    ASSERT_FALSE(bot);
    EXPECT_EQ(bot.error().message(), "invalid bot name");
    // A brain path holding one fits no variant.
    Result<std::string> brainRoot = formatKestruneTmuxStartupInstruction(
        kBase, "alpha", "", "team.alpha", {.BrainRoot = brain + control});
    // Every Kestrune variant names the brain root, so no fallback can drop it.
    ASSERT_FALSE(brainRoot);
    EXPECT_EQ(brainRoot.error().message(), "invalid tmux startup instruction");
    // A docs or sync root holding one is left out, as a path too long is.
    Result<std::string> plain = formatTmuxStartupInstruction(
        kBase, "team.alpha", {.DocsRoot = "/d" + control, .SyncRoot = "/s" + control});
    // Both roots hold the control, so the plain form falls to its pathless variant instead of
    // failing.
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_NE(plain->find("instructions at http://127.0.0.1:8765/llms.txt. Write"),
              std::string::npos)
        << *plain;
    Result<std::string> docsOnly = formatTmuxStartupInstruction(
        kBase, "team.alpha", {.DocsRoot = "/d", .SyncRoot = "/s" + control});
    // Only the sync root is bad, so the variant with the docs root alone passes.
    ASSERT_TRUE(docsOnly) << docsOnly.error().message();
    EXPECT_NE(docsOnly->find("read /d/llms.txt. Write through"), std::string::npos) << *docsOnly;
  }
}

TEST(StartupInstructionTest, KestruneVariants) {
  testing::TempDir tmp;
  const std::string brain = tmp.Join("brain");
  ASSERT_EQ(::mkdir(brain.c_str(), 0700), 0);
  const std::string fullPrefix = "You are Alpha Bot (@team.alpha), a Kestrune bot. Your brain is at " + brain +
                                 ". Orient from AGENTS.md, TOOLS.md, SOUL.md, IDENTITY.md, USER.md, "
                                 "MEMORY.md, HEARTBEAT.md. For Vantle work, read API docs first: ";
  const std::string fullSuffix =
      ". Brain files are read-only; patch existing docs via API by header slug/revision; new brain "
      "docs: POST /docs with library_target {\"kind\":\"bot\"}; never runtime memory.";
  startupInstructionPaths paths{.DocsRoot = "/d", .SyncRoot = "/s", .BrainRoot = brain};
  // The display name is trimmed, so " Alpha Bot " shows as "Alpha Bot".
  EXPECT_EQ(
      *formatKestruneTmuxStartupInstruction(kBase, "alpha", " Alpha Bot ", "team.alpha", paths),
      fullPrefix + "read /d/llms.txt" + fullSuffix);

  // A docs root too long for the full form: the full form without it.
  paths.DocsRoot = "/" + std::string(300, 'd');
  // A 301-byte docs root overflows the first variant, so the second, full with the brain root
  // alone, fetches the link instead.
  EXPECT_EQ(*formatKestruneTmuxStartupInstruction(kBase, "alpha", "Alpha Bot", "team.alpha", paths),
            fullPrefix + "fetch http://127.0.0.1:8765/llms.txt" + fullSuffix);

  // A bootstrap file makes the full form too long for a long brain path: the compact form.
  const std::string longBrain = tmp.Join(std::string(100, 'b'));
  ASSERT_EQ(::mkdir(longBrain.c_str(), 0700), 0);
  // The bootstrap sentence plus the long brain path overflows both full variants, leaving the
  // compact form.
  testing::WriteFileOrDie(longBrain + "/BOOTSTRAP.md", "# first run\n");
  paths.BrainRoot = longBrain;
  // An empty display name falls back to the bot name "alpha".
  EXPECT_EQ(*formatKestruneTmuxStartupInstruction(kBase, "alpha", "", "team.alpha", paths),
            "You are alpha (@team.alpha), a Kestrune bot. Brain: " + longBrain +
                ". Read AGENTS.md, TOOLS.md, SOUL.md, IDENTITY.md, USER.md, MEMORY.md, "
                "HEARTBEAT.md. Read llms before writes; patch by slug/revision; new brain docs: "
                "POST /docs library_target bot; never runtime memory. BOOTSTRAP.md exists; follow "
                "it now, remove it via Vantle, then run vantle sync once.");

  struct Refusal {
    std::string base, bot, display, handle, brain, want;
  };
  // "team" is not a profile handle, "al$pha" holds a shell character, "  " is blank, and a
  // 401-byte brain root overflows every variant.
  const std::vector<Refusal> refusals = {
      {std::string(kBase), "alpha", "", "team", brain, "invalid profile handle"},
      {std::string(kBase), "al$pha", "", "team.alpha", brain, "invalid bot name"},
      {std::string(kBase), "  ", "", "team.alpha", brain, "invalid bot name"},
      {std::string(kBase), "alpha", "ntf_abcdef", "team.alpha", brain, "invalid kestrune bot display name"},
      {std::string(kBase), "alpha", "", "team.alpha", "", "missing kestrune brain root"},
      {"http://example.com", "alpha", "", "team.alpha", brain, "invalid notification base url"},
      {std::string(kBase), "alpha", "", "team.alpha", "/" + std::string(400, 'x'),
       "invalid tmux startup instruction"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.bot + " " + r.brain.substr(0, 20));
    Result<std::string> got = formatKestruneTmuxStartupInstruction(
        r.base, r.bot, r.display, r.handle, {.BrainRoot = r.brain});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
  }
}

}  // namespace startup_prompt_test
}  // namespace vantle::bus
