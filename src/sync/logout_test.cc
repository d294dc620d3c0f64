/*
 * Tests Logout against a fake library-sync server and a temporary state home built by LogoutWorld.
 * Each test configures the home, runs Logout with or without a local purge, then checks three
 * things: the JSON-encoded result, the requests the fake saw, and which files remain. Without a
 * purge, config and credentials go whatever the server answers, and a purge of a home that was
 * never configured is refused before any request. A second thread and a gate on the fake show that
 * the sync lock stays held while the revocation waits. The purge helpers removeGeneratedRootFiles,
 * removeEmptySyncDirs and removeEmptyDirTree are tested directly on a temporary root.
 */
#include "sync/logout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/private_file.h"
#include "base/timefmt.h"
#include "sync/agent_docs.h"
#include "sync/full_pass.h"
#include "sync/placement_metadata.h"
#include "sync/root_files.h"
#include "sync/root_safety.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_lock.h"
#include "sync/sync_state.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace logout_test {

// One key serves as both the fake's expected key and the stored credentials, so the fake accepts
// the Bearer header that the checks compare against.
constexpr char kLogoutKey[] = "vsk.logout";

// The parent is everything before the last '/', so path must contain one. A fatal ASSERT here
// returns only from this helper, not from the calling test.
void LogoutWrite(const std::string& path, const std::string& data) {
  ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(atomicWriteFile(path, data, 0644));
}

// A state home and a root beside it for the fake, with the login's request
// limit; Configure logs it in.
struct LogoutWorld : testing::SyncHome {
  LogoutWorld(const std::string& base, testing::FakeLibrarySync& fake)
      : testing::SyncHome(base, fake, "root", kSyncLoginRequestLimit) {}
  // withCredentials false leaves the home configured but without credentials, which is the "no
  // credentials" case. ManualOnly and HumanID are set on top of the fixture's base config.
  void Configure(bool withCredentials = true) {
    Config config = BaseConfig();
    config.HumanID = "agent_1";
    config.ManualOnly = true;
    ASSERT_NO_FATAL_FAILURE(WriteConfig(config));
    if (withCredentials) {
      ASSERT_NO_FATAL_FAILURE(WriteCredentials({.Version = 1, .APIKey = kLogoutKey}));
    }
  }
  // Only PurgeLocal differs from the fixture's options. result is filled in place, and the
  // returned Status reports success or the refusal message.
  Status Run(bool purge, LogoutResult& result) {
    SyncOptions options = Options();
    options.PurgeLocal = purge;
    return Logout(Context::Background(), options, result);
  }
};

TEST(SyncLogoutTest, WithoutPurge) {
  testing::TempDir tmp;
  // api serves only the refused purge after the loop; each loop case builds its own fake, so
  // request counts never carry from one case to the next.
  testing::FakeLibrarySync api({.APIKey = kLogoutKey});
  struct Case {
    std::string name;
    bool configured, credentials;
    int revokeStatus;
    std::string json;
    std::vector<std::string> requests;
  };
  const std::vector<std::string> revoke = {"DELETE /auth/library-sync/current-device"};
  // Fields: whether Configure runs, whether it writes credentials, the revoke status, the expected
  // result JSON and the expected request lines. A revocation is sent only when credentials exist.
  // A 401 still reports removed, only without serverRevoked.
  const std::vector<Case> cases = {
      {"never configured", false, false, 200, R"({"removed":false,"serverRevoked":false})", {}},
      {"no credentials", true, false, 200, R"({"removed":true,"serverRevoked":false})", {}},
      {"revoked", true, true, 200, R"({"removed":true,"serverRevoked":true})", revoke},
      {"revoke refused", true, true, 401, R"({"removed":true,"serverRevoked":false})", revoke},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLibrarySync fake({.APIKey = kLogoutKey});
    // The fake answers the revocation request with c.revokeStatus; cases that send no revocation
    // never see it.
    fake.SetRevokeReply(c.revokeStatus, "no");
    LogoutWorld world(tmp.Join(c.name), fake);
    if (c.configured) world.Configure(c.credentials);
    LogoutResult result;
    // Logout without purge succeeds in every case, even when the server refuses the revocation.
    ASSERT_TRUE(world.Run(false, result));
    EXPECT_EQ(EncodeJSON(logoutResultJSON(result)), c.json);
    EXPECT_EQ(fake.RequestLines(), c.requests);
    // Every request that reached the fake carried the stored key as a Bearer token.
    for (const auto& request : fake.Requests()) {
      EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + kLogoutKey);
    }
    // Config and credentials are gone after every case, whatever the server said; for "never
    // configured" they never existed.
    EXPECT_FALSE(testing::PathExists(configPath(world.paths)));
    EXPECT_FALSE(testing::PathExists(credentialsPath(world.paths)));
  }

  // A purge of a home never configured is refused and removes nothing.
  LogoutWorld world(tmp.Join("refused"), api);
  // Credentials alone, with no config, count as never configured: the purge is refused and even
  // these credentials are left in place.
  ASSERT_TRUE(writeJSON0600(credentialsPath(world.paths),
                            credentialsJSON({.Version = 1, .APIKey = kLogoutKey})));
  LogoutResult result;
  Status refused = world.Run(true, result);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot purge local projections because library sync is not configured");
  EXPECT_TRUE(testing::PathExists(credentialsPath(world.paths)));
  // The refusal happens before any request, so the shared fake saw nothing.
  EXPECT_TRUE(api.RequestLines().empty());
}

