/*
 * Tests writeRootFiles on a fresh root inside a temporary folder. Each Write opens the state on a
 * fake clock, runs one pass and closes the state again, and Ops reads back whatever operations the
 * journal still holds. The cases cover the first guide and marker, what later passes keep, when
 * the guide is rewritten, and which markers and paths are refused with nothing written.
 */
#include "sync/root_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace root_files_test {

using testing::ModeOf;

class RootFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prepares the root the way a caller of writeRootFiles must before any pass.
    ASSERT_TRUE(ensureSafeRoot(root));
    config.Version = 1;
    config.BaseURL = "https://vantle.test";
    config.Root = root;
    config.HumanID = "hum_1";
    config.ConfigGeneration = 3;
  }
  // Each pass gets a fresh state that is closed before returning, so Ops and later passes see the
  // database exactly as the pass left it.
  Status Write() {
    Result<syncState> state = openSyncState(paths, clock);
    if (!state) return Fail(state.error());
    Status written = writeRootFiles(*state, root, config, paths);
    (void)state->Close();
    return written;
  }
  // The journal's operations as "kind state path".
  std::vector<std::string> Ops() {
    syncState state = *openSyncState(paths, clock);
    std::vector<std::string> out;
    // Ordering by start time, then id, lists the operations in the order they began.
    Statement st = *state.db().Prepare("SELECT kind, state, path FROM sync_ops ORDER BY started_at, id");
    while (*st.Step()) {
      out.push_back(*st.ColumnText(0) + " " + *st.ColumnText(1) + " " + *st.ColumnText(2));
    }
    return out;
  }
  std::string Outcome(const Status& s) { return s ? "ok" : s.error().message(); }

  testing::TempDir tmp;
  bus::Paths paths = *bus::ResolvePaths(tmp.Join("home"));
  std::string root = tmp.Join("Vantle Docs");
  std::string marker = root + "/.vantle-sync-root.json";
  std::string readme = root + "/README.md";
  Config config;
  // Half a second past the whole second, so the tests can see that marker times are cut to whole
  // seconds.
  Time start = *ParseRFC3339("2026-01-02T03:04:05.5Z");
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(start);
};

TEST_F(RootFilesTest, FirstPassWritesTheGuideAndAMarkerOfNineSortedKeys) {
  ASSERT_EQ(Outcome(Write()), "ok");
  EXPECT_EQ(testing::ReadFileOrEmpty(readme), rootReadmeContent);
  EXPECT_EQ(ModeOf(readme), 0644u);
  EXPECT_EQ(ModeOf(marker), 0600u);
  // The guide's write was journalled and, finished, left nothing behind.
  EXPECT_TRUE(Ops().empty());
  EXPECT_TRUE(std::filesystem::is_empty(paths.Home + "/sync/ops"));

  // Recomputes the uuid from the root and the clock's start count, the same seed the writer uses.
  const std::string uuid =
      "root_" + shortStableSuffix(root + ":" + std::to_string(start.time_since_epoch().count()));
  EXPECT_EQ(testing::ReadFileOrEmpty(marker),
            "{\n"
            "  \"base_url_hash\": \"" + Sha256Hex("https://vantle.test") + "\",\n"
            "  \"config_generation\": 3,\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"human_id_hash\": \"" + Sha256Hex("hum_1") + "\",\n"
            "  \"managed_by\": \"vantle sync\",\n"
            "  \"root_uuid\": \"" + uuid + "\",\n"
            "  \"schema_version\": 1,\n"
            "  \"state_home_id\": \"" + Sha256Hex(paths.Home) + "\",\n"
            "  \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
            "}\n");
  // The marker written is one the root checks accept.
  EXPECT_EQ(Outcome(validateRootOwnership(root, config, paths)), "ok");
}

TEST_F(RootFilesTest, LaterPassKeepsCreationIdentityAndUnknownKeys) {
  ASSERT_EQ(Outcome(Write()), "ok");
  SortedJSON first = *readJSONObject(marker);
  // A key written by hand, which the next pass must keep.
  first["note"] = "kept";
  ASSERT_TRUE(writeJSON0600(marker, first));
  clock->Advance(std::chrono::hours(1));
  config.ConfigGeneration = 4;

  ASSERT_EQ(Outcome(Write()), "ok");
  SortedJSON second = *readJSONObject(marker);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(second["root_uuid"], first["root_uuid"]);
  EXPECT_EQ(second["note"], "kept");
  EXPECT_EQ(second["updated_at"], "2026-01-02T04:04:05Z");
  EXPECT_EQ(second["config_generation"], 4);
  // The nine written keys plus "note".
  EXPECT_EQ(second.size(), 10u);
}

