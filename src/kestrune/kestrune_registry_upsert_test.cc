/*
 * Tests upsertKestruneRegistry and its lock helpers on a scratch tree holding a Vantle home and a
 * Kestrune home side by side. The fixture writes a real agent profile for each bot it builds, so
 * entries pass the pre-write check unless a test breaks them. The tests cover first creation and
 * modes, replacement by name and by handle with byte-order sorting, hardening of the lock file,
 * decode failures, refused new entries, problems of other bots found after the write, an untrusted
 * ancestor, and two forked processes queued on the lock. Lock state is observed through flock
 * probes and /proc/locks.
 */
#include "kestrune/kestrune_registry_upsert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/json.h"
#include "home/profile_state.h"
#include "kestrune/kestrune_profile_write.h"
#include "testing/cli_process.h"
#include "testing/profile_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace kestrune_registry_upsert_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::TestAgentSecret;
using ::vantle::testing::WriteFileOrDie;

// Mode bits via lstat, so a link is measured itself; 0 when the path is missing.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// True when nobody holds the lock of the file at path.
bool LockIsFree(const std::string& path) {
  // Opened afresh, so this probe's flock conflicts with any other open description holding the
  // lock, including one in this process.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // A non-blocking exclusive try; whatever it takes is released when fd closes on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The number of processes waiting for a flock of the file at path, as the
// kernel lists them ("N: -> FLOCK ADVISORY WRITE pid maj:min:inode ...").
size_t WaitingForLock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Matched against the end of the maj:min:inode field, and with the colon, so that inode 12 does
  // not match inode 312.
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  size_t waiting = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // Only blocked requests have "->" as the second word, which shifts the device and inode field
    // to f[6]; lines of holders are not counted.
    if (f.size() > 6 && f[1] == "->" && f[2] == "FLOCK" && f[6].ends_with(inode)) ++waiting;
  }
  return waiting;
}

// A Vantle home and a Kestrune home side by side in a private scratch tree.
class KestruneRegistryUpsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Paths> p = ResolvePaths(tmp_.Join("vh"));
    ASSERT_TRUE(p);
    paths_ = *p;
    // Only a path: k does not exist until an upsert or a test creates it.
    home_ = tmp_.Join("k");
  }

  // A complete bot as setup registers it, with its agent profile written.
  BotRegistryEntry Bot(const std::string& name, const std::string& handle,
                       const std::string& secret = TestAgentSecret()) {
    BotRegistryEntry bot;
    bot.Name = name;
    bot.DisplayName = "Bot " + name;
    bot.Handle = handle;
    // Rewrites agents/<handle>.json on each call, so two bots with one handle share the secret
    // written last.
    Result<std::string> profile = writeKestruneAgentProfile(handle, secret, "", paths_);
    EXPECT_TRUE(profile) << profile.error().message();
    // An empty path when the write failed; the EXPECT above has already marked the test failed.
    bot.CredentialProfile = profile.value_or("");
    BotBrainRef ref;
    ref.WorkspaceID = "ws_1";
    ref.OwnerAgentID = "agent-owner";
    ref.BotAgentID = "agent-" + name;
    ref.ContainerID = "container-1";
    ref.RootFolderID = "folder-" + name;
    // The first label of the handle, e.g. "yourhandle" from "yourhandle.reviewer", gives
    // Kestrune/yourhandle/reviewer/brain, which the first test checks after the load.
    ref.RelativePath = "Kestrune/" + handle.substr(0, handle.find('.')) + "/" + name + "/brain";
    ref.SetupGeneration = 3;
    bot.BrainRef = ref;
    bot.ManagedSession = {.Enabled = true, .Runtime = "claude", .Timezone = "Europe/Berlin"};
    return bot;
  }

  std::string Registry() const { return home_ + "/registry.json"; }
  std::string LockFile() const { return home_ + "/.registry.lock"; }

  // The bot names of the registry file, in file order.
  std::vector<std::string> Names() const {
    // A decode error comes back as one name in angle brackets, so a failed comparison shows the
    // message.
    Result<std::vector<BotRegistryEntry>> bots =
        DecodeKestruneRegistry(ReadFileOrEmpty(Registry()));
    std::vector<std::string> names;
    if (!bots) return {"<" + bots.error().message() + ">"};
    for (const BotRegistryEntry& bot : *bots) names.push_back(bot.Name + "=" + bot.Handle);
    return names;
  }

  TempDir tmp_;
  Paths paths_;
  std::string home_;
};

