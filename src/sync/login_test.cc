/*
 * Tests Login and its helpers against an in-process fake of the library sync service. Each case
 * builds a state home and a root under a temp folder and runs Login through LoginWorld, with a
 * fixed clock and a client bound to the fake. It then inspects the written config.json and
 * credentials.json, the requests the fake recorded, and the placement state in the database and on
 * disk. Placement state is seeded with Place after a first login, so a second login shows whether
 * it was reset. The cases cover key forms, a verified login, refusals by the service, resets for
 * another root or account, the path with no configuration, and base URL trimming.
 */
#include "sync/login.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/timefmt.h"
#include "sync/library_requests.h"
#include "sync/placement_metadata.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_state.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace login_test {

// Builds a four-part key from the tag, the given agent id, key id "key_1" and a fixed secret;
// passing another agent makes the same key log in as another account.
std::string LoginKey(const std::string& agent = "agent_1") {
  return std::string(kLibrarySyncKeyTag) + "." + agent + ".key_1.s3cret";
}

// A state home and a root beside it, logged in against the fake.
struct LoginWorld {
  // paths is built from home, which is declared before it, so reordering the members would read an
  // empty home; the resolved paths are dereferenced without a check, so a home that cannot be
  // resolved aborts the test.
  explicit LoginWorld(const std::string& base, testing::FakeLibrarySync& fake)
      : api(fake), home(base + "/home"), root(base + "/root"), paths(*bus::ResolvePaths(home)) {}

  // BaseURL is given a trailing "/" so every login also goes through the base URL trimming; the
  // verified test expects config.json to hold the URL without it. The clock is passed so the
  // written times are fixed.
  Result<Config> Run(const std::string& key, const std::string& at_root, bool verify = true) {
    SyncOptions options;
    options.Home = home;
    options.Root = at_root;
    options.BaseURL = api.BaseURL() + "/";
    options.APIKey = key;
    options.HTTPClient = client;
    options.Verify = verify;
    return Login(Context::Background(), options, &clock);
  }

  // One placement row, its metadata file and one journal file.
  void Place(const std::string& path) {
    // The operation is begun but never finished, so it stays an unfinished sync operation with a
    // file under sync/ops; the reset tests count that file beside the placement row and the
    // metadata file.
    syncState state = *openSyncState(paths);
    placementMeta meta{.VisibleInstanceID = "vis_1", .Slug = "plan", .Path = path};
    ASSERT_TRUE(state.upsertPlacement(meta));
    ASSERT_TRUE(state.beginOp("write_projection", "vis_1", "plan", path, "snap_1"));
    ASSERT_TRUE(state.Close());
    ASSERT_TRUE(writePlacementMetadata(placementMetadataPath(paths, "vis_1"), meta));
  }
  std::int64_t Placements() {
    // The Close result is dropped because only the count is wanted.
    syncState state = *openSyncState(paths);
    std::int64_t n = state.countPlacements();
    (void)state.Close();
    return n;
  }

  testing::FakeLibrarySync& api;
  std::string home;
  std::string root;
  bus::Paths paths;
  // A fixed instant makes configured_at and created_at byte-exact in the file checks.
  FakeClock clock{*ParseRFC3339("2026-05-06T07:08:09Z")};
  // The client takes its settings from the fake, so requests reach it, and uses the login request
  // limit that Login applies.
  std::shared_ptr<const SyncHTTPClient> client = std::make_shared<const SyncHTTPClient>(
      std::make_shared<const HTTPClient>(api.ClientSettings()), kSyncLoginRequestLimit);
};