// True when the sync lock could be taken at this moment (and then releases it).
bool LogoutLockFree(const bus::Paths& paths) {
  // Opens the existing lock file without O_CREAT, so a missing file reports not free. flock locks
  // belong to the open file description, so this fresh descriptor conflicts even with a lock held
  // by another thread of this process. LOCK_NB fails at once instead of waiting.
  const int fd = ::open(syncLockPath(paths).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(SyncLogoutTest, TheLockIsHeldThroughTheRevocation) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kLogoutKey});
  // The gate holds back the fake's revocation reply until Open, freezing Logout mid-request on the
  // other thread.
  auto gate = std::make_shared<testing::FakeGate>();
  api.SetReply("DELETE", "/auth/library-sync/current-device", {.Status = 200, .Gate = gate});
  LogoutWorld world(tmp.path(), api);
  world.Configure();
  LogoutResult result;
  Status done = Ok();
  // done and result are written by the thread and read only after join.
  std::thread logout([&] { done = world.Run(false, result); });
  // Waits, for at most 20 seconds, until the gate holds the revocation request.
  ASSERT_TRUE(gate->WaitHeld(1, std::chrono::seconds(20)));
  // While the request is held, the lock is taken and the config still exists, so removal waits for
  // the server's answer.
  EXPECT_FALSE(LogoutLockFree(world.paths));
  EXPECT_TRUE(testing::PathExists(configPath(world.paths)));
  gate->Open();
  logout.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(result.ServerRevoked);
  // Once Logout returns, the lock is free again and the config is gone.
  EXPECT_TRUE(LogoutLockFree(world.paths));
  EXPECT_FALSE(testing::PathExists(configPath(world.paths)));
}

TEST(SyncLogoutTest, PurgeOfAMissingRootKeepsLastSyncAt) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kLogoutKey});
  LogoutWorld world(tmp.path(), api);
  world.Configure();
  // lastSyncAt is written directly; no pass has run, so the root is never created.
  ASSERT_TRUE(writeFileInPlace(lastSyncAtPath(world.paths), "2026-01-01T00:00:00Z\n"));
  {
    // A placement below the missing root; the purge must still empty the placement table.
    syncState state = *openSyncState(world.paths);
    ASSERT_TRUE(state.upsertPlacement({.VisibleInstanceID = "vis_1", .Path = world.root + "/a"}));
    ASSERT_TRUE(state.Close());
  }
  LogoutResult result;
  ASSERT_TRUE(world.Run(true, result));
  EXPECT_EQ(EncodeJSON(logoutResultJSON(result)),
            R"({"removed":true,"serverRevoked":true,"purgedLocal":true})");
  // With no root to purge, lastSyncAt survives, unlike the purge of a real root further down where
  // it is removed.
  EXPECT_TRUE(testing::PathExists(lastSyncAtPath(world.paths)));
  syncState state = *openSyncState(world.paths);
  EXPECT_EQ(state.countPlacements(), 0);
  (void)state.Close();
}

