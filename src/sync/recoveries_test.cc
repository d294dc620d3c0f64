/*
 * Tests the recovery store. preserveRecovery and preserveRecoveryFromFile write an artifact
 * (.local.md), a state row and a JSON sidecar into recoveryDir, and take the files back out when a
 * step fails. ListRecoveries and Recover then read the rows back through the public API. Each test
 * builds a RecoveryHome, whose fake clock sets creation times and IDs; Save moves that clock on a
 * second before each save, so rows sort by time. Recover resolves its first argument as an ID, an
 * artifact path or an original path before it looks at the action word. The last tests cover the
 * copy path's naming, no-replace writes and the root's path checks.
 */
#include "sync/recoveries.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "sync/projection_file.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace recoveries_test {

// Dereferences the parse result unchecked, so this helper is only for well-formed literal times.
Time At(const char* text) { return *ParseRFC3339(text); }

using testing::ModeOf;

// A state home with the state database open on a clock that a test moves.
struct RecoveryHome {
  // tmp is declared before paths, so it is constructed first and tmp.Join is usable here;
  // reordering the fields would break that. The state is opened on the shared fake clock, so later
  // clock moves reach the state's timestamps.
  RecoveryHome() : paths(*bus::ResolvePaths(tmp.Join("home"))) {
    state = *openSyncState(paths, clock);
  }
  // Close errors are ignored. The destructor body runs before the members are destroyed, so the
  // database is closed before tmp removes its folder.
  ~RecoveryHome() { (void)state.Close(); }
  // Only the home is set; Recover and ListRecoveries find the config and the state database
  // through it.
  SyncOptions Options() const { return SyncOptions{.Home = paths.Home}; }
  // A sync configuration whose root is root, as a login writes it.
  void Configure(const std::string& root) const {
    // A failed ASSERT inside this void helper only returns from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_TRUE(
        writeJSON0600(configPath(paths), configJSON({.Version = 1,
                                                     .BaseURL = "https://vantle.test",
                                                     .Root = root,
                                                     .ConfigGeneration = 1,
                                                     .ConfiguredAt = At("2026-01-01T00:00:00Z")})));
  }
  // Saves content for visible at a time a second later than the last one.
  recoveryItem Save(const std::string& visible, const std::string& original,
                    const std::string& content,
                    const std::string& reason = "local_dirty_before_overwrite") {
    // The one-second step gives each save its own CreatedAt second and ID second. For example, the
    // first save in a home lands at 17:28:42.123456789Z.
    clock->Advance(std::chrono::seconds(1));
    EXPECT_TRUE(preserveRecovery(state, visible, "plan", original, paths, reason, content));
    // The last row of the full list, non-pending rows included, is taken as the save just made.
    std::vector<recoveryItem> all = *state.listRecoveries(true);
    return all.back();
  }
  testing::TempDir tmp;
  bus::Paths paths;
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(At("2026-12-13T17:28:41.123456789Z"));
  syncState state;
};