// Every key runs with Verify off, so only the form checks decide. A key without the tag and a dot
// gets the scoped-key text: "X" plus the rest of the tag differs only in its first character and
// still fails, and tag+"x" is not the tag. A tagged key with three parts, five parts or an empty
// part gets the form text. Both texts end with the same advice.
TEST(SyncLoginTest, KeyForms) {
  const std::string tag(kLibrarySyncKeyTag);
  const std::string again = "; copy a fresh setup command or run vantle sync login again";
  const std::string scoped = "library sync requires a scoped " + tag + " key" + again;
  const std::string form =
      "library sync API key must be " + tag + ".<agentId>.<keyId>.<secret>" + again;
  struct Case {
    std::string key;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"", "missing library sync API key"},
      {" \n\t", "missing library sync API key"},
      {"nonsense", scoped},
      {tag, scoped},
      {tag + "x.a.b.c", scoped},
      {"X" + tag.substr(1) + ".a.b.c", scoped},
      {tag + ".", form},
      {tag + ".a.b.c.d", form},
      {tag + "..b.c", form},
      {tag + ".a..c", form},
      {tag + ".a.b.", form},
      {tag + ".a.b", form},
      {"  " + LoginKey() + "\n", ""},
  };
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = LoginKey()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Every case reuses the same folder; a refused key must leave no config.json, and the one
    // accepted key comes last.
    LoginWorld world(tmp.Join("forms"), api);
    Result<Config> config = world.Run(c.key, world.root, /*verify=*/false);
    // An accepted key maps to "", so one comparison covers both outcomes.
    EXPECT_EQ(config ? "" : config.error().message(), c.error);
    if (!c.error.empty()) {
      EXPECT_FALSE(testing::PathExists(configPath(world.paths)));
      continue;
    }
    EXPECT_EQ(config->HumanID, "agent_1");
    EXPECT_EQ(config->KeyID, "key_1");
    // The accepted key had surrounding spaces and a newline; the stored key is the trimmed one.
    EXPECT_EQ(readCredentials(world.paths)->APIKey, LoginKey());
  }
  // Without Verify no request is made.
  EXPECT_TRUE(api.RequestLines().empty());

  // parseScopedKey trims on its own as well and yields the second and third parts.
  Result<scopedKeyParts> parts = parseScopedKey(" " + tag + ".hum.kid.sec ");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->AgentID, "hum");
  EXPECT_EQ(parts->KeyID, "kid");
}

// A verified login makes exactly two requests, the snapshot page and then the activation, each
// with the key as bearer.
TEST(SyncLoginTest, VerifiedLoginWritesBothFilesAndActivates) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = LoginKey()});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  LoginWorld world(tmp.path(), api);
  Result<Config> config = world.Run(LoginKey(), world.root);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(api.RequestLines(),
            (std::vector<std::string>{"GET /auth/library-sync/snapshot?v=2",
                                      "POST /auth/library-sync/current-device/activate"}));
  for (const auto& request : api.Requests()) {
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + LoginKey());
  }
  // The whole file is compared. base_url has lost the trailing slash, config_generation starts at
  // 1, the three switches start off or manual, and the scope label is fixed text, not the single
  // section the fake lists.
  EXPECT_EQ(testing::ReadFileOrEmpty(configPath(world.paths)),
            "{\n"
            "  \"version\": 1,\n"
            "  \"base_url\": \"" + api.BaseURL() + "\",\n"
            "  \"root\": \"" + world.root + "\",\n"
            "  \"scope\": \"library-sync:read:kestrune-brains\",\n"
            "  \"scope_label\": \"My Files, Shared With Me, Team Wiki, and Kestrune brains\",\n"
            "  \"human_id\": \"agent_1\",\n"
            "  \"key_id\": \"key_1\",\n"
            "  \"config_generation\": 1,\n"
            "  \"configured_at\": \"2026-05-06T07:08:09Z\",\n"
            "  \"background_sync\": false,\n"
            "  \"manual_only\": true,\n"
            "  \"live_sync_enabled\": false\n"
            "}\n");
  EXPECT_EQ(testing::ReadFileOrEmpty(credentialsPath(world.paths)),
            "{\n  \"version\": 1,\n  \"api_key\": \"" + LoginKey() +
                "\",\n  \"created_at\": \"2026-05-06T07:08:09Z\"\n}\n");
  // Both files are private to the owner.
  EXPECT_EQ(testing::ModeOf(configPath(world.paths)), 0600u);
  EXPECT_EQ(testing::ModeOf(credentialsPath(world.paths)), 0600u);

  // A second login raises the generation and turns the switches off again.
  Config switched = *readConfig(world.paths);
  // The switches are flipped on disk to show that the next login neither keeps them nor resets the
  // generation: 1 becomes 2.
  switched.BackgroundSync = true;
  switched.ManualOnly = false;
  switched.LiveSyncEnabled = true;
  ASSERT_TRUE(writeJSON0600(configPath(world.paths), configJSON(switched)));
  Result<Config> again = world.Run(LoginKey(), world.root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ConfigGeneration, 2);
  EXPECT_FALSE(again->BackgroundSync);
  EXPECT_TRUE(again->ManualOnly);
  EXPECT_FALSE(again->LiveSyncEnabled);
}

