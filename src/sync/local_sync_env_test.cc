/*
 * Tests localSyncRuntimeEnv and localSyncOrientationPaths against a temporary home whose sync
 * folder the fixture writes into, with a fake clock fixed at kNow so the freshness windows are
 * exact. Each test is table-driven. Per case it removes or rewrites the relevant files, runs
 * Env(), and compares the whole ordered entry list built with SyncEntries, so an extra, missing or
 * reordered entry fails. The three tests cover the config gate, freshness from live-status.json,
 * and the checks on the docs manifest and index.
 */
#include "sync/local_sync_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace local_sync_env_test {

using std::chrono::seconds;

// Every window case is measured from this instant; the parse result is dereferenced directly, so
// the literal must stay valid RFC 3339.
const Time kNow = *ParseRFC3339("2026-03-04T05:06:07Z");

// The four entries localSyncRuntimeEnv emits first, in its fixed order; tests append the docs
// entry when they expect it.
std::vector<std::string> SyncEntries(const std::string& root, const std::string& freshness) {
  return {"VANTLE_LOCAL_SYNC=1", "VANTLE_LOCAL_SYNC_ROOT=" + root,
          "VANTLE_LOCAL_SYNC_MODE=read-only-projection",
          "VANTLE_LOCAL_SYNC_FRESHNESS=" + freshness};
}

// A Vantle home with an empty sync directory and a clock standing at kNow.
class LocalSyncEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    // mkdir fails on an existing directory, so SetUp relies on tmp_ being a fresh directory for
    // each test.
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_ + "/sync").c_str(), 0700), 0);
    paths_ = *ResolvePaths(home_);
  }

  void WriteSync(const std::string& name, const std::string& bytes) {
    testing::WriteFileOrDie(home_ + "/sync/" + name, bytes);
  }

  void WriteConfig(const std::string& root, bool background = true, bool live = true,
                   std::optional<std::string> key_id = std::nullopt) {
    // generation is never read by the decoder and shows that unknown keys are ignored; key_id is
    // added only when given, so the absent case is covered too.
    OrderedJSON doc = {{"root", root},
                       {"background_sync", background},
                       {"live_sync_enabled", live},
                       {"generation", 4}};
    if (key_id) doc["key_id"] = *key_id;
    WriteSync("config.json", EncodeJSON(doc));
  }

  std::vector<std::string> Env() { return localSyncRuntimeEnv(paths_, clock_); }

  testing::TempDir tmp_;
  std::string home_;
  Paths paths_;
  // FakeClock holds kNow across calls, so every freshness check in a test sees the same now.
  FakeClock clock_{kNow};
};

TEST_F(LocalSyncEnvTest, NoEntriesWithoutUsableConfig) {
  struct Case {
    std::string label;
    std::optional<std::string> config;  // nullopt: no file
  };
  // Every case must end with no entries and both orientation roots empty, since orientation is
  // derived from those same entries.
  const std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"not json", "{\"root\":"},
      {"not an object", "[\"/x/Docs\"]"},
      {"no root", R"({"background_sync":true})"},
      {"blank root", R"({"root":"  \t"})"},
      {"root of the wrong type", R"({"root":7})"},
      {"flag of the wrong type", R"({"root":"/x/Docs","background_sync":"yes"})"},
      {"key id of the wrong type", R"({"root":"/x/Docs","key_id":3})"},
      // The root reaches the environment of runtimes: only a safe absolute
      // path is passed on.
      {"relative root", R"({"root":"x/Docs"})"},
      {"root with a newline", R"({"root":"/x/Do\ncs"})"},
      {"root with NUL", R"({"root":"/x/Do\u0000cs"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink((home_ + "/sync/config.json").c_str());
    // The unlink just above removes the previous case's file, so the no-file case really has none.
    if (c.config) WriteSync("config.json", *c.config);
    EXPECT_TRUE(Env().empty());
    localSyncOrientation o = localSyncOrientationPaths(paths_, clock_);
    EXPECT_EQ(o.DocsRoot, "");
    EXPECT_EQ(o.SyncRoot, "");
  }
}