TEST(RecoveriesTest, PreserveWritesArtifactRowAndSidecar) {
  RecoveryHome h;
  // The explicit length keeps the embedded NUL and the bytes after it, so the artifact must be
  // written as raw bytes and not as a C string. The content also begins like a projection header.
  const std::string content = std::string("<!-- vantle:projection\nedited\n\0\xff tail", 37);
  recoveryItem item = h.Save("vis_001", "/r/My Files/Plan.md", content);

  // The ID is a prefix, then the save's UTC second in compact form, then a trailing number. The
  // second is 17:28:42 because Save moved the clock one second on from 17:28:41.
  EXPECT_TRUE(RE2::FullMatch(item.ID, R"(dmlzXzAwMQ-[0-9]{8}T[0-9]{6}Z-[0-9]+)")) << item.ID;
  EXPECT_TRUE(item.ID.starts_with("dmlzXzAwMQ-20261213T172842Z-")) << item.ID;
  EXPECT_EQ(item.ArtifactPath, recoveryDir(h.paths) + "/" + item.ID + ".local.md");
  EXPECT_EQ(item.VisibleID, "vis_001");
  EXPECT_EQ(item.OriginalPath, "/r/My Files/Plan.md");
  EXPECT_EQ(item.Status, "pending");
  EXPECT_EQ(FormatRFC3339Seconds(item.CreatedAt), "2026-12-13T17:28:42Z");
  EXPECT_EQ(testing::ReadFileOrEmpty(item.ArtifactPath), content);
  EXPECT_EQ(ModeOf(item.ArtifactPath), 0600u);

  const std::string sidecar = recoveryDir(h.paths) + "/" + item.ID + ".json";
  EXPECT_EQ(ModeOf(sidecar), 0600u);
  // The sidecar is pretty-printed with the keys in the order shown and a trailing newline. Its
  // createdAt keeps the nanoseconds, while the item's formatted CreatedAt is cut to seconds.
  EXPECT_EQ(testing::ReadFileOrEmpty(sidecar),
            "{\n"
            "  \"id\": \"" +
                item.ID +
                "\",\n"
                "  \"visibleInstanceId\": \"vis_001\",\n"
                "  \"slug\": \"plan\",\n"
                "  \"originalPath\": \"/r/My Files/Plan.md\",\n"
                "  \"artifactPath\": \"" +
                item.ArtifactPath +
                "\",\n"
                "  \"reason\": \"local_dirty_before_overwrite\",\n"
                "  \"status\": \"pending\",\n"
                "  \"createdAt\": \"2026-12-13T17:28:42.123456789Z\"\n"
                "}\n");

  // The public form: whole seconds, slug left out when empty.
  RecoveryItem pub = publicRecoveryItem(item);
  // Clearing the slug shows that the public JSON drops the key when it is empty, and that
  // createdAt there is whole seconds.
  pub.Slug.clear();
  EXPECT_EQ(EncodeJSON(recoveryItemJSON(pub)),
            "{\"id\":\"" + item.ID +
                "\",\"visibleInstanceId\":\"vis_001\",\"originalPath\":"
                "\"/r/My Files/Plan.md\",\"artifactPath\":\"" +
                item.ArtifactPath +
                "\",\"reason\":\"local_dirty_before_overwrite\",\"status\":\"pending\","
                "\"createdAt\":\"2026-12-13T17:28:42Z\"}");
}

TEST(RecoveriesTest, TwoSavesInOneSecondGetTwoArtifacts) {
  RecoveryHome h;
  // The clock does not move between these two saves, so both fall in the same second. Only the
  // trailing part of the ID keeps them apart, and neither file overwrites the other.
  ASSERT_TRUE(preserveRecovery(h.state, "vis_001", "", "/r/a.md", h.paths, "x", "one"));
  ASSERT_TRUE(preserveRecovery(h.state, "vis_001", "", "/r/a.md", h.paths, "x", "two"));
  std::vector<recoveryItem> all = *h.state.listRecoveries(true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].ID, all[1].ID);
  EXPECT_EQ(countMarkdownFiles(recoveryDir(h.paths)), 2);
  EXPECT_EQ(countMetadataFiles(recoveryDir(h.paths)), 2);
}

TEST(RecoveriesTest, FailedRowRemovesTheArtifact) {
  RecoveryHome h;
  // Without the table the row step fails, and neither the artifact nor the sidecar may be left in
  // the recovery folder.
  ASSERT_TRUE(h.state.db().Exec("DROP TABLE recoveries"));
  Status s = preserveRecovery(h.state, "vis_001", "", "/r/a.md", h.paths, "x", "body");
  ASSERT_FALSE(s);
  EXPECT_EQ(countMarkdownFiles(recoveryDir(h.paths)), 0);
  EXPECT_EQ(countMetadataFiles(recoveryDir(h.paths)), 0);
}