// Each case uses a fresh fake and folder. written tells whether the failure came after both files
// were written, which is true only for activation. rejected tells whether the error matches
// ErrLibrarySyncKeyRejected, which happens only for the 403 replies.
TEST(SyncLoginTest, RefusalsOfTheService) {
  testing::TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(testing::FakeLibrarySync&)> setup;
    std::string error;
    bool written;  // both files written before the failure
    bool rejected;  // the error tests as a refused key
  };
  // A refused activation uses the rejected-key text with the status and body, without the
  // "rejected the API key:" prefix that the snapshot refusal carries.
  const std::string activateText =
      "library sync login could not activate the persisted API key (HTTP 403): denied. The key "
      "may be expired, revoked, or copied from an old setup command; copy a fresh setup command "
      "or run vantle sync login again";
  const std::vector<Case> cases = {
      {"snapshot refused",
       [](testing::FakeLibrarySync& api) {
         api.SetReply("GET", "/auth/library-sync/snapshot", {.Status = 403, .Body = "denied"});
       },
       "library sync login rejected the API key: library sync key was rejected (HTTP 403): "
       "denied. The key may be expired, revoked, or copied from an old setup command; copy a "
       "fresh setup command or run vantle sync login again",
       false, true},
      {"snapshot failing",
       [](testing::FakeLibrarySync& api) {
         // The body " down \n" shows up trimmed as "down" in the message.
         api.SetReply("GET", "/auth/library-sync/snapshot", {.Status = 502, .Body = " down \n"});
       },
       "library sync login could not validate the API key: library sync snapshot failed: HTTP "
       "502 down",
       false, false},
      {"incomplete",
       [](testing::FakeLibrarySync& api) { api.SetSnapshotComplete(false); },
       "library sync login rejected the API key because the export snapshot is not complete; "
       "retry setup in a moment",
       false, false},
      {"not authoritative",
       [](testing::FakeLibrarySync& api) {
         // Only the second section is marked not authoritative. The error names it by Label and
         // carries its trimmed Reason.
         api.SetSections({{.ID = "my-files", .Label = "My Files"},
                          {.ID = "wiki", .Label = "Team Wiki", .Authoritative = false,
                           .Reason = " paging \n"}});
       },
       "library sync login rejected the API key because section \"Team Wiki\" is not "
       "authoritative: paging",
       false, false},
      {"activation refused",
       [](testing::FakeLibrarySync& api) { api.SetActivateReply(403, "denied"); }, activateText,
       true, true},
      {"activation failing",
       [](testing::FakeLibrarySync& api) { api.SetActivateReply(500, "oops"); },
       "library sync login could not activate the persisted API key: HTTP 500 oops", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLibrarySync api({.APIKey = LoginKey()});
    c.setup(api);
    LoginWorld world(tmp.Join(c.name), api);
    // Verify is on by default here, so the snapshot check and the activation both run.
    Result<Config> config = world.Run(LoginKey(), world.root);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
    EXPECT_EQ(config.error().Is(ErrLibrarySyncKeyRejected()), c.rejected);
    EXPECT_EQ(testing::PathExists(configPath(world.paths)), c.written);
    EXPECT_EQ(testing::PathExists(credentialsPath(world.paths)), c.written);
  }
}

