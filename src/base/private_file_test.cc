/*
 * Tests the atomic writers, syncDir, the capability reader and the private open against real files
 * in throwaway directories. Each test or case builds its own tree in a TempDir, calls the code
 * under test and then checks contents, exact modes with ModeOf and leftover temporary names with
 * TempFilesIn. The private-open tests start from a CapabilityHome whose every element is private
 * and owned by the caller, then break one property per case and expect the matching refusal text.
 * Cases that need to hand a file to another user run only as root.
 */
#include "base/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "testing/temp_dir.h"

namespace vantle {
namespace private_file_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// Used only by cases marked needs_root, since chown to a different owner fails for an ordinary
// user.
constexpr uid_t kOtherUser = 65534;
constexpr char kLabel[] = "owner capability file";
// 4 + 43 = 47 bytes; the padded case below depends on this length.
const std::string kToken = "cap_" + std::string(43, 'A');

// lstat reports a link itself rather than its target, and the 07777 mask drops the file-type bits
// so results compare directly with literals such as 0640u.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir that look like temporary files of the atomic writers.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Matches hidden names ending in ".tmp" with at least one character between the dot and the
    // suffix, as in ".x.tmp"; a directory that cannot be opened yields an empty list.
    if (name.size() > 5 && name[0] == '.' && name.ends_with(".tmp")) found.push_back(name);
  }
  ::closedir(d);
  return found;
}

// Gives "" on success, so an unexpected success shows up as a mismatched message instead of
// reading the error of a successful Status.
std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// --- atomic writes ---

// Both forms, synced and not, write whole, private and in place; only the
// syncs differ, which a test cannot see.
constexpr FileSync kBothSyncs[] = {FileSync::kSynced, FileSync::kUnsynced};

// Feeds SCOPED_TRACE so a failure inside the loop names the sync form it ran with.
const char* SyncName(FileSync sync) { return sync == FileSync::kSynced ? "synced" : "unsynced"; }

TEST(WritePrivateFileAtomicTest, CreatesParentsReplacesAndSetsModesExactly) {
  for (FileSync sync : kBothSyncs) {
    SCOPED_TRACE(SyncName(sync));
    TempDir tmp;
    // Neither "a" nor "a/b" exists yet, so MkdirAll must create both levels.
    const std::string dir = tmp.Join("a/b");
    const std::string target = dir + "/state.json";
    ASSERT_TRUE(WritePrivateFileAtomic(target, "first", 0640, sync));
    EXPECT_EQ(ReadFileOrEmpty(target), "first");
    EXPECT_EQ(ModeOf(target), 0640u);  // set explicitly, whatever the umask
    EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
    EXPECT_EQ(ModeOf(dir), 0700u);

    // Loosens the existing directory so the second write has to chmod it back to 0700 through
    // PrepareDir.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(WritePrivateFileAtomic(target, "second", 0600, sync));
    EXPECT_EQ(ReadFileOrEmpty(target), "second");
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_EQ(ModeOf(dir), 0700u);  // an existing directory is made private again
    EXPECT_TRUE(TempFilesIn(dir).empty());
  }
}

TEST(WritePrivateFileAtomicTest, FailuresLeaveNoTemporaryFile) {
  for (FileSync sync : kBothSyncs) {
    SCOPED_TRACE(SyncName(sync));
    TempDir tmp;
    // The target is a directory: the rename fails after the temporary file is complete.
    const std::string target = tmp.Join("target");
    // A non-empty directory as the target makes rename fail only after the temporary file is fully
    // written, exercising the remover on the latest failure path.
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    WriteFileOrDie(target + "/inside", "x");
    Status s = WritePrivateFileAtomic(target, "data", 0600, sync);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("rename"), std::string::npos) << s.error().message();
    EXPECT_TRUE(TempFilesIn(tmp.path()).empty());
    EXPECT_EQ(ReadFileOrEmpty(target + "/inside"), "x");

    // The parent is a regular file: nothing can be created.
    WriteFileOrDie(tmp.Join("file"), "keep");
    // MkdirAll stats tmp/file, finds a non-directory and fails with ENOTDIR before any temporary
    // file exists.
    s = WritePrivateFileAtomic(tmp.Join("file/child"), "data", 0600, sync);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().IsErrno(ENOTDIR)) << s.error().message();
    EXPECT_EQ(ReadFileOrEmpty(tmp.Join("file")), "keep");
    EXPECT_TRUE(TempFilesIn(tmp.path()).empty());
  }
}

