/*
 * Tests the sync subcommand at two levels: in process through runSyncWith, with SyncCommandOps
 * lambdas replacing the pass, login steps and status read, and as the built executable run against
 * FakeLibrarySync, a fake service that records each request it receives. RunSync and SyncRun
 * capture standard output, standard error and the Home of each pass an in-process call starts.
 * SyncCLIWorld gives each executable test its own state home and sync root and puts --home after
 * the subcommand word. The executable tests log in first, because once, status, the switches and
 * logout read the configuration and credentials that login writes. They then check printed JSON,
 * files on disk, recorded requests and recovery records read back through syncState.
 */
#include "cmd/sync_command.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "cmd/dispatch.h"
#include "cmd/help_topics.h"
#include "home/paths.h"
#include "sync/device_login.h"
#include "sync/local_sync_env.h"
#include "sync/recoveries.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_state.h"
#include "testing/cli_process.h"
#include "testing/fake_library_sync.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::cmd {
namespace sync_command_test {

// What one in-process call to runSyncWith left behind. status keeps its Ok() default only if the
// call succeeded, and message() turns it into the text a test compares against, with "" meaning
// success.
struct SyncRun {
  Status status = Ok();
  std::string out;
  std::string err;
  // Filled by the Once lambda in RunSync, so its length is the number of passes the dispatcher
  // started, and each entry shows which --home or default the parsed options carried.
  std::vector<std::string> homes;  // the Home of every pass that ran
  // The process's view: the exit text of a failure.
  std::string message() const { return status ? "" : status.error().message(); }
};

// Runs the sync command in process with empty fixed environment variables and writes into string
// streams. Only ops.Once is set, so any word that reaches a pass returns answer unchanged. The
// default answer is a default-built Result, which the flag-error check uses when it expects
// nothing to run.
SyncRun RunSync(const std::vector<std::string>& args, Result<sync::OnceResult> answer = {}) {
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  SyncRun run;
  SyncCommandOps ops;
  // Captures run and answer by reference. This is fine because runSyncWith returns before either
  // goes out of scope.
  ops.Once = [&](const Context&, const sync::SyncOptions& options) -> Result<sync::OnceResult> {
    run.homes.push_back(options.Home);
    return answer;
  };
  // The streams are read only after the command returns, so out and err hold everything it
  // printed, including any usage text from a flag error.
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
  // ASSERT rather than EXPECT, because the indexed checks below would read past the end of a
  // shorter vector.
  ASSERT_EQ(lines.size(), 14u);
  // The usage text carries no trailing newline of its own. Callers add one: the help cases below
  // expect usage + "\n".
  EXPECT_FALSE(usage.ends_with("\n"));
  const std::string base(kDefaultBaseURL);
  EXPECT_EQ(lines[0], "Usage:");
  // The root default is written shell-escaped, with a backslash before the space, so a user can
  // paste it into a shell as one word.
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

// A table of argument lists and what each does: help words, a bare pass, --home in both spellings,
// refused positionals, the retired add and repair words, and unknown words, which are matched
// case-sensitively and include the empty string.
TEST(SyncCommandTest, DispatchWords) {
  const std::string usage = syncUsage();
  struct Case {
    std::vector<std::string> args;
    std::string out;                 // standard output
    std::string error;               // the command's error, "" for success
    std::vector<std::string> homes;  // the passes that ran
  };
  // The JSON printed for a default OnceResult: empty strings, zero counts, and null for the empty
  // UnsupportedSections rather than an empty array.
  const std::string nothing = "{\n  \"root\": \"\",\n  \"snapshotId\": \"\",\n  \"scopeLabel\": "
                              "\"\",\n  \"documentsWritten\": 0,\n  \"documentsRemoved\": 0,\n  "
                              "\"recoveriesPreserved\": 0,\n  \"unsupportedSections\": null\n}\n";
  // "-h ignored" shows that help ignores whatever follows it. {} and "--home /h" show that a
  // leading flag, or no word at all, means once. "--home /h extra" shows that positionals after
  // the implied once are refused the same way as after an explicit once.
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
  };
  // homes is compared exactly, so a case that must not run a pass fails if one runs, and a case
  // that runs one fails if it runs twice.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every case gets a successful empty result, so the error column can only come from argument
    // handling and never from the pass.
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

  // A failing pass with no arguments: the error text passes through unchanged as the command's
  // error, and nothing is written to standard output.
  SyncRun failed = RunSync({}, Fail("library sync snapshot is not complete; refusing to mirror "
                                    "a partial generation"));
  EXPECT_EQ(failed.message(),
            "library sync snapshot is not complete; refusing to mirror a partial generation");
  EXPECT_EQ(failed.out, "");

  // A flag error prints the flag set's usage and runs nothing.
  SyncRun flag = RunSync({"--bogus"});
  // The flag parser's message names the flag with one dash and is followed by the usage of "vantle
  // sync once", because a bare sync parses its flags as once.
  EXPECT_FALSE(flag.status);
  EXPECT_TRUE(flag.err.starts_with("flag provided but not defined: -bogus\n"
                                   "Usage of vantle sync once:\n"))
      << flag.err;
  // The flag error stops the call before ops.Once, so no Home is recorded.
  EXPECT_TRUE(flag.homes.empty());
}

// Goes through cmd::Run, the entry that maps a Status to an exit code: 1 with the message and a
// newline on standard error, 0 for help with the usage on standard output.
TEST(SyncCommandTest, ThroughTheEntry) {
  std::ostringstream out, err;
  EXPECT_EQ(cmd::Run({"sync", "add"}, out, err, Environment::Fixed({})), 1);
  EXPECT_EQ(err.str(),
            "vantle sync add is deprecated for library sync; add or share the document in Vantle, "
            "then run vantle sync once\n");
  std::ostringstream out2, err2;
  EXPECT_EQ(cmd::Run({"sync", "bogus"}, out2, err2, Environment::Fixed({})), 1);
  // An unknown word prints the error, a blank line and the whole usage, all on standard error,
  // with standard output left empty.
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
  testing::FakeLibrarySync api({.APIKey = "vsk.cli"});
  testing::ServePlanLibrary(api);
  // The fixture places the sync root under the temporary folder with the given folder name, and
  // LogIn writes the configuration and credentials directly, so no login requests are made.
  const testing::SyncHome h(tmp.path(), api, "Vantle Docs");
  ASSERT_NO_FATAL_FAILURE(h.LogIn("vsk.cli", h.BaseConfig()));
  const std::string& home = h.home;
  const std::string& root = h.root;
  const std::string body = testing::kPlanBody;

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
  // Runs the built binary as a child process, so this checks the real exit code and the real
  // streams, not just runSyncWith.
  testing::CLIResult once = testing::RunVantle({"sync", "once", "--home", home});
  EXPECT_EQ(once.exitCode, 0) << once.err;
  EXPECT_EQ(once.out, want);
  EXPECT_EQ(once.err, "");
  const std::string plan = testing::ReadFileOrEmpty(root + "/My Files/Plan.md");
  // The projection carries a metadata line naming its section id, and the document body follows
  // after a blank line at the very end.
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
  // The previous passes have already written Plan.md. The refusal must still produce exit code 1,
  // empty standard output and only the message, even when a mirror exists on disk.
  testing::CLIResult refused = testing::RunVantle({"sync", "once", "--home", home});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "library sync snapshot is not complete; refusing to mirror a partial generation\n");
}

