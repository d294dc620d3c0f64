#include "sync/sync_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "testing/other_user_dir.h"
#include "testing/sync_home_fixture.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace sync_files_test {

using testing::ModeOf;

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names in dir that look like temporary files.
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename();
    if (name.starts_with(".") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// The write helpers' behaviour in base, a folder of the running user's own.
void CheckWritesIn(const std::string& base) {
  // A private JSON write over an older, wider copy: mode 0600, one newline,
  // two-space indentation, a fixed record's key order kept.
  const std::string state = base + "/state/status.json";
  std::filesystem::create_directories(base + "/state");
  testing::WriteFileOrDie(state, "old\n\n", 0644);
  OrderedJSON record = OrderedJSON::object();
  record["version"] = 1;
  record["b"] = "two";
  record["a"] = std::vector<int>{1};
  ASSERT_TRUE(writeJSON0600(state, record));
  EXPECT_EQ(ModeOf(state), 0600u);
  EXPECT_EQ(testing::ReadFileOrEmpty(state),
            "{\n  \"version\": 1,\n  \"b\": \"two\",\n  \"a\": [\n    1\n  ]\n}\n");
  // A table comes out sorted; the parent folders are made private.
  const std::string marker = base + "/fresh/deeper/marker.json";
  ASSERT_TRUE(writeJSON0600(marker, SortedJSON{{"z", 1}, {"m", "<&>"}}));
  EXPECT_EQ(testing::ReadFileOrEmpty(marker), "{\n  \"m\": \"\\u003c\\u0026\\u003e\",\n  \"z\": 1\n}\n");
  EXPECT_EQ(ModeOf(base + "/fresh"), 0700u);
  EXPECT_EQ(ModeOf(base + "/fresh/deeper"), 0700u);

  // A replace is a rename: the old file is never written into, so a second
  // link to it keeps the old bytes, and the target gets its new mode.
  const std::string doc = base + "/docs/plan.md";
  std::filesystem::create_directories(base + "/docs");
  testing::WriteFileOrDie(doc, "old body", 0644);
  ASSERT_EQ(::link(doc.c_str(), (base + "/docs/keep").c_str()), 0);
  const ino_t before = InodeOf(doc);
  ASSERT_TRUE(atomicWriteFile(doc, "new body", 0444));
  EXPECT_EQ(testing::ReadFileOrEmpty(doc), "new body");
  EXPECT_EQ(ModeOf(doc), 0444u);
  EXPECT_NE(InodeOf(doc), before);
  EXPECT_EQ(testing::ReadFileOrEmpty(base + "/docs/keep"), "old body");
  // A read-only target is replaced all the same.
  ASSERT_TRUE(atomicWriteFile(doc, "newer", 0444));
  EXPECT_EQ(testing::ReadFileOrEmpty(doc), "newer");
  EXPECT_TRUE(TempNames(base + "/docs").empty());

  // A rename that fails (a folder in the target's place) removes the
  // temporary file and leaves the folder.
  std::filesystem::create_directories(base + "/docs/folder/inner");
  Status failed = atomicWriteFile(base + "/docs/folder", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("rename ")) << failed.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(base + "/docs/folder/inner"));
  EXPECT_TRUE(TempNames(base + "/docs").empty());
}

TEST(SyncFilesTest, PrivateJSONAndAtomicReplace) {
  testing::TempDir tmp;
  CheckWritesIn(tmp.Join("own"));
  std::optional<std::string> other = testing::MakeOtherUserDir(tmp);
  if (!other) return;  // not root, or the test tree is shut to other users
  ASSERT_TRUE(testing::RunAsOtherUser([&] { CheckWritesIn(*other + "/own"); }));
}

// A folder that takes no new names makes the exclusive create fail, and the
// error names the temporary file: hidden, beside the target, ".tmp" last.
void CheckTemporaryNameIn(const std::string& base) {
  const std::string dir = base + "/d";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0500);
  Status s = atomicWriteFile(dir + "/plan.md", "x", 0444);
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(s);
  const std::string& text = s.error().message();
  EXPECT_TRUE(text.starts_with("open " + dir + "/.plan.md.")) << text;
  EXPECT_NE(text.find(".tmp: Permission denied"), std::string::npos) << text;
}