TEST_F(KestruneRegistryUpsertTest, FirstBotMakesThePrivateHomeRegistryAndLock) {
  const BotRegistryEntry bot = Bot("reviewer", "yourhandle.reviewer");
  Status done = upsertKestruneRegistry(home_, paths_, bot);
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(ModeOf(home_), 0700u);
  EXPECT_EQ(ModeOf(Registry()), 0600u);
  // Byte for byte the content function's output for this single bot, so nothing else was added.
  EXPECT_EQ(ReadFileOrEmpty(Registry()), kestruneRegistryContent({bot}));
  EXPECT_EQ(ModeOf(LockFile()), 0600u);
  EXPECT_EQ(ReadFileOrEmpty(LockFile()), "") << "the lock file is never written";
  EXPECT_TRUE(LockIsFree(LockFile())) << "released on the way out";

  // The registry reads back as the daemon would load it.
  ProfileLoadResult loaded = LoadProfileState({.Paths = paths_, .KestruneHome = home_});
  EXPECT_TRUE(loaded.Errors.empty()) << FormatProfileReloadErrors(loaded.Errors);
  ASSERT_TRUE(loaded.State.BotRegistry.contains("reviewer"));
  const BotRegistryEntry& got = loaded.State.BotRegistry.at("reviewer");
  EXPECT_EQ(got.BrainRef->RelativePath, "Kestrune/yourhandle/reviewer/brain");
  EXPECT_EQ(got.BrainRef->SetupGeneration, 3);
  EXPECT_EQ(got.ManagedSession.Timezone, "Europe/Berlin");
}