// One run of the executable to completion, its outputs through files in dir,
// with the largest resident set the child reached.
struct MeasuredRun {
  // exitCode is set only when the child exits normally. After a signal or a failed wait, it keeps
  // whatever CLIResult starts with.
  testing::CLIResult result;
  // -1 until wait4 reaps the child, so a reading of -1 means there was no measurement.
  long maxResidentKiB = -1;
};

// Sends the child's output to files rather than pipes, so the parent can block in wait4 and get
// the child's resource usage, then read both files back by path once the child is gone.
MeasuredRun RunVantleMeasured(const std::vector<std::string>& args, const std::string& dir) {
  MeasuredRun run;
  const std::string outPath = dir + "/measured.out";
  const std::string errPath = dir + "/measured.err";
  // O_TRUNC matters because both test passes share dir and the same two file names; without it, a
  // shorter second output would keep the tail of the first. O_CLOEXEC keeps these descriptors from
  // leaking into other children the test starts.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The spawn happens only if both files opened; otherwise pid stays -1 and the failure below is
  // reported.
  const pid_t pid = out >= 0 && err >= 0 ? testing::SpawnVantle(args, {}, out, err) : -1;
  // The parent closes its own descriptors whether or not a child started, so no path leaves them
  // open.
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid < 0) {
    ADD_FAILURE() << "could not start " << testing::VantleBinary();
    return run;
  }
  int status = 0;
  struct rusage usage {};
  pid_t waited;
  // wait4 can return early with EINTR when a signal arrives. Retrying keeps the child from going
  // unreaped and keeps the usage reading intact.
  do {
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  // ru_maxrss is read only when the call reaped this exact child, so the usage cannot come from
  // another process.
  if (waited == pid) {
    if (WIFEXITED(status)) run.result.exitCode = WEXITSTATUS(status);
    run.maxResidentKiB = usage.ru_maxrss;  // KiB on Linux
  }
  run.result.out = testing::ReadFileOrEmpty(outPath);
  run.result.err = testing::ReadFileOrEmpty(errPath);
  return run;
}

