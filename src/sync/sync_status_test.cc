/*
 * Tests ReadStatus, syncStatusJSON and the two switches against a real home in a temporary
 * directory. StatusHome resolves the home's paths and, through Configure, writes a configuration
 * at generation 1 with manual-only on. Each test therefore starts from either no configuration or
 * that one. The tests check the exact JSON text and key order, the fallbacks when the database or
 * the unsupported-section file is bad, and the switch values and generation after a run of switch
 * calls.
 */
#include "sync/sync_status.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "sync/full_pass.h"
#include "sync/recoveries.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_state.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace sync_status_test {

// Collects keys in iteration order, which for OrderedJSON is insertion order, so comparing the
// lists checks the order as well as the set.
std::vector<std::string> StatusKeys(const OrderedJSON& json) {
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  return keys;
}

struct StatusHome {
  explicit StatusHome(const std::string& dir) : home(dir), paths(*bus::ResolvePaths(dir)) {}
  void Configure() {
    // BackgroundSync and LiveSyncEnabled keep their defaults, which the configured JSON below
    // shows as false.
    Config config{.Version = 1,
                  .BaseURL = "https://sync.test",
                  .Root = "/r",
                  .Scope = std::string(kLibrarySyncScope),
                  .ScopeLabel = std::string(kLibrarySyncScopeLabel),
                  .HumanID = "agent_1",
                  .ConfigGeneration = 1,
                  .ConfiguredAt = *ParseRFC3339("2026-01-01T00:00:00Z"),
                  .ManualOnly = true};
    ASSERT_TRUE(writeJSON0600(configPath(paths), configJSON(config)));
  }
  std::string home;
  bus::Paths paths;
};

TEST(SyncStatusTest, UnconfiguredHomeHasNineKeys) {
  testing::TempDir tmp;
  StatusHome h(tmp.Join("home"));
  Result<SyncStatus> status = ReadStatus({.Home = h.home});
  ASSERT_TRUE(status);
  // Nine of the fifteen fields remain: root, baseUrl, scopeLabel and lastSyncAt are empty,
  // unsupportedSections is empty and configGeneration is 0, so those six are dropped.
  EXPECT_EQ(StatusKeys(syncStatusJSON(*status)),
            (std::vector<std::string>{"configured", "backgroundSync", "manualOnly", "home",
                                      "documents", "conflicts", "syncCapabilityVersion",
                                      "liveSyncEnabled", "reloadRequired"}));
  // The home is taken from h.paths.Home because ReadStatus reports the resolved path, not the text
  // it was given.
  EXPECT_EQ(EncodeJSON(syncStatusJSON(*status)),
            "{\"configured\":false,\"backgroundSync\":false,\"manualOnly\":true,\"home\":\"" +
                h.paths.Home +
                "\",\"documents\":0,\"conflicts\":0,\"syncCapabilityVersion\":3,"
                "\"liveSyncEnabled\":false,\"reloadRequired\":false}");

  // Switches on an unconfigured home fail and write nothing.
  for (bool live : {false, true}) {
    Status switched = live ? SetLiveSync(Context::Background(), true, {.Home = h.home})
                           : SetBackgroundSync(Context::Background(), true, {.Home = h.home});
    // Both switches read the configuration before writing, so on an unconfigured home each fails
    // with the not-exist error.
    ASSERT_FALSE(switched);
    EXPECT_TRUE(switched.error().IsErrno(ENOENT));
    // Empty text here checks that the failed switch did not create a configuration file.
    EXPECT_EQ(testing::ReadFileOrEmpty(configPath(h.paths)), "");
  }
}

