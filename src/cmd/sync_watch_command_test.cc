/*
 * Tests the sync watch command two ways: in process, with a fake scan that records each Home it
 * was given and returns a chosen result, checking flags, the note, output and errors; and through
 * the built executable against the fake library service, where a projection made writable is
 * repaired by a watch pass and an intact root costs no request.
 */
#include "cmd/sync_watch_command.h"

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/dispatch.h"
#include "testing/cli_process.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace sync_watch_command_test {

// Everything one in-process run leaves behind; message() is empty on success so table rows can
// compare it with an empty expected error.
struct WatchRun {
  Status status = Ok();
  std::string out;
  std::string err;
  std::vector<std::string> homes;  // the Home of every scan that ran
  std::string message() const { return status ? "" : status.error().message(); }
};

// Runs the command with a scan that appends options.Home to homes and returns answer, which
// defaults to an all-zero result; homes stays empty when the command fails before scanning.
WatchRun RunWatch(const std::vector<std::string>& args,
                  Result<sync::RecoveryScanResult> answer = sync::RecoveryScanResult{}) {
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  WatchRun run;
  run.status = runSyncWatch(cli, args,
                            [&](const Context&, const sync::SyncOptions& options)
                                -> Result<sync::RecoveryScanResult> {
                              run.homes.push_back(options.Home);
                              return answer;
                            });
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(SyncWatchCommandTest, FlagsNoteAndOutput) {
  const std::string note = std::string(kSyncWatchForegroundNote) + "\n";
  // A default RecoveryScanResult as printed: five counters, two-space indent, trailing newline.
  const std::string zeros =
      "{\n  \"checked\": 0,\n  \"projectionRefreshes\": 0,\n  \"snapshotRefreshes\": 0,\n"
      "  \"recoveriesPreserved\": 0,\n  \"notModified\": 0\n}\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err, error;
    std::vector<std::string> homes;
  };
  // With no --home the scan still runs, with an empty Home; a positional argument fails before the
  // note or the scan, so err, out and homes stay empty.
  const std::vector<Case> cases = {
      {{"--once", "--home", "/h"}, zeros, "", "", {"/h"}},
      {{}, zeros, note, "", {""}},
      {{"--home=/h2"}, zeros, note, "", {"/h2"}},
      {{"--once", "extra"}, "", "", "sync watch does not accept positional arguments", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    WatchRun r = RunWatch(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.message(), c.error);
    EXPECT_EQ(r.homes, c.homes);
  }

  // A failing scan's message becomes the command's error, with nothing on standard output.
  WatchRun failed = RunWatch({"--once"}, Fail("boom"));
  EXPECT_EQ(failed.message(), "boom");
  EXPECT_EQ(failed.out, "");

  // An unknown flag fails in the flag set, whose message and usage go to standard error before any
  // scan.
  WatchRun flag = RunWatch({"--bogus"});
  EXPECT_FALSE(flag.status);
  EXPECT_TRUE(flag.err.starts_with("flag provided but not defined: -bogus\n"
                                   "Usage of vantle sync watch:\n"))
      << flag.err;
  EXPECT_TRUE(flag.homes.empty());
}

// The executable against the fake: a made-writable projection is put back
// from the service, then an intact root costs no request.
TEST(SyncWatchCommandTest, WatchOnceRepairsThroughTheExecutable) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = "vsk.watch"});
  testing::ServePlanLibrary(api);
  const testing::SyncHome h(tmp.path(), api, "R");
  ASSERT_NO_FATAL_FAILURE(h.LogIn("vsk.watch", h.BaseConfig()));
  const std::string& home = h.home;
  const std::string plan = h.root + "/My Files/Plan.md";
  testing::CLIResult once = testing::RunVantle({"sync", "once", "--home", home});
  ASSERT_EQ(once.exitCode, 0) << once.err;
  const std::string bytes = testing::ReadFileOrEmpty(plan);
  // Requests made so far, so the watch's own requests can be counted after it.
  const size_t passRequests = api.Requests().size();

  // Making the read-only projection writable is what the watch's dirty scan detects.
  ASSERT_EQ(::chmod(plan.c_str(), 0644), 0);
  testing::CLIResult watch = testing::RunVantle({"sync", "watch", "--once", "--home", home});
  EXPECT_EQ(watch.exitCode, 0) << watch.err;
  EXPECT_EQ(watch.err, "");
  EXPECT_EQ(watch.out,
            "{\n  \"checked\": 1,\n  \"projectionRefreshes\": 1,\n  \"snapshotRefreshes\": 0,\n"
            "  \"recoveriesPreserved\": 0,\n  \"notModified\": 0\n}\n");
  const std::vector<testing::RecordedSyncRequest> requests = api.Requests();
  // The repair fetches plan twice: first conditionally on the stored ETag, then without one.
  ASSERT_EQ(requests.size(), passRequests + 2);
  EXPECT_EQ(requests[passRequests].Line(), "GET /docs/plan?projection=library-sync");
  EXPECT_EQ(requests[passRequests].Header("If-None-Match"), "\"e3\"");
  EXPECT_EQ(requests[passRequests + 1].Line(), "GET /docs/plan?projection=library-sync");
  EXPECT_EQ(requests[passRequests + 1].Header("If-None-Match"), "");
  struct stat st{};
  ASSERT_EQ(::lstat(plan.c_str(), &st), 0);
  // The projection is read-only again with its bytes unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(testing::ReadFileOrEmpty(plan), bytes);

  testing::CLIResult again = testing::RunVantle({"sync", "watch", "--once", "--home", home});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out,
            "{\n  \"checked\": 1,\n  \"projectionRefreshes\": 0,\n  \"snapshotRefreshes\": 0,\n"
            "  \"recoveriesPreserved\": 0,\n  \"notModified\": 0\n}\n");
  // An intact root is checked but causes no refresh and no request.
  EXPECT_EQ(api.Requests().size(), passRequests + 2);

  // Without --once the note comes first on standard error; the scan still runs.
  testing::CLIResult bare = testing::RunVantle({"sync", "watch", "--home", home});
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(bare.err, std::string(kSyncWatchForegroundNote) + "\n");
  EXPECT_EQ(bare.out, again.out);

  // A home never logged in fails with the configuration's read error.
  testing::CLIResult fresh =
      testing::RunVantle({"sync", "watch", "--once", "--home", tmp.Join("fresh")});
  EXPECT_EQ(fresh.exitCode, 1);
  EXPECT_EQ(fresh.out, "");
  EXPECT_NE(fresh.err.find("config.json"), std::string::npos) << fresh.err;
}

}  // namespace sync_watch_command_test
}  // namespace vantle::cmd