// A projection the user grew to 1 GiB (a sparse file, so the test writes
// nothing of it) is checked and kept as a recovery a piece at a time: the
// pass that replaces it stays far below the file's size in memory, whatever
// the sanitizers add (a first pass over the small library is the floor), and
// the recovery holds every byte.
TEST(SyncGrownProjectionTest, AGrownProjectionIsKeptWithoutHoldingItInMemory) {
  // The first pass runs on the small library alone and sets the memory baseline that the grown
  // pass is compared against.
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = "vsk.cli"});
  testing::ServePlanLibrary(api);
  const testing::SyncHome h(tmp.path(), api, "Vantle Docs");
  ASSERT_NO_FATAL_FAILURE(h.LogIn("vsk.cli", h.BaseConfig()));
  MeasuredRun first = RunVantleMeasured({"sync", "once", "--home", h.home}, tmp.path());
  ASSERT_EQ(first.result.exitCode, 0) << first.result.err;

  const std::string plan = h.root + "/My Files/Plan.md";
  const std::string projection = testing::ReadFileOrEmpty(plan);
  ASSERT_FALSE(projection.empty());
  // 2^30 bytes, that is 1 GiB, or 1073741824.
  constexpr off_t kGrown = off_t{1} << 30;
  // The file is made owner-writable first so that truncate can extend it.
  ASSERT_EQ(::chmod(plan.c_str(), 0644), 0);
  // Extending with truncate creates a hole, not written data. The file reports 1 GiB but takes
  // almost no disk space, and reads of the extension return zeros.
  ASSERT_EQ(::truncate(plan.c_str(), kGrown), 0);

  // This pass finds Plan.md differing from what it wrote, preserves it as a recovery, and writes a
  // new projection in its place.
  MeasuredRun grown = RunVantleMeasured({"sync", "once", "--home", h.home}, tmp.path());
  (void)::unlink(plan.c_str());
  ASSERT_EQ(grown.result.exitCode, 0) << grown.result.err;
  EXPECT_NE(grown.result.out.find("\"recoveriesPreserved\": 1,"), std::string::npos)
      << grown.result.out;
  // The pass over the small library is the floor: the sanitizers' own memory
  // puts it near 250 MiB in their build, about what a plain build's whole
  // limit is. The grown file may add little to it in any build, and a plain
  // build stays under 200 MiB in all.
  SCOPED_TRACE("the first pass peaked at " + std::to_string(first.maxResidentKiB) +
               " KiB, the grown one at " + std::to_string(grown.maxResidentKiB) + " KiB");
  ASSERT_GT(first.maxResidentKiB, 0);
  // The grown pass may exceed the baseline by at most 64 * 1024 KiB (64 MiB). With a 250000 KiB
  // first pass, the limit is 315536 KiB, far below the 1048576 KiB file.
  EXPECT_LT(grown.maxResidentKiB, first.maxResidentKiB + 64 * 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 200 * 1024 = 204800 KiB. Sanitizer builds skip this absolute cap because their own overhead
  // already comes close to it.
  EXPECT_LT(grown.maxResidentKiB, 200 * 1024);
#endif

  // Dereferences the Result directly. The test depends on the pass above having created the state.
  sync::syncState state = *sync::openSyncState(h.paths);
  // The state is closed right after listing, and before any assertion can return early from the
  // test.
  std::vector<sync::recoveryItem> items = *state.listRecoveries(false);
  (void)state.Close();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Reason, sync::kRecoveryLocalDirtyBeforeOverwrite);
  EXPECT_EQ(items[0].OriginalPath, plan);
  const std::string& artifact = items[0].ArtifactPath;
  struct stat st {};
  ASSERT_EQ(::stat(artifact.c_str(), &st), 0);
  // The recovery has the full grown size, so the copy kept every byte and not just the
  // projection's length.
  EXPECT_EQ(st.st_size, kGrown);
  // The recovery is readable and writable by its owner only, whatever mode the user gave the
  // original.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Its head is the projection as written, its tail the zeros it grew by.
  const int fd = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // head is sized to the projection, so the read at offset 0 must return exactly the text the
  // first pass wrote.
  std::string head(projection.size(), '\0');
  // The tail buffer is filled with 1 bytes, so a read that returns zeros is clearly data from the
  // file and not leftover buffer contents.
  std::string tail(4096, '\1');
  EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Reads the last 4096 bytes, starting at kGrown - 4096 = 1073737728.
  EXPECT_EQ(::pread(fd, tail.data(), tail.size(), kGrown - 4096), 4096);
  ::close(fd);
  (void)::unlink(artifact.c_str());
  EXPECT_EQ(head, projection);
  EXPECT_EQ(tail, std::string(4096, '\0'));
}

// The scoped key the fake accepts in the executable's tests.
std::string CLIKey() { return std::string(kLibrarySyncKeyTag) + ".agent_1.key_1.s3cret"; }

// A state home and a sync root under a test folder, with the fake service.
struct SyncCLIWorld {
  // paths is resolved and dereferenced in the constructor, so a home that fails to resolve stops
  // the test here.
  explicit SyncCLIWorld(const std::string& base)
      : home(base + "/home"), root(base + "/Vantle Docs"), paths(*bus::ResolvePaths(home)) {}
  // Takes args by value because it inserts into them. It needs at least two elements, since
  // args[1] is read before the size is checked.
  testing::CLIResult Vantle(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
    // After the subcommand word (and the live sub-word, when one is given).
    const bool subWord = args[1] == "live" && args.size() > 2 && !args[2].starts_with("-");
    // {"sync","live","status"} becomes {"sync","live","status","--home",home}.
    // {"sync","live","--json"} puts --home at index 2 because its third word starts with "-".
    // {"sync","once"} also gets it at index 2.
    args.insert(args.begin() + (subWord ? 3 : 2), {"--home", home});
    return testing::RunVantle(args, env);
  }
  // The key goes in through the environment variable, the only input --api-key-env reads, and is
  // never passed as an argument.
  testing::CLIResult LoginWithEnv(const std::string& base_url, const std::string& key) {
    return testing::RunVantle({"sync", "login", "--home", home, "--root", root, "--base-url",
                               base_url, "--api-key-env"},
                              {{"VANTLE_LIBRARY_SYNC_KEY", key}});
  }
  // Dereferences the read, so calling this before any login has written config.json fails the
  // test.
  sync::Config Config() const { return *sync::readConfig(paths); }
  std::string home;
  std::string root;
  bus::Paths paths;
};

// The key-sorted JSON a successful login prints. base_url appears without a trailing slash; the
// stdin login below passes one and still expects this text, so login drops it.
std::string LoginOutput(const std::string& root, const std::string& base_url) {
  return "{\n"
         "  \"backgroundSync\": false,\n"
         "  \"base_url\": \"" + base_url + "\",\n"
         "  \"configured\": true,\n"
         "  \"manualOnly\": true,\n"
         "  \"ok\": true,\n"
         "  \"root\": \"" + root + "\",\n"
         "  \"scope\": \"library-sync:read:kestrune-brains\",\n"
         "  \"scope_label\": \"My Files, Shared With Me, Team Wiki, and Kestrune brains\"\n"
         "}\n";
}

