// The programs `vantle uninstall` and `vantle upgrade` are told to run (npm,
// by path or by name) turned into an executable path, and the check that a
// path names an executable regular file.
#ifndef VANTLE_SERVICE_CHILD_EXECUTABLE_H_
#define VANTLE_SERVICE_CHILD_EXECUTABLE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/child_command.h"

namespace vantle::service {

// value trimmed of white space ("executable path cannot be empty" when
// nothing is left). A value holding "/" is a path: made absolute against the
// working directory, cleaned and checked by validateUpgradeExecutable with the
// label "executable" (its error unchanged). Any other value is looked up with
// cmds.uninstallLookPath: "<value> not found on PATH: <lookup error>".
Result<std::string> resolveUninstallExecutable(const uninstallCommands& cmds,
                                               std::string_view value);
// The same with cmds.upgradeLookPath.
Result<std::string> resolveUpgradeExecutable(const upgradeCommands& cmds, std::string_view value);

// path, links followed, must exist ("<label> must exist: <error>"), be a
// regular file ("<label> must be a regular file") and carry an execute bit
// ("<label> must be executable").
Status validateUpgradeExecutable(std::string_view path, std::string_view label);
// True when validateUpgradeExecutable accepts path with the label "executable".
bool isExecutableFile(std::string_view path);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_CHILD_EXECUTABLE_H_
