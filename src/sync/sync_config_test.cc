/*
 * Tests that the sync configuration and credentials records encode with a fixed key order, come
 * back unchanged after a write and a read, and are refused with the stated messages. The fixture
 * resolves a state home inside a temporary folder and creates its sync folder. Each test then
 * fills sync/config.json or sync/credentials.json either with raw text or through the real
 * writers. The last test checks that the daemon's local-sync readers accept a configuration
 * written by configJSON and writeJSON0600.
 */
#include "sync/sync_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "sync/brain_projection.h"
#include "sync/local_sync_env.h"
#include "sync/sync_files.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace sync_config_test {

// A time with all nine fraction digits, so the round trip shows that nanoseconds survive both
// encoding and decoding.
const Time kLogin = *ParseRFC3339("2026-03-04T05:06:07.123456789Z");

class SyncConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = *bus::ResolvePaths(tmp_.Join("home"));
    // The sync folder is made here so that WriteSync can write into it by path before any real
    // writer has run.
    std::filesystem::create_directories(paths_.Home + "/sync");
  }
  void WriteSync(const std::string& name, const std::string& text) {
    testing::WriteFileOrDie(paths_.Home + "/sync/" + name, text, 0600);
  }
  // Turns a result into "ok" or its error message, so one column of a case table can hold both
  // success and failure.
  static std::string Outcome(const Result<Config>& r) { return r ? "ok" : r.error().message(); }
  static std::string Outcome(const Result<Credentials>& r) {
    return r ? "ok" : r.error().message();
  }

  // The configuration login writes.
  Config LoginConfig(const std::string& root) const {
    // Mirrors what login writes: version 1, ManualOnly true beside BackgroundSync false, and both
    // IDs set, so the test can clear them to check that empty IDs are left out.
    Config c;
    c.Version = 1;
    c.BaseURL = "https://api.example.test";
    c.Root = root;
    c.Scope = std::string(kLibrarySyncScope);
    c.ScopeLabel = std::string(kLibrarySyncScopeLabel);
    c.HumanID = "agent_1";
    c.KeyID = "key_9";
    c.ConfigGeneration = 3;
    c.ConfiguredAt = kLogin;
    c.BackgroundSync = false;
    c.ManualOnly = true;
    c.LiveSyncEnabled = false;
    return c;
  }

  testing::TempDir tmp_;
  bus::Paths paths_;
};

TEST_F(SyncConfigTest, WrittenFormKeepsTheKeyOrder) {
  Config c = LoginConfig("/r");
  // The exact compact encoding pins down configJSON's key order, the nine-digit time text and how
  // the booleans are spelled.
  EXPECT_EQ(EncodeJSON(configJSON(c)),
            R"({"version":1,"base_url":"https://api.example.test","root":"/r",)"
            R"("scope":"library-sync:read:kestrune-brains",)"
            R"("scope_label":"My Files, Shared With Me, Team Wiki, and Kestrune brains",)"
            R"("human_id":"agent_1","key_id":"key_9","config_generation":3,)"
            R"("configured_at":"2026-03-04T05:06:07.123456789Z","background_sync":false,)"
            R"("manual_only":true,"live_sync_enabled":false})");
  // Once cleared, the IDs are left out of the object entirely rather than written as empty
  // strings.
  c.HumanID.clear();
  c.KeyID.clear();
  EXPECT_EQ(configJSON(c).contains("human_id"), false);
  EXPECT_EQ(configJSON(c).contains("key_id"), false);
  // The aggregate is built in member order: version, api_key, created_at.
  EXPECT_EQ(EncodeJSON(credentialsJSON({1, "vsk.a.b.c", kLogin})),
            R"({"version":1,"api_key":"vsk.a.b.c","created_at":"2026-03-04T05:06:07.123456789Z"})");
}

TEST_F(SyncConfigTest, ReadsBackWhatIsWritten) {
  Config c = LoginConfig(tmp_.Join("Vantle Docs"));
  // Both files go through the private writer. Re-encoding the record that is read back must give
  // the same text as the original, which compares every field, the nanoseconds of ConfiguredAt
  // included.
  ASSERT_TRUE(writeJSON0600(configPath(paths_), configJSON(c)));
  ASSERT_TRUE(writeJSON0600(credentialsPath(paths_), credentialsJSON({1, "vsk.a.b.c", kLogin})));
  Result<Config> read = readConfig(paths_);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(EncodeJSON(configJSON(*read)), EncodeJSON(configJSON(c)));
  Result<Credentials> creds = readCredentials(paths_);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->APIKey, "vsk.a.b.c");
  EXPECT_EQ(creds->CreatedAt, kLogin);
}