// Logs in twice, then walks the switches. Each command that changes the configuration raises
// ConfigGeneration, and the test pins the value after every step.
TEST(SyncCommandTest, LoginStatusAndSwitchesThroughTheExecutable) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = CLIKey()});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  SyncCLIWorld w(tmp.path());

  // Standard input, in process: the same command with the real library.
  std::istringstream in(CLIKey() + "\n");
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  cli.in = &in;
  Status logged = runSync(cli, {"login", "--home", w.home, "--root", w.root, "--base-url",
                                api.BaseURL() + "/", "--api-key-stdin"});
  ASSERT_TRUE(logged) << logged.error().message();
  EXPECT_EQ(out.str(), LoginOutput(w.root, api.BaseURL()));
  // A key login checks the snapshot first and then activates the device. Both requests must carry
  // the key as a bearer token.
  EXPECT_EQ(api.RequestLines(),
            (std::vector<std::string>{"GET /auth/library-sync/snapshot?v=2",
                                      "POST /auth/library-sync/current-device/activate"}));
  for (const auto& request : api.Requests()) {
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + CLIKey());
  }
  sync::Config config = w.Config();
  EXPECT_EQ(config.ConfigGeneration, 1);
  EXPECT_EQ(config.HumanID, "agent_1");
  EXPECT_EQ(config.KeyID, "key_1");
  // The configuration and the credentials are both created with owner-only mode.
  EXPECT_EQ(testing::ModeOf(sync::configPath(w.paths)), 0600u);
  EXPECT_EQ(testing::ModeOf(sync::credentialsPath(w.paths)), 0600u);

  // The executable, with the key in the environment: the same answer.
  testing::CLIResult login = w.LoginWithEnv(api.BaseURL(), CLIKey());
  EXPECT_EQ(login.exitCode, 0) << login.err;
  EXPECT_EQ(login.out, LoginOutput(w.root, api.BaseURL()));
  // The second login over the same home raises the generation from 1 to 2 instead of starting
  // again.
  EXPECT_EQ(w.Config().ConfigGeneration, 2);

  testing::CLIResult status = w.Vantle({"sync", "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "root: " + w.root + "\nbase_url: " + api.BaseURL() +
                            "\nscope: My Files, Shared With Me, Team Wiki, and Kestrune brains\n"
                            "backgroundSync: false\nmanualOnly: true\ndocuments: 0\n"
                            "conflicts: 0\n");
  // The fixed clock makes the runtime environment independent of when the test runs. The
  // manual-only setup after login reports periodic freshness.
  const FakeClock clock(*ParseRFC3339("2026-01-01T00:00:00Z"));
  EXPECT_EQ(bus::localSyncRuntimeEnv(w.paths, clock),
            (std::vector<std::string>{"VANTLE_LOCAL_SYNC=1", "VANTLE_LOCAL_SYNC_ROOT=" + w.root,
                                      "VANTLE_LOCAL_SYNC_MODE=read-only-projection",
                                      "VANTLE_LOCAL_SYNC_FRESHNESS=periodic"}));

  // The test expects this step to take the generation from 2 to 4, and it turns on background sync
  // and live sync at once.
  testing::CLIResult enable = w.Vantle({"sync", "enable", "--live"});
  EXPECT_EQ(enable.exitCode, 0) << enable.err;
  EXPECT_EQ(enable.out, "");
  config = w.Config();
  EXPECT_TRUE(config.BackgroundSync);
  EXPECT_FALSE(config.ManualOnly);
  EXPECT_TRUE(config.LiveSyncEnabled);
  EXPECT_EQ(config.ConfigGeneration, 4);
  EXPECT_EQ(w.Vantle({"sync", "live", "status"}).out, "live sync enabled\n");
  EXPECT_EQ(w.Vantle({"sync", "live", "--json"}).out,
            "{\n  \"backgroundSync\": true,\n  \"configured\": true,\n"
            "  \"liveSyncEnabled\": true\n}\n");

  // disable turns background sync off and manual-only on, but leaves LiveSyncEnabled as it was.
  testing::CLIResult disable = w.Vantle({"sync", "disable"});
  EXPECT_EQ(disable.exitCode, 0) << disable.err;
  config = w.Config();
  EXPECT_FALSE(config.BackgroundSync);
  EXPECT_TRUE(config.ManualOnly);
  EXPECT_TRUE(config.LiveSyncEnabled);
  EXPECT_EQ(config.ConfigGeneration, 5);
  // The expected generation moves from 5 to 7 here.
  ASSERT_EQ(w.Vantle({"sync", "stop", "--live"}).exitCode, 0);
  EXPECT_FALSE(w.Config().LiveSyncEnabled);
  EXPECT_EQ(w.Config().ConfigGeneration, 7);
  ASSERT_EQ(w.Vantle({"sync", "live", "start"}).exitCode, 0);
  EXPECT_TRUE(w.Config().BackgroundSync);
  EXPECT_TRUE(w.Config().LiveSyncEnabled);
  // Turning off live sync alone leaves background sync on.
  ASSERT_EQ(w.Vantle({"sync", "live", "disable"}).exitCode, 0);
  EXPECT_TRUE(w.Config().BackgroundSync);
  EXPECT_FALSE(w.Config().LiveSyncEnabled);
  EXPECT_EQ(w.Vantle({"sync", "live"}).out, "live sync disabled\n");

  // An unconfigured home: the switches fail and write nothing; the JSON
  // status has nine keys.
  SyncCLIWorld bare(tmp.Join("bare"));
  // Each switch form, including the live-word form, must fail on an unconfigured home. The error
  // names config.json, and no file is created.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync", "enable"}, {"sync", "disable", "--live"},
        {"sync", "live", "enable"}}) {
    testing::CLIResult r = bare.Vantle(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
    EXPECT_FALSE(testing::PathExists(sync::configPath(bare.paths)));
  }
  testing::CLIResult json = bare.Vantle({"sync", "status", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  SortedJSON doc = ParseJSON(json.out);
  // The key count is pinned even when unconfigured, so a status without a configuration still has
  // a fixed shape.
  EXPECT_EQ(doc.size(), 9u) << json.out;
  EXPECT_EQ(bare.Vantle({"sync", "status"}).out,
            "Library sync is not configured.\n"
            "Run vantle sync login and approve the device in Settings.\n");
}

// The fake refuses any other key with HTTP 403 and the body "denied", so the refused case shows
// how the service's status and body are built into the message.
TEST(SyncCommandTest, LoginRefusals) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  const std::string tag(kLibrarySyncKeyTag);
  const std::string again = "; copy a fresh setup command or run vantle sync login again";
  testing::FakeLibrarySync api({.APIKey = CLIKey(), .RejectStatus = 403, .RejectBody = "denied"});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  struct Case {
    std::string name;
    std::optional<std::string> key;  // unset: the variable is not set
    std::string error;
    bool written;
  };
  // The first three cases fail locally before any request: no key, a key without the tag, and a
  // key with a fifth part. Only the wrong-secret case reaches the service.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "missing library sync API key", false},
      {"nonsense", "nonsense", "library sync requires a scoped " + tag + " key" + again, false},
      {"five parts", CLIKey() + ".more",
       "library sync API key must be " + tag + ".<agentId>.<keyId>.<secret>" + again, false},
      {"refused", tag + ".agent_1.key_1.wrong",
       "library sync login rejected the API key: library sync key was rejected (HTTP 403): "
       "denied. The key may be expired, revoked, or copied from an old setup command" + again,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncCLIWorld w(tmp.Join(c.name));
    std::map<std::string, std::string> env;
    // The unset case leaves the variable out completely instead of setting it to an empty value.
    if (c.key) env["VANTLE_LIBRARY_SYNC_KEY"] = *c.key;
    testing::CLIResult r = testing::RunVantle(
        {"sync", "login", "--home", w.home, "--root", w.root, "--base-url", api.BaseURL(),
         "--api-key-env"},
        env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
    // A refused key leaves no config.json behind.
    EXPECT_FALSE(testing::PathExists(sync::configPath(w.paths)));
  }

  // The snapshot check now passes and only activation is refused, so the configuration and
  // credentials are already written when the command fails, as the two checks below show.
  api.SetActivateReply(403, "denied");
  SyncCLIWorld w(tmp.Join("activation"));
  testing::CLIResult r = w.LoginWithEnv(api.BaseURL(), CLIKey());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "library sync login could not activate the persisted API key (HTTP 403): denied. "
            "The key may be expired, revoked, or copied from an old setup command" + again +
                "\n");
  EXPECT_TRUE(testing::PathExists(sync::configPath(w.paths)));
  EXPECT_TRUE(testing::PathExists(sync::credentialsPath(w.paths)));

  // A positional argument is refused before anything runs.
  testing::CLIResult extra = testing::RunVantle({"sync", "login", "--home", w.home, "extra"});
  EXPECT_EQ(extra.err, "sync login does not accept positional arguments\n");
}

// The key-from-the-environment login as `vantle help sync` and `vantle docs`
// show it: it sets the variable before the command, and typed as shown (the
// optional flags given for this test's home) it logs in.
TEST(SyncCommandTest, TheShownEnvironmentLoginLogsIn) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = CLIKey()});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  testing::CLIResult help = testing::RunVantle({"help", "sync"});
  testing::CLIResult docs = testing::RunVantle({"docs"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  ASSERT_EQ(docs.exitCode, 0) << docs.err;
  for (const std::string* text : {&help.out, &docs.out}) {
    // The shown command must never put the variable name after the flag, since --api-key-env reads
    // a fixed variable and takes no argument.
    EXPECT_EQ(text->find("--api-key-env VANTLE_LIBRARY_SYNC_KEY"), std::string::npos) << *text;
  }

  const cliHelpTopic& topic = helpTopics().at("sync");
  std::vector<std::string> shown;
  // Gathers every line of the sync help topic that uses --api-key-env, from its usage and its
  // examples.
  for (const auto* lines : {&topic.Usage, &topic.Examples}) {
    for (const std::string& line : *lines) {
      if (line.find("--api-key-env") != std::string::npos) shown.push_back(line);
    }
  }
  ASSERT_EQ(shown.size(), 2u) << "the usage line and the example";
  for (const std::string& line : shown) {
    SCOPED_TRACE(line);
    // Help prints each line indented by two spaces; docs prints it as a bullet in backticks.
    EXPECT_NE(help.out.find("\n  " + line + "\n"), std::string::npos) << help.out;
    EXPECT_NE(docs.out.find("\n- `" + line + "`\n"), std::string::npos);
    // The words before the optional flags: the assignments, then the command.
    std::istringstream words(line.substr(0, line.find(" [")));
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      // A word with "=" counts as an assignment only before the first command word, and its shown
      // value must be the "..." placeholder, which is replaced by the real key.
      if (args.empty() && eq != std::string::npos) {
        EXPECT_EQ(word.substr(eq + 1), "...");
        env[word.substr(0, eq)] = CLIKey();
      } else {
        args.push_back(word);
      }
    }
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "vantle");
    args.erase(args.begin());
    // The line's index in shown (0 or 1) names a separate world, so the two logins do not share a
    // home.
    SyncCLIWorld w(tmp.Join(std::to_string(&line - shown.data())));
    for (const std::string& flag : {std::string("--home"), w.home, std::string("--root"), w.root,
                                    std::string("--base-url"), api.BaseURL()}) {
      args.push_back(flag);
    }
    testing::CLIResult login = testing::RunVantle(args, env);
    EXPECT_EQ(login.exitCode, 0) << login.err;
    EXPECT_EQ(login.out, LoginOutput(w.root, api.BaseURL()));
  }
}

