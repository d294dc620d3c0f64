/*
 * Tests the transcript search on files written into a fresh temporary folder, which is also the
 * working directory. Single files are scored through scanKestruneTranscriptFile, whole trees
 * through findKestruneTranscriptInRoot, and the user-level entry points through
 * findKestruneTranscript and kestruneTranscriptRoots, with HOME set by ScopedEnv. The helpers
 * write claude and codex user turns as raw JSON text, so broken or deeply nested content can be
 * written exactly. Results are compared as "score@line" strings, so the tables show how line kind,
 * id, preferred runtime and a kestrune folder each move the score. The JSON text helpers and the
 * per-line classifiers are tested directly at the end.
 */
#include "kestrune/kestrune_transcript_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/workdir.h"
#include "testing/registry_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace kestrune_transcript_search_test {

using ::vantle::testing::RegistryBot;
using ::vantle::testing::ScopedCwd;
using ::vantle::testing::ScopedEnv;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Both ids are fixed so every expected score is stable; a line that holds kRun but not kMessage
// exercises the run-id-only path.
const std::string kMessage = "msg_AbCdEfGhIjKlMnOpQrStUvWx";
const std::string kRun = "ktr_" + std::string(32, 'b');

// Creates path (absolute, or relative to the working directory) and its
// missing parents, 0700.
void MakeDirs(const std::string& path) {
  // A relative path is built up from "." so each mkdir sees "./a", then "./a/b"; an absolute path
  // starts from "" and its first part adds the leading slash.
  std::string at = path.starts_with('/') ? "" : ".";
  for (const std::string& part : SplitSlash(path)) {
    // Empty parts come from a leading slash or a doubled slash, e.g. "/a//b" gives "/a" then
    // "/a/b".
    if (part.empty()) continue;
    at += "/" + part;
    // An existing folder is accepted; any other failure records a fatal failure, which returns
    // from this helper only.
    if (::mkdir(at.c_str(), 0700) != 0) {
      ASSERT_EQ(errno, EEXIST) << at;
    }
  }
}

// Writes lines to path, each ended by a line feed; the folder is made.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  // The folder is made here so callers can name files in fresh nested folders.
  MakeDirs(DirName(path));
  std::string text;
  // Every line gets a line feed, the last one included; tests that need a last line without one
  // write the file directly.
  for (const std::string& line : lines) text += line + "\n";
  WriteFileOrDie(path, text);
}

// A Claude Code user turn whose message content is content (a JSON value).
std::string ClaudeUser(const std::string& content, const std::string& extra = "") {
  // extra is spliced in between the type and message members, so it must be whole members ending
  // with a comma, e.g. R"("cwd":"/x",)".
  return R"({"type":"user",)" + extra + R"("message":{"role":"user","content":)" + content + "}}";
}

// A Codex user turn whose payload content is content (a JSON value).
std::string CodexUser(const std::string& content) {
  return R"({"type":"response_item","payload":{"type":"message","role":"user","content":)" +
         content + "}}";
}

// No escaping is done, so a "\\n" written into text stays a JSON escape inside the string.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// "none", or "score@line".
std::string Describe(const Result<std::optional<kestruneTranscriptCandidate>>& found) {
  // An error is shown by its message, so a failed scan shows up in the EXPECT_EQ output instead of
  // stopping the test at a value access.
  if (!found) return "error " + found.error().message();
  if (!*found) return "none";
  return std::to_string((*found)->score) + "@" + std::to_string((*found)->Match.Line);
}

// A path that mentions kestrune scores better, so the files whose scores a
// test looks at are named relative to its folder, the working directory
// while it runs: where the build tree lies never counts.
class TranscriptSearchTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the folder exists before the working directory
  // moves into it; they are destroyed in reverse, so the old directory comes back before the
  // folder is removed.
  TempDir tmp_;
  ScopedCwd inTmp_{tmp_.path()};
};