TEST(SyncFilesTest, TemporaryFileIsHiddenBesideTheTarget) {
  testing::TempDir tmp;
  if (::geteuid() != 0) {
    CheckTemporaryNameIn(tmp.path());
    return;
  }
  // Root creates names in a 0500 folder anyway: look as the other user.
  std::optional<std::string> other = testing::MakeOtherUserDir(tmp);
  if (!other) GTEST_SKIP() << "the test tree is shut to other users";
  ASSERT_TRUE(testing::RunAsOtherUser([&] { CheckTemporaryNameIn(*other); }));
}

// A write of the bytes a file already holds leaves it in place when it is a
// plain file of the user's own: the same inode and modification time, only
// its mode set. Anything else at the path is replaced as by atomicWriteFile,
// without following a link or waiting on a FIFO.
void CheckUnchangedWritesIn(const std::string& base) {
  struct Case {
    std::string label;
    std::function<void(const std::string& path)> prepare;  // nothing: missing
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same bytes", [](const std::string& p) { testing::WriteFileOrDie(p, "body\n", 0444); },
       true},
      {"same bytes, another mode",
       [](const std::string& p) { testing::WriteFileOrDie(p, "body\n", 0600); }, true},
      {"other bytes", [](const std::string& p) { testing::WriteFileOrDie(p, "b0dy\n", 0444); },
       false},
      {"the bytes and more",
       [](const std::string& p) { testing::WriteFileOrDie(p, "body\nmore", 0444); }, false},
      {"missing", nullptr, false},
      {"a link to the same bytes",
       [](const std::string& p) {
         testing::WriteFileOrDie(p + ".target", "body\n", 0444);
         ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
       },
       false},
      {"a second link to the same bytes",
       [](const std::string& p) {
         testing::WriteFileOrDie(p, "body\n", 0444);
         ASSERT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0);
       },
       false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = base + "/case" + std::to_string(++n);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/file.txt";
    if (c.prepare) c.prepare(path);
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    ASSERT_TRUE(atomicWriteFileIfChanged(path, "body\n", 0444));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(testing::ReadFileOrEmpty(path), "body\n");
    EXPECT_EQ(after.st_mode & 07777, 0444u);
    EXPECT_EQ(existed && after.st_ino == before.st_ino &&
                  after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                  after.st_mtim.tv_nsec == before.st_mtim.tv_nsec,
              c.kept);
    // What the path pointed at or shared is never written into.
    for (const char* beside : {".target", ".other"}) {
      if (testing::PathExists(path + beside)) {
        EXPECT_EQ(testing::ReadFileOrEmpty(path + beside), "body\n");
        EXPECT_EQ(ModeOf(path + beside), 0444u);
      }
    }
    EXPECT_TRUE(TempNames(dir).empty());
  }

  // The private JSON writer the same way: the same value leaves the file in
  // place, another replaces it.
  const std::string json = base + "/state/marker.json";
  ASSERT_TRUE(writeJSON0600IfChanged(json, SortedJSON{{"a", 1}}));
  const ino_t first = InodeOf(json);
  ASSERT_TRUE(writeJSON0600IfChanged(json, SortedJSON{{"a", 1}}));
  EXPECT_EQ(InodeOf(json), first);
  ASSERT_TRUE(writeJSON0600IfChanged(json, SortedJSON{{"a", 2}}));
  EXPECT_NE(InodeOf(json), first);
  EXPECT_EQ(testing::ReadFileOrEmpty(json), "{\n  \"a\": 2\n}\n");
  EXPECT_EQ(ModeOf(json), 0600u);
}

TEST(SyncFilesTest, AFileAlreadyHoldingItsBytesIsLeftInPlace) {
  testing::InOwnAndOtherUserDirs(CheckUnchangedWritesIn);
}