TEST(SyncCommandTest, DeviceLoginThroughTheExecutable) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = CLIKey()});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  // A queued approved reply makes the first poll return the key, so the login finishes without
  // waiting.
  api.QueuePollReply(testing::FakeLibrarySync::PollApproved(CLIKey()));
  SyncCLIWorld w(tmp.path());
  testing::CLIResult r = testing::RunVantle(
      {"sync", "login", "--home", w.home, "--root", w.root, "--base-url", api.BaseURL()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, LoginOutput(w.root, api.BaseURL()));
  // The approval URL and the code go to standard error, leaving standard output for the login JSON
  // alone.
  EXPECT_EQ(r.err, "Open this URL to approve local sync:\n" + api.BaseURL() +
                       "/settings/library-sync/devices\n\nCode: ABCD-EFGH\n");
  std::vector<testing::RecordedSyncRequest> requests = api.Requests();
  // Exactly four requests: create the code, poll once, then the same snapshot and activation a key
  // login makes.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Line(), "POST /auth/library-sync/device-codes");
  const std::string host = sync::deviceHostName();
  EXPECT_EQ(requests[0].Body,
            "{\"device_id\":\"" + sync::librarySyncDeviceID(host, w.root) +
                "\",\"device_label\":\"" + sync::defaultDeviceLabel(host) +
                "\",\"root_label\":\"" + w.root +
                "\",\"sync_version\":2,\"client_capabilities\":[\"kestrune-brains\"]}");
  // Whatever the host name, the derived device id starts with "dev:".
  EXPECT_TRUE(requests[0].Body.starts_with("{\"device_id\":\"dev:"));
  EXPECT_EQ(requests[1].Line(), "POST /auth/library-sync/device-codes/ABCD-EFGH/poll");
  EXPECT_EQ(requests[2].Line(), "GET /auth/library-sync/snapshot?v=2");
  EXPECT_EQ(requests[3].Line(), "POST /auth/library-sync/current-device/activate");

  // The same home logs in again, and an expired reply ends it with exit code 1. Earlier lines on
  // standard error (the prompt) come before the message.
  api.QueuePollReply(testing::FakeLibrarySync::PollExpired());
  testing::CLIResult expired = testing::RunVantle(
      {"sync", "login", "--home", w.home, "--root", w.root, "--base-url", api.BaseURL()});
  EXPECT_EQ(expired.exitCode, 1);
  EXPECT_EQ(expired.out, "");
  EXPECT_TRUE(expired.err.ends_with("\ndevice login code expired\n")) << expired.err;
}