// Each case writes one line to its own file and scores it. Compared side by side, the rows fix
// these weights: an undecodable line scores 58 with the message id and 60 with the run id only; a
// decoded line that is no user turn scores 48; a user turn scores -2 with the message id and 2
// with the run id; the nudge words or the exact task heading take 4 more off (-6); a preferred
// runtime equal to the file's takes 3 (-9); a kestrune folder takes 5 (-11); all together give
// -14.
TEST_F(TranscriptSearchTest, LinesScoreByKindIdAndPlace) {
  const std::string nudge = "# vantle message for acme.reviewer: " + kMessage;
  struct Case {
    std::string name;
    std::string line;
    // By default a case is a claude file with no preferred runtime, in a folder without kestrune
    // in its name, with both ids searched.
    std::string runtime = "claude";
    std::string preferred;
    std::string folder = "plain";
    std::string runID = kRun;
    std::string want;
  };
  // Tool-noise lines give no candidate even when they hold the id, yet a tool_result nested in a
  // user turn's content counts as content. A claude-shaped turn in a codex file is only a decoded
  // line (48). The nudge words match in any case, but the task heading counts only in its exact
  // capitals.
  const std::vector<Case> cases = {
      {.name = "undecodable with the message id", .line = "{broken " + kMessage, .want = "58@1"},
      {.name = "undecodable with the run id only", .line = "{broken " + kRun, .want = "60@1"},
      {.name = "valid JSON that is no object", .line = Quoted(kMessage), .want = "58@1"},
      {.name = "nudge with the message id", .line = ClaudeUser(Quoted(nudge)), .want = "-6@1"},
      {.name = "nudge, own runtime, Kestrune folder",
       .line = ClaudeUser(Quoted(nudge)),
       .preferred = "claude",
       .folder = "Kestrune",
       .want = "-14@1"},
      {.name = "other runtime preferred",
       .line = ClaudeUser(Quoted(nudge)),
       .preferred = "codex",
       .want = "-6@1"},
      {.name = "nudge words in another case",
       .line = ClaudeUser(Quoted("VANTLE Message " + kMessage)),
       .want = "-6@1"},
      {.name = "task heading with the run id only",
       .line = ClaudeUser(Quoted("# Kestrune Task\\nrun " + kRun)),
       .want = "-2@1"},
      {.name = "task heading in other capitals",
       .line = ClaudeUser(Quoted("# kestrune task\\nrun " + kRun)),
       .want = "2@1"},
      {.name = "user turn with the message id, no words",
       .line = ClaudeUser(Quoted("look at " + kMessage)),
       .want = "-2@1"},
      {.name = "user turn with the run id only, no words",
       .line = ClaudeUser(Quoted("look at " + kRun)),
       .want = "2@1"},
      {.name = "assistant line with the message id",
       .line =
           R"({"type":"assistant","message":{"role":"assistant","content":")" + kMessage + R"("}})",
       .want = "48@1"},
      {.name = "user turn whose content lacks the id, id elsewhere",
       .line = ClaudeUser(Quoted("hello"), R"("note":")" + kMessage + R"(",)"),
       .want = "48@1"},
      {.name = "tool_result line",
       .line = R"({"type":"tool_result","text":")" + kMessage + "\"}",
       .want = "none"},
      {.name = "function_call payload",
       .line = R"({"type":"response_item","payload":{"type":"function_call","arguments":")" +
               kMessage + "\"}}",
       .runtime = "codex",
       .want = "none"},
      {.name = "function_call_output payload",
       .line = R"({"payload":{"type":"function_call_output","output":")" + kMessage + "\"}}",
       .runtime = "codex",
       .want = "none"},
      {.name = "tool result nested in a user turn counts as content",
       .line =
           ClaudeUser(R"([{"type":"tool_result","content":"vantle message )" + kMessage + R"("}])"),
       .want = "-6@1"},
      {.name = "content parts joined before the search",
       .line = ClaudeUser(R"([{"type":"text","text":"# vantle message"},{"text":")" + kMessage +
                          R"("}])"),
       .want = "-6@1"},
      {.name = "object part without text or content gives its members",
       .line = ClaudeUser(R"([{"a":{"b":")" + kMessage + R"("},"n":3}])"),
       .want = "-2@1"},
      {.name = "codex user turn, own runtime",
       .line = CodexUser(R"([{"type":"input_text","text":")" + nudge + R"("}])"),
       .runtime = "codex",
       .preferred = "codex",
       .want = "-9@1"},
      {.name = "claude-shaped turn in a codex file is no user turn",
       .line = ClaudeUser(Quoted(nudge)),
       .runtime = "codex",
       .want = "48@1"},
      {.name = "the line's own cwd mentions kestrune",
       .line = ClaudeUser(Quoted(nudge), R"("cwd":"/home/u/KESTRUNE/bot",)"),
       .want = "-11@1"},
      {.name = "no run id: only the message id is looked for",
       .line = "{broken " + kRun,
       .runID = "",
       .want = "none"},
      {.name = "neither id", .line = R"({"sessionId":"s1","text":"other"})", .want = "none"},
  };
  // n gives each case its own folder, so no case rescans an earlier file. The path is relative to
  // the temporary working directory, so only a case's own folder name, such as "Kestrune", can add
  // the kestrune bonus.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = c.folder + "/" + std::to_string(n++) + "/transcript.jsonl";
    WriteLines(path, {c.line});
    EXPECT_EQ(Describe(scanKestruneTranscriptFile(path, c.runtime, c.preferred, kMessage, c.runID)),
              c.want)
        << c.name << "\n"
        << c.line;
  }
}