// A file is read only when its size is the one expected (or within the
// bound): a file grown to 1 GiB (sparse, so the test costs no disk) is no
// match and is replaced without being read.
TEST(SyncFilesTest, OnlyAFileOfTheExpectedSizeIsRead) {
  testing::TempDir tmp;
  const std::string small = tmp.Join("small.md");
  testing::WriteFileOrDie(small, "body\n", 0444);
  struct Case {
    std::string label;
    std::optional<ownFileContent> got;
    bool read;
  };
  constexpr size_t kGiB = size_t{1} << 30;
  const std::string big = tmp.Join("big.md");
  {
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "body\n", 5), 5);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kGiB)), 0);
  }
  std::vector<Case> cases;
  cases.push_back({"the size expected", readOwnFile(small, 5), true});
  cases.push_back({"one byte more than expected", readOwnFile(small, 4), false});
  cases.push_back({"one byte less than expected", readOwnFile(small, 6), false});
  cases.push_back({"up to its size", readOwnFileUpTo(small, 5), true});
  cases.push_back({"past the bound", readOwnFileUpTo(small, 4), false});
  cases.push_back({"1 GiB where 5 bytes are expected", readOwnFile(big, 5), false});
  cases.push_back({"1 GiB past a bound of 1 MiB", readOwnFileUpTo(big, size_t{1} << 20), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.got.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(c.got->data, "body\n");
      EXPECT_EQ(c.got->info.st_size, 5);
    }
  }
  ASSERT_TRUE(atomicWriteFileIfChanged(big, "body\n", 0444));
  EXPECT_EQ(testing::ReadFileOrEmpty(big), "body\n");
}

TEST(SyncFilesTest, ReadJSONPassesErrorsOn) {
  testing::TempDir tmp;
  Result<SortedJSON> missing = readJSON(tmp.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT));

  testing::WriteFileOrDie(tmp.Join("bad.json"), "{\"a\":");
  EXPECT_EQ(readJSON(tmp.Join("bad.json")).error().message(),
            "decode " + tmp.Join("bad.json") + ": invalid JSON");
  testing::WriteFileOrDie(tmp.Join("list.json"), "[1]");
  EXPECT_TRUE(readJSON(tmp.Join("list.json")));
  EXPECT_EQ(readJSONObject(tmp.Join("list.json")).error().message(),
            "decode " + tmp.Join("list.json") + ": not a JSON object");
  testing::WriteFileOrDie(tmp.Join("rec.json"), R"({"z":1,"a":2})");
  EXPECT_EQ(EncodeJSON(*readOrderedJSONObject(tmp.Join("rec.json"))), R"({"z":1,"a":2})");
}

TEST(SyncFilesTest, CountsFilesByNameNotFolders) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("placements");
  std::filesystem::create_directories(dir + "/sub.json");
  std::filesystem::create_directories(dir + "/sub.md");
  for (const char* name : {"a.json", "b.json", "c.JSON", "d.json.bak", "x.md", "y.MD", "z.md"}) {
    testing::WriteFileOrDie(dir + "/" + name, "{}");
  }
  // A link counts as itself, even when it points at a folder.
  std::filesystem::create_directory_symlink(dir + "/sub.json", dir + "/link.json");
  EXPECT_EQ(countMetadataFiles(dir), 3);
  EXPECT_EQ(countMarkdownFiles(dir), 2);
  EXPECT_EQ(countMetadataFiles(tmp.Join("missing")), 0);
  EXPECT_EQ(countMarkdownFiles(tmp.Join("missing")), 0);
}

TEST(SyncFilesTest, ShortHashesAndEscapes) {
  EXPECT_EQ(shortStableSuffix("abc"), "ba7816bf");
  EXPECT_EQ(shortStableSuffix(""), Sha256Hex("").substr(0, 8));
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"<a & b>", "\\u003ca \\u0026 b\\u003e"},
      {"line\nsep\xe2\x80\xa8par\xe2\x80\xa9", "line\\nsep\\u2028par\\u2029"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {std::string("nul\0", 4), "nul\\u0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonEscape(c.in), c.want) << c.in;
}

}  // namespace sync_files_test
}  // namespace vantle::sync