// A copy from an open file: every byte from the start (whatever the
// descriptor's offset), across pieces; a read error leaves nothing behind.
TEST(RecoveriesTest, PreserveFromAFileCopiesItWhole) {
  RecoveryHome h;
  // That is 614407 bytes. Each byte mixes its index with its 4096-byte block number, so a skipped,
  // repeated or reordered block changes what is compared.
  std::string content(600 * 1024 + 7, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
  const std::string original = h.tmp.Join("Plan.md");
  // The source is 0444, which shows that the artifact's 0600 is set by the copy and not taken over
  // from the source.
  testing::WriteFileOrDie(original, content, 0444);
  UniqueFd fd(::open(original.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The offset is moved to 1000 to prove that the copy reads from byte 0, not from the
  // descriptor's position.
  ASSERT_EQ(::lseek(fd.get(), 1000, SEEK_SET), 1000);
  ASSERT_TRUE(preserveRecoveryFromFile(h.state, "vis_001", "plan", original, h.paths,
                                       kRecoveryLocalDirtyBeforeOverwrite, fd.get()));
  std::vector<recoveryItem> all = *h.state.listRecoveries(true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].OriginalPath, original);
  EXPECT_EQ(all[0].Reason, kRecoveryLocalDirtyBeforeOverwrite);
  // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing 600 KiB.
  EXPECT_TRUE(testing::ReadFileOrEmpty(all[0].ArtifactPath) == content);
  EXPECT_EQ(ModeOf(all[0].ArtifactPath), 0600u);

  // A descriptor that cannot be read (a folder): the read error, and no
  // artifact, row or sidecar.
  UniqueFd dir(::open(h.tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status failed = preserveRecoveryFromFile(h.state, "vis_002", "", original, h.paths, "x",
                                           dir.get());
  ASSERT_FALSE(failed);
  // The error keeps the errno from reading a directory and names the original path, not the
  // descriptor.
  EXPECT_TRUE(failed.error().IsErrno(EISDIR)) << failed.error().message();
  EXPECT_EQ(failed.error().message().find("read " + original), 0u) << failed.error().message();
  // The counts are the ones left by the first save, so the failed copy added nothing.
  EXPECT_EQ(h.state.listRecoveries(true)->size(), 1u);
  EXPECT_EQ(countMarkdownFiles(recoveryDir(h.paths)), 1);
  EXPECT_EQ(countMetadataFiles(recoveryDir(h.paths)), 1);
}

TEST(RecoveriesTest, ListShowsPendingOldestFirst) {
  RecoveryHome h;
  recoveryItem first = h.Save("vis_001", "/r/a.md", "a");
  recoveryItem second = h.Save("vis_002", "/r/b.md", "b");
  recoveryItem third = h.Save("vis_003", "/r/c.md", "c");
  // Discarding the middle save checks that ListRecoveries drops non-pending rows and keeps the
  // rest in creation order.
  ASSERT_TRUE(h.state.setRecoveryStatus(second.ID, "discarded"));
  Result<std::vector<RecoveryItem>> listed = ListRecoveries(h.Options());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, first.ID);
  EXPECT_EQ((*listed)[1].ID, third.ID);
  // In the public form, CreatedAt is a whole-second RFC 3339 string.
  EXPECT_EQ((*listed)[1].CreatedAt, FormatRFC3339Seconds(third.CreatedAt));
}

TEST(RecoveriesTest, ArgumentAndLookupErrorsComeInOrder) {
  RecoveryHome h;
  recoveryItem item = h.Save("vis_001", "/r/a.md", "a");
  // Text of only spaces, tabs or newlines counts as missing, and this check runs before any
  // lookup.
  for (const char* blank : {"", "  \t", "\n"}) {
    Result<RecoverResult> r = Recover(blank, "show", h.Options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing recovery id or path");
  }
  // An unknown id fails at the lookup, before the action word is looked at.
  Result<RecoverResult> unknown = Recover("nope", "open", h.Options());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrRecoveryNotFound()));
  // The text is matched as given, untrimmed.
  EXPECT_FALSE(Recover(" " + item.ID, "show", h.Options()));

  // With a known ID, the action word is checked next, and "open" is not one of the accepted
  // actions.
  Result<RecoverResult> open = Recover(item.ID, "open", h.Options());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "unknown recovery action \"open\"");

  // The artifact path resolves to the same recovery as its ID, and show reports only the id and
  // artifactPath.
  Result<RecoverResult> shown = Recover(item.ArtifactPath, "show", h.Options());
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(EncodeJSON(recoverResultJSON(*shown)),
            "{\"id\":\"" + item.ID + "\",\"artifactPath\":\"" + item.ArtifactPath + "\"}");
}

TEST(RecoveriesTest, OriginalPathPicksTheNewest) {
  RecoveryHome h;
  // The saves land at :42, :43 and :44. The :43 save wins among the rows for /r/a.md, even though
  // the vis_002 save at :44 is newer overall.
  h.Save("vis_001", "/r/a.md", "old");
  recoveryItem newest = h.Save("vis_001", "/r/a.md", "new");
  h.Save("vis_002", "/r/b.md", "other");
  Result<RecoverResult> r = Recover("/r/a.md", "show", h.Options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, newest.ID);
}

TEST(RecoveriesTest, DiffShowsBothBodies) {
  RecoveryHome h;
  std::filesystem::create_directories(h.tmp.Join("root"));
  const std::string original = h.tmp.Join("root/Plan.md");
  // The revision and the 64-character hash fill the header, so renderProjectionFile yields a
  // complete file: header plus body.
  const projectionResponse p{.Slug = "plan",
                             .Markdown = "current body\n",
                             .Revision = 3,
                             .ContentHash = std::string(64, 'a')};
  const std::string current = renderProjectionFile("https://vantle.test", p, snapshotRow{});
  std::string edited = current;
  // 12 is the length of "current body". Only the body changes; the header stays as rendered.
  edited.replace(edited.find("current body"), 12, "my own edit");
  testing::WriteFileOrDie(original, current, 0444);
  recoveryItem item = h.Save("vis_001", original, edited);

  Result<RecoverResult> diff = Recover(item.ID, "diff", h.Options());
  ASSERT_TRUE(diff) << diff.error().message();
  // Neither body carries the projection header. The current body, read from the file at the
  // original path, is followed by one extra newline before the "@@ recovered" line.
  EXPECT_EQ(diff->Diff, "--- " + original + "\n+++ " + item.ArtifactPath +
                            "\n@@\ncurrent body\n\n@@ recovered\nmy own edit\n");

  // The projection gone: an empty current body.
  std::filesystem::remove(original);
  diff = Recover(item.ID, "diff", h.Options());
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->Diff, "--- " + original + "\n+++ " + item.ArtifactPath +
                            "\n@@\n\n@@ recovered\nmy own edit\n");

  // An artifact gone is an error.
  std::filesystem::remove(item.ArtifactPath);
  diff = Recover(item.ID, "diff", h.Options());
  ASSERT_FALSE(diff);
  EXPECT_TRUE(diff.error().IsErrno(ENOENT)) << diff.error().message();
}