TEST_F(RootFilesTest, GuideIsRewrittenOnlyWhileGenerated) {
  struct Case {
    std::string label;
    std::optional<std::string> before;  // none: missing
    std::string after;
    bool rewritten;
    mode_t mode;
  };
  std::string edited(rootReadmeContent);
  // Index 2 is the first letter of the heading; changing its case makes the guide the user's own.
  edited[2] = 'v';
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::string(rootReadmeContent), true, 0644},
      // Already the current text: left in place, only its mode set.
      {"current", std::string(rootReadmeContent), std::string(rootReadmeContent), false, 0644},
      {"earlier", std::string(rootReadmeContentWithRecover), std::string(rootReadmeContent), true,
       0644},
      {"one character changed", edited, edited, false, 0600},
      {"empty", "", "", false, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(readme);
    // Written 0600, so a case ending 0644 shows that the guide was treated as generated.
    if (c.before) testing::WriteFileOrDie(readme, *c.before, 0600);
    // When the guide is missing, lstat fails and before stays zeroed, so its st_ino of 0 differs
    // from the new file's.
    struct stat before {};
    (void)::lstat(readme.c_str(), &before);
    clock->Advance(std::chrono::seconds(1));  // a new operation id
    ASSERT_EQ(Outcome(Write()), "ok");
    EXPECT_EQ(testing::ReadFileOrEmpty(readme), c.after);
    EXPECT_EQ(ModeOf(readme), c.mode);
    // A journalled write puts a new file in place; either way the journal is
    // left empty.
    struct stat after {};
    ASSERT_EQ(::lstat(readme.c_str(), &after), 0);
    // A rewritten guide has a new inode. A kept guide keeps its inode, including the current-text
    // case whose mode changes.
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    EXPECT_TRUE(Ops().empty());
  }
  // 13 and 10 lines, the last one empty.
  EXPECT_EQ(std::count(rootReadmeContent.begin(), rootReadmeContent.end(), '\n'), 12);
  EXPECT_EQ(std::count(rootReadmeContentWithRecover.begin(), rootReadmeContentWithRecover.end(),
                       '\n'),
            9);
  // The earlier text still counts as generated.
  EXPECT_TRUE(isGeneratedRootReadme(rootReadmeContentWithRecover));
  EXPECT_FALSE(isGeneratedRootReadme(edited));
}

TEST_F(RootFilesTest, RefusedMarkersAndUnsafePathsWriteNothing) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another manager",
       [&] { testing::WriteFileOrDie(marker, R"({"managed_by":"someone"})"); },
       "sync root marker exists but is not managed by vantle sync"},
      {"no manager", [&] { testing::WriteFileOrDie(marker, R"({"note":1})"); },
       "sync root marker exists but is not managed by vantle sync"},
      {"another state home",
       [&] {
         // The manager is right but the state_home_id is foreign, so validateRootMarker's mismatch
         // text comes back.
         testing::WriteFileOrDie(marker,
                                 R"({"managed_by":"vantle sync","state_home_id":"other"})");
       },
       "sync root belongs to a different account, server, or VANTLE_HOME (state_home_id "
       "mismatch)"},
      {"not JSON", [&] { testing::WriteFileOrDie(marker, "{"); },
       "decode " + marker + ": invalid JSON"},
      {"a link",
       [&] {
         // The link's target is a well-formed marker; the refusal comes from the link itself.
         testing::WriteFileOrDie(tmp.Join("elsewhere.json"), R"({"managed_by":"vantle sync"})");
         std::filesystem::create_symlink(tmp.Join("elsewhere.json"), marker);
       },
       "managed path refuses symlink: " + marker},
      {"guide is a folder", [&] { std::filesystem::create_directory(readme); },
       "managed path target is not a regular file: " + readme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all also clears the folder left by the folder case.
    std::filesystem::remove_all(marker);
    std::filesystem::remove_all(readme);
    c.prepare();
    // Empty when the case wrote no marker, so the check also catches a marker created by a failed
    // pass.
    const std::string markerBefore = testing::ReadFileOrEmpty(marker);
    EXPECT_EQ(Outcome(Write()), c.error);
    EXPECT_EQ(testing::ReadFileOrEmpty(marker), markerBefore);
    // In the folder case the guide path is that folder. In every other case the marker fails
    // before the guide is read, so no guide appears.
    if (c.label != "guide is a folder") {
      EXPECT_FALSE(std::filesystem::exists(readme));
    }
  }
  // After every refusal, the journal holds no operations.
  EXPECT_TRUE(Ops().empty());
}

}  // namespace root_files_test
}  // namespace vantle::sync
