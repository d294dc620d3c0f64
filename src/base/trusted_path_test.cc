/*
 * Exercises each validator on trees built per case in a fresh temporary directory and compares the
 * exact message, "" meaning success. Walk cases are data: a name, a builder that returns the path
 * to check, the wanted message, and whether the builder hands something to another user, which
 * only root can do; RunWalkCases skips such cases otherwise. Checks that read only a status's
 * owner and mode run on fabricated stat values instead of files.
 */
#include "base/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vantle {
namespace trusted_path_test {

// The foreign owner for cases and fabricated statuses; the expectations hold only while it is
// neither root nor the effective user.
constexpr uid_t kOtherUser = 65534;

// The error text of a failed check, or "" on success.
std::string Message(const Status& status) { return status ? "" : status.error().message(); }

// A zeroed status with only mode and owner set, all that the owner and mode checks read; the owner
// defaults to root.
struct stat StatWith(mode_t mode, uid_t uid = 0) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  return st;
}

// A small tree of files, directories and links under a private temp dir. The
// temp dir's own ancestors are system directories owned by root, so walks over
// them pass and only what a case builds decides the outcome.
class Tree {
 public:
  // An empty rel names the temporary directory itself.
  std::string Path(const std::string& rel) const { return rel.empty() ? tmp_.path() : tmp_.Join(rel); }
  std::string Dir(const std::string& rel, mode_t mode = 0755) {
    std::string path = Path(rel);
    // Created private, then chmod sets the exact mode, which mkdir alone would reduce by the
    // umask.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string File(const std::string& rel, mode_t mode = 0755) {
    std::string path = Path(rel);
    // Written at 0600 and then given the wanted mode, for the same reason as in Dir.
    testing::WriteFileOrDie(path, "#!/bin/sh\n", 0600);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string Link(const std::string& rel, const std::string& target) {
    std::string path = Path(rel);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }
  // Hands rel (the link itself, for a link) to uid; needs root.
  void Own(const std::string& rel, uid_t uid) {
    // lchown changes the link itself rather than its target, and a group of -1 leaves the group as
    // it is.
    EXPECT_EQ(::lchown(Path(rel).c_str(), uid, static_cast<gid_t>(-1)), 0) << rel;
  }

 private:
  testing::TempDir tmp_;
};

// One case of a walk: build a tree, name the path to check, expect a message.
struct WalkCase {
  std::string name;
  std::function<std::string(Tree&)> build;  // returns the path to check
  std::string want;                         // "" for success
  bool needs_root = false;                  // hands something to another user
};

void RunWalkCases(const std::vector<WalkCase>& cases,
                  const std::function<Status(const std::string&)>& check) {
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      std::printf("skipped %s: giving a file to another user needs root\n", c.name.c_str());
      continue;
    }
    // A fresh tree per case, so no case sees another's files.
    Tree tree;
    std::string path = c.build(tree);
    EXPECT_EQ(Message(check(path)), c.want);
  }
}

