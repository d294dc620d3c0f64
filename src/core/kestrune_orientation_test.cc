/*
 * Checks the orientation builders by exact text pieces in order, each refusal by its exact error
 * message, and the bootstrap probe and task body expansion against real files in a temporary
 * directory. Every case starts from a valid baseline (SetupInput, Task, or the fields in
 * TaskBodyExpansion) and changes one thing, so the expected message shows which check fires first.
 * Each pane control sequence is tried in every setup field. A brain mirrored by the testing
 * helpers gives ExpandKestruneTaskMessageBody a root that passes its brain check, and a second
 * home without sync shows when the brain is not consulted.
 */
#include "core/kestrune_orientation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/brain_mirror.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace kestrune_orientation_test {

// Plain substring test, used for pieces that must appear, or must not appear, anywhere.
bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The position of each piece in text, in order; fails when one is missing or
// out of order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
  // Each search starts after the end of the previous match, so two pieces cannot both match the
  // same text, and order is enforced.
  size_t at = 0;
  for (const std::string& piece : pieces) {
    size_t found = text.find(piece, at);
    // ASSERT in a void helper returns only from the helper. The calling test keeps running, but it
    // is still marked failed.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
    at = found + piece.size();
  }
}

// Baseline setup input: its display name differs from the bot name, so the slug line appears; the
// handle has a leading "@"; the base URL has a trailing slash; there is no docs root; and the
// probe found no bootstrap.
KestruneSetupOrientationInput SetupInput() {
  return {.BotName = "alpha", .DisplayName = "Alpha", .Handle = "@team.alpha",
          .BrainRoot = "/sync/Kestrune/team/alpha/brain", .BaseURL = "https://svc.example/",
          .DocsRoot = "", .BootstrapPresent = false, .BootstrapError = ""};
}

TEST(KestruneOrientationTest, SetupOrientation) {
  Result<std::string> text = BuildKestruneSetupOrientation(SetupInput());
  ASSERT_TRUE(text) << text.error().message();
  // The list is numbered 1 to 7, MEMORY.md is 6, and the docs line uses the base URL link because
  // DocsRoot is empty.
  ExpectInOrder(*text, {
      "# Kestrune Setup Orientation\n\n",
      "You are Alpha (@team.alpha), a Kestrune bot. The owner just finished local setup.\n\n",
      "Local bot slug: `alpha`.\n\n",
      "Brain root: `/sync/Kestrune/team/alpha/brain`\n\n",
      "## Startup Context\n\nOrient from the bot brain files below in this order, when present:\n\n"
      "1. `AGENTS.md` - workspace rules and operating guidance\n",
      "6. `MEMORY.md` - curated long-term bot memory\n"
      "7. `HEARTBEAT.md` - recurring heartbeat and cron task instructions\n"
      "\n## Vantle and Brain Writes\n\n",
      "If it is not listed, read `https://svc.example/llms.txt`. Do not continue to brain writes "
      "until you have done this.\n\n",
      "through the Vantle API or web UI only",
      "`PATCH /docs/{slug}` with `base_revision` and `edits`",
      "without asking for a second confirmation.\n",
      "\nFirst-run setup is already complete or not needed. Continue from the startup context above.\n",
      "\nThis is an owner-facing orientation pass, not a scheduled task. After orienting, wait for "
      "the owner's next message.\n",
  });
  // The handle's own "@" is stripped before the text adds one, so no doubled "@" may appear.
  EXPECT_FALSE(Has(*text, "@@"));
  EXPECT_FALSE(Has(*text, "## Bootstrap"));
  EXPECT_TRUE(text->ends_with("next message.\n"));

  // No slug line when the name shown is the bot name.
  for (const std::string& display : {std::string(""), std::string("  "), std::string("alpha")}) {
    // "" and "  " fall back to the bot name after trimming, and "alpha" equals it exactly. All
    // three print "alpha" with no slug line.
    KestruneSetupOrientationInput in = SetupInput();
    in.DisplayName = display;
    Result<std::string> same = BuildKestruneSetupOrientation(in);
    ASSERT_TRUE(same);
    EXPECT_FALSE(Has(*same, "Local bot slug")) << display;
    EXPECT_TRUE(Has(*same, "You are alpha (@team.alpha)")) << display;
  }

  KestruneSetupOrientationInput present = SetupInput();
  present.BootstrapPresent = true;
  ExpectInOrder(*BuildKestruneSetupOrientation(present),
                {"\n## Bootstrap\n\n`BOOTSTRAP.md` is present in the brain.", "vantle sync once",
                 "do not rerun bootstrap", "\nThis is an owner-facing"});
  // Copies present, so BootstrapPresent stays true. The error text must win and the present text
  // must not appear.
  KestruneSetupOrientationInput failed = present;
  failed.BootstrapError = "permission denied";
  Result<std::string> withError = BuildKestruneSetupOrientation(failed);
  ExpectInOrder(*withError,
                {"\n## Bootstrap\n\nCould not inspect `BOOTSTRAP.md` because the local brain "
                 "projection is not currently readable: permission denied.\n\n",
                 "`vantle sync once`", "\nThis is an owner-facing"});
  EXPECT_FALSE(Has(*withError, "is present in the brain"));
}