TEST(SyncCommandTest, TheDeviceWindowEndsTheApproval) {
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  SyncCommandOps ops;
  // A 100 ms window limits how long the approval wait may run.
  ops.DeviceLoginWindow = std::chrono::milliseconds(100);
  ops.StartDeviceLogin = [](const Context&, const sync::SyncOptions& options) {
    EXPECT_EQ(options.BaseURL, "https://b.test");
    return Result<sync::DeviceLoginSession>(
        sync::DeviceLoginSession{.UserCode = "U", .VerificationURI = "https://b.test/v"});
  };
  // The poll blocks until the context ends and returns the context's error, so the only way out is
  // the window closing.
  ops.PollDeviceLogin = [](const Context& ctx, const sync::SyncOptions&,
                           const sync::DeviceLoginSession&) -> Result<std::string> {
    ctx.Wait();
    return Fail(*ctx.Err());
  };
  bool loggedIn = false;
  ops.Login = [&](const Context&, const sync::SyncOptions&) -> Result<sync::Config> {
    loggedIn = true;
    return sync::Config{};
  };
  // The whole login must fail with the deadline error, never reach ops.Login, and leave standard
  // output empty after printing the prompt.
  Status r = runSyncWith(cli, {"login", "--base-url", "https://b.test"}, ops);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadlineExceeded()));
  EXPECT_FALSE(loggedIn);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Open this URL to approve local sync:\nhttps://b.test/v\n\nCode: U\n");
}