// The paths come from the service's document names: their controls are
// escaped; the bodies are the user's bytes and stay as they are.
TEST(RecoveriesTest, DiffEscapesControlsInItsPathLinesOnly) {
  // The literal is split because \x takes every hex digit that follows it; written as one literal,
  // \x85a and \x9b2 would each be read as a single escape.
  const std::string controls =
      "\x7f\xc2\x85"
      "a\xc2\x9b"
      "2J\x1b[2J\n";
  EXPECT_EQ(simpleRecoveryDiff("/r/Notes" + controls + ".md", "/h/a" + controls + ".local.md",
                               "now " + controls, "mine " + controls),
            "--- /r/Notes\\x7f\\u0085a\\u009b2J\\x1b[2J\\n.md\n"
            "+++ /h/a\\x7f\\u0085a\\u009b2J\\x1b[2J\\n.local.md\n"
            "@@\nnow " +
                controls + "\n@@ recovered\nmine " + controls);
}

TEST(RecoveriesTest, CopyNextToOriginalNeverReplaces) {
  RecoveryHome h;
  // The root is configured so that the copy target lies inside it.
  ASSERT_NO_FATAL_FAILURE(h.Configure(h.tmp.Join("root")));
  const std::string original = h.tmp.Join("root/My Files/Plan.md");
  recoveryItem item = h.Save("vis_001", original, "first edit");

  Result<RecoverResult> copied = Recover(item.ID, "copy-next-to-original", h.Options());
  ASSERT_TRUE(copied) << copied.error().message();
  // The name keeps the stem, adds ".recovered-" and 8 lowercase hex digits, and keeps the .md
  // extension.
  EXPECT_TRUE(RE2::FullMatch(
      copied->OutputPath,
      RE2::QuoteMeta(h.tmp.Join("root/My Files/Plan.recovered-")) + "[0-9a-f]{8}\\.md"))
      << copied->OutputPath;
  EXPECT_EQ(copied->OutputPath, recoveryCopyPath(original, item.ID));
  EXPECT_EQ(testing::ReadFileOrEmpty(copied->OutputPath), "first edit");
  EXPECT_EQ(ModeOf(copied->OutputPath), 0600u);
  // The missing "My Files" folder is created 0755, while the copy itself is 0600.
  EXPECT_EQ(ModeOf(h.tmp.Join("root/My Files")), 0755u);

  // The artifact is changed so that the second attempt is shown to fail on the existing target,
  // whatever the bytes.
  testing::WriteFileOrDie(item.ArtifactPath, "changed artifact", 0600);
  Result<RecoverResult> again = Recover(item.ID, "copy-next-to-original", h.Options());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().IsErrno(EEXIST)) << again.error().message();
  EXPECT_EQ(testing::ReadFileOrEmpty(copied->OutputPath), "first edit");
  // Copying leaves the recovery pending.
  EXPECT_EQ(ListRecoveries(h.Options())->size(), 1u);
}