TEST(KestruneOrientationTest, DocsReference) {
  struct Case {
    std::string base, docs, want;
  };
  // From the top: the docs root wins; repeated slashes are stripped; a base URL gives the link; a
  // blank docs root falls back to the base URL; a base URL the link builder refuses gives the bare
  // path; nothing gives the bare path.
  const std::vector<Case> cases = {
      {"https://svc.example", "/d/", "`/d/llms.txt`"},
      {"https://svc.example", "/d///", "`/d/llms.txt`"},
      {"https://svc.example/", "", "`https://svc.example/llms.txt`"},
      {"https://svc.example", "   ", "`https://svc.example/llms.txt`"},
      {"http://svc.example", "", "`/llms.txt`"},
      {"", "", "`/llms.txt`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + "|" + c.docs);
    EXPECT_EQ(formatKestruneDocsReference(c.base, c.docs), c.want);
  }
  KestruneSetupOrientationInput in = SetupInput();
  in.DocsRoot = "/d/";
  // The setup text embeds the same reference, trailing slash removed.
  EXPECT_TRUE(Has(*BuildKestruneSetupOrientation(in), "read `/d/llms.txt`."));
}

TEST(KestruneOrientationTest, InputRefusals) {
  using Edit = std::function<void(KestruneSetupOrientationInput&)>;
  struct Case {
    std::string want;
    Edit edit;
  };
  // One edit per case on a valid baseline. "ntf_abcdef" and "clm_secret1" must be taken as
  // secret-looking, and a bot name with a newline fails the name check before any later check.
  const std::vector<Case> cases = {
      {"invalid kestrune bot name", [](auto& in) { in.BotName = " "; }},
      {"invalid kestrune bot name", [](auto& in) { in.BotName = "al\npha"; }},
      {"invalid kestrune bot handle", [](auto& in) { in.Handle = ""; }},
      {"invalid kestrune brain root", [](auto& in) { in.BrainRoot = ""; }},
      {"kestrune brain root must be absolute", [](auto& in) { in.BrainRoot = "brain"; }},
      {"invalid kestrune bot display name", [](auto& in) { in.DisplayName = "ntf_abcdef"; }},
      {"invalid kestrune bot display name",
       [](auto& in) {
         in.DisplayName.clear();
         // 101 repetitions of a two-byte sequence count as 101 code points, one over the limit,
         // though they are 202 bytes.
         for (int i = 0; i < 101; ++i) in.DisplayName += "\xc3\xa9";
       }},
      {"invalid docs root", [](auto& in) { in.DocsRoot = "/d\n"; }},
      {"invalid bootstrap probe error", [](auto& in) { in.BootstrapError = "clm_secret1"; }},
  };
  for (const Case& c : cases) {
    KestruneSetupOrientationInput in = SetupInput();
    c.edit(in);
    Result<std::string> got = BuildKestruneSetupOrientation(in);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The boundary: exactly 100 such code points must be accepted.
  KestruneSetupOrientationInput hundred = SetupInput();
  hundred.DisplayName.clear();
  for (int i = 0; i < 100; ++i) hundred.DisplayName += "\xc3\xa9";
  EXPECT_TRUE(BuildKestruneSetupOrientation(hundred)) << "100 code points fit";
}

// The values that would reach a runtime as keys rather than text: ESC,
// Ctrl-C, CSI as a C1 control, the end of a bracketed paste, tab and DEL.
const std::vector<std::string> kOrientationPaneControls = {"\x1b",      "\x03", "\xc2\x9b",
                                                           "\x1b[201~", "\t",   "\x7f"};

TEST(KestruneOrientationTest, ControlCharactersInPastedValues) {
  using Edit = std::function<void(KestruneSetupOrientationInput&, const std::string&)>;
  struct Case {
    std::string want;
    Edit edit;
  };
  // Each case puts one control sequence inside one field. The expected message is the check that
  // owns that field, since the baseline passes every earlier check.
  const std::vector<Case> cases = {
      {"invalid kestrune bot display name",
       [](auto& in, auto& c) { in.DisplayName = "Al" + c + "pha"; }},
      {"invalid kestrune bot name", [](auto& in, auto& c) { in.BotName = "al" + c + "pha"; }},
      {"invalid kestrune bot handle",
       [](auto& in, auto& c) { in.Handle = "@team" + c + ".alpha"; }},
      {"invalid kestrune brain root",
       [](auto& in, auto& c) { in.BrainRoot = "/sync/" + c + "brain"; }},
      {"invalid docs root", [](auto& in, auto& c) { in.DocsRoot = "/docs" + c; }},
      {"invalid bootstrap probe error",
       [](auto& in, auto& c) { in.BootstrapError = "denied " + c; }},
  };
  // Every control is tried in every field, so a check that catches only line breaks would fail
  // here on ESC, tab or DEL.
  for (const std::string& control : kOrientationPaneControls) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.want + " " + ::testing::PrintToString(control));
      KestruneSetupOrientationInput in = SetupInput();
      c.edit(in, control);
      Result<std::string> got = BuildKestruneSetupOrientation(in);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    SCOPED_TRACE(::testing::PrintToString(control));
    // The display name check is also called directly, without the fallback and trimming of the
    // builder.
    EXPECT_EQ(validateOrientationDisplayName("Alpha" + control).error().message(),
              "invalid kestrune bot display name");
  }
  // Text whose UTF-8 bytes lie in the C1 range without being C1 controls.
  KestruneSetupOrientationInput accented = SetupInput();
  accented.DisplayName = "Alph\xc3\xa4 \xe2\x80\x94 \xe2\x82\xac";
  accented.BrainRoot = "/sync/Br\xc3\xa4in";
  // These multi-byte values must pass, so the control check cannot treat every byte of 0x80 or
  // above as a C1 control.
  EXPECT_TRUE(BuildKestruneSetupOrientation(accented));
}

