// Where npm put a freshly installed @vantle/cli package: npm's global prefix
// and module root, the package and its version, the global launcher (which
// must lead into the package), the native binary of this platform, and what
// PATH finds under the name vantle.
#ifndef VANTLE_SERVICE_UPGRADE_PATHS_H_
#define VANTLE_SERVICE_UPGRADE_PATHS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "service/child_command.h"

namespace vantle::service {

// The fresh package as npm laid it out.
struct upgradeInstalledPaths {
  std::string NpmPrefix;       // `npm prefix -g`, trimmed
  std::string NpmRoot;         // `npm root -g`, trimmed
  std::string PackageRoot;     // <root>/@vantle/cli, cleaned
  std::string PackageVersion;  // the version of its package.json, as written
  std::string VantleBin;       // the global launcher, cleaned
  std::string PathBin;         // the vantle PATH finds, cleaned; "" when none
  std::string PathWarning;     // the warning about PATH; "" when none
  std::string NativeBin;       // the native binary of this platform; "" when unusable
  std::string ServiceBin;      // the native binary, else the launcher; cleaned
};

// The record as a JSON object in field order; path_bin, path_warning and
// native_bin are left out when empty.
OrderedJSON upgradeInstalledPathsJSON(const upgradeInstalledPaths& paths);

// "vantle-<os>-<arch>", the native binary's name under the package's dist.
std::string cliNativeTargetName(std::string_view os, std::string_view arch);

// Asks npm (30 s each) for its prefix ("npm prefix failed: ...") and root
// ("npm root failed: ..."), reads the package's version, finds the launcher,
// checks it leads into the package and is executable ("vantle binary must
// ..."), picks the native binary dist/vantle-<os>-<arch> when it is an
// executable file, and inspects PATH (warnings only).
Result<upgradeInstalledPaths> resolveNpmInstalledVantlePaths(const upgradeCommands& cmds,
                                                             const Context& ctx,
                                                             const std::string& npm,
                                                             std::string_view os,
                                                             std::string_view arch);

// binary and packageRoot, links resolved, must have binary strictly inside
// the root; "fresh global vantle binary at <binary> does not resolve into
// installed package root <root>" otherwise, or the failure to resolve either.
Status validateUpgradeBinBelongsToPackage(const std::string& binary,
                                          const std::string& packageRoot);

// paths trimmed and cleaned, empty ones and later repeats dropped, order kept.
std::vector<std::string> uniqueUpgradeAcceptedBins(const std::vector<std::string>& paths);

// Whether both paths, links resolved and cleaned, are the same; "could not
// resolve PATH vantle binary <pathBin>: ..." or "could not resolve fresh
// global vantle binary <candidate>: ..." when one cannot be resolved.
Result<bool> sameResolvedExecutable(const std::string& pathBin, const std::string& candidate);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_UPGRADE_PATHS_H_