TEST(SyncLogoutTest, PurgeDeletesCleanProjectionsAndKeepsEdits) {
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = kLogoutKey});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  api.SetPublicDoc("/llms.txt", "index");
  // Names are ASCII and capitalised, so adding 32 lowers the first letter: 'P' (80) + 32 = 'p'
  // (112), making "Plan" into slug "plan".
  for (const std::string name : {"Plan", "Notes", "Gone"}) {
    const std::string body = "# " + name + "\n";
    std::string slug = name;
    slug[0] = static_cast<char>(slug[0] + 32);
    api.PutDocument({.Slug = slug, .Title = name, .Markdown = body});
    api.AddRow(testing::FakeLibrarySync::DocumentRow("vis_" + slug, "my-files", name, slug));
  }
  LogoutWorld world(tmp.path(), api);
  world.Configure();
  SyncOptions pass{.Home = world.home};
  pass.HTTPClient = world.client;
  // One full pass projects the three documents under My Files, giving the purge projections and
  // generated root files to remove.
  ASSERT_TRUE(Once(Context::Background(), pass));
  const std::string notes = world.root + "/My Files/Notes.md";
  // Makes Notes.md writable by its owner before the edit.
  ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
  LogoutWrite(notes, "edited\n");
  // Gone.md is deleted by hand, so it is neither a projection to remove nor a recovery.
  ASSERT_EQ(::unlink((world.root + "/My Files/Gone.md").c_str()), 0);

  LogoutResult result;
  ASSERT_TRUE(world.Run(true, result));
  // Only Plan.md is removed as an unedited projection; the edited Notes.md is kept as one
  // recovery; Gone.md counts in neither.
  EXPECT_EQ(EncodeJSON(logoutResultJSON(result)),
            R"({"removed":true,"serverRevoked":true,"purgedLocal":true,)"
            R"("projectionsRemoved":1,"recoveriesPreserved":1})");
  EXPECT_FALSE(testing::PathExists(world.root + "/My Files/Plan.md"));
  EXPECT_EQ(testing::ReadFileOrEmpty(notes), "edited\n");
  // Generated root files, placement metadata, the ops folder, lastSyncAt and the
  // unsupported-sections file all go, while the root folder itself stays.
  EXPECT_FALSE(testing::PathExists(world.root + "/README.md"));
  EXPECT_FALSE(testing::PathExists(rootMarkerPath(world.root)));
  EXPECT_FALSE(testing::PathExists(world.root + "/_Vantle Docs"));
  EXPECT_TRUE(testing::PathExists(world.root));
  EXPECT_FALSE(testing::PathExists(placementMetadataDir(world.paths)));
  EXPECT_FALSE(testing::PathExists(world.home + "/sync/ops"));
  EXPECT_FALSE(testing::PathExists(lastSyncAtPath(world.paths)));
  EXPECT_FALSE(testing::PathExists(unsupportedSectionsPath(world.paths)));
  syncState state = *openSyncState(world.paths);
  EXPECT_EQ(state.countPlacements(), 0);
  // The kept edit is recorded with its original path and reason local_dirty_before_purge.
  Result<std::vector<recoveryItem>> recoveries = state.listRecoveries(false);
  ASSERT_TRUE(recoveries);
  ASSERT_EQ(recoveries->size(), 1u);
  EXPECT_EQ((*recoveries)[0].Reason, "local_dirty_before_purge");
  EXPECT_EQ((*recoveries)[0].OriginalPath, notes);
  (void)state.Close();
}