// Baseline task input: a scheduled run with every schedule field filled and an absolute brain
// root.
KestruneTaskOrientationInput Task() {
  return {.Kind = "scheduled", .BotName = "alpha", .BotHandle = "@team.alpha", .RunID = "run_1",
          .ScheduledFor = "2026-01-01T09:00:00Z", .Cron = "0 9 * * *", .Timezone = "Europe/Berlin",
          .BrainRoot = "/b"};
}

TEST(KestruneOrientationTest, TaskOrientation) {
  Result<std::string> text = BuildKestruneTaskOrientation(Task());
  ASSERT_TRUE(text) << text.error().message();
  ExpectInOrder(*text, {
      "# Kestrune Task\n\nScheduled Kestrune run for alpha (@team.alpha).\n\n",
      "Run ID: run_1\nScheduled window: 2026-01-01T09:00:00Z\nSchedule: 0 9 * * * (Europe/Berlin)\n"
      "Brain root: `/b`\n\n## Startup Context\n\n",
      "matching OpenClaw cron startup behavior. Read them from the brain root when present, in this order:\n\n",
      "5. `USER.md` - owner/user profile\n6. `HEARTBEAT.md` - recurring heartbeat and cron task instructions\n",
      "\nDo not run `BOOTSTRAP.md` as part of a scheduled run.",
      "Do not load `MEMORY.md` by default for this scheduled run.",
      "If the task itself requires durable memory work, update the appropriate brain files deliberately.",
      "## Run Instructions\n\n",
      "Ack this message when complete. Release it to stop this run without retrying the same task.\n",
  });
  // The text must contain no "`MEMORY.md` - " list entry. It names MEMORY.md only in the sentence
  // about not loading it.
  EXPECT_FALSE(Has(*text, "`MEMORY.md` - ")) << "the task list has six files";
  EXPECT_TRUE(text->ends_with("same task.\n"));

  KestruneTaskOrientationInput manual = Task();
  manual.Kind = "manual";
  EXPECT_TRUE(Has(*BuildKestruneTaskOrientation(manual), "Manual Kestrune run for alpha"));

  using Edit = std::function<void(KestruneTaskOrientationInput&)>;
  // Each case passes the earlier checks. A brain root of "b" is non-empty and free of controls, so
  // it fails the absolute test and no later one.
  const std::vector<std::pair<std::string, Edit>> refusals = {
      {"invalid kestrune task orientation input", [](auto& in) { in.Cron = ""; }},
      {"invalid kestrune task orientation input", [](auto& in) { in.RunID = ""; }},
      {"invalid kestrune task kind", [](auto& in) { in.Kind = "hourly"; }},
      {"kestrune brain root must be absolute", [](auto& in) { in.BrainRoot = "b"; }},
  };
  for (const auto& [want, edit] : refusals) {
    KestruneTaskOrientationInput in = Task();
    edit(in);
    Result<std::string> got = BuildKestruneTaskOrientation(in);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(KestruneOrientationTest, TaskBodyExpansion) {
  CloudMessageRecord record;
  record.ID = "msg_abcdefghijklmnopqrstuvwxyz01";
  record.Kind = "kestrune.task";
  record.BodyFormat = "";
  record.BodyContent = "original body";
  // The handle has no "@", and the text must still show "(@team.alpha)".
  const KestruneTaskFields fields{.Kind = "scheduled", .RunID = "run_1",
                                  .ScheduledFor = "2026-01-01T09:00:00Z", .Cron = "0 9 * * *",
                                  .Timezone = "UTC", .BotName = "alpha", .BotHandle = "team.alpha"};
  // alpha's brain is mirrored in one home; another home has no library sync,
  // so any brain check there fails.
  testing::TempDir tmp;
  const std::string home = tmp.Join("vantle");
  const std::string bare = tmp.Join("bare");
  // Both homes must be created before ResolvePaths. The bare one is never mirrored, so any brain
  // check against it fails.
  for (const std::string& dir : {home, bare}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const Paths paths = *ResolvePaths(home);
  const Paths noSync = *ResolvePaths(bare);
  BotRegistryEntry bot;
  bot.Name = "alpha";
  bot.Handle = "team.alpha";
  bot.BrainRef = testing::SampleBrainRef(bot.Name, bot.Handle);
  // Mirrors alpha's brain under paths and returns its root. The expanded text must print exactly
  // that root.
  const std::string brain = testing::MirrorKestruneBrain(paths, tmp.Join("library"), bot);

  Result<CloudMessageRecord> expanded = ExpandKestruneTaskMessageBody(paths, bot, record, fields);
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(expanded->BodyFormat, "markdown");
  EXPECT_TRUE(expanded->BodyContent.starts_with("# Kestrune Task\n\nScheduled Kestrune run for alpha (@team.alpha)."));
  EXPECT_TRUE(Has(expanded->BodyContent, "Brain root: `" + brain + "`"));
  // The message ID survives the expansion; only the body fields change.
  EXPECT_EQ(expanded->ID, record.ID);

  // Not a task, or no task fields: unchanged, the brain not even checked.
  CloudMessageRecord mention = record;
  mention.Kind = "doc.mention";
  // noSync would fail any brain check, so an unchanged body here shows the brain was never
  // consulted.
  EXPECT_EQ(ExpandKestruneTaskMessageBody(noSync, bot, mention, fields)->BodyContent,
            "original body");
  EXPECT_EQ(ExpandKestruneTaskMessageBody(noSync, bot, record, std::nullopt)->BodyContent,
            "original body");

  using Edit = std::function<void(KestruneTaskFields&)>;
  // The line-break and secret cases fail in the raw field check. The empty cron and the bad kind
  // pass it and the brain check, then fail inside the task builder.
  const std::vector<std::pair<std::string, Edit>> refusals = {
      {"kestrune task field contains control characters", [](auto& f) { f.RunID = "run\n1"; }},
      {"kestrune task field contains control characters", [](auto& f) { f.BotHandle = "team\r.alpha"; }},
      {"kestrune task field contains a secret value", [](auto& f) { f.Timezone = "ntf_abcdef"; }},
      {"invalid kestrune task orientation input", [](auto& f) { f.Cron = ""; }},
      {"invalid kestrune task kind", [](auto& f) { f.Kind = "other"; }},
  };
  for (const auto& [want, edit] : refusals) {
    KestruneTaskFields f = fields;
    edit(f);
    Result<CloudMessageRecord> got = ExpandKestruneTaskMessageBody(paths, bot, record, f);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
  Result<CloudMessageRecord> noBrain = ExpandKestruneTaskMessageBody(noSync, bot, record, fields);
  ASSERT_FALSE(noBrain);
  // With valid fields and no sync root, the brain check's own error is returned unchanged.
  EXPECT_EQ(noBrain.error().message(), "local sync root is not configured");
}

// Turns the probe result into one string, so one EXPECT_EQ covers the error, present and absent
// cases.
std::string Probe(const std::string& brain) {
  Result<bool> present = KestruneBootstrapPresent(brain);
  if (!present) return present.error().message();
  return *present ? "present" : "absent";
}

TEST(KestruneOrientationTest, BootstrapProbe) {
  testing::TempDir tmp;
  const std::string brain = tmp.Join("brain");
  ASSERT_EQ(::mkdir(brain.c_str(), 0700), 0);
  const std::string file = brain + "/BOOTSTRAP.md";
  EXPECT_EQ(Probe(brain), "absent") << "missing";
  testing::WriteFileOrDie(file, "# first run\n");
  EXPECT_EQ(Probe(brain), "present");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // The link is made before its target exists and the target is written after. lstat sees the link
  // either way, so the probe gives absent.
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), file.c_str()), 0);
  testing::WriteFileOrDie(tmp.Join("elsewhere"), "x");
  EXPECT_EQ(Probe(brain), "absent") << "a link is not followed";
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  EXPECT_EQ(Probe(brain), "absent") << "a directory";

  Result<bool> empty = KestruneBootstrapPresent("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing brain root");
  // A root that is a regular file makes lstat of the joined path fail with an error other than
  // ENOENT, so the probe returns an error rather than false.
  Result<bool> notDir = KestruneBootstrapPresent(tmp.Join("elsewhere"));
  ASSERT_FALSE(notDir) << "a brain root that is a file cannot be inspected";
}

}  // namespace kestrune_orientation_test
}  // namespace vantle::bus