// The approval URL and code of a device login and the scope label and
// unsupported sections of the status come from the service: their control
// characters are shown as escapes.
TEST(SyncCommandTest, ServiceTextIsShownWithItsControlsEscaped) {
  SyncCommandOps ops;
  // These lambdas feed control bytes in the code, the URL, the scope label and the unsupported
  // section names, which all come from the service.
  ops.StartDeviceLogin = [](const Context&, const sync::SyncOptions&) {
    return Result<sync::DeviceLoginSession>(sync::DeviceLoginSession{
        .UserCode = "U\x1b[1A\x1b[2K", .VerificationURI = "https://b.test/v\x1b]0;t\x07\r\n"});
  };
  ops.PollDeviceLogin = [](const Context&, const sync::SyncOptions&,
                           const sync::DeviceLoginSession&) -> Result<std::string> {
    return Fail("device login code expired");
  };
  ops.ReadStatus = [](const sync::SyncOptions&) -> Result<sync::SyncStatus> {
    sync::SyncStatus status;
    status.Configured = true;
    status.ScopeLabel =
        "Files\xc2\x9b"
        "2J\x7f";
    status.Unsupported = {
        "Boards\xc2\x9b"
        "2J: \x1b[2J"};
    return status;
  };
  std::ostringstream out, err;
  CommandEnv cli{out, err, Environment::Fixed({})};
  // The poll fails, so login fails, but the prompt is printed before polling. Its expected text
  // shows one-byte controls as \x escapes or C-style letters such as \a and \r.
  ASSERT_FALSE(runSyncWith(cli, {"login", "--base-url", "https://b.test"}, ops));
  EXPECT_EQ(err.str(),
            "Open this URL to approve local sync:\nhttps://b.test/v\\x1b]0;t\\a\\r\\n\n\n"
            "Code: U\\x1b[1A\\x1b[2K\n");
  ASSERT_TRUE(runSyncWith(cli, {"status"}, ops));
  EXPECT_NE(out.str().find("\nunsupported: Boards\\u009b2J: \\x1b[2J\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("\nscope: Files\\u009b2J\\x7f\n"), std::string::npos) << out.str();
}

TEST(SyncCommandTest, LogoutPurgesThroughTheExecutable) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = CLIKey()});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  api.SetPublicDoc("/llms.txt", "# Vantle\n");
  // Two documents in My Files: Plan stays unchanged and Notes is edited, so the purge has one
  // projection to remove and one to preserve.
  for (const std::string name : {"Plan", "Notes"}) {
    const std::string slug = name == "Plan" ? "plan" : "notes";
    api.PutDocument({.Slug = slug, .Title = name, .Markdown = "# " + name + "\n"});
    api.AddRow(testing::FakeLibrarySync::DocumentRow("vis_" + slug, "my-files", name, slug));
  }
  SyncCLIWorld w(tmp.path());
  ASSERT_EQ(w.LoginWithEnv(api.BaseURL(), CLIKey()).exitCode, 0);
  testing::CLIResult once = w.Vantle({"sync", "once"});
  ASSERT_EQ(once.exitCode, 0) << once.err;
  const std::string notes = w.root + "/My Files/Notes.md";
  // The projection is made writable so the append below can succeed.
  ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
  {
    std::ofstream edit(notes, std::ios::app);
    edit << "my edit\n";
  }
  const size_t before = api.Requests().size();
  // The extra "ignored" word does not fail logout, which exits 0.
  testing::CLIResult logout = w.Vantle({"sync", "logout", "--purge-local", "ignored"});
  EXPECT_EQ(logout.exitCode, 0) << logout.err;
  EXPECT_EQ(logout.out,
            "{\n  \"ok\": true,\n  \"projectionsRemoved\": 1,\n  \"purgedLocal\": true,\n"
            "  \"recoveriesPreserved\": 1,\n  \"removed\": true,\n  \"serverRevoked\": true\n}\n");
  std::vector<testing::RecordedSyncRequest> requests = api.Requests();
  // The purge sends exactly one request, the device revocation, authorized with the same key.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().Line(), "DELETE /auth/library-sync/current-device");
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer " + CLIKey());
  // The unedited projection, the README, the root marker and the _Vantle Docs folder are gone. The
  // edited Notes stays in place with the user's text, so its folder stays too.
  EXPECT_FALSE(testing::PathExists(w.root + "/My Files/Plan.md"));
  EXPECT_FALSE(testing::PathExists(w.root + "/README.md"));
  EXPECT_FALSE(testing::PathExists(w.root + "/.vantle-sync-root.json"));
  EXPECT_FALSE(testing::PathExists(w.root + "/_Vantle Docs"));
  EXPECT_TRUE(testing::ReadFileOrEmpty(notes).ends_with("my edit\n"));
  EXPECT_TRUE(testing::PathExists(w.root + "/My Files"));
  // Logout removes config.json, while the recovery record in the state survives.
  EXPECT_FALSE(testing::PathExists(sync::configPath(w.paths)));

  // The edit waits as a recovery.
  testing::CLIResult conflicts = w.Vantle({"sync", "conflicts"});
  EXPECT_EQ(conflicts.exitCode, 0) << conflicts.err;
  {
    sync::syncState state = *sync::openSyncState(w.paths);
    std::vector<sync::recoveryItem> items = *state.listRecoveries(false);
    (void)state.Close();
    ASSERT_EQ(items.size(), 1u);
    // The text list is a count line followed by one tab-separated line per recovery: id, reason,
    // original path.
    EXPECT_EQ(conflicts.out, "conflicts: 1\n" + items[0].ID + "\tlocal_dirty_before_purge\t" +
                                 notes + "\n");
  }
  SortedJSON listed = ParseJSON(w.Vantle({"sync", "conflicts", "--json"}).out);
  ASSERT_EQ(listed["conflicts"].size(), 1u);
  EXPECT_EQ(listed["conflicts"][0]["reason"], "local_dirty_before_purge");

  // Never configured: nothing to revoke; a purge is refused.
  SyncCLIWorld bare(tmp.Join("bare"));
  const size_t count = api.Requests().size();
  // A plain logout on it reports nothing removed and still exits 0; only --purge-local is refused.
  testing::CLIResult plain = bare.Vantle({"sync", "logout"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "{\n  \"ok\": true,\n  \"projectionsRemoved\": 0,\n  \"purgedLocal\": false,\n"
            "  \"recoveriesPreserved\": 0,\n  \"removed\": false,\n  \"serverRevoked\": false\n}\n");
  testing::CLIResult refused = bare.Vantle({"sync", "logout", "--purge-local"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "cannot purge local projections because library sync is not configured\n");
  EXPECT_EQ(api.Requests().size(), count);
  EXPECT_EQ(bare.Vantle({"sync", "conflicts", "--json"}).out, "{\n  \"conflicts\": []\n}\n");
}

// Through the executable: the scope label of `sync once` and a recovery path
// made from a document's name carry DEL and C1 controls from the service;
// the JSON writes them as \u escapes and the conflicts text as visible ones.
TEST(SyncCommandTest, DELAndC1ControlsFromTheServiceNeverReachTheTerminal) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  testing::FakeLibrarySync api({.APIKey = CLIKey()});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  // The scope label and the document title carry control bytes, and the title also becomes the
  // projection's file name.
  api.SetScopeLabel(
      "Files\xc2\x9b"
      "2J\x7f");
  api.SetPublicDoc("/llms.txt", "# Vantle\n");
  const std::string name =
      "Notes\x7f\xc2\x85"
      "a\xc2\x9b"
      "2J";
  api.PutDocument({.Slug = "notes", .Title = name, .Markdown = "# Notes\n"});
  api.AddRow(testing::FakeLibrarySync::DocumentRow("vis_notes", "my-files", name, "notes"));
  SyncCLIWorld w(tmp.path());
  ASSERT_EQ(w.LoginWithEnv(api.BaseURL(), CLIKey()).exitCode, 0);

  testing::CLIResult once = w.Vantle({"sync", "once"});
  ASSERT_EQ(once.exitCode, 0) << once.err;
  EXPECT_NE(once.out.find("\"scopeLabel\": \"Files\\u009b2J\\u007f\""), std::string::npos)
      << once.out;
  // Neither the raw DEL byte nor the raw two-byte control appears anywhere in the JSON.
  EXPECT_EQ(once.out.find("\x7f"), std::string::npos);
  EXPECT_EQ(once.out.find("\xc2\x9b"), std::string::npos);

  const std::string notes = w.root + "/My Files/" + name + ".md";
  // The file is created with the raw title bytes in its name; escaping applies only to what is
  // printed.
  ASSERT_TRUE(testing::PathExists(notes)) << "the name is kept as it is on disk";
  ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
  // The user's own text holds controls too.
  const std::string edit =
      "my edit \x7f\xc2\x9b"
      "2J\n";
  {
    std::ofstream out(notes, std::ios::app);
    out << edit;
  }
  // The purge finds the edited projection and keeps it as a recovery, with the reason
  // local_dirty_before_purge.
  ASSERT_EQ(w.Vantle({"sync", "logout", "--purge-local"}).exitCode, 0);
  testing::CLIResult conflicts = w.Vantle({"sync", "conflicts"});
  EXPECT_EQ(conflicts.exitCode, 0) << conflicts.err;
  const std::string shown = w.root + "/My Files/Notes\\x7f\\u0085a\\u009b2J.md";
  sync::recoveryItem item;
  {
    sync::syncState state = *sync::openSyncState(w.paths);
    std::vector<sync::recoveryItem> items = *state.listRecoveries(false);
    (void)state.Close();
    ASSERT_EQ(items.size(), 1u);
    item = items[0];
    EXPECT_EQ(conflicts.out,
              "conflicts: 1\n" + item.ID + "\tlocal_dirty_before_purge\t" + shown + "\n");
  }
  // The diff's path lines show the path as the conflicts list does; both
  // bodies (the file kept in place and its recovery) are the user's bytes.
  testing::CLIResult diff = w.Vantle({"sync", "recover", "--diff", item.ID});
  EXPECT_EQ(diff.exitCode, 0) << diff.err;
  // The diff's header uses the escaped path for the original and the raw artifact path. The
  // original body is followed by an extra newline before the recovered marker line.
  EXPECT_EQ(diff.out, "--- " + shown + "\n+++ " + item.ArtifactPath + "\n@@\n# Notes\n" + edit +
                          "\n@@ recovered\n# Notes\n" + edit);
  testing::CLIResult listed = w.Vantle({"sync", "conflicts", "--json"});
  EXPECT_NE(listed.out.find("/My Files/Notes\\u007f\\u0085a\\u009b2J.md\""), std::string::npos)
      << listed.out;
  // Parsed back, the JSON path is the raw on-disk path, so its escapes lose nothing.
  EXPECT_EQ(ParseJSON(listed.out)["conflicts"][0]["originalPath"], notes) << listed.out;
}