TEST(RecoveriesTest, DiscardMarksRowAndRemovesArtifact) {
  RecoveryHome h;
  recoveryItem kept = h.Save("vis_001", "/r/a.md", "a");
  recoveryItem gone = h.Save("vis_002", "/r/b.md", "b");
  std::filesystem::remove(gone.ArtifactPath);  // deleted by hand

  // Both discards succeed, the second even though its artifact was already removed.
  for (const recoveryItem& item : {kept, gone}) {
    Result<RecoverResult> r = Recover(item.ID, "discard", h.Options());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Discarded);
    EXPECT_EQ(EncodeJSON(recoverResultJSON(*r)), "{\"id\":\"" + item.ID + "\",\"artifactPath\":\"" +
                                                     item.ArtifactPath + "\",\"discarded\":true}");
    EXPECT_FALSE(std::filesystem::exists(item.ArtifactPath));
    const std::string sidecar = recoveryDir(h.paths) + "/" + item.ID + ".json";
    // Discard changes only the row; the sidecar still records pending.
    EXPECT_EQ((*readJSONObject(sidecar))["status"], "pending");
  }
  EXPECT_TRUE(ListRecoveries(h.Options())->empty());
  std::vector<recoveryItem> all = *h.state.listRecoveries(true);
  for (const recoveryItem& item : all) EXPECT_EQ(item.Status, "discarded");
  // No artifact remains for either recovery.
  EXPECT_EQ(countMarkdownFiles(recoveryDir(h.paths)), 0);
  // A discarded recovery can still be found.
  EXPECT_TRUE(Recover(kept.ID, "show", h.Options()));
}

