/*
 * Turns a program given by path or by name into an executable path for the uninstall and upgrade
 * commands. Both public resolvers share resolveExecutable and differ only in which injected lookup
 * serves bare names. A value holding "/" is made absolute and checked with stat by
 * validateUpgradeExecutable, while a name found by the lookup is returned as the lookup gave it,
 * without those checks.
 */
#include "service/child_executable.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/unicode_space.h"
#include "base/workdir.h"

namespace vantle::service {
namespace {

Result<std::string> resolveExecutable(const commandLookPathFunc& lookPath, std::string_view value) {
  std::string_view trimmed = TrimUnicodeSpace(value);
  if (trimmed.empty()) return Fail("executable path cannot be empty");
  // Any slash, even in "./tool" or "a/tool", means a path and skips PATH lookup.
  if (trimmed.find('/') != std::string_view::npos) {
    Result<std::string> absolute = AbsolutePath(trimmed);
    if (!absolute) return Fail(absolute.error());
    if (Status valid = validateUpgradeExecutable(*absolute, "executable"); !valid) {
      return Fail(valid.error());
    }
    return *absolute;
  }
  Result<std::string> found = lookPath(trimmed);
  // The value trimmed of white space heads the text: "nope not found on PATH: <lookup error>".
  if (!found) return Fail(Error::Wrap(std::string(trimmed) + " not found on PATH", found.error()));
  return *found;
}

}  // namespace

Result<std::string> resolveUninstallExecutable(const uninstallCommands& cmds,
                                               std::string_view value) {
  return resolveExecutable(cmds.uninstallLookPath, value);
}

Result<std::string> resolveUpgradeExecutable(const upgradeCommands& cmds, std::string_view value) {
  return resolveExecutable(cmds.upgradeLookPath, value);
}

Status validateUpgradeExecutable(std::string_view path, std::string_view label) {
  const std::string name(path);
  struct stat st;
  // stat follows symbolic links, so a link to an executable file passes while its own path is what
  // gets returned.
  if (::stat(name.c_str(), &st) != 0) {
    return Fail(Error::Wrap(std::string(label) + " must exist", Error::Errno(errno, "stat", name)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(std::string(label) + " must be a regular file");
  // Any one of the owner, group or other execute bits is enough: 0750 passes, 0640 fails.
  if ((st.st_mode & 0111) == 0) return Fail(std::string(label) + " must be executable");
  return Ok();
}

bool isExecutableFile(std::string_view path) {
  return validateUpgradeExecutable(path, "executable").has_value();
}

}  // namespace vantle::service