TEST(SyncCommandTest, RecoverAndDoctorArguments) {
  VANTLE_REQUIRE_BINARY();
  testing::TempDir tmp;
  SyncCLIWorld w(tmp.path());
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // A flag after the path is expected to give the same error as no path at all. Two actions
  // together are refused. --open on an empty state is not an argument error, so it fails only on
  // lookup.
  const std::vector<Case> cases = {
      {{"sync", "recover", "x.md", "--diff"}, 1, "",
       "sync recover requires a recovery id or path\n"},
      {{"sync", "recover"}, 1, "", "sync recover requires a recovery id or path\n"},
      {{"sync", "recover", "--diff", "--discard", "x.md"}, 1, "",
       "choose only one recover action\n"},
      {{"sync", "recover", "--open", "x.md"}, 1, "", "no recovery matches\n"},
      {{"sync", "live", "bogus"}, 1, "", "unknown sync live command \"bogus\"\n"},
      {{"sync", "live", "status", "x"}, 1, "",
       "sync live status does not accept positional arguments\n"},
      {{"sync", "start", "x"}, 1, "", "sync start does not accept positional arguments\n"},
      {{"sync", "status", "x"}, 1, "", "sync status does not accept positional arguments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::CLIResult r = w.Vantle(c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // doctor reports a configuration that does not parse and succeeds.
  ASSERT_TRUE(sync::atomicWriteFile(sync::configPath(w.paths), "{", 0600));
  testing::CLIResult json = w.Vantle({"sync", "doctor", "--json", "--fix"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  SortedJSON doc = ParseJSON(json.out);
  // The doctor JSON has 14 keys. A failed read gives ok false and manualOnly false, and still exit
  // code 0.
  EXPECT_EQ(doc.size(), 14u);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["fix_requested"], true);
  EXPECT_EQ(doc["manualOnly"], false);
  // --fix is recorded as requested, but the reply says no repair ran.
  EXPECT_EQ(doc["fix_message"],
            "No automatic repair is currently available; run vantle sync once to reconcile "
            "projections.");
  EXPECT_NE(doc["status_error"].get<std::string>().find("decode"), std::string::npos);
  // The text form accepts an extra positional argument and still succeeds. The status error is
  // printed after the default field values.
  testing::CLIResult text = w.Vantle({"sync", "doctor", "extra"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with(
      "ok: library sync does not require FUSE, macFUSE, libfuse, Node, npm, or tsx.\n"
      "configured: false\nbackgroundSync: false\nmanualOnly: false\ndocuments: 0\n"
      "conflicts: 0\nstatus_error: "))
      << text.out;
}

}  // namespace sync_command_test
}  // namespace vantle::cmd