// A first unverified login creates the configuration, Place records a file inside the root, and a
// second login changes the root or the agent. A reset empties the rows, the metadata files and the
// sync/ops files; both folders are expected at 0700 in every case.
TEST(SyncLoginTest, PlacementStateResetsForAnotherRootOrAccount) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = LoginKey()});
  struct Case {
    std::string name;
    bool otherRoot;
    std::string agent;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"same", false, "agent_1", false},
      {"other root", true, "agent_1", true},
      {"other agent", false, "agent_2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginWorld world(tmp.Join(c.name), api);
    ASSERT_TRUE(world.Run(LoginKey(), world.root, false));
    world.Place(world.root + "/My Files/Plan.md");
    // Appending "-2" gives a root that only shares a prefix with the old one, and it still counts
    // as a different root.
    const std::string root = c.otherRoot ? world.root + "-2" : world.root;
    ASSERT_TRUE(world.Run(LoginKey(c.agent), root, false));
    EXPECT_EQ(world.Placements(), c.reset ? 0 : 1);
    EXPECT_EQ(countMetadataFiles(placementMetadataDir(world.paths)), c.reset ? 0 : 1);
    EXPECT_EQ(countMetadataFiles(world.home + "/sync/ops"), c.reset ? 0 : 1);
    EXPECT_EQ(testing::ModeOf(placementMetadataDir(world.paths)), 0700u);
    EXPECT_EQ(testing::ModeOf(world.home + "/sync/ops"), 0700u);
  }

  // A previous configuration without human_id resets once.
  LoginWorld legacy(tmp.Join("legacy"), api);
  ASSERT_TRUE(legacy.Run(LoginKey(), legacy.root, false));
  Config old = *readConfig(legacy.paths);
  // An empty human_id differs from "agent_1", so the next login resets. That login writes human_id
  // again, so the following one with the same agent keeps the new placement.
  old.HumanID.clear();
  ASSERT_TRUE(writeJSON0600(configPath(legacy.paths), configJSON(old)));
  legacy.Place(legacy.root + "/My Files/Plan.md");
  ASSERT_TRUE(legacy.Run(LoginKey(), legacy.root, false));
  EXPECT_EQ(legacy.Placements(), 0);
  legacy.Place(legacy.root + "/My Files/Plan.md");
  ASSERT_TRUE(legacy.Run(LoginKey(), legacy.root, false));
  EXPECT_EQ(legacy.Placements(), 1);
}

// No login runs before Place, so there is no previous configuration and the decision falls to
// projectionStateEscapesRoot. A file under the root is kept; one under tmp, outside the root,
// causes a reset.
TEST(SyncLoginTest, WithoutConfigurationOnlyStateOutsideTheRootResets) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = LoginKey()});
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside);
    LoginWorld world(tmp.Join(outside ? "outside" : "inside"), api);
    world.Place(outside ? tmp.Join("elsewhere/Plan.md") : world.root + "/My Files/Plan.md");
    ASSERT_TRUE(world.Run(LoginKey(), world.root, false));
    EXPECT_EQ(world.Placements(), outside ? 0 : 1);
  }
  // Only a metadata file outside the root counts as well; an unparsable one
  // is skipped.
  LoginWorld world(tmp.Join("metadata"), api);
  // This home never logged in. The "junk" file holds a bare JSON string that is not placement
  // metadata, so it is skipped and the result is false; a parsable file whose path is outside the
  // root then turns it true.
  ASSERT_TRUE(writeJSON0600(placementMetadataPath(world.paths, "junk"), SortedJSON("x")));
  EXPECT_EQ(*projectionStateEscapesRoot(Context::Background(), world.root, world.paths), false);
  ASSERT_TRUE(writePlacementMetadata(placementMetadataPath(world.paths, "vis_9"),
                                     {.VisibleInstanceID = "vis_9", .Path = "/elsewhere/x.md"}));
  EXPECT_EQ(*projectionStateEscapesRoot(Context::Background(), world.root, world.paths), true);
}

TEST(SyncLoginTest, BaseURLSlashMeansTheDefault) {
  // "/" trims to nothing and so gives the default, like ""; every trailing slash goes, not only
  // the last.
  EXPECT_EQ(librarySyncBaseURL("/"), kDefaultBaseURL);
  EXPECT_EQ(librarySyncBaseURL(""), kDefaultBaseURL);
  EXPECT_EQ(librarySyncBaseURL("https://x.test//"), "https://x.test");
}

}  // namespace login_test
}  // namespace vantle::sync