TEST_F(TranscriptSearchTest, SessionAndFolderComeFromTheFirstLineThatHasThem) {
  const std::string claude = "claude/a.jsonl";
  WriteLines(claude, {
                         "",
                         ClaudeUser(Quoted("vantle message " + kMessage)),
                         R"({"type":"summary","sessionId":" sess-claude ","cwd":"/w/kestrune"})",
                         R"({"sessionId":"later","cwd":"/other"})",
                     });
  Result<std::optional<kestruneTranscriptCandidate>> found =
      scanKestruneTranscriptFile(claude, "claude", "", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  EXPECT_EQ((*found)->Match.Line, 2);
  // The session id is trimmed: " sess-claude " is stored as "sess-claude".
  EXPECT_EQ((*found)->Match.RuntimeSessionID, "sess-claude");
  EXPECT_EQ((*found)->Match.CWD, "/w/kestrune");
  // A folder filled in from another line does not lower the score.
  EXPECT_EQ((*found)->score, -6);

  const std::string codex = "codex/b.jsonl";
  WriteLines(codex, {
                        CodexUser(Quoted("vantle message " + kMessage)),
                        R"({"type":"session_meta","payload":{"id":"sess-codex","cwd":"/c"}})",
                    });
  // The session comes from the payload id of a session_meta line that follows the match; -9 is the
  // user turn's -6 plus 3 for the preferred runtime.
  found = scanKestruneTranscriptFile(codex, "codex", "codex", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  EXPECT_EQ((*found)->Match.RuntimeSessionID, "sess-codex");
  EXPECT_EQ((*found)->Match.CWD, "/c");
  EXPECT_EQ((*found)->score, -9);

  // The line's own values win over the file's first ones; session_id serves
  // when the payload has no id.
  WriteLines(codex, {
                        R"({"type":"session_meta","payload":{"session_id":"first","cwd":"/c"}})",
                        R"({"type":"event","payload":{"session_id":"own","cwd":"/own"},"x":")" +
                            kMessage + "\"}",
                    });
  found = scanKestruneTranscriptFile(codex, "codex", "", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  EXPECT_EQ((*found)->Match.RuntimeSessionID, "own");
  EXPECT_EQ((*found)->Match.CWD, "/own");
  // A claude file does not read the payload.
  found = scanKestruneTranscriptFile(codex, "claude", "", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  // Both stay empty because, for a claude scan, the session_meta line gives nothing either.
  EXPECT_EQ((*found)->Match.RuntimeSessionID, "");
  EXPECT_EQ((*found)->Match.CWD, "");
}

// The id sits after 2 * 131072 + 17 bytes of x, so it is found only if a line is kept whole across
// reads. That line is undecodable (58), and the third line wins at -6 even though it has no line
// feed.
TEST_F(TranscriptSearchTest, LongLinesAndALastLineWithoutLineFeed) {
  const std::string path = "long.jsonl";
  // A first line longer than two read buffers with the id at its very end,
  // then an empty line, then a better line without a final line feed.
  std::string huge(2 * kKestruneTranscriptReadBuffer + 17, 'x');
  WriteFileOrDie(path, huge + kMessage + "\n\n" + ClaudeUser(Quoted("vantle message " + kMessage)));
  EXPECT_EQ(Describe(scanKestruneTranscriptFile(path, "claude", "", kMessage, kRun)), "-6@3");
  // An unfinished last line that holds the id at the very end of the file is still scored.
  WriteFileOrDie(path, huge + kMessage);
  EXPECT_EQ(Describe(scanKestruneTranscriptFile(path, "claude", "", kMessage, kRun)), "58@1");

  // A missing file is an error carrying ENOENT rather than an empty result.
  Result<std::optional<kestruneTranscriptCandidate>> missing =
      scanKestruneTranscriptFile(tmp_.Join("absent.jsonl"), "claude", "", kMessage, kRun);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << missing.error().message();
}

TEST_F(TranscriptSearchTest, LinesAfterTheFilesSessionIsKnownStillMatchEitherId) {
  // Once the first line has given the session and folder, later lines are
  // only looked at for the ids: a line with either id, here one that runs
  // across the end of the first read buffer, is still found.
  const std::string path = "known.jsonl";
  const std::string meta = R"({"type":"summary","sessionId":"s1","cwd":"/w"})";
  std::string filler = R"({"sessionId":"s1","cwd":"/w","x":")";
  // After this append and the two closing characters, the filler is 131072 - meta.size() - 30
  // bytes long. Meta, filler and their two line feeds therefore end 28 bytes before the first
  // buffer's end, and the third line starts inside that buffer and runs past it, as the ASSERT_GT
  // below checks.
  filler.append(kKestruneTranscriptReadBuffer - meta.size() - filler.size() - 2 - 30, 'x');
  filler += "\"}";
  struct Case {
    std::string content;
    std::string want;
  };
  // -6 is a user turn with the message id and the nudge words; -2 is the run id's 2 minus the same
  // 4 for the words.
  for (const Case& c : std::vector<Case>{
           {"vantle message " + kMessage, "-6@3"},
           {"vantle message run " + kRun, "-2@3"},
       }) {
    // The line's own session s2 beats the file's s1, while its folder, which it lacks, comes from
    // the first line (/w).
    const std::string line = ClaudeUser(Quoted(c.content), R"("sessionId":"s2",)");
    ASSERT_GT(meta.size() + filler.size() + 2 + line.size(), kKestruneTranscriptReadBuffer);
    // A copy of the filler after the line means the match is not the last line of the file.
    WriteLines(path, {meta, filler, line, filler});
    Result<std::optional<kestruneTranscriptCandidate>> found =
        scanKestruneTranscriptFile(path, "claude", "", kMessage, kRun);
    EXPECT_EQ(Describe(found), c.want) << c.content;
    if (found && *found) {
      EXPECT_EQ((*found)->Match.RuntimeSessionID, "s2");
      EXPECT_EQ((*found)->Match.CWD, "/w");
    }
  }
}

TEST_F(TranscriptSearchTest, TiesGoToTheEarlierLineThenTheSmallerPath) {
  const std::string root = "projects";
  const std::string same = ClaudeUser(Quoted("vantle message " + kMessage));
  WriteLines(root + "/one.jsonl", {"{broken " + kMessage, same, same});
  Result<std::optional<kestruneTranscriptCandidate>> found =
      findKestruneTranscriptInRoot(root, "claude", "", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  EXPECT_EQ((*found)->Match.Path, root + "/one.jsonl");
  EXPECT_EQ((*found)->Match.Line, 2);

  // The folder "a" is walked before "a-b.jsonl", but "a-b.jsonl" is the
  // smaller path ('-' sorts before '/').
  WriteLines(root + "/a/z.jsonl", {same});
  WriteLines(root + "/a-b.jsonl", {"", same});
  found = findKestruneTranscriptInRoot(root, "claude", "", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  EXPECT_EQ((*found)->Match.Path, root + "/a-b.jsonl");
  EXPECT_EQ((*found)->Match.Line, 2);

  // A better score anywhere wins over a smaller path.
  WriteLines(root + "/zz/deep/er/best.jsonl",
             {ClaudeUser(Quoted("vantle message " + kMessage), R"("cwd":"/kestrune",)")});
  found = findKestruneTranscriptInRoot(root, "claude", "", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  EXPECT_EQ((*found)->Match.Path, root + "/zz/deep/er/best.jsonl");
  EXPECT_EQ((*found)->score, -11);
}

TEST_F(TranscriptSearchTest, LinksAndOtherSuffixesAreNeverRead) {
  const std::string best = ClaudeUser(Quoted("vantle message " + kMessage));
  const std::string outside = tmp_.Join("outside");
  WriteLines(outside + "/inner/t.jsonl", {best});
  WriteLines(outside + "/file.jsonl", {best});

  const std::string claudeHome = "claude";
  const std::string root = claudeHome + "/projects";
  WriteLines(root + "/real/t.jsonl", {"{broken " + kRun});
  WriteLines(root + "/real/t.json", {best});
  WriteLines(root + "/real/t.JSONL", {best});
  WriteLines(root + "/real/t.jsonl.bak", {best});
  // The three links are a linked file, a linked folder, and a linked folder whose name ends in
  // .jsonl, so neither the suffix nor the kind of target lets a link be read.
  ASSERT_EQ(::symlink((outside + "/file.jsonl").c_str(), (root + "/real/linked.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/inner").c_str(), (root + "/linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/inner").c_str(), (root + "/real/linked-dir.jsonl").c_str()), 0);

  // Only t.jsonl is read: a regular file whose suffix is exactly ".jsonl" in lower case. Its
  // run-id-only line scores 60, so any of the -6 lines behind a link or another suffix would have
  // won had it been read.
  Result<std::optional<kestruneTranscriptCandidate>> found =
      findKestruneTranscriptInRoot(root, "claude", "", kMessage, kRun);
  ASSERT_TRUE(found && *found) << Describe(found);
  EXPECT_EQ((*found)->Match.Path, root + "/real/t.jsonl");
  EXPECT_EQ((*found)->score, 60);

  // A root that is itself a link is not entered, and so yields nothing.
  const std::string codexHome = tmp_.Join("codex");
  MakeDirs(codexHome);
  ASSERT_EQ(::symlink(outside.c_str(), (codexHome + "/sessions").c_str()), 0);
  EXPECT_EQ(
      Describe(findKestruneTranscriptInRoot(codexHome + "/sessions", "codex", "", kMessage, kRun)),
      "none");
  // The Claude home does not exist and the only Codex root present is a link, so no root yields a
  // candidate and the search fails with the no-match message naming both ids.
  Result<kestruneTranscriptMatch> match = findKestruneTranscriptForIDs(
      {.ClaudeHome = tmp_.Join("none"), .CodexHome = codexHome}, "claude", kMessage, kRun);
  ASSERT_FALSE(match);
  EXPECT_EQ(match.error().message(), "local run message " + kMessage +
                                         " was found, but no Claude/Codex transcript line "
                                         "matched run " +
                                         kRun);
}

TEST_F(TranscriptSearchTest, SearchesTheThreeRootsOfTheUsersHomes) {
  const std::string user = tmp_.Join("user");
  MakeDirs(user);
  ScopedEnv home("HOME", user);
  // CLAUDE_CONFIG_DIR points at a folder holding a matching transcript, so a result from there
  // would show that variable being read; the first search finds nothing.
  ScopedEnv claudeConfig("CLAUDE_CONFIG_DIR", tmp_.Join("elsewhere"));
  WriteLines(tmp_.Join("elsewhere/projects/p/x.jsonl"),
             {ClaudeUser(Quoted("vantle message " + kMessage))});

  // No folders at all: only the no-match failure, with an empty run id shown
  // as such.
  MessageEnvelope message;
  message.ID = kMessage;
  const BotRegistryEntry bot = RegistryBot("reviewer", "acme.reviewer", true, "codex");
  Result<kestruneTranscriptMatch> match = findKestruneTranscript({}, bot, message);
  ASSERT_FALSE(match);
  EXPECT_EQ(match.error().message(),
            "local run message " + kMessage +
                " was found, but no Claude/Codex transcript line matched run ");

  // Equal base lines in each root: the bot's own runtime decides, and an
  // archived Codex transcript counts as much as a live one.
  message.Refs = SortedJSON{{"task_id", kRun}};
  WriteLines(user + "/.claude/projects/p/c.jsonl", {"{broken " + kRun});
  // The first line of the Codex file is the match; its second line, after the match, fills in the
  // session id and the folder.
  WriteLines(user + "/.codex/archived_sessions/2026/a.jsonl",
             {"{broken " + kRun, R"({"type":"session_meta","payload":{"id":"cx-1","cwd":"/w"}})"});
  match = findKestruneTranscript({}, bot, message);
  ASSERT_TRUE(match) << match.error().message();
  EXPECT_EQ(match->Runtime, "codex");
  EXPECT_EQ(match->Path, user + "/.codex/archived_sessions/2026/a.jsonl");
  EXPECT_EQ(match->Line, 1);
  EXPECT_EQ(match->RuntimeSessionID, "cx-1");
  EXPECT_EQ(match->CWD, "/w");
  // Keys follow the field order, and an empty session id or cwd is left out, as the second
  // encoding shows.
  EXPECT_EQ(EncodeJSON(kestruneTranscriptMatchJSON(*match)),
            R"({"runtime":"codex","path":")" + match->Path +
                R"(","line":1,"runtime_session_id":"cx-1","cwd":"/w"})");
  EXPECT_EQ(EncodeJSON(kestruneTranscriptMatchJSON({.Runtime = "claude", .Path = "/p", .Line = 3})),
            R"({"runtime":"claude","path":"/p","line":3})");

  // Given homes replace the defaults.
  match = findKestruneTranscript({.ClaudeHome = tmp_.Join("elsewhere"), .CodexHome = "~/none"}, bot,
                                 message);
  ASSERT_TRUE(match) << match.error().message();
  EXPECT_EQ(match->Path, tmp_.Join("elsewhere/projects/p/x.jsonl"));
}

TEST_F(TranscriptSearchTest, RootsComeFromTheGivenHomesOrTheUsersHome) {
  const std::string user = tmp_.Join("user");
  ScopedEnv home("HOME", user);
  // This is the temporary folder the fixture moved into, against which relative homes are
  // resolved.
  const std::string cwd = WorkingDirectory().value();
  struct Case {
    std::string claude, codex;
    std::string wantClaude, wantCodex;
  };
  // A blank or whitespace-only home falls back to the default under HOME, and other values are
  // used as written. "~" expands, paths are cleaned ("x/../cx" becomes "cx", and "//" and a
  // trailing slash go), a relative path is joined to the working directory, and a leading space is
  // kept, so " ~/c" is relative.
  const std::vector<Case> cases = {
      {"", "", user + "/.claude", user + "/.codex"},
      {"  ", "\t", user + "/.claude", user + "/.codex"},
      {"~", "~/x/../cx", user, user + "/cx"},
      {"/abs//c/", "rel", "/abs/c", cwd + "/rel"},
      {" ~/c", "/x", cwd + "/ ~/c", "/x"},
  };
  for (const Case& c : cases) {
    Result<std::vector<kestruneTranscriptRoot>> roots =
        kestruneTranscriptRoots({.ClaudeHome = c.claude, .CodexHome = c.codex});
    ASSERT_TRUE(roots) << roots.error().message();
    ASSERT_EQ(roots->size(), 3u);
    EXPECT_EQ((*roots)[0].Path, c.wantClaude + "/projects") << c.claude;
    EXPECT_EQ((*roots)[0].Runtime, "claude");
    EXPECT_EQ((*roots)[1].Path, c.wantCodex + "/sessions") << c.codex;
    EXPECT_EQ((*roots)[1].Runtime, "codex");
    EXPECT_EQ((*roots)[2].Path, c.wantCodex + "/archived_sessions") << c.codex;
    EXPECT_EQ((*roots)[2].Runtime, "codex");
  }
  // With HOME unset, only a blank home needs it and fails.
  ScopedEnv noHome("HOME", std::nullopt);
  Result<std::vector<kestruneTranscriptRoot>> roots =
      kestruneTranscriptRoots({.ClaudeHome = "/c", .CodexHome = ""});
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().message(), "$HOME is not defined");
  roots = kestruneTranscriptRoots({.ClaudeHome = "/c", .CodexHome = "/x"});
  EXPECT_TRUE(roots) << "no user home is needed when both homes are given";
}

TEST(TranscriptJSONTextTest, PathsAndValueTexts) {
  const SortedJSON doc =
      ParseJSON(R"({"a":{"b":"  text \n","n":1,"arr":["x"]},"s":"top","num":2.5,"null":null})");
  // A text at the end of the path is trimmed; a number, an array, a step through a text, a missing
  // key or a non-object root all give "".
  EXPECT_EQ(jsonPathString(doc, {"a", "b"}), "text");
  EXPECT_EQ(jsonPathString(doc, {"s"}), "top");
  EXPECT_EQ(jsonPathString(doc, {"a", "n"}), "");
  EXPECT_EQ(jsonPathString(doc, {"a", "arr"}), "");
  EXPECT_EQ(jsonPathString(doc, {"s", "deeper"}), "");
  EXPECT_EQ(jsonPathString(doc, {"missing", "b"}), "");
  EXPECT_EQ(jsonPathString(ParseJSON("[1]"), {"a"}), "");

  // At the top level a text is kept untrimmed. Inside arrays, empty texts and nulls are dropped
  // and nested arrays are flattened. An object uses its text "text" before "content"; one with
  // neither takes its members' texts sorted by value, e.g. "inner" before "tool_result", or "0",
  // "1", "2" with the empty "e" dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("  kept  ")", "  kept  "},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {"12", "12"},
      {"-3", "-3"},
      {R"(["a","",null,["b","c"],{"text":"d"}])", "a\nb\nc\nd"},
      {R"({"text":"t","content":"c"})", "t"},
      {R"({"text":1,"content":"c"})", "c"},
      {R"({"type":"tool_result","content":[{"type":"text","text":"inner"}]})",
       "inner\ntool_result"},
      {R"({"z":"1","a":"2","m":{"k":"0"},"e":""})", "0\n1\n2"},
      {"[]", ""},
      {"{}", ""},
  };
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(jsonValueText(ParseJSON(json)), want) << json;
  }
}