TEST(SyncLogoutTest, GeneratedFilesGoOnlyWhenRecognised) {
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  ASSERT_TRUE(MkdirAll(root, 0755));
  // Two rounds on one root. The first uses generated files recognised by exact README content and
  // marker owner. The second uses near-copies (README plus a space, a marker owned by someone
  // else), which must stay.
  for (bool generated : {true, false}) {
    SCOPED_TRACE(generated);
    const std::string readme(generated ? rootReadmeContentWithRecover : rootReadmeContent);
    LogoutWrite(root + "/README.md", generated ? readme : readme + " ");
    LogoutWrite(rootMarkerPath(root),
                generated ? R"({"managed_by":"vantle sync"})" : R"({"managed_by":"someone"})");
    LogoutWrite(root + "/_Vantle Docs/.vantle-agent-docs.json",
                R"({"managed_by":"vantle sync","kind":"local-agent-docs"})");
    LogoutWrite(root + "/_Vantle Docs/llms.txt", "index");
    // A user file in the docs folder keeps the folder alive, even though its generated llms.txt
    // and manifest go.
    if (!generated) LogoutWrite(root + "/_Vantle Docs/mine.txt", "mine");
    ASSERT_TRUE(removeGeneratedRootFiles(root));
    EXPECT_EQ(testing::PathExists(root + "/README.md"), !generated);
    EXPECT_EQ(testing::PathExists(rootMarkerPath(root)), !generated);
    // The manifest with managed_by and kind local-agent-docs marks llms.txt as generated in both
    // rounds, whatever the README or marker look like.
    EXPECT_FALSE(testing::PathExists(root + "/_Vantle Docs/llms.txt"));
    EXPECT_FALSE(testing::PathExists(root + "/_Vantle Docs/.vantle-agent-docs.json"));
    EXPECT_EQ(testing::PathExists(root + "/_Vantle Docs/mine.txt"), !generated);
    EXPECT_EQ(testing::PathExists(root + "/_Vantle Docs"), !generated);
  }
  // A marker that does not parse stops the step.
  LogoutWrite(rootMarkerPath(root), "{");
  EXPECT_FALSE(removeGeneratedRootFiles(root));
  // A manifest of another kind leaves the folder alone.
  ::unlink(rootMarkerPath(root).c_str());
  LogoutWrite(root + "/_Vantle Docs/.vantle-agent-docs.json",
              R"({"managed_by":"vantle sync","kind":"other"})");
  // With the marker gone the call succeeds, and a manifest of another kind is left together with
  // its folder.
  ASSERT_TRUE(removeGeneratedRootFiles(root));
  EXPECT_TRUE(testing::PathExists(root + "/_Vantle Docs/.vantle-agent-docs.json"));
}

TEST(SyncLogoutTest, EmptyFoldersGoBottomUp) {
  testing::TempDir tmp;
  const std::string root = tmp.Join("root");
  // An empty chain: c, b and a go one after another, and then My Files itself.
  ASSERT_TRUE(MkdirAll(root + "/My Files/a/b/c", 0755));
  ASSERT_TRUE(MkdirAll(root + "/Team Wiki/x/y", 0755));
  // keep.md holds x and y up, while the empty z beside them goes.
  LogoutWrite(root + "/Team Wiki/x/y/keep.md", "keep");
  ASSERT_TRUE(MkdirAll(root + "/Team Wiki/z", 0755));
  ASSERT_TRUE(MkdirAll(tmp.Join("outside/empty"), 0755));
  // A symlink at the brain section folder's name points outside the root; the walk must not follow
  // it, so outside/empty survives.
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), (root + "/Kestrune").c_str()), 0);
  ASSERT_TRUE(MkdirAll(root + "/Shared With Me", 0755));
  // A link is not an empty folder, so it and Shared With Me stay.
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), (root + "/Shared With Me/link").c_str()), 0);
  removeEmptySyncDirs(root);
  EXPECT_FALSE(testing::PathExists(root + "/My Files"));
  EXPECT_TRUE(testing::PathExists(root + "/Team Wiki/x/y/keep.md"));
  EXPECT_FALSE(testing::PathExists(root + "/Team Wiki/z"));
  EXPECT_TRUE(testing::PathExists(tmp.Join("outside/empty")));
  EXPECT_TRUE(testing::PathExists(root + "/Shared With Me/link"));
  // The root itself is never removed, even when named as the folder.
  ASSERT_TRUE(MkdirAll(tmp.Join("bare"), 0755));
  // The same folder passed as both arguments: nothing is removed.
  removeEmptyDirTree(tmp.Join("bare"), tmp.Join("bare"));
  EXPECT_TRUE(testing::PathExists(tmp.Join("bare")));
}

}  // namespace logout_test
}  // namespace vantle::sync