TEST(TrustedPathTest, PathShapeFailsBeforeTheFileSystemIsLookedAt) {
  Tree tree;
  // Real, otherwise trusted files behind the odd names: only the shape can fail them.
  tree.Dir("d");
  tree.Dir("d\nx");
  tree.File("d\nx/tool");
  tree.File("d/tool");
  tree.Dir("d/cap_abc");
  tree.File("d/cap_abc/tool");
  // 4,097 bytes, one over the limit, while the 4,096-byte path below passes.
  const std::string too_long = "/" + std::string(4096, 'a');
  const std::vector<std::string> bad = {
      "",
      "d/tool",
      too_long,
      tree.Path("d\nx/tool"),
      tree.Path("d/tool") + "\r",
      tree.Path("d") + std::string("\0", 1) + "/tool",
      tree.Path("d/cap_abc/tool"),
      tree.Path("d/../d/tool"),
      tree.Path("d/tool/.."),
  };
  // Every path in bad fails the shape check before this status is read.
  struct stat link_status = StatWith(S_IFLNK | 0777);
  // Besides the texts refused by isSafeAbsoluteLocalPath (empty, relative, too long, CR, LF, NUL,
  // the credential-like cap_abc element), the last two hold a ".." element, refused even where
  // cleaning would remove it.
  for (const std::string& path : bad) {
    SCOPED_TRACE(path.size() > 80 ? path.substr(0, 80) + "..." : path);
    EXPECT_EQ(Message(validateTrustedExecutablePath(path, "tool")), "invalid tool");
    EXPECT_EQ(Message(validateTrustedExecutableReferencePath(path, link_status, "tool")),
              "invalid tool");
    EXPECT_EQ(Message(validateTrustedOriginalPathDir(path, "tool")), "invalid tool");
    EXPECT_EQ(Message(validateTrustedLaunchDirPath(path, "tool")), "invalid tool");
    EXPECT_EQ(Message(validateTrustedSearchPathDir(path, "tool")), "invalid tool");
  }
  // The same files under their plain names pass.
  EXPECT_EQ(Message(validateTrustedExecutablePath(tree.Path("d/tool"), "tool")), "");
  // A "." element and a trailing slash are cleaned away; only ".." is refused.
  EXPECT_EQ(Message(validateTrustedSearchPathDir(tree.Path("d") + "/./", "tool")), "");

  EXPECT_TRUE(isSafeAbsoluteLocalPath("/"));
  EXPECT_TRUE(isSafeAbsoluteLocalPath("/" + std::string(4095, 'a')));
  EXPECT_FALSE(isSafeAbsoluteLocalPath(too_long));
  // isSafeAbsoluteLocalPath alone accepts "..": the element check sits in the validators' shape
  // check.
  EXPECT_TRUE(isSafeAbsoluteLocalPath("/a/../b")) << "dot-dot is refused by the walks only";
}

TEST(TrustedPathTest, OwnerChecks) {
  const uid_t me = geteuid();
  EXPECT_EQ(Message(validateCurrentUserOwner(StatWith(S_IFDIR | 0700, me), "home")), "");
  EXPECT_EQ(Message(validateTrustedPathOwner(StatWith(S_IFDIR | 0700, me), "home")), "");
  EXPECT_EQ(Message(validateTrustedPathOwner(StatWith(S_IFDIR | 0755, 0), "home")), "");
  EXPECT_EQ(Message(validateCurrentUserOwner(StatWith(S_IFDIR | 0700, kOtherUser), "home")),
            "home must be owned by the current user");
  EXPECT_EQ(Message(validateTrustedPathOwner(StatWith(S_IFDIR | 0700, kOtherUser), "home")),
            "home must be owned by root or the current user");
  // When the tests run as root, root is the current user, so a root-owned status passes.
  if (me != 0) {
    EXPECT_EQ(Message(validateCurrentUserOwner(StatWith(S_IFDIR | 0755, 0), "home")),
              "home must be owned by the current user");
  }
}

TEST(TrustedPathTest, PackageManagerAllowances) {
  struct Case {
    std::string path;
    bool allow_bin;
    bool on_linux;
    bool on_darwin;
  };
  // Paths are compared after cleaning, so "/usr/local//Cellar/" and "/usr/local/Cellar/x/.." count
  // as Cellar, while a Cellar subdirectory or /usr/local never does. Cellar passes on both
  // platforms, lib only on darwin, bin only with allow_bin, /usr/bin never.
  const Case cases[] = {
      {"/opt/homebrew/Cellar", false, true, true},
      {"/usr/local/Cellar", false, true, true},
      {"/usr/local//Cellar/", false, true, true},
      {"/usr/local/Cellar/x/..", false, true, true},
      {"/usr/local/Cellar/pkg", true, false, false},
      {"/usr/local", true, false, false},
      {"/opt/homebrew/lib", true, false, true},
      {"/usr/local/lib", false, false, true},
      {"/opt/homebrew/bin", false, false, false},
      {"/opt/homebrew/bin", true, true, true},
      {"/usr/local/bin", false, false, false},
      {"/usr/local/bin/", true, true, true},
      {"/usr/bin", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.allow_bin ? " (bin allowed)" : ""));
    EXPECT_EQ(isAllowedGroupWritableHomebrewDirForGOOS(c.path, c.allow_bin, "linux"), c.on_linux);
    EXPECT_EQ(isAllowedGroupWritableHomebrewDirForGOOS(c.path, c.allow_bin, "darwin"), c.on_darwin);
  }
