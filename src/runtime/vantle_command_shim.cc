/*
 * Installs <bus>/bin/vantle as a symlink to the resolved running executable. The target is checked
 * first. The directory is then created, forced to 0700 and checked. Next, a uniquely named
 * temporary link is renamed over the shim, and the result is checked again through the shim's own
 * path. prepareTransientRuntimeVantleCommand only supplies the executable path.
 */
#include "runtime/vantle_command_shim.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/filepath.h"
#include "base/private_file.h"
#include "base/trusted_path.h"

namespace vantle::bus {
namespace {

// The temporary name of a new link: pid and the time in nanoseconds keep
// concurrent starts of this and other daemons apart.
std::string shimTemporaryPath(const std::string& dir) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return JoinPath(dir,
                  ".vantle-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".tmp");
}

}  // namespace

Result<std::string> ensureVantleCommandShim(const std::string& executablePath, const Paths& paths) {
  // The link points at the resolved path, not at executablePath. A binary named through another
  // link therefore still gets a shim aimed at the file itself.
  Result<std::string> target = resolveTrustedExecutable(executablePath, "vantle binary");
  if (!target) return Fail(target.error());
  if (paths.Bus.empty()) return Fail("vantle bus path is not configured");
  const std::string dir = JoinPath(paths.Bus, "bin");
  if (Status made = MkdirAll(dir, 0700); !made) return Fail(made.error());
  // The mode is set even when the directory already existed, so one left at 0755 goes back to
  // 0700.
  if (Status mode = SetDirModeNoFollow(dir, 0700); !mode) return Fail(mode.error());
  if (Status trusted = validateTrustedSearchPathDir(dir, "vantle command directory"); !trusted) {
    return Fail(trusted.error());
  }
  const std::string temporary = shimTemporaryPath(dir);
  if (::symlink(target->c_str(), temporary.c_str()) != 0) {
    return Fail(Error::Errno(errno, "symlink", temporary));
  }
  const std::string shim = JoinPath(dir, "vantle");
  // rename swaps the link in one step, so the shim path is never missing. It fails when the shim
  // name is a non-empty directory, and the temporary link is then unlinked.
  if (::rename(temporary.c_str(), shim.c_str()) != 0) {
    const Error renameError = Error::Errno(errno, "rename", temporary);
    ::unlink(temporary.c_str());
    return Fail(renameError);
  }
  // Checked through the shim's own path, so the final link and the directories a runtime will
  // search are what gets validated.
  if (Result<std::string> checked = resolveTrustedExecutable(shim, "vantle command shim");
      !checked) {
    return Fail(checked.error());
  }
  return shim;
}

Result<std::string> prepareTransientRuntimeVantleCommand(
    const Paths& paths, const std::function<Result<std::string>()>& executablePath) {
  Result<std::string> path = executablePath();
  if (!path) return Fail(path.error());
  return ensureVantleCommandShim(*path, paths);
}

}  // namespace vantle::bus