TEST_F(SyncConfigTest, ConfigurationRefusals) {
  // With nothing written yet, the not-exist error passes through unchanged, and callers read it as
  // sync not configured.
  Result<Config> missing = readConfig(paths_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT)) << "not configured";

  const std::string path = configPath(paths_);
  struct Case {
    std::string text;
    std::string message;
  };
  // Unknown keys, nulls and a negative version all decode, since there is no lower version bound;
  // among versions only 2 and above is refused. An integer field refuses 2.0 as well as 1.5, and a
  // time must be RFC 3339 text, so a number fails too.
  const std::vector<Case> cases = {
      {R"({"root":"/r"})", "ok"},
      {R"({"version":1,"extra":{"x":[1]}})", "ok"},
      {R"({"version":null,"root":null})", "ok"},
      {R"({"version":-3})", "ok"},
      {R"({"version":2})", "sync config was written by a newer vantle binary"},
      {R"({"version":17})", "sync config was written by a newer vantle binary"},
      {R"({"version":"1"})", "decode " + path + ": invalid \"version\""},
      {R"({"version":1.5})", "decode " + path + ": invalid \"version\""},
      {R"({"root":7})", "decode " + path + ": invalid \"root\""},
      {R"({"background_sync":"true"})", "decode " + path + ": invalid \"background_sync\""},
      {R"({"config_generation":2.0})", "decode " + path + ": invalid \"config_generation\""},
      {R"({"configured_at":"yesterday"})", "decode " + path + ": invalid \"configured_at\""},
      {R"({"configured_at":0})", "decode " + path + ": invalid \"configured_at\""},
      {"[1]", "decode " + path + ": not a JSON object"},
      {"{", "decode " + path + ": invalid JSON"},
  };
  // Each case overwrites the same file, so no case depends on what an earlier one left; the input
  // text is attached to any mismatch.
  for (const Case& c : cases) {
    WriteSync("config.json", c.text);
    EXPECT_EQ(Outcome(readConfig(paths_)), c.message) << c.text;
  }
}

TEST_F(SyncConfigTest, CredentialsRefusals) {
  // The credentials reader passes the not-exist error on just as the configuration reader does.
  EXPECT_TRUE(readCredentials(paths_).error().IsErrno(ENOENT));
  const std::string path = credentialsPath(paths_);
  struct Case {
    std::string text;
    std::string message;
  };
  // The credentials version is never checked, so 7 is accepted, but its type still is. An empty,
  // absent or null api_key all end in the same missing message, while an api_key of the wrong type
  // already fails at decoding.
  const std::vector<Case> cases = {
      {R"({"version":7,"api_key":"vsk.a.b.c"})", "ok"},
      {R"({"api_key":"vsk.a.b.c","created_at":null})", "ok"},
      {R"({"version":1,"api_key":""})", "sync credentials are missing api_key"},
      {R"({"version":1})", "sync credentials are missing api_key"},
      {R"({"api_key":null})", "sync credentials are missing api_key"},
      {R"({"api_key":["vsk"]})", "decode " + path + ": invalid \"api_key\""},
      {R"({"api_key":"k","version":"7"})", "decode " + path + ": invalid \"version\""},
  };
  for (const Case& c : cases) {
    WriteSync("credentials.json", c.text);
    EXPECT_EQ(Outcome(readCredentials(paths_)), c.message) << c.text;
  }
}

TEST_F(SyncConfigTest, TheDaemonsReadersReadAWrittenConfiguration) {
  const std::string root = tmp_.Join("Vantle Docs");
  std::filesystem::create_directories(root);
  Config c = LoginConfig(root);
  // Background sync is turned on and manual-only off, so the daemon's decoder is shown reading the
  // flags rather than their defaults.
  c.BackgroundSync = true;
  c.ManualOnly = false;
  ASSERT_TRUE(writeJSON0600(configPath(paths_), configJSON(c)));

  // The daemon's decoder takes bytes, not a path, so the file is read here first.
  Result<bus::localSyncRuntimeConfig> decoded =
      bus::decodeLocalSyncRuntimeConfig(testing::ReadFileOrEmpty(configPath(paths_)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Root, root);
  EXPECT_EQ(decoded->KeyID, "key_9");
  EXPECT_TRUE(decoded->BackgroundSync);
  EXPECT_FALSE(decoded->LiveSyncEnabled);
  EXPECT_EQ(*bus::readLocalSyncRoot(paths_), root);

  // The clock is fixed at the login time. For this configuration the environment names the root, a
  // read-only projection and periodic freshness.
  FakeClock clock(kLogin);
  EXPECT_EQ(bus::localSyncRuntimeEnv(paths_, clock),
            (std::vector<std::string>{"VANTLE_LOCAL_SYNC=1", "VANTLE_LOCAL_SYNC_ROOT=" + root,
                                      "VANTLE_LOCAL_SYNC_MODE=read-only-projection",
                                      "VANTLE_LOCAL_SYNC_FRESHNESS=periodic"}));
}

}  // namespace sync_config_test
}  // namespace vantle::sync
