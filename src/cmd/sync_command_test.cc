#include "cmd/sync_command.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "cmd/dispatch.h"
#include "home/paths.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "testing/cli_process.h"
#include "testing/fake_library_sync.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace {

struct SyncRun {
  Status status = Ok();
  std::string out;
  std::string err;
  std::vector<std::string> homes;  // the Home of every pass that ran
  // The process's view: the exit text of a failure.
  std::string message() const { return status ? "" : status.error().message(); }
};

SyncRun RunSync(const std::vector<std::string>& args, Result<sync::OnceResult> answer = {}) {
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  SyncRun run;
  SyncCommandOps ops;
  ops.Once = [&](const Context&, const sync::SyncOptions& options) -> Result<sync::OnceResult> {
    run.homes.push_back(options.Home);
    return answer;
  };
  run.status = runSyncWith(cli, args, ops);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(SyncCommandTest, UsageHasFourteenLinesWithTheDefaultBaseURL) {
  const std::string usage = syncUsage();
  std::vector<std::string> lines;
  std::istringstream in(usage);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_FALSE(usage.ends_with("\n"));
  const std::string base(kDefaultBaseURL);
  EXPECT_EQ(lines[0], "Usage:");
  EXPECT_EQ(lines[1], "  vantle sync login [--base-url " + base + "] [--root ~/Vantle\\ Docs]");
  EXPECT_EQ(lines[2], "  vantle sync login --api-key-stdin [--base-url " + base +
                          "] [--root ~/Vantle\\ Docs]");
  EXPECT_EQ(lines[3], "  VANTLE_LIBRARY_SYNC_KEY=... vantle sync login --api-key-env [--base-url " +
                          base + "] [--root ~/Vantle\\ Docs]");
  EXPECT_EQ(lines[4], "  vantle sync once");
  EXPECT_EQ(lines[8],
            "  vantle sync recover <path|recovery-id> [--diff|--copy-next-to-original|--discard]");
  EXPECT_EQ(lines[13], "  vantle sync logout [--purge-local]");
}

TEST(SyncCommandTest, DispatchWords) {
  const std::string usage = syncUsage();
  struct Case {
    std::vector<std::string> args;
    std::string out;                 // standard output
    std::string error;               // the command's error, "" for success
    std::vector<std::string> homes;  // the passes that ran
  };
  const std::string nothing = "{\n  \"root\": \"\",\n  \"snapshotId\": \"\",\n  \"scopeLabel\": "
                              "\"\",\n  \"documentsWritten\": 0,\n  \"documentsRemoved\": 0,\n  "
                              "\"recoveriesPreserved\": 0,\n  \"unsupportedSections\": null\n}\n";
  const std::vector<Case> cases = {
      {{"help"}, usage + "\n", "", {}},
      {{"-h", "ignored"}, usage + "\n", "", {}},
      {{"--help"}, usage + "\n", "", {}},
      {{}, nothing, "", {""}},
      {{"--home", "/h"}, nothing, "", {"/h"}},
      {{"--home=/h2"}, nothing, "", {"/h2"}},
      {{"once", "--home", "/h3"}, nothing, "", {"/h3"}},
      {{"once", "extra"}, "", "sync once does not accept positional arguments", {}},
      {{"--home", "/h", "extra"}, "", "sync once does not accept positional arguments", {}},
      {{"add", "x.md"},
       "",
       "vantle sync add is deprecated for library sync; add or share the document in Vantle, "
       "then run vantle sync once",
       {}},
      {{"repair"},
       "",
       "vantle sync repair is not available for read-only library sync; run vantle sync once to "
       "reconcile projections",
       {}},
      {{"bogus", "--home", "/h"}, "", "unknown sync command \"bogus\"\n\n" + usage, {}},
      {{"", "once"}, "", "unknown sync command \"\"\n\n" + usage, {}},
      {{"Once"}, "", "unknown sync command \"Once\"\n\n" + usage, {}},
      {{"status", "--json"}, "", "sync status is not available in this build", {}},
      {{"logout"}, "", "sync logout is not available in this build", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SyncRun r = RunSync(c.args, sync::OnceResult{});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.message(), c.error);
    EXPECT_EQ(r.homes, c.homes);
  }
}

TEST(SyncCommandTest, OncePrintsTheResultInItsKeyOrderOrFails) {
  sync::OnceResult result{.Root = "/r",
                          .SnapshotID = "snap_1",
                          .ScopeLabel = "My Files <all>",
                          .DocumentsWritten = 2,
                          .DocumentsRemoved = 1,
                          .RecoveriesPreserved = 1,
                          .UnsupportedSections = {"Team Wiki", "Z: later"}};
  SyncRun r = RunSync({"once"}, result);
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(r.out,
            "{\n"
            "  \"root\": \"/r\",\n"
            "  \"snapshotId\": \"snap_1\",\n"
            "  \"scopeLabel\": \"My Files \\u003call\\u003e\",\n"
            "  \"documentsWritten\": 2,\n"
            "  \"documentsRemoved\": 1,\n"
            "  \"recoveriesPreserved\": 1,\n"
            "  \"unsupportedSections\": [\n"
            "    \"Team Wiki\",\n"
            "    \"Z: later\"\n"
            "  ]\n"
            "}\n");

  SyncRun failed = RunSync({}, Fail("library sync snapshot is not complete; refusing to mirror "
                                    "a partial generation"));
  EXPECT_EQ(failed.message(),
            "library sync snapshot is not complete; refusing to mirror a partial generation");
  EXPECT_EQ(failed.out, "");

  // A flag error prints the flag set's usage and runs nothing.
  SyncRun flag = RunSync({"--bogus"});
  EXPECT_FALSE(flag.status);
  EXPECT_TRUE(flag.err.starts_with("flag provided but not defined: -bogus\n"
                                   "Usage of vantle sync once:\n"))
      << flag.err;
  EXPECT_TRUE(flag.homes.empty());
}

TEST(SyncCommandTest, ThroughTheEntry) {
  std::ostringstream out, err;
  EXPECT_EQ(cmd::Run({"sync", "add"}, out, err, Environment::Fixed({})), 1);
  EXPECT_EQ(err.str(),
            "vantle sync add is deprecated for library sync; add or share the document in Vantle, "
            "then run vantle sync once\n");
  std::ostringstream out2, err2;
  EXPECT_EQ(cmd::Run({"sync", "bogus"}, out2, err2, Environment::Fixed({})), 1);
  EXPECT_EQ(err2.str(), "unknown sync command \"bogus\"\n\n" + syncUsage() + "\n");
  EXPECT_EQ(out2.str(), "");
  std::ostringstream out3, err3;
  EXPECT_EQ(cmd::Run({"sync", "--help"}, out3, err3, Environment::Fixed({})), 0);
  EXPECT_EQ(out3.str(), syncUsage() + "\n");
}

// The executable against the fake service: one document in My Files, the
// state home's configuration and credentials written as fixtures.
TEST(SyncCommandTest, OnceMirrorsTheLibraryThroughTheExecutable) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  const std::string home = tmp.Join("home");
  const std::string root = tmp.Join("Vantle Docs");
  testing::FakeLibrarySync api({.APIKey = "vsk.cli"});
  const std::string body = "# Plan\n\nFirst draft.\n";
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  api.PutDocument({.Slug = "plan", .Title = "Plan", .Markdown = body, .Revision = 3,
                   .ETag = "\"e3\""});
  api.SetRows({testing::FakeLibrarySync::DocumentRow("vis_001", "my-files", "Plan", "plan", 3,
                                                     Sha256Hex(body))});
  const bus::Paths paths = *bus::ResolvePaths(home);
  sync::Config config{.Version = 1, .BaseURL = api.BaseURL(), .Root = root,
                      .ConfigGeneration = 1,
                      .ConfiguredAt = *ParseRFC3339("2026-01-01T00:00:00Z")};
  ASSERT_TRUE(sync::writeJSON0600(sync::configPath(paths), sync::configJSON(config)));
  ASSERT_TRUE(sync::writeJSON0600(sync::credentialsPath(paths),
                                  sync::credentialsJSON({.Version = 1, .APIKey = "vsk.cli"})));

  const std::string want = "{\n"
                           "  \"root\": \"" + root + "\",\n"
                           "  \"snapshotId\": \"snap_1\",\n"
                           "  \"scopeLabel\": \"" + std::string(sync::kLibrarySyncScopeLabel) +
                           "\",\n"
                           "  \"documentsWritten\": 1,\n"
                           "  \"documentsRemoved\": 0,\n"
                           "  \"recoveriesPreserved\": 0,\n"
                           "  \"unsupportedSections\": null\n"
                           "}\n";
  testing::CLIResult once = testing::RunVantle({"sync", "once", "--home", home});
  EXPECT_EQ(once.exitCode, 0) << once.err;
  EXPECT_EQ(once.out, want);
  EXPECT_EQ(once.err, "");
  const std::string plan = testing::ReadFileOrEmpty(root + "/My Files/Plan.md");
  EXPECT_NE(plan.find("\nsection: my-files\n"), std::string::npos) << plan;
  EXPECT_TRUE(plan.ends_with("\n\n" + body)) << plan;

  // A bare `sync`, with --home or with VANTLE_HOME, runs a pass too.
  testing::CLIResult flagged = testing::RunVantle({"sync", "--home", home});
  EXPECT_EQ(flagged.exitCode, 0) << flagged.err;
  EXPECT_EQ(flagged.out, want);
  testing::CLIResult bare = testing::RunVantle({"sync"}, {{"VANTLE_HOME", home}});
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(bare.out, want);

  // A failed pass prints nothing on standard output and exits 1.
  api.SetSnapshotComplete(false);
  testing::CLIResult refused = testing::RunVantle({"sync", "once", "--home", home});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "library sync snapshot is not complete; refusing to mirror a partial generation\n");
}

}  // namespace
}  // namespace vantle::cmd