TEST_F(KestruneRegistryUpsertTest, ReplacesByNameAndByHandleSortsBytewiseAndDropsUnknownKeys) {
  // In file order: a bot under the new name with another handle, a bot under
  // the new handle with another name, and bots that stay (with keys the
  // registry does not know).
  const BotRegistryEntry sameName = Bot("reviewer", "acme.old-reviewer");
  const BotRegistryEntry sameHandle = Bot("helper", "acme.reviewer");
  OrderedJSON a9 = ToJSON(Bot("bot9", "acme.bot-a9"));
  // Unknown keys on the entry and inside managed_session, plus the top-level version below, must
  // all vanish because the file is rewritten from decoded entries.
  a9["color"] = "blue";
  a9["managed_session"]["nice"] = 5;
  OrderedJSON a10 = ToJSON(Bot("bot10", "acme.bot-a10"));
  OrderedJSON list = OrderedJSON::array();
  // File order bot9, reviewer, helper, bot10; the new entry drops sameName by its name and
  // sameHandle by its handle.
  for (const OrderedJSON& item : {a9, ToJSON(sameName), ToJSON(sameHandle), a10})
    list.push_back(item);
  OrderedJSON doc = OrderedJSON::object();
  doc["bots"] = std::move(list);
  doc["version"] = 7;
  std::filesystem::create_directories(home_);
  ::chmod(home_.c_str(), 0700);
  WriteFileOrDie(Registry(), EncodeJSON(doc, 2));

  const BotRegistryEntry bot = Bot("reviewer", "acme.reviewer");
  Status done = upsertKestruneRegistry(home_, paths_, bot);
  ASSERT_TRUE(done) << done.error().message();

  // "bot10" before "bot9": bytes, not numbers.
  EXPECT_EQ(Names(), (std::vector<std::string>{"bot10=acme.bot-a10", "bot9=acme.bot-a9",
                                               "reviewer=acme.reviewer"}));
  const std::string text = ReadFileOrEmpty(Registry());
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(text.find("nice"), std::string::npos);
  EXPECT_EQ(text.find("version"), std::string::npos);
  // The old reviewer entry's handle is gone, so the match by name removed it.
  EXPECT_EQ(text.find("acme.old-reviewer"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST_F(KestruneRegistryUpsertTest, ExistingLockFileIsMadePrivate) {
  std::filesystem::create_directories(home_);
  ::chmod(home_.c_str(), 0750);
  // A group-readable home and lock file: the upsert sets the home to 0700 and the lock to 0600
  // with fchmod, since O_CREAT leaves an existing file's mode as it is.
  WriteFileOrDie(LockFile(), "", 0644);
  ASSERT_TRUE(upsertKestruneRegistry(home_, paths_, Bot("reviewer", "acme.reviewer")));
  EXPECT_EQ(ModeOf(LockFile()), 0600u);
  EXPECT_EQ(ModeOf(home_), 0700u);
}

TEST_F(KestruneRegistryUpsertTest, SymlinkAsLockFileFailsAtTheOpen) {
  std::filesystem::create_directories(home_);
  ::chmod(home_.c_str(), 0700);
  // The link points at a path that does not exist, so following it would create lock-target.
  ASSERT_EQ(::symlink(tmp_.Join("lock-target").c_str(), LockFile().c_str()), 0);

  Status done = upsertKestruneRegistry(home_, paths_, Bot("reviewer", "acme.reviewer"));
  ASSERT_FALSE(done);
  // O_NOFOLLOW makes the open fail with ELOOP, reported as open PATH: strerror.
  EXPECT_EQ(done.error().message(), "open " + LockFile() + ": " + std::strerror(ELOOP));
  EXPECT_FALSE(testing::PathExists(tmp_.Join("lock-target"))) << "the link is not followed";
  EXPECT_FALSE(testing::PathExists(Registry()));
}

TEST_F(KestruneRegistryUpsertTest, RegistryThatDoesNotDecodeStopsBeforeAnyWrite) {
  std::filesystem::create_directories(home_);
  ::chmod(home_.c_str(), 0700);
  // Truncated JSON, an object without bots, and a bot whose name is a number; each must leave the
  // file as written and the lock released.
  for (const std::string& bad : {std::string("{\"bots\": [ {\"name\": "), std::string("{}"),
                                 std::string("{\"bots\": [{\"name\": 5}]}")}) {
    WriteFileOrDie(Registry(), bad);
    Status done = upsertKestruneRegistry(home_, paths_, Bot("reviewer", "acme.reviewer"));
    ASSERT_FALSE(done) << bad;
    // Which of the two decoder messages each input gets is left open.
    EXPECT_TRUE(done.error().message() == "invalid kestrune registry json" ||
                done.error().message() == "kestrune registry bots must be an array")
        << done.error().message();
    EXPECT_EQ(ReadFileOrEmpty(Registry()), bad);
    EXPECT_TRUE(LockIsFree(LockFile()));
  }
}

TEST_F(KestruneRegistryUpsertTest, BadNewEntryIsRefusedAloneAndNothingIsWritten) {
  const BotRegistryEntry kept = Bot("keeper", "acme.keeper");
  // A good first bot, so each refused case can be compared with this registry.
  ASSERT_TRUE(upsertKestruneRegistry(home_, paths_, kept));
  const std::string before = ReadFileOrEmpty(Registry());

  BotRegistryEntry badZone = Bot("reviewer", "acme.reviewer");
  // Not a timezone the shape check accepts, which gives INVALID_BOT.
  badZone.ManagedSession.Timezone = "Nowhere/City";
  // A profile of its own, since every Bot("reviewer", ...) rewrites that one.
  BotRegistryEntry plainSecret = Bot("plain", "acme.plain", "not-a-prefixed-secret");
  BotRegistryEntry otherProfile = Bot("reviewer", "acme.reviewer");
  // Points at keeper's profile, which loads fine but carries acme.keeper, which gives
  // HANDLE_MISMATCH.
  otherProfile.CredentialProfile = kept.CredentialProfile;
  BotRegistryEntry outside = Bot("reviewer", "acme.reviewer");
  WriteFileOrDie(tmp_.Join("acme.reviewer.json"), ReadFileOrEmpty(outside.CredentialProfile));
  // A valid copy of the profile outside the agents directory fails the directory comparison before
  // any file is read, so the message has no suffix.
  outside.CredentialProfile = tmp_.Join("acme.reviewer.json");
  BotRegistryEntry unsafePath = Bot("reviewer", "acme.reviewer");
  // A URL is refused by resolveRegistryPath, which gives INVALID_CREDENTIAL_PROFILE.
  unsafePath.CredentialProfile = "https://example.test/profile.json";

  const std::string failed = "Kestrune registry validation failed: ";
  struct Case {
    const char* what;
    BotRegistryEntry entry;
    std::string error;
  } cases[] = {
      {"zone", badZone,
       failed + "[{Code:INVALID_BOT Message:invalid managed session timezone "
                "Profile:acme.reviewer Bot:reviewer}]"},
      {"secret", plainSecret,
       failed + "[{Code:MISSING_CREDENTIAL_PROFILE Message:credential profile not loaded: "
                "missing agent secret Profile:acme.plain Bot:plain}]"},
      {"handle", otherProfile,
       failed + "[{Code:HANDLE_MISMATCH Message:credential profile handle mismatch "
                "Profile:acme.reviewer Bot:reviewer}]"},
      {"outside", outside,
       failed + "[{Code:MISSING_CREDENTIAL_PROFILE Message:credential profile not loaded "
                "Profile:acme.reviewer Bot:reviewer}]"},
      {"path", unsafePath,
       failed + "[{Code:INVALID_CREDENTIAL_PROFILE Message:invalid credential profile "
                "Profile:acme.reviewer Bot:reviewer}]"},
  };
  for (const Case& c : cases) {
    Status done = upsertKestruneRegistry(home_, paths_, c.entry);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message(), c.error) << c.what;
    // The registry bytes are unchanged because the check of the new entry runs before
    // WritePrivateFileAtomic.
    EXPECT_EQ(ReadFileOrEmpty(Registry()), before) << c.what;
    EXPECT_TRUE(LockIsFree(LockFile())) << c.what;
  }
  // The secret never reaches the text.
  EXPECT_EQ(cases[1].error.find("not-a-prefixed-secret"), std::string::npos);
}

TEST_F(KestruneRegistryUpsertTest, OtherBotsProblemsAfterTheWrite) {
  // A broken agent profile file of nobody's bot does not stop the upsert.
  const BotRegistryEntry first = Bot("first", "acme.first");
  // An unreadable profile file that no bot in the registry names is a problem that is not fatal,
  // so the upsert still succeeds.
  WriteFileOrDie(paths_.Home + "/agents/acme.broken.json", "{", 0600);
  ASSERT_TRUE(upsertKestruneRegistry(home_, paths_, first));

  // Another bot whose profile is gone fails the upsert after the registry
  // was written, with every load problem listed.
  BotRegistryEntry orphan = Bot("orphan", "acme.orphan");
  ASSERT_TRUE(upsertKestruneRegistry(home_, paths_, orphan));
  // Removing orphan's profile makes the next reload report it missing, while the new entry still
  // passes its own check.
  std::filesystem::remove(orphan.CredentialProfile);
  Status done = upsertKestruneRegistry(home_, paths_, Bot("reviewer", "acme.reviewer"));
  ASSERT_FALSE(done);
  // Once one problem is fatal, every load error is listed, including the broken file from the
  // first step.
  EXPECT_EQ(done.error().message(),
            "Kestrune registry validation failed: [{Code:INVALID_AGENT_PROFILE Message:invalid "
            "profile json Profile:acme.broken Bot:} {Code:MISSING_CREDENTIAL_PROFILE "
            "Message:credential profile not loaded Profile:acme.orphan Bot:orphan}]");
  // The registry was written before the reload failed, so reviewer is in it.
  EXPECT_EQ(Names(), (std::vector<std::string>{"first=acme.first", "orphan=acme.orphan",
                                               "reviewer=acme.reviewer"}));
  EXPECT_TRUE(LockIsFree(LockFile()));
}

TEST_F(KestruneRegistryUpsertTest, UntrustedAncestorOfTheHome) {
  // A Kestrune home below a directory its group may write is refused before
  // anything is made; a daemon load of that home reports INVALID_KESTRUNE_HOME.
  const std::string shared = tmp_.Join("shared");
  std::filesystem::create_directories(shared);
  // 0770 makes an ancestor two levels above the home writable by its group.
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  const std::string home = shared + "/deeper/k";
  std::filesystem::create_directories(shared + "/deeper");
  ::chmod((shared + "/deeper").c_str(), 0700);

  Status done = upsertKestruneRegistry(home, paths_, Bot("reviewer", "acme.reviewer"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "kestrune home parent must not be group- or world-writable");
  EXPECT_FALSE(testing::PathExists(home));

  // The daemon-side load applies the same ancestor rule and reports exactly one error.
  ProfileLoadResult loaded = LoadProfileState({.Paths = paths_, .KestruneHome = home});
  ASSERT_EQ(loaded.Errors.size(), 1u);
  EXPECT_EQ(loaded.Errors[0].Code, kInvalidKestruneHomeCode);
}

TEST_F(KestruneRegistryUpsertTest, TwoProcessesWaitForTheLockAndBothLand) {
  // Each process brings its own agent profile, name and handle.
  const BotRegistryEntry first = Bot("first", "acme.first");
  const BotRegistryEntry second = Bot("second", "acme.second");
  std::filesystem::create_directories(home_);
  ::chmod(home_.c_str(), 0700);

  // The test holds the registry lock while both start.
  Result<UniqueFd> held = openKestruneRegistryLock(LockFile());
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(lockKestruneRegistryFile(held->get(), LockFile()));

  std::vector<pid_t> children;
  for (const BotRegistryEntry* bot : {&first, &second}) {
    // Each child inherits the locked descriptor but opens the lock file afresh inside the upsert,
    // so its flock blocks.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Status done = upsertKestruneRegistry(home_, paths_, *bot);
      ::_exit(done ? 0 : 1);
    }
    children.push_back(pid);
  }

  // Both wait on the lock, and nothing is written meanwhile.
  EXPECT_TRUE(testing::WaitUntil([&] { return WaitingForLock(LockFile()) == 2; }))
      << "both upserts should be waiting for the registry lock";
  // With both children blocked on the lock, no registry exists yet.
  EXPECT_FALSE(testing::PathExists(Registry()));

  // The children share this descriptor, so only an unlock lets them in.
  ASSERT_TRUE(unlockKestruneRegistryFile(held->get(), LockFile()));
  for (pid_t pid : children) {
    int status = 0;
    // Each child's exit status reports whether its upsert succeeded.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Both entries are present whichever child ran first, since each reads the registry under the
  // lock before writing it.
  EXPECT_EQ(Names(), (std::vector<std::string>{"first=acme.first", "second=acme.second"}));
}

}  // namespace kestrune_registry_upsert_test
}  // namespace vantle::bus
