/*
 * Tests capability-token generation and `EnsureOwnerCapability`. Generated tokens are 47
 * characters, start with "cap_" and match the capability token pattern in full. The fixture
 * resolves a home under a temporary directory and creates its base directories; each test then
 * drives `EnsureOwnerCapability` against one state of the owner capability file. The tests check
 * that a token is created once and then kept, that a valid file is kept and set to 0600 in place,
 * and that malformed or oversized content is replaced. They also check that a file the private
 * open refuses is left untouched, and that loosened base directories are tightened to 0700 first.
 */
#include "home/capability.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/patterns.h"
#include "base/private_file.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace capability_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// A uid to hand the file to in the one case that runs only as root.
constexpr uid_t kOtherUser = 65534;
// 4 + 20 + 23 = 47 characters, the fixed token length checked below; the tests rely on the pattern
// accepting this text.
const std::string kValidToken = "cap_" + std::string(20, 'a') + std::string(23, '-');

// `lstat` reports a symbolic link's own mode rather than its target's; the 07777 mask keeps the
// permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The whole text must match, so a token with anything around it is rejected.
bool IsToken(const std::string& text) {
  return MatchesWhole(Patterns().capabilityTokenPattern, text);
}

// 50 tokens go into a set; a set size of 50 at the end shows no two of them were equal.
TEST(GenerateCapabilityTokenTest, MakesDistinctTokensOfTheFixedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> token = generateCapabilityToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 47u);
    EXPECT_TRUE(token->starts_with("cap_"));
    EXPECT_TRUE(IsToken(*token)) << *token;
    EXPECT_EQ(token->find('='), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A resolved home under a private temp dir, with its base directories.
class OwnerCapabilityTest : public ::testing::Test {
 protected:
  // A failed `ASSERT` here stops the test before its body runs, so every body starts with resolved
  // paths and existing base directories.
  void SetUp() override {
    Result<Paths> p = ResolvePaths(tmp_.Join("home"));
    ASSERT_TRUE(p);
    paths_ = *p;
    ASSERT_TRUE(EnsureBaseDirs(paths_));
  }
  const std::string& Cap() const { return paths_.OwnerCapability; }

  TempDir tmp_;
  Paths paths_;
};

TEST_F(OwnerCapabilityTest, CreatesATokenOnceAndKeepsIt) {
  ASSERT_EQ(::rmdir(paths_.Capabilities.c_str()), 0);  // base directories are made again
  Result<OwnerCapabilityFile> first = EnsureOwnerCapability(paths_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path, Cap());
  EXPECT_TRUE(first->created);
  const std::string content = ReadFileOrEmpty(Cap());
  ASSERT_TRUE(content.ends_with("\n"));
  // The file is the token plus one line feed; cutting that feed must leave a whole token.
  EXPECT_TRUE(IsToken(content.substr(0, content.size() - 1))) << content;
  EXPECT_EQ(ModeOf(Cap()), 0600u);
  EXPECT_EQ(ModeOf(paths_.Capabilities), 0700u);

  Result<OwnerCapabilityFile> second = EnsureOwnerCapability(paths_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(ReadFileOrEmpty(Cap()), content);
}

TEST_F(OwnerCapabilityTest, KeepsAValidTokenAndMakesItsFileWritable) {
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
  };
  // Line feed + 47-byte token + 975 spaces + line feed = 1024 bytes. This is the largest file
  // still accepted, so white space around the token is tolerated up to that size.
  const std::string padded_1024 =
      "\n" + kValidToken + std::string(1024 - kValidToken.size() - 2, ' ') + "\n";
  ASSERT_EQ(padded_1024.size(), 1024u);
  const Case cases[] = {
      {"read-only 0400", kValidToken + "\n", 0400},
      {"no newline", kValidToken, 0600},
      {"1,024 bytes with white space", padded_1024, 0600},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(Cap(), c.content, c.mode);
    struct stat before {};
    ASSERT_EQ(::stat(Cap().c_str(), &before), 0);
    Result<OwnerCapabilityFile> got = EnsureOwnerCapability(paths_);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_FALSE(got->created) << c.name;
    EXPECT_EQ(ReadFileOrEmpty(Cap()), c.content) << c.name;
    EXPECT_EQ(ModeOf(Cap()), 0600u) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(Cap().c_str(), &after), 0);
    // An unchanged inode shows the mode was corrected on the existing file rather than by writing
    // a new one.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;  // the same file, not a copy
  }
}