TEST(TranscriptLineTest, MetadataNoiseAndUserTurns) {
  // The payload's empty id gives way to its session_id.
  const SortedJSON codexMeta =
      ParseJSON(R"({"type":"session_meta","payload":{"id":"","session_id":"s2","cwd":"/p"}})");
  kestruneTranscriptLineMeta meta = kestruneTranscriptLineMetadata(codexMeta, "codex");
  EXPECT_EQ(meta.SessionID, "s2");
  EXPECT_EQ(meta.CWD, "/p");
  // A claude line never reads the payload.
  meta = kestruneTranscriptLineMetadata(codexMeta, "claude");
  EXPECT_EQ(meta.SessionID, "");
  EXPECT_EQ(meta.CWD, "");
  // A top-level sessionId and cwd beat the payload's, even for codex.
  meta = kestruneTranscriptLineMetadata(
      ParseJSON(R"({"sessionId":"top","cwd":"/t","payload":{"id":"p","cwd":"/p"}})"), "codex");
  EXPECT_EQ(meta.SessionID, "top");
  EXPECT_EQ(meta.CWD, "/t");

  for (const char* noisy : {R"({"type":"tool_result"})", R"({"payload":{"type":"function_call"}})",
                            R"({"type":"function_call_output"})"}) {
    EXPECT_TRUE(kestruneTranscriptLineIsToolNoise(ParseJSON(noisy))) << noisy;
  }
  // Only the top-level type or payload.type counts; a payload that is itself a text, or a type
  // under message, does not.
  for (const char* quiet : {R"({"type":"user"})", R"({"payload":"function_call"})",
                            R"({"message":{"type":"tool_result"}})"}) {
    EXPECT_FALSE(kestruneTranscriptLineIsToolNoise(ParseJSON(quiet))) << quiet;
  }

  // A claude turn needs role user under message, and missing content still makes a user turn with
  // empty text; an unknown runtime never has user turns.
  kestruneTranscriptUserContent user =
      kestruneTranscriptLineUserContent(ParseJSON(ClaudeUser(R"(["a",{"text":"b"}])")), "claude");
  EXPECT_TRUE(user.IsUser);
  EXPECT_EQ(user.Content, "a\nb");
  user = kestruneTranscriptLineUserContent(
      ParseJSON(R"({"type":"user","message":{"role":"assistant","content":"x"}})"), "claude");
  EXPECT_FALSE(user.IsUser);
  user = kestruneTranscriptLineUserContent(
      ParseJSON(R"({"type":"user","message":{"role":"user"}})"), "claude");
  EXPECT_TRUE(user.IsUser);
  EXPECT_EQ(user.Content, "");
  user = kestruneTranscriptLineUserContent(ParseJSON(CodexUser(R"("hi")")), "codex");
  EXPECT_TRUE(user.IsUser);
  EXPECT_EQ(user.Content, "hi");
  user = kestruneTranscriptLineUserContent(ParseJSON(CodexUser(R"("hi")")), "other");
  EXPECT_FALSE(user.IsUser);
}