TEST(WritePrivateFileAtomicExistingDirTest, RefusesMissingLinkedOrNonDirectoryParent) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link").c_str()), 0);
  WriteFileOrDie(tmp.Join("plain"), "x");

  struct Case {
    std::string dir;
    std::string want;  // "" for an errno case
    int want_errno;
  };
  // "missing" makes lstat fail and its ENOENT passes through OpenDirNoFollow unchanged; the other
  // two fail on the lstat checks with their refusal texts.
  const Case cases[] = {
      {"missing", "", ENOENT},
      {"link", "target directory must not be a symlink", 0},
      {"plain", "target path is not a directory", 0},
  };
  for (const Case& c : cases) {
    Status s = WritePrivateFileAtomicExistingDir(tmp.Join(c.dir + "/f"), "data", 0600);
    ASSERT_FALSE(s) << c.dir;
    if (c.want_errno != 0) {
      EXPECT_TRUE(s.error().IsErrno(c.want_errno)) << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  // The existing-dir form never creates the parent, even on failure.
  EXPECT_EQ(::access(tmp.Join("missing").c_str(), F_OK), -1);  // nothing created
  EXPECT_TRUE(TempFilesIn(tmp.Join("real")).empty());
}

TEST(WritePrivateFileAtomicExistingDirTest, WritesWithoutTouchingTheDirectory) {
  TempDir tmp;
  const std::string dir = tmp.Join("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The chmod after mkdir gives exactly 0755 whatever the umask, so the check at the end shows the
  // write left the directory mode alone.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  WriteFileOrDie(dir + "/f", "old");
  ASSERT_TRUE(WritePrivateFileAtomicExistingDir(dir + "/f", "new", 0644));
  EXPECT_EQ(ReadFileOrEmpty(dir + "/f"), "new");
  EXPECT_EQ(ModeOf(dir + "/f"), 0644u);
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_TRUE(TempFilesIn(dir).empty());
}

// The hook runs once the temporary file is complete inside d; each case moves d aside to d.moved,
// where the open descriptor still points, and puts something else at d. The second lstat then sees
// a link, a non-directory or a different inode and refuses, and the remover deletes the temporary
// file through the descriptor, which is why d.moved must end up empty.
TEST(WritePrivateFileAtomicExistingDirTest, RefusesADirectorySwappedDuringTheWrite) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> swap;
  };
  const Case cases[] = {
      {"symlink",
       [](const std::string& dir) {
         // lstat sees the link itself, so this fails even though the link leads back to the
         // original directory.
         ASSERT_EQ(::symlink((dir + ".moved").c_str(), dir.c_str()), 0);
       }},
      {"file", [](const std::string& dir) { WriteFileOrDie(dir, "not a dir"); }},
      {"other directory",
       [](const std::string& dir) { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = tmp.Join("d");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Status s = WritePrivateFileAtomicExistingDirWithHook(
        dir + "/f", "data", 0600, [&](const std::string& seen) {
          ASSERT_EQ(seen, dir);
          ASSERT_EQ(::rename(dir.c_str(), (dir + ".moved").c_str()), 0);
          c.swap(dir);
        });
    EXPECT_EQ(Message(s), "target directory changed before write") << c.name;
    // Neither the original directory nor its replacement holds anything new.
    EXPECT_EQ(::access((dir + ".moved/f").c_str(), F_OK), -1) << c.name;
    EXPECT_TRUE(TempFilesIn(dir + ".moved").empty()) << c.name;
    EXPECT_EQ(::access((dir + "/f").c_str(), F_OK), -1) << c.name;
  }
}

// The second call fails at link with EEXIST before FinishPlaced, so the first content and its 0640
// mode remain.
TEST(WritePrivateFileAtomicNoReplaceTest, CreatesOnceAndNeverReplaces) {
  TempDir tmp;
  const std::string target = tmp.Join("new/claim");
  ASSERT_TRUE(WritePrivateFileAtomicNoReplace(target, "first", 0640));
  EXPECT_EQ(ReadFileOrEmpty(target), "first");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(ModeOf(tmp.Join("new")), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // RemoveNow drops the temporary name right after the link; otherwise the count would be 2.
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone after success
  EXPECT_TRUE(TempFilesIn(tmp.Join("new")).empty());

  Status s = WritePrivateFileAtomicNoReplace(target, "second", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsErrno(EEXIST)) << s.error().message();
  EXPECT_EQ(ReadFileOrEmpty(target), "first");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_TRUE(TempFilesIn(tmp.Join("new")).empty());
}

// link refuses an existing name atomically, so among eight racing writers one may succeed and
// every other must see EEXIST, never a different error.
TEST(WritePrivateFileAtomicNoReplaceTest, ExactlyOneOfConcurrentWritersWins) {
  TempDir tmp;
  const std::string target = tmp.Join("once");
  constexpr int kWriters = 8;
  std::vector<int> outcome(kWriters, -1);  // 1 won, 0 EEXIST, 2 other error
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Each thread writes only its own slot of outcome, so no locking is needed.
    threads.emplace_back([&, i] {
      Status s = WritePrivateFileAtomicNoReplace(target, "writer " + std::to_string(i), 0600);
      outcome[i] = s ? 1 : (s.error().IsErrno(EEXIST) ? 0 : 2);
    });
  }
  for (std::thread& t : threads) t.join();
  int winners = 0;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_NE(outcome[i], 2) << i;
    if (outcome[i] == 1) {
      ++winners;
      // The file must hold the winner's own text, not a loser's.
      EXPECT_EQ(ReadFileOrEmpty(target), "writer " + std::to_string(i));
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(TempFilesIn(tmp.path()).empty());
}

TEST(SyncDirTest, SyncsAnExistingDirectoryAndReportsAMissingOne) {
  TempDir tmp;
  EXPECT_TRUE(syncDir(tmp.path()));
  Status s = syncDir(tmp.Join("missing"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsErrno(ENOENT));
}

// --- capability reading ---

TEST(ReadCapabilityFromReaderTest, TrimsAndCapsTheSize) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::string want;
    bool too_large;
  };
  // 2 + 47 + 974 + 1 = 1024 bytes, the largest size accepted; appending "x" gives 1025, which the
  // reader's 1025-byte buffer fills exactly and then rejects.
  const std::string padded = " \t" + kToken + std::string(1024 - kToken.size() - 3, ' ') + "\n";
  ASSERT_EQ(padded.size(), 1024u);
  const Case cases[] = {
      {kToken + "\n", kToken, false},
      {"\r\n  " + kToken + " \t\n", kToken, false},
      {"", "", false},
      {" \n\n", "", false},
      {"not a token", "not a token", false},
      {padded, kToken, false},
      {padded + "x", "", true},
      {std::string(5000, 'a'), "", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    // One file per case, named c0, c1 and so on.
    const std::string path = tmp.Join(std::string("c").append(std::to_string(i++)));
    WriteFileOrDie(path, c.content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    Result<std::string> got = ReadCapabilityFromReader(fd.get());
    if (c.too_large) {
      ASSERT_FALSE(got) << c.content.size();
      EXPECT_TRUE(got.error().Is(ErrCapabilityFileTooLarge()));
      EXPECT_EQ(got.error().message(), "capability file too large");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadCapabilityFromReaderTest, PassesOnReadErrors) {
  TempDir tmp;
  // read on a directory descriptor fails with EISDIR, which must come back as that errno and not
  // as the size error.
  UniqueFd fd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  Result<std::string> got = ReadCapabilityFromReader(fd.get());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsErrno(EISDIR)) << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrCapabilityFileTooLarge()));
}

// --- the private open ---

// A home with bus/capabilities/owner.cap, everything private and the user's.
class CapabilityHome {
 public:
  // Modes 0700 and 0600 make every element pass InspectDir and InspectFile; the home's own privacy
  // comes from TempDir, as the "home 0755" case relies on.
  CapabilityHome() {
    EXPECT_EQ(::mkdir(Path("bus").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(Path("bus/capabilities").c_str(), 0700), 0);
    WriteFileOrDie(File(), kToken + "\n", 0600);
  }
  std::string Home() const { return home_.path(); }
  std::string Path(const std::string& rel) const { return home_.Join(rel); }
  std::string File() const { return Path("bus/capabilities/owner.cap"); }

 private:
  testing::TempDir home_;
};

// CapabilityHome is also used standalone in the refusal test, so each case there gets a fresh
// tree.
class PrivateOpenTest : public ::testing::Test, public CapabilityHome {};

TEST_F(PrivateOpenTest, OpensAPrivateFileUnderTheHome) {
  Result<UniqueFd> fd = OpenPrivateFile(Home(), File(), kLabel);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(*ReadCapabilityFromReader(fd->get()), kToken);
  // The private open sets O_CLOEXEC on the returned descriptor.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  // Unclean spellings and a read-only file are fine.
  ASSERT_EQ(::chmod(File().c_str(), 0400), 0);
  // CleanPath reduces both spellings, so RelPath yields bus/capabilities/owner.cap; mode 0400
  // passes because only the 077 bits are checked.
  Result<std::string> text =
      ReadPrivateCapability(Home() + "/", Home() + "/bus/./capabilities//../capabilities/owner.cap",
                            kLabel);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kToken);
}

// An ENOENT from the walk is passed through as an open error and is not wrapped in the unsafe
// refusal, whether the file or a middle directory is missing.
TEST_F(PrivateOpenTest, MissingElementsAreNotExistErrors) {
  const std::string cases[] = {
      Path("bus/capabilities/other.cap"),
      Path("bus/missing/owner.cap"),
  };
  for (const std::string& path : cases) {
    Result<UniqueFd> fd = OpenPrivateFile(Home(), path, kLabel);
    ASSERT_FALSE(fd) << path;
    EXPECT_TRUE(fd.error().IsErrno(ENOENT)) << fd.error().message();
    EXPECT_FALSE(fd.error().Is(ErrCapabilityFileUnsafe()));
  }
  Result<UniqueFd> fd = OpenPrivateFile(Path("gone"), Path("gone/owner.cap"), kLabel);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().IsErrno(ENOENT)) << fd.error().message();
  // The not-exist error names the full path that was being opened, here the missing home.
  EXPECT_NE(fd.error().message().find(Path("gone")), std::string::npos);
}

TEST(PrivateOpenRefusalTest, RefusesUnsafeElementsWithoutTouchingThem) {
  using H = CapabilityHome;
  struct Case {
    std::string name;
    std::function<void(H&)> setup;
    std::string want_detail;
    bool needs_root = false;
    // Defaults that later cases override by filling the trailing aggregate fields.
    std::function<std::string(H&)> path = [](H& h) { return h.File(); };
    std::function<std::string(H&)> home = [](H& h) { return h.Home(); };
  };
  const Case cases[] = {
      {"home 0755", [](H& h) { ASSERT_EQ(::chmod(h.Home().c_str(), 0755), 0); },
       "owner capability file parent directory must be private"},
      {"middle dir 0750", [](H& h) { ASSERT_EQ(::chmod(h.Path("bus").c_str(), 0750), 0); },
       "owner capability file parent directory must be private"},
      {"middle dir of another user",
       [](H& h) { ASSERT_EQ(::chown(h.Path("bus").c_str(), kOtherUser, -1), 0); },
       "owner capability file parent directory must be owned by the current user", true},
      {"home of another user",
       [](H& h) { ASSERT_EQ(::chown(h.Home().c_str(), kOtherUser, -1), 0); },
       "owner capability file parent directory must be owned by the current user", true},
      {"middle dir is a symlink",
       [](H& h) {
         ASSERT_EQ(::rename(h.Path("bus").c_str(), h.Path("real-bus").c_str()), 0);
         ASSERT_EQ(::symlink("real-bus", h.Path("bus").c_str()), 0);
       },
       "owner capability file parent directory must not be a symlink"},
      {"home is a symlink",
       [](H& h) { ASSERT_EQ(::symlink(h.Home().c_str(), h.Path("alias").c_str()), 0); },
       "owner capability file parent directory must not be a symlink", false,
       [](H& h) { return h.Path("alias/bus/capabilities/owner.cap"); },
       [](H& h) { return h.Path("alias"); }},
      {"middle element is a file", [](H& h) { WriteFileOrDie(h.Path("bus/plain"), "x"); },
       "could not open owner capability file parent directory", false,
       [](H& h) { return h.Path("bus/plain/owner.cap"); }},
      {"file 0640", [](H& h) { ASSERT_EQ(::chmod(h.File().c_str(), 0640), 0); },
       "owner capability file must be private"},
      {"file 0604", [](H& h) { ASSERT_EQ(::chmod(h.File().c_str(), 0604), 0); },
       "owner capability file must be private"},
      {"file hard-linked",
       [](H& h) { ASSERT_EQ(::link(h.File().c_str(), h.Path("bus/extra").c_str()), 0); },
       "owner capability file must not be hard-linked"},
      {"file is a symlink",
       [](H& h) {
         WriteFileOrDie(h.Path("bus/capabilities/real.cap"), kToken, 0600);
         ASSERT_EQ(::unlink(h.File().c_str()), 0);
         ASSERT_EQ(::symlink("real.cap", h.File().c_str()), 0);
       },
       "owner capability file must not be a symlink"},
      {"file of another user",
       [](H& h) { ASSERT_EQ(::chown(h.File().c_str(), kOtherUser, -1), 0); },
       "owner capability file must be owned by the current user", true},
      {"file is a directory",
       [](H& h) {
         ASSERT_EQ(::unlink(h.File().c_str()), 0);
         ASSERT_EQ(::mkdir(h.File().c_str(), 0700), 0);
       },
       "owner capability file must be a regular file"},
      // A FIFO would block an ordinary open until a writer came.
      {"file is a FIFO",
       [](H& h) {
         ASSERT_EQ(::unlink(h.File().c_str()), 0);
         ASSERT_EQ(::mkfifo(h.File().c_str(), 0600), 0);
       },
       "owner capability file must be a regular file"},
      {"path is the home", [](H&) {}, "owner capability file must be a regular file", false,
       [](H& h) { return h.Home(); }},
      {"sibling of the home", [](H&) {}, "owner capability file must live under selected home",
       false, [](H& h) { return h.Home() + "-other/owner.cap"; }},
      {"parent of the home", [](H&) {}, "owner capability file must live under selected home",
       false, [](H& h) { return DirName(h.Home()); }},
      {"relative path", [](H&) {}, "owner capability file must live under selected home", false,
       [](H&) { return std::string("bus/capabilities/owner.cap"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped cases do not count as failures.
    if (c.needs_root && ::geteuid() != 0) continue;  // handing a file to another user needs root
    CapabilityHome h;
    c.setup(h);
    const std::string path = c.path(h);
    const std::string home = c.home(h);
    struct stat before {};
    // Records whether the element existed so the checks after the call can show it was neither
    // created, removed, nor changed in mode, inode or owner.
    const bool existed = ::lstat(path.c_str(), &before) == 0;

    Result<UniqueFd> fd = OpenPrivateFile(home, path, kLabel);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().Is(ErrCapabilityFileUnsafe()));
    EXPECT_EQ(fd.error().message(), "capability file unsafe: " + c.want_detail);
    // Refusals carry no errno, unlike the ENOENT case.
    EXPECT_EQ(fd.error().errno_value(), 0);

    // The reading wrapper must pass the same refusal through unchanged.
    Result<std::string> text = ReadPrivateCapability(home, path, kLabel);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), fd.error().message());

    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after) == 0, existed);
    if (existed) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
  }
}

TEST_F(PrivateOpenTest, UnreadableDirectoryCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a directory of mode 0000 anyway";
  ASSERT_EQ(::chmod(Path("bus").c_str(), 0000), 0);
  // openat on a directory of mode 0000 fails with EACCES, which maps to the generic open refusal.
  Result<UniqueFd> fd = OpenPrivateFile(Home(), File(), kLabel);
  ::chmod(Path("bus").c_str(), 0700);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(),
            "capability file unsafe: could not open owner capability file parent directory");
}

TEST_F(PrivateOpenTest, OversizedFileIsTooLarge) {
  // A 0600 file of 1025 bytes passes every check of the private open and is rejected only by the
  // reader's size limit.
  WriteFileOrDie(File(), std::string(1025, 'a'), 0600);
  Result<std::string> text = ReadPrivateCapability(Home(), File(), kLabel);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrCapabilityFileTooLarge()));
  EXPECT_FALSE(text.error().Is(ErrCapabilityFileUnsafe()));
}

}  // namespace private_file_test
}  // namespace vantle