TEST(SyncStatusTest, ConfiguredStatusAndItsFallbacks) {
  testing::TempDir tmp;
  StatusHome h(tmp.Join("home"));
  h.Configure();
  {
    // One placement and one preserved recovery in the database should give documents 1 and
    // conflicts 1 by the database path.
    syncState state = *openSyncState(h.paths);
    ASSERT_TRUE(state.upsertPlacement({.VisibleInstanceID = "vis_1", .Path = "/r/a.md"}));
    ASSERT_TRUE(preserveRecovery(state, "vis_1", "a", "/r/a.md", h.paths,
                                 kRecoveryLocalDirtyBeforeOverwrite, "edited"));
    ASSERT_TRUE(state.Close());
  }
  // The leading space and trailing newline check that ReadStatus trims the stamp.
  ASSERT_TRUE(writeFileInPlace(lastSyncAtPath(h.paths), " 2026-02-03T04:05:06Z\n"));
  ASSERT_TRUE(writeFileInPlace(unsupportedSectionsPath(h.paths), "[\"Team Wiki: later\"]"));
  Result<SyncStatus> status = ReadStatus({.Home = h.home});
  ASSERT_TRUE(status);
  // configGeneration 1 comes from Configure, and the scope label is the library-sync constant.
  EXPECT_EQ(EncodeJSON(syncStatusJSON(*status)),
            "{\"configured\":true,\"backgroundSync\":false,\"manualOnly\":true,\"home\":\"" +
                h.paths.Home +
                "\",\"root\":\"/r\",\"baseUrl\":\"https://sync.test\",\"scopeLabel\":\"My Files, "
                "Shared With Me, Team Wiki, and Kestrune brains\",\"lastSyncAt\":"
                "\"2026-02-03T04:05:06Z\",\"documents\":1,\"conflicts\":1,"
                "\"unsupportedSections\":[\"Team Wiki: later\"],\"syncCapabilityVersion\":3,"
                "\"configGeneration\":1,\"liveSyncEnabled\":false,\"reloadRequired\":false}");

  // Empty or malformed unsupported lists are left out.
  for (const std::string text : {"[]", "null", "{", "[1]"}) {
    // Covers an empty list, a non-array, text that does not parse, and a list holding a
    // non-string; each must leave Unsupported empty.
    ASSERT_TRUE(writeFileInPlace(unsupportedSectionsPath(h.paths), text));
    EXPECT_TRUE(ReadStatus({.Home = h.home})->Unsupported.empty()) << text;
  }

  // A database that will not open: the counts come from the files.
  ASSERT_TRUE(writeFileInPlace(h.home + "/sync/metadata/placements/a.json", "{}"));
  ASSERT_TRUE(writeFileInPlace(h.home + "/sync/metadata/placements/b.json", "{}"));
  // The database is overwritten with bytes that are not a database, and its side files are removed
  // so that opening fails and ReadStatus falls back to file counts.
  ASSERT_TRUE(atomicWriteFile(syncStatePath(h.paths), "not a database, not at all......", 0600));
  ::unlink((syncStatePath(h.paths) + "-wal").c_str());
  ::unlink((syncStatePath(h.paths) + "-shm").c_str());
  status = ReadStatus({.Home = h.home});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Documents, 2);
  // Conflicts stays 1 through the fallback because the recovery copy written above is still on
  // disk.
  EXPECT_EQ(status->Conflicts, 1);

  // A configuration that does not parse is an error.
  ASSERT_TRUE(writeFileInPlace(configPath(h.paths), "{"));
  // Unlike a missing configuration, one that does not parse fails the whole status.
  EXPECT_FALSE(ReadStatus({.Home = h.home}));
}

TEST(SyncStatusTest, SwitchesRaiseTheGeneration) {
  testing::TempDir tmp;
  StatusHome h(tmp.Join("home"));
  h.Configure();
  const Context ctx = Context::Background();
  // live picks which switch is called and on is its value; background, manual, liveOn and
  // generation are the expected configuration afterwards.
  struct Step {
    bool live;
    bool on;
    bool background, manual, liveOn;
    std::int64_t generation;
  };
  // Starting from generation 1, each call adds one. Two identical background-on calls still give 2
  // and then 3. Turning background off sets manual true and leaves live on. The last call turns
  // live off at 6.
  const std::vector<Step> steps = {
      {false, true, true, false, false, 2},  {false, true, true, false, false, 3},
      {true, true, true, false, true, 4},    {false, false, false, true, true, 5},
      {true, false, false, true, false, 6},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(s.live ? SetLiveSync(ctx, s.on, {.Home = h.home})
                       : SetBackgroundSync(ctx, s.on, {.Home = h.home}));
    Config config = *readConfig(h.paths);
    EXPECT_EQ(config.BackgroundSync, s.background);
    EXPECT_EQ(config.ManualOnly, s.manual);
    EXPECT_EQ(config.LiveSyncEnabled, s.liveOn);
    EXPECT_EQ(config.ConfigGeneration, s.generation);
    // An unchanged HumanID shows that the whole-file write keeps fields the switch does not touch.
    EXPECT_EQ(config.HumanID, "agent_1");
  }
}

}  // namespace sync_status_test
}  // namespace vantle::sync