TEST(TranscriptLineTest, UndecodableAndDeepLinesAreOrdinaryLines) {
  // Invalid UTF-8, nesting past the decoder's bound and a half-written line
  // are classified without throwing.
  const std::vector<std::string> lines = {
      "{\"type\":\"user\",\"x\":\"\xff\xfe " + kMessage + "\"}",
      std::string(5000, '[') + Quoted(kMessage) + std::string(5000, ']'),
      R"({"type":"user","message":{"role":"user","content":"vantle message )" + kMessage,
  };
  for (const std::string& line : lines) {
    kestruneTranscriptLineResult result =
        classifyKestruneTranscriptLine(line, "claude", "", "/t.jsonl", 4, kMessage, kRun);
    ASSERT_TRUE(result.Candidate) << line.substr(0, 40);
    EXPECT_EQ(result.Candidate->score, 58);
    EXPECT_EQ(result.Candidate->Match.Line, 4);
    EXPECT_EQ(result.SessionID, "");
  }
  // A metadata line without either id is decoded for its session only.
  kestruneTranscriptLineResult meta = classifyKestruneTranscriptLine(
      R"({"sessionId":"s","cwd":"/c"})", "claude", "", "/t.jsonl", 1, kMessage, kRun);
  EXPECT_FALSE(meta.Candidate);
  EXPECT_EQ(meta.SessionID, "s");
  EXPECT_EQ(meta.CWD, "/c");
  // Without the metadata words it is not decoded at all.
  meta = classifyKestruneTranscriptLine(R"({"cwd":"/c"})", "claude", "", "/t.jsonl", 1, kMessage,
                                        kRun);
  EXPECT_EQ(meta.CWD, "");
}

}  // namespace kestrune_transcript_search_test
}  // namespace vantle::bus
