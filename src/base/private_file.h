// Atomic writes of state files, and the private open through which files that
// hold credentials are read.
#ifndef VANTLE_BASE_PRIVATE_FILE_H_
#define VANTLE_BASE_PRIVATE_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vantle {

// The cause wrapped into every refusal of OpenPrivateFile: "capability file unsafe".
const Error& ErrCapabilityFileUnsafe();
// A capability file of more than 1,024 bytes: "capability file too large".
const Error& ErrCapabilityFileTooLarge();

// Creates path and every missing parent with mode perm (before the umask); an
// existing directory is fine, an existing non-directory fails with ENOTDIR.
// Follows symbolic links, and changes no mode of an existing directory.
Status MkdirAll(std::string_view path, mode_t perm);

// Sets the mode of the directory dir through a descriptor opened without
// following a symbolic link, so a link in its place is refused and its target
// left alone: "directory must not be a symlink: DIR", "path is not a
// directory: DIR", or "directory changed while setting its mode: DIR" when it
// was swapped between the look and the open; other errors carry their errno.
Status SetDirModeNoFollow(std::string_view dir, mode_t mode);

// Whether an atomic write waits for stable storage: kSynced syncs the
// temporary file before the rename and the directory after it, so the new
// content survives a crash of the system; kUnsynced does neither, for files
// that only mirror state kept elsewhere: readers still see the old or the new
// file whole, but a crash of the system may lose the write or leave the new
// name with content not yet on disk.
enum class FileSync { kSynced, kUnsynced };

// Writes bytes to path through a hidden temporary file in the same directory
// that is synced (unless sync is kUnsynced) and renamed over the target; the
// directory is created (0700) if missing and set to 0700, and synced after
// the rename as the file was. The target ends with mode exactly `mode`. A
// failure before the rename leaves the target as it was and no temporary file.
Status WritePrivateFileAtomic(std::string_view path, std::string_view bytes, mode_t mode,
                              FileSync sync = FileSync::kSynced);
// As WritePrivateFileAtomic, but the parent directory must already exist and is
// neither created nor changed; it must not be a symbolic link, and the rename is
// refused when it was replaced while the file was being written.
Status WritePrivateFileAtomicExistingDir(std::string_view path, std::string_view bytes,
                                         mode_t mode);
// As WritePrivateFileAtomic, but never replaces a file: the temporary file is
// hard-linked to the target. An existing target gives an error carrying EEXIST
// (test with IsErrno(EEXIST)). The temporary name is removed on every return.
Status WritePrivateFileAtomicNoReplace(std::string_view path, std::string_view bytes,
                                       mode_t mode);
// Opens the directory read-only, syncs it and closes it.
Status syncDir(std::string_view dir);

// Removes the file at path (a link itself, never its target); a missing file
// is no error. Fails with "remove <path>: <errno text>".
Status RemoveFileIfPresent(const std::string& path);

// Reads at most 1,025 bytes from fd (not closed here) and returns them with
// surrounding white space removed; ErrCapabilityFileTooLarge() beyond 1,024
// bytes, or the read error.
Result<std::string> ReadCapabilityFromReader(int fd);

// Opens path (which must lie under home) read-only by walking from home with
// directory descriptors, following no symbolic link: every directory from home
// down must be the effective user's with no group or other bits, and the file
// must be a regular, private, singly-linked file of the effective user. A
// missing element gives an open error carrying ENOENT; every other refusal
// wraps ErrCapabilityFileUnsafe() and names the file by label.
Result<UniqueFd> OpenPrivateFile(std::string_view home, std::string_view path,
                                 std::string_view label);
// Refuses a home that exists but is a symbolic link or belongs to another
// user, with the refusal OpenPrivateFile gives for it under label (wrapping
// ErrCapabilityFileUnsafe()), before anything is made in it. A missing home,
// one that cannot be opened otherwise, and its mode are left to the caller.
Status RefuseForeignHome(std::string_view home, std::string_view label);
// OpenPrivateFile then ReadCapabilityFromReader; the trimmed text, not yet
// checked against the token form.
Result<std::string> ReadPrivateCapability(std::string_view home, std::string_view path,
                                          std::string_view label);

// WritePrivateFileAtomicExistingDir with a seam for tests: before_recheck (if
// set) is called with the parent directory once the temporary file is
// complete, right before the directory is looked at again.
Status WritePrivateFileAtomicExistingDirWithHook(
    std::string_view path, std::string_view bytes, mode_t mode,
    const std::function<void(const std::string& dir)>& before_recheck);

}  // namespace vantle

#endif  // VANTLE_BASE_PRIVATE_FILE_H_