#if defined(__APPLE__)
  EXPECT_EQ(CurrentGOOS(), "darwin");
#else
  EXPECT_EQ(CurrentGOOS(), "linux");
#endif
}

TEST(TrustedPathTest, UnsafeDirModes) {
  struct Case {
    std::string path;
    mode_t mode;
    bool allow_bin;
    bool allow_group_writable;
    bool unsafe;
  };
  // The lib allowance exists only on darwin, so the last case is unsafe elsewhere.
  const bool lib_unsafe = CurrentGOOS() != "darwin";
  // World-writable is judged first: without the sticky bit it is unsafe even for Cellar, with it
  // (01777, 01757) safe whatever else holds. Group-writable is safe only with allow_group_writable
  // set and an allowed path, and /usr/local/bin also needs allow_bin.
  const Case cases[] = {
      {"/x", 0755, false, false, false},
      {"/tmp", 01777, false, false, false},
      {"/x", 01757, false, false, false},
      {"/x", 0777, true, true, true},
      {"/usr/local/Cellar", 0777, true, true, true},
      {"/x", 0775, true, true, true},
      {"/usr/local/Cellar", 0775, false, true, false},
      {"/usr/local/Cellar", 0775, false, false, true},
      {"/usr/local/bin", 0775, false, true, true},
      {"/usr/local/bin", 0775, true, true, false},
      {"/usr/local/bin", 0775, true, false, true},
      {"/usr/local/lib", 0775, false, true, lib_unsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
    EXPECT_EQ(isUnsafeTrustedDirMode(c.path, StatWith(S_IFDIR | c.mode), c.allow_bin,
                                     c.allow_group_writable),
              c.unsafe);
  }
}

TEST(TrustedPathTest, ExecutablePath) {
  // A tree shaped like /usr/bin and /usr/local/bin.
  auto usr_bin = [](Tree& t, mode_t bin_mode) {
    t.Dir("usr");
    t.Dir("usr/bin", bin_mode);
  };
  // Any one of the three execute bits satisfies the executable check, so 0701 passes; a link fails
  // even when its target would pass, since the file itself is looked at with lstat.
  const std::vector<WalkCase> cases = {
      {"0755 in a bin dir",
       [&](Tree& t) { usr_bin(t, 0755); return t.File("usr/bin/tool", 0755); }, ""},
      {"group-writable file",
       [&](Tree& t) { usr_bin(t, 0755); return t.File("usr/bin/tool", 0775); },
       "tool must not be group- or world-writable"},
      {"world-writable file",
       [&](Tree& t) { usr_bin(t, 0755); return t.File("usr/bin/tool", 0757); },
       "tool must not be group- or world-writable"},
      {"no execute bit",
       [&](Tree& t) { usr_bin(t, 0755); return t.File("usr/bin/tool", 0644); },
       "tool must be executable"},
      {"one execute bit is enough",
       [&](Tree& t) { usr_bin(t, 0755); return t.File("usr/bin/tool", 0701); }, ""},
      {"missing", [&](Tree& t) { usr_bin(t, 0755); return t.Path("usr/bin/tool"); },
       "tool must exist"},
      {"symlink to a good file",
       [&](Tree& t) {
         usr_bin(t, 0755);
         return t.Link("usr/bin/tool", t.File("usr/bin/real", 0755));
       },
       "tool must not be a symlink"},
      {"directory", [&](Tree& t) { usr_bin(t, 0755); return t.Dir("usr/bin/tool"); },
       "tool must be a regular file"},
      {"owned by another user",
       [&](Tree& t) {
         usr_bin(t, 0755);
         std::string p = t.File("usr/bin/tool", 0755);
         t.Own("usr/bin/tool", kOtherUser);
         return p;
       },
       "tool must be owned by root or the current user", true},
      {"group-writable local/bin",
       [&](Tree& t) {
         // local/bin is group-writable at 0775; the executable's ancestor walk accepts
         // group-writable directories only at allowed paths and passes allow_bin_dirs as false, so
         // no bin directory qualifies as a parent.
         t.Dir("usr");
         t.Dir("usr/local");
         t.Dir("usr/local/bin", 0775);
         return t.File("usr/local/bin/tool", 0755);
       },
       "tool parent must not be group- or world-writable"},
      {"sticky world-writable parent", [&](Tree& t) { usr_bin(t, 01777); return t.File("usr/bin/tool"); },
       ""},
      {"world-writable parent without sticky bit",
       [&](Tree& t) { usr_bin(t, 0777); return t.File("usr/bin/tool"); },
       "tool parent must not be group- or world-writable"},
      {"world-writable grandparent",
       [&](Tree& t) {
         usr_bin(t, 0755);
         // Raised after usr_bin made it 0755: the ancestor walk continues past the parent up to
         // "/", so a bad grandparent fails too, still under the " parent" label.
         EXPECT_EQ(::chmod(t.Path("usr").c_str(), 0777), 0);
         return t.File("usr/bin/tool");
       },
       "tool parent must not be group- or world-writable"},
      {"parent is a symlink",
       [&](Tree& t) {
         usr_bin(t, 0755);
         t.File("usr/bin/tool");
         // The parent reached through binlink is the link itself, which the ancestor walk refuses.
         t.Link("usr/binlink", t.Path("usr/bin"));
         return t.Path("usr/binlink/tool");
       },
       "tool parent must not be a symlink"},
      {"grandparent owned by another user",
       [&](Tree& t) {
         usr_bin(t, 0755);
         // Needs root; the walk's owner check applies to every ancestor, not only the parent.
         t.Own("usr", kOtherUser);
         return t.File("usr/bin/tool");
       },
       "tool parent must be owned by root or the current user", true},
  };
  RunWalkCases(cases, [](const std::string& p) { return validateTrustedExecutablePath(p, "tool"); });
}

TEST(TrustedPathTest, LaunchDirPath) {
  // The launch directory itself must be the user's and carry no group or world write bit, sticky
  // or not; its ancestors get the walk's rules with group-writable directories never allowed,
  // while a sticky 01777 ancestor passes.
  const std::vector<WalkCase> cases = {
      {"private dir", [](Tree& t) { t.Dir("p"); return t.Dir("p/work", 0700); }, ""},
      {"0755 dir, unclean name",
       [](Tree& t) { t.Dir("p"); t.Dir("p/work", 0755); return t.Path("p//work/./"); }, ""},
      {"group-writable dir", [](Tree& t) { t.Dir("p"); return t.Dir("p/work", 0770); },
       "workdir must not be group- or world-writable"},
      {"sticky world-writable dir itself",
       [](Tree& t) { t.Dir("p"); return t.Dir("p/work", 01777); },
       "workdir must not be group- or world-writable"},
      {"owned by another user",
       [](Tree& t) {
         t.Dir("p");
         std::string p = t.Dir("p/work", 0700);
         t.Own("p/work", kOtherUser);
         return p;
       },
       "workdir must be owned by the current user", true},
      {"missing", [](Tree& t) { t.Dir("p"); return t.Path("p/work"); }, "workdir must exist"},
      {"symlink", [](Tree& t) { t.Dir("p"); return t.Link("p/work", t.Dir("p/real", 0700)); },
       "workdir must not be a symlink"},
      {"symlink named with a trailing slash",
       [](Tree& t) {
         t.Dir("p");
         t.Link("p/work", t.Dir("p/real", 0700));
         // lstat of a name ending in "/" would follow the link; cleaning drops the slash first, so
         // the link itself is seen and refused.
         return t.Path("p/work/");
       },
       "workdir must not be a symlink"},
      {"regular file", [](Tree& t) { t.Dir("p"); return t.File("p/work", 0700); },
       "workdir must be a directory"},
      {"group-writable parent", [](Tree& t) { t.Dir("p", 0775); return t.Dir("p/work", 0700); },
       "workdir parent must not be group- or world-writable"},
      {"sticky world-writable parent",
       [](Tree& t) { t.Dir("p", 01777); return t.Dir("p/work", 0700); }, ""},
      {"world-writable parent", [](Tree& t) { t.Dir("p", 0777); return t.Dir("p/work", 0700); },
       "workdir parent must not be group- or world-writable"},
      {"parent is a symlink",
       [](Tree& t) {
         t.Dir("real");
         t.Dir("real/work", 0700);
         t.Link("p", t.Path("real"));
         // p is a link to real, so the walk from p/work meets it as the parent and refuses it.
         return t.Path("p/work");
       },
       "workdir parent must not be a symlink"},
      {"parent owned by another user",
       [](Tree& t) {
         t.Dir("p");
         // The parent's owner may be root or the user; only the directory itself must be the
         // user's.
         t.Own("p", kOtherUser);
         return t.Dir("p/work", 0700);
       },
       "workdir parent must be owned by root or the current user", true},
  };
  RunWalkCases(cases, [](const std::string& p) { return validateTrustedLaunchDirPath(p, "workdir"); });
}

TEST(TrustedPathTest, LaunchDirOwnedByRootIsRefused) {
  // Under root a root-owned directory is the current user's own, so nothing would fail.
  if (geteuid() == 0) GTEST_SKIP() << "root is the current user here, so a root-owned dir is its own";
  // "/" is owned by root and its ancestors (none) are trusted.
  EXPECT_EQ(Message(validateTrustedLaunchDirPath("/", "workdir")),
            "workdir must be owned by the current user");
}

TEST(TrustedPathTest, SearchPathDir) {
  // The directory and each ancestor are checked alike, so messages have no " parent" suffix; a
  // link anywhere on the way fails, whatever its owner.
  const std::vector<WalkCase> cases = {
      {"plain bin dir", [](Tree& t) { t.Dir("p"); return t.Dir("p/bin"); }, ""},
      {"group-writable dir", [](Tree& t) { t.Dir("p"); return t.Dir("p/bin", 0775); },
       "path must not be group- or world-writable"},
      {"group-writable ancestor", [](Tree& t) { t.Dir("p", 0775); return t.Dir("p/bin"); },
       "path must not be group- or world-writable"},
      {"sticky world-writable ancestor", [](Tree& t) { t.Dir("p", 01777); return t.Dir("p/bin"); },
       ""},
      {"world-writable ancestor", [](Tree& t) { t.Dir("p", 0777); return t.Dir("p/bin"); },
       "path must not be group- or world-writable"},
      {"ancestor is a root-owned symlink",
       [](Tree& t) {
         t.Dir("real");
         t.Dir("real/bin");
         // The link is created by the test, so it belongs to the user running it; it fails for
         // being a link.
         t.Link("p", t.Path("real"));
         return t.Path("p/bin");
       },
       "path must not be a symlink"},
      {"dir is a symlink, named with a trailing slash",
       [](Tree& t) {
         t.Dir("p");
         t.Link("p/bin", t.Dir("p/real"));
         return t.Path("p/bin/");
       },
       "path must not be a symlink"},
      {"ancestor owned by another user",
       [](Tree& t) {
         t.Dir("p");
         t.Own("p", kOtherUser);
         return t.Dir("p/bin");
       },
       "path must be owned by root or the current user", true},
      {"missing", [](Tree& t) { t.Dir("p"); return t.Path("p/bin"); }, "path must exist"},
      {"regular file", [](Tree& t) { t.Dir("p"); return t.File("p/bin"); },
       "path must be a directory"},
  };
  RunWalkCases(cases, [](const std::string& p) { return validateTrustedSearchPathDir(p, "path"); });
}

TEST(TrustedPathTest, OriginalPathDir) {
  // Links pass when owned by root or the user, and their targets are never examined, so a link to
  // a 0777 directory passes. Components are checked from "/" down, so of two faults the one nearer
  // the root is reported.
  const std::vector<WalkCase> cases = {
      {"plain dirs", [](Tree& t) { t.Dir("a"); return t.Dir("a/b"); }, ""},
      {"through a root-owned symlink",
       [](Tree& t) {
         t.Dir("real");
         t.Dir("real/b");
         t.Link("a", t.Path("real"));
         return t.Path("a/b");
       },
       ""},
      {"ending in a symlink to an untrusted dir",
       [](Tree& t) {
         t.Dir("a");
         // open is world-writable, yet the walk stops at the link and does not look at it.
         t.Link("a/b", t.Dir("open", 0777));
         return t.Path("a/b");
       },
       ""},
      {"symlink owned by another user",
       [](Tree& t) {
         t.Dir("real");
         t.Dir("real/b");
         t.Link("a", t.Path("real"));
         t.Own("a", kOtherUser);
         return t.Path("a/b");
       },
       "dir must be owned by root or the current user", true},
      {"nearest the root reported: world-writable over foreign-owned",
       [](Tree& t) {
         t.Dir("a", 0777);
         t.Dir("a/b");
         t.Own("a/b", kOtherUser);
         // a fails for its mode before a/b's foreign owner is reached.
         return t.Path("a/b");
       },
       "dir must not be group- or world-writable", true},
      {"nearest the root reported: foreign-owned over world-writable",
       [](Tree& t) {
         t.Dir("a");
         t.Dir("a/b", 0777);
         t.Own("a", kOtherUser);
         // Here a fails for its owner before a/b's mode is reached.
         return t.Path("a/b");
       },
       "dir must be owned by root or the current user", true},
      {"nearest the root reported: group-writable over missing",
       [](Tree& t) { t.Dir("a", 0775); return t.Path("a/b"); },
       "dir must not be group- or world-writable"},
      {"sticky world-writable ancestor", [](Tree& t) { t.Dir("a", 01777); return t.Dir("a/b"); },
       ""},
      {"missing", [](Tree& t) { t.Dir("a"); return t.Path("a/b"); }, "dir must exist"},
      {"regular file", [](Tree& t) { t.Dir("a"); return t.File("a/b"); },
       "dir must be a directory"},
  };
  RunWalkCases(cases, [](const std::string& p) { return validateTrustedOriginalPathDir(p, "dir"); });
}

TEST(TrustedPathTest, ExecutableReferencePath) {
  // The reference as the user named it; the status is the lstat of that name.
  const std::vector<WalkCase> cases = {
      {"root-owned symlink in a plain dir",
       [](Tree& t) {
         t.Dir("bin");
         // The link's target is not examined, so a link to a 0777 directory passes when its own
         // parent and owner are trusted.
         return t.Link("bin/runtime", t.Dir("elsewhere", 0777));
       },
       ""},
      {"symlink owned by another user",
       [](Tree& t) {
         t.Dir("bin");
         std::string p = t.Link("bin/runtime", t.File("real"));
         // A link's owner is checked under the " symlink" label.
         t.Own("bin/runtime", kOtherUser);
         return p;
       },
       "runtime symlink must be owned by root or the current user", true},
      {"regular file is left to the executable check",
       [](Tree& t) {
         t.Dir("bin");
         // A regular file's owner and mode are not checked here; that is left to
         // validateTrustedExecutablePath on the resolved file.
         std::string p = t.File("bin/runtime", 0666);
         t.Own("bin/runtime", kOtherUser);
         return p;
       },
       "", true},
      {"group-writable parent",
       [](Tree& t) {
         // The parent walk is validateTrustedOriginalPathDir's, reported with " parent"; 0775 at
         // this path is no allowance.
         t.Dir("bin", 0775);
         return t.Link("bin/runtime", t.File("real"));
       },
       "runtime parent must not be group- or world-writable"},
      {"parent reached through a root-owned symlink",
       [](Tree& t) {
         t.Dir("real");
         t.File("real/runtime");
         // The parent is reached through a link, which this walk accepts when its owner is
         // trusted.
         t.Link("bin", t.Path("real"));
         return t.Path("bin/runtime");
       },
       ""},
      {"missing parent", [](Tree& t) { return t.Path("bin/runtime"); },
       "runtime parent must exist"},
  };
  RunWalkCases(cases, [](const std::string& p) {
    struct stat st {};
    // When lstat fails, a regular-file status is passed so the parent walk alone decides; with no
    // bin directory it reports the missing parent.
    if (::lstat(p.c_str(), &st) != 0) st = StatWith(S_IFREG | 0755);
    return validateTrustedExecutableReferencePath(p, st, "runtime");
  });
}

}  // namespace trusted_path_test
}  // namespace vantle
