/*
 * Implements the sync test home. ServePlanLibrary loads the fake service with one document.
 * SyncHome wires together a home directory, resolved paths and a sync HTTP client built from the
 * fake's client settings. Its helpers write config and credentials, run a pass on the shared
 * ticking clock and read back the sync state. MirroredPlanHome chains these in order: serve the
 * library, log in with the scoped config, run one pass, then Mark, so NewRequests reports only
 * requests made after the mirror.
 */
#include "testing/sync_home_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/context.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "sync/sync_files.h"
#include "sync/sync_state.h"

namespace vantle::testing {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a symlink reports its own bits rather than its target's. Masking with 07777
  // drops the file-type bits and keeps permissions plus the setuid, setgid and sticky bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Time TickingClock::Start() { return *ParseRFC3339("2026-03-04T05:06:07Z"); }

void ServePlanLibrary(FakeLibrarySync& api, bool twoPlacements) {
  std::vector<FakeSection> sections = {{.ID = "my-files", .Label = "My Files"}};
  std::vector<SortedJSON> rows = {
      FakeLibrarySync::DocumentRow("vis_001", "my-files", "Plan", "plan", 3, Sha256Hex(kPlanBody))};
  // Both placements share slug, revision and body hash; only the id and section differ. A single
  // document is put either way.
  if (twoPlacements) {
    sections.push_back({.ID = "shared-with-me", .Label = "Shared With Me"});
    rows.push_back(FakeLibrarySync::DocumentRow("vis_002", "shared-with-me", "Plan", "plan", 3,
                                                Sha256Hex(kPlanBody)));
  }
  api.SetSections(sections);
  api.PutDocument(
      {.Slug = "plan", .Title = "Plan", .Markdown = kPlanBody, .Revision = 3, .ETag = "\"e3\""});
  api.SetRows(rows);
}

// Initializers follow member declaration order, so home is set before paths resolves it and api
// before client reads its settings.
SyncHome::SyncHome(const std::string& base, FakeLibrarySync& fake, const std::string& rootName,
                   std::chrono::seconds requestLimit)
    : api(fake),
      home(base + "/home"),
      root(base + "/" + rootName),
      paths(*bus::ResolvePaths(home)),
      client(std::make_shared<const sync::SyncHTTPClient>(
          std::make_shared<const HTTPClient>(api.ClientSettings()), requestLimit)) {}

sync::Config SyncHome::BaseConfig() const {
  return sync::Config{.Version = 1,
                      .BaseURL = api.BaseURL(),
                      .Root = root,
                      .ConfigGeneration = 1,
                      .ConfiguredAt = *ParseRFC3339("2026-01-01T00:00:00Z")};
}

sync::Config SyncHome::ScopedConfig() const {
  sync::Config config = BaseConfig();
  config.Scope = std::string(sync::kLibrarySyncScope);
  return config;
}

void SyncHome::WriteConfig(const sync::Config& config) const {
  ASSERT_TRUE(sync::writeJSON0600(sync::configPath(paths), sync::configJSON(config)));
}

void SyncHome::WriteCredentials(const sync::Credentials& credentials) const {
  ASSERT_TRUE(
      sync::writeJSON0600(sync::credentialsPath(paths), sync::credentialsJSON(credentials)));
}

void SyncHome::LogIn(const std::string& key, const sync::Config& config) const {
  WriteConfig(config);
  WriteCredentials({.Version = 1, .APIKey = key});
}

sync::SyncOptions SyncHome::Options() const {
  sync::SyncOptions options;
  options.Home = home;
  options.HTTPClient = client;
  return options;
}

Result<sync::OnceResult> SyncHome::Pass() const {
  // Every pass reads this home's single clock, which moves a second on at each reading, so two
  // passes never see the same time.
  return sync::OnceWithClock(Context::Background(), Options(), clock);
}

std::string SyncHome::Query(const std::string& sql) const {
  sync::syncState state = *sync::openSyncState(paths, clock);
  Statement st = *state.db().Prepare(sql);
  Result<bool> row = st.Step();
  std::string out = !row || !*row ? "<none>" : st.ColumnText(0).value_or("<null>");
  (void)state.Close();
  return out;
}

std::vector<std::string> SyncHome::NewRequests() const {
  std::vector<std::string> out;
  const std::vector<RecordedSyncRequest> all = api.Requests();
  // Starts at the count Mark stored, so requests before the last Mark are skipped. With seen still
  // 0, every request is listed.
  for (size_t i = seen; i < all.size(); ++i) {
    const std::string tag = all[i].Header("If-None-Match");
    // For example, a request sent with If-None-Match "e3" prints as its line plus ["e3"], and one
    // without the header prints as the bare line.
    out.push_back(all[i].Line() + (tag.empty() ? "" : " [" + tag + "]"));
  }
  return out;
}

MirroredPlanHome::MirroredPlanHome(const std::string& apiKey, bool twoPlacements)
    : SyncHomeScratch(apiKey), SyncHome(tmp.path(), fake) {
  ServePlanLibrary(api, twoPlacements);
  LogIn(apiKey, ScopedConfig());
  Result<sync::OnceResult> pass = Pass();
  EXPECT_TRUE(pass) << pass.error().message();
  Mark();
}

}  // namespace vantle::testing