TEST(RecoveriesTest, CopyPaths) {
  const struct {
    const char* original;
    const char* id;
    std::string want;
  } cases[] = {
      {"/root/My Files/Plan.md", "r1",
       "/root/My Files/Plan.recovered-" + shortStableSuffix("r1") + ".md"},
      {"/root/Notes", "r2", "/root/Notes.recovered-" + shortStableSuffix("r2") + ".md"},
      {"/root/a.b/Notes", "r3", "/root/a.b/Notes.recovered-" + shortStableSuffix("r3") + ".md"},
      {"/root/x.tar.gz", "r4", "/root/x.tar.recovered-" + shortStableSuffix("r4") + ".gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recoveryCopyPath(c.original, c.id), c.want) << c.original;
  }
}

TEST(RecoveriesTest, WriteFileNoReplace) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("a/b/new.md");
  // The file gets the requested 0640, and its missing parent folders are created 0755.
  ASSERT_EQ(testing::OutcomeOf(writeFileNoReplace(path, "data", 0640)), "ok");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "data");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(ModeOf(tmp.Join("a/b")), 0755u);
  // The second write fails with EEXIST and leaves the first bytes in place.
  Status again = writeFileNoReplace(path, "other", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().IsErrno(EEXIST));
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "data");
}

TEST(RecoveriesTest, CopyNextToOriginalIsCheckedLikeEveryPathOfTheRoot) {
  // h.Pass runs one sync pass against h.api, whose documents the test changes.
  testing::MirroredPlanHome h("vsk.recover-key");
  // An edit of the projection, saved as a recovery when a changed document
  // replaces it.
  ASSERT_EQ(::unlink(h.Plan().c_str()), 0);
  testing::WriteFileOrDie(h.Plan(), "my own words\n", 0644);
  h.api.ChangeDocument("plan", "# Plan\n\nSecond draft.\n");
  Result<OnceResult> pass = h.Pass();
  ASSERT_EQ(testing::OutcomeOf(pass), "ok");
  ASSERT_EQ(pass->RecoveriesPreserved, 1);
  Result<std::vector<RecoveryItem>> saved = ListRecoveries(h.Options());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  const RecoveryItem item = saved->front();
  ASSERT_EQ(item.OriginalPath, h.Plan());

  // A link planted in place of the folder: the copy would land outside the
  // root, in the folder the link names.
  const std::string outside = h.tmp.Join("outside");
  std::filesystem::create_directory(outside);
  std::filesystem::rename(h.root + "/My Files", h.tmp.Join("moved"));
  // The real folder is moved aside and a directory link to a folder outside the root takes its
  // name.
  std::filesystem::create_directory_symlink(outside, h.root + "/My Files");
  Result<RecoverResult> copied = Recover(item.ID, "copy-next-to-original", h.Options());
  // The refusal names the link, and nothing is written in the folder it points to.
  EXPECT_EQ(testing::OutcomeOf(copied), "managed path refuses symlink: " + h.root + "/My Files");
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  // A copy outside the configured root is refused too.
  std::filesystem::remove(h.root + "/My Files");
  std::filesystem::rename(h.tmp.Join("moved"), h.root + "/My Files");
  // Only Root changes, so the unchanged original path, and the copy path derived from it, now lie
  // outside the configured root.
  sync::Config moved = h.ScopedConfig();
  moved.Root = h.tmp.Join("other root");
  ASSERT_NO_FATAL_FAILURE(h.WriteConfig(moved));
  copied = Recover(item.ID, "copy-next-to-original", h.Options());
  // The path named is the computed copy path, not the original path.
  EXPECT_EQ(testing::OutcomeOf(copied),
            "managed path escapes sync root: " + recoveryCopyPath(item.OriginalPath, item.ID));

  // Checked and written when the way is safe.
  ASSERT_NO_FATAL_FAILURE(h.WriteConfig(h.ScopedConfig()));
  // With the scoped config restored and the real folder back, the same request passes the checks
  // and writes the copy.
  copied = Recover(item.ID, "copy-next-to-original", h.Options());
  ASSERT_EQ(testing::OutcomeOf(copied), "ok");
  EXPECT_EQ(testing::ReadFileOrEmpty(copied->OutputPath), "my own words\n");
  EXPECT_EQ(DirName(copied->OutputPath), h.root + "/My Files");
}

}  // namespace recoveries_test
}  // namespace vantle::sync
