// Validators that decide whether a path could have been placed or changed only
// by the user or root. Each returns a plain error "<label><phrase>".
// None follows symbolic links; they read owner, type and permission bits only.
#ifndef VANTLE_BASE_TRUSTED_PATH_H_
#define VANTLE_BASE_TRUSTED_PATH_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

// Permission bits that let a group or other users write.
inline constexpr mode_t kAnyWritable = 0022;

// True when text is non-empty, at most 4,096 bytes, begins with "/", holds no
// CR, LF or NUL, and holds no credential-like value.
bool isSafeAbsoluteLocalPath(std::string_view text);

// Owned by the effective user, else "<label> must be owned by the current user".
Status validateCurrentUserOwner(const struct stat& st, std::string_view label);
// Owned by root or the effective user, else "<label> must be owned by root or the current user".
Status validateTrustedPathOwner(const struct stat& st, std::string_view label);

// True when a directory's permission bits are unsafe (see trusted_path.cc).
bool isUnsafeTrustedDirMode(std::string_view path, const struct stat& st, bool allow_bin_dirs,
                            bool allow_group_writable);
// True when path (cleaned) is a package-manager directory that may be group-writable on goos.
bool isAllowedGroupWritableHomebrewDirForGOOS(std::string_view path, bool allow_bin_dirs,
                                              std::string_view goos);

// A trusted regular executable file whose every ancestor directory is trusted.
Status validateTrustedExecutablePath(std::string_view path, std::string_view label);
// The way to an executable as the user named it (links allowed) is trusted; st is lstat of path.
Status validateTrustedExecutableReferencePath(std::string_view path, const struct stat& st,
                                              std::string_view label);
// Every component from "/" down to dir is trusted; links owned by root or the user pass.
Status validateTrustedOriginalPathDir(std::string_view dir, std::string_view label);
// A directory of the user's own that nobody else can write, under trusted ancestors.
Status validateTrustedLaunchDirPath(std::string_view dir, std::string_view label);
// dir and every ancestor are real directories that only root or the user can write.
Status validateTrustedSearchPathDir(std::string_view dir, std::string_view label);

// The platform name used for package-manager allowances: "linux" or "darwin".
std::string_view CurrentGOOS();

}  // namespace vantle

#endif  // VANTLE_BASE_TRUSTED_PATH_H_