TEST_F(OwnerCapabilityTest, ReplacesAMalformedOrOversizedFile) {
  // The 1024 x's are read whole and rejected; the last case starts with a valid token but, at 1025
  // bytes, is replaced for its size alone.
  const std::string cases[] = {
      "cap_abcde\n",                                  // too short to be a token
      "",                                             // empty
      "secret cap_" + std::string(43, 'a') + "\n",    // a token inside other text
      std::string(1024, 'x'),                         // read in full, not a token
      kValidToken + std::string(1025 - kValidToken.size(), '\n'),  // 1,025 bytes
  };
  for (const std::string& content : cases) {
    WriteFileOrDie(Cap(), content, 0400);
    Result<OwnerCapabilityFile> got = EnsureOwnerCapability(paths_);
    ASSERT_TRUE(got) << content.size() << ": " << got.error().message();
    EXPECT_TRUE(got->created) << content.size();
    const std::string now = ReadFileOrEmpty(Cap());
    // 47 token bytes plus the line feed.
    EXPECT_EQ(now.size(), 48u);
    EXPECT_TRUE(IsToken(now.substr(0, 47))) << now;
    EXPECT_EQ(ModeOf(Cap()), 0600u);
  }
}

TEST_F(OwnerCapabilityTest, NeverTouchesAFileThePrivateOpenRefuses) {
  struct Case {
    std::string name;
    std::function<void(const std::string& cap)> setup;
    std::string want;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"mode 0640", [](const std::string& cap) { ASSERT_EQ(::chmod(cap.c_str(), 0640), 0); },
       "capability file unsafe: owner capability file must be private"},
      {"second hard link",
       [](const std::string& cap) { ASSERT_EQ(::link(cap.c_str(), (cap + ".bak").c_str()), 0); },
       "capability file unsafe: owner capability file must not be hard-linked"},
      {"symbolic link",
       [](const std::string& cap) {
         // The symbolic link's relative target resolves in the same directory, so the link points
         // at the moved file.
         ASSERT_EQ(::rename(cap.c_str(), (cap + ".real").c_str()), 0);
         ASSERT_EQ(::symlink("owner.cap.real", cap.c_str()), 0);
       },
       "capability file unsafe: owner capability file must not be a symlink"},
      {"another owner",
       [](const std::string& cap) { ASSERT_EQ(::chown(cap.c_str(), kOtherUser, -1), 0); },
       "capability file unsafe: owner capability file must be owned by the current user", true},
      {"a FIFO",
       [](const std::string& cap) {
         ASSERT_EQ(::unlink(cap.c_str()), 0);
         ASSERT_EQ(::mkfifo(cap.c_str(), 0600), 0);
       },
       "capability file unsafe: owner capability file must be a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `chown` to another uid is refused to an ordinary user, so this case is skipped without root.
    if (c.needs_root && ::geteuid() != 0) continue;  // handing a file to another user needs root
    ::unlink(Cap().c_str());
    ::unlink((Cap() + ".bak").c_str());
    ::unlink((Cap() + ".real").c_str());
    // A malformed token, which a readable file would have replaced.
    WriteFileOrDie(Cap(), "cap_short\n", 0600);
    // The file is made unsafe only after a malformed token is written, so a wrongful replacement
    // would show as changed content.
    c.setup(Cap());
    struct stat before {};
    ASSERT_EQ(::lstat(Cap().c_str(), &before), 0);
    // Reading a FIFO would block: only regular files (and link targets) are compared.
    const bool readable = !S_ISFIFO(before.st_mode);
    const std::string content = readable ? ReadFileOrEmpty(Cap()) : "";

    Result<OwnerCapabilityFile> got = EnsureOwnerCapability(paths_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrCapabilityFileUnsafe()));
    EXPECT_EQ(got.error().message(), c.want);

    struct stat after {};
    ASSERT_EQ(::lstat(Cap().c_str(), &after), 0);
    // Same inode, mode and owner prove the refused file was neither replaced, chmodded nor
    // chowned.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (readable) {
      EXPECT_EQ(ReadFileOrEmpty(Cap()), content);
    }
  }
}

TEST_F(OwnerCapabilityTest, AnUnsafeDirectoryIsMadePrivateFirst) {
  // The base directories are set to 0700 before the file is opened, so a
  // loosened home does not block the owner capability.
  ASSERT_EQ(::chmod(paths_.Home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(paths_.Capabilities.c_str(), 0750), 0);
  Result<OwnerCapabilityFile> got = EnsureOwnerCapability(paths_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->created);
  EXPECT_EQ(ModeOf(paths_.Home), 0700u);
  EXPECT_EQ(ModeOf(paths_.Capabilities), 0700u);
}

}  // namespace capability_test
}  // namespace vantle::bus