TEST_F(LocalSyncEnvTest, FreshnessFollowsLiveStatus) {
  struct Case {
    std::string label;
    bool background = true;
    bool live = true;
    std::optional<std::string> config_key = "key_1";
    std::optional<std::string> status;  // nullopt: no file
    std::string freshness;
  };
  // Builds a status with an unknown extra key and a trailing newline; the live cases show that
  // neither breaks decoding.
  auto status = [](const std::string& state, const std::string& root,
                   std::optional<std::string> key, Time updated) {
    OrderedJSON doc = {{"state", state},
                       {"root", root},
                       {"updated_at", FormatRFC3339Trimmed(updated)},
                       {"extra", {1, 2}}};
    if (key) doc["key_id"] = *key;
    return EncodeJSON(doc) + "\n";
  };
  // 119 s old is inside the 120 s limit; it is reused by the cases that vary the config rather
  // than the status.
  const std::string connected = status("connected", "/x/Docs", "key_1", kNow - seconds(119));
  // The boundary cases pin the window: 120 s old and 30 s ahead are live, 121 s old and 31 s ahead
  // are periodic, because both bounds are inclusive. A time far in the past must come out
  // periodic, not wrap into the window. The offset time names the instant 60 s before kNow, so it
  // is live. A numeric updated_at fails decoding and gives periodic.
  const std::vector<Case> cases = {
      {"connected 119 s old", true, true, "key_1", connected, "live"},
      {"exactly 120 s old", true, true, "key_1",
       status("connected", "/x/Docs", "key_1", kNow - seconds(120)), "live"},
      {"121 s old", true, true, "key_1",
       status("connected", "/x/Docs", "key_1", kNow - seconds(121)), "periodic"},
      {"30 s ahead", true, true, "key_1",
       status("connected", "/x/Docs", "key_1", kNow + seconds(30)), "live"},
      {"31 s ahead", true, true, "key_1",
       status("connected", "/x/Docs", "key_1", kNow + seconds(31)), "periodic"},
      {"centuries old", true, true, "key_1",
       R"({"state":"connected","root":"/x/Docs","updated_at":"1700-01-01T00:00:00Z"})", "periodic"},
      {"live sync disabled", true, false, "key_1", connected, "periodic"},
      {"background sync off", false, true, "key_1", connected, "periodic"},
      {"disconnected", true, true, "key_1",
       status("disconnected", "/x/Docs", "key_1", kNow - seconds(5)), "periodic"},
      {"status root with trailing slash", true, true, "key_1",
       status("connected", "/x/Docs/", "key_1", kNow - seconds(5)), "live"},
      {"another root", true, true, "key_1",
       status("connected", "/y/Docs", "key_1", kNow - seconds(5)), "periodic"},
      {"key ids differ", true, true, "key_1",
       status("connected", "/x/Docs", "key_2", kNow - seconds(5)), "periodic"},
      {"status without key id", true, true, "key_1",
       status("connected", "/x/Docs", std::nullopt, kNow - seconds(5)), "live"},
      {"settings without key id", true, true, std::nullopt, connected, "live"},
      {"no status file", true, true, "key_1", std::nullopt, "periodic"},
      {"half-written status", true, true, "key_1", connected.substr(0, connected.size() / 2),
       "periodic"},
      {"updated_at not a time", true, true, "key_1",
       R"({"state":"connected","root":"/x/Docs","updated_at":"yesterday"})", "periodic"},
      {"updated_at of the wrong type", true, true, "key_1",
       R"({"state":"connected","root":"/x/Docs","updated_at":1772600767})", "periodic"},
      {"updated_at with an offset", true, true, "key_1",
       R"({"state":"connected","root":"/x/Docs","updated_at":"2026-03-04T07:05:07+02:00"})",
       "live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The config is rewritten each case because background, live and key vary; its root always
    // keeps a trailing slash, while most status roots do not.
    WriteConfig("/x/Docs/", c.background, c.live, c.config_key);
    ::unlink((home_ + "/sync/live-status.json").c_str());
    // The status file is unlinked first, so the no-file case sees none and every other case sees
    // only its own bytes.
    if (c.status) WriteSync("live-status.json", *c.status);
    // The stored root keeps its trailing slash; the entries give it cleaned.
    EXPECT_EQ(Env(), SyncEntries("/x/Docs", c.freshness));
  }
}

// Every case starts from a fresh root holding the docs folder and a plain index file; arrange then
// changes the manifest or the index.
TEST_F(LocalSyncEnvTest, DocsRootNeedsManifestAndIndex) {
  const std::string root = tmp_.Join("Docs");
  const std::string docs = root + "/_Vantle Docs";
  const std::string manifest = docs + "/.vantle-agent-docs.json";
  const std::string index = docs + "/llms.txt";
  // The extra v key shows that the manifest check ignores unknown keys.
  const std::string good = R"({"managed_by":"vantle sync","kind":"local-agent-docs","v":2})";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    bool docs_root;
  };
  const std::vector<Case> cases = {
      {"valid", [&] { testing::WriteFileOrDie(manifest, good); }, true},
      {"manifest through a link",
       [&] {
         testing::WriteFileOrDie(root + "/real.json", good);
         // Links are followed for both the manifest and the index, so a symlinked file still
         // counts when its target is a regular file.
         ASSERT_EQ(::symlink((root + "/real.json").c_str(), manifest.c_str()), 0);
       },
       true},
      {"index through a link",
       [&] {
         testing::WriteFileOrDie(manifest, good);
         ::unlink(index.c_str());
         testing::WriteFileOrDie(root + "/real.txt", "docs");
         ASSERT_EQ(::symlink((root + "/real.txt").c_str(), index.c_str()), 0);
       },
       true},
      {"no manifest", [] {}, false},
      {"another kind",
       [&] { testing::WriteFileOrDie(manifest, R"({"managed_by":"vantle sync","kind":"notes"})"); },
       false},
      {"numeric managed_by",
       [&] { testing::WriteFileOrDie(manifest, R"({"managed_by":1,"kind":"local-agent-docs"})"); },
       false},
      {"manifest not json", [&] { testing::WriteFileOrDie(manifest, good.substr(0, 20)); }, false},
      {"manifest is a directory", [&] { ASSERT_EQ(::mkdir(manifest.c_str(), 0700), 0); }, false},
      {"index is a directory",
       [&] {
         testing::WriteFileOrDie(manifest, good);
         ::unlink(index.c_str());
         // A directory where the index belongs fails the regular-file test even though the path
         // exists.
         ASSERT_EQ(::mkdir(index.c_str(), 0700), 0);
       },
       false},
      {"index missing",
       [&] {
         testing::WriteFileOrDie(manifest, good);
         ::unlink(index.c_str());
       },
       false},
  };
  // Background and live are both off, so freshness is always periodic and only the docs entry
  // varies; the trailing slash checks that the entries give the cleaned root.
  WriteConfig(root + "/", false, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all clears the previous case's files and links, so the mkdir calls below can succeed
    // again.
    std::filesystem::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(docs.c_str(), 0700), 0);
    testing::WriteFileOrDie(index, "docs");
    c.arrange();
    std::vector<std::string> want = SyncEntries(root, "periodic");
    if (c.docs_root) want.push_back("VANTLE_LOCAL_DOCS_ROOT=" + docs);
    EXPECT_EQ(Env(), want);
    localSyncOrientation o = localSyncOrientationPaths(paths_, clock_);
    EXPECT_EQ(o.SyncRoot, root);
    // DocsRoot is empty whenever the docs entry is absent, while SyncRoot is set in every case.
    EXPECT_EQ(o.DocsRoot, c.docs_root ? docs : "");
  }
}

}  // namespace local_sync_env_test
}  // namespace vantle::bus
