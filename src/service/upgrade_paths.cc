/*
 * Locates and checks a freshly installed @vantle/cli package in npm's global layout.
 * resolveNpmInstalledVantlePaths drives the rest: it asks npm for its global prefix and root
 * through runUpgradeOutputString, reads the version from package.json and finds bin/vantle under
 * the prefix. The launcher must resolve through realpath into the package root and pass
 * validateUpgradeExecutable. The function then prefers dist/vantle-<os>-<arch> as the service
 * binary and inspects which vantle PATH finds. PATH problems only become a warning string, while
 * every other failure ends the resolution with a wrapped error.
 */
#include "service/upgrade_paths.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/filepath.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/unicode_space.h"
#include "service/child_executable.h"

namespace vantle::service {
namespace {

using namespace std::chrono_literals;

// How long `npm prefix -g` and `npm root -g` may take.
constexpr Duration kNpmQueryLimit = 30s;

// path with every link resolved.
Result<std::string> resolvedUpgradePath(const std::string& path) {
  // realpath with a null buffer allocates its result with malloc, so the unique_ptr frees it with
  // std::free; a missing path or a broken link makes it return null.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  // errno is read straight after realpath fails, before any other call can change it.
  if (!resolved) return Fail(Error::Errno(errno, "realpath", path));
  return std::string(resolved.get());
}

// Why text does not decode as JSON, in the parser's words.
Error jsonSyntaxError(std::string_view text) {
  // Too-deep nesting is reported on its own, without running the throwing parser on that text.
  if (JSONNestsDeeperThan(text, kMaxJSONDepth)) return ErrJSONTooDeep();
  try {
    // The text is parsed only to get the exception's message; if it parses after all, the generic
    // "invalid JSON" below is returned.
    SortedJSON parsed = SortedJSON::parse(text);
    (void)parsed;
  } catch (const SortedJSON::exception& e) {
    return Error(e.what());
  }
  return Error("invalid JSON");
}

// The launcher candidates: bin/vantle under the npm prefix.
std::vector<std::string> npmVantleBinCandidates(const std::string& npmPrefix) {
  // There is one candidate, but resolveUpgradeVantleBin joins however many the list holds into its
  // error text.
  return {JoinPath(JoinPath(npmPrefix, "bin"), "vantle")};
}

// The version in packageRoot/package.json: "fresh @vantle/cli package.json
// not found under npm root: ..." when unreadable, "... is not valid JSON:
// ..." when undecodable, "... is missing version" when absent or blank.
Result<std::string> readUpgradePackageVersion(const std::string& packageRoot) {
  Result<std::string> text = ReadWholeFile(JoinPath(packageRoot, "package.json"));
  if (!text) {
    return Fail(
        Error::Wrap("fresh @vantle/cli package.json not found under npm root", text.error()));
  }
  // ParseJSON signals failure with a discarded value instead of an exception, so jsonSyntaxError
  // parses the text again to get a reason.
  SortedJSON manifest = ParseJSON(*text);
  if (manifest.is_discarded()) {
    return Fail(
        Error::Wrap("fresh @vantle/cli package.json is not valid JSON", jsonSyntaxError(*text)));
  }
  std::string version;
  // A manifest that is not an object, a missing key and a non-string version such as {"version":1}
  // all leave version empty and fall through to the missing-version error.
  if (manifest.is_object()) {
    auto it = manifest.find("version");
    if (it != manifest.end() && it->is_string()) version = it->get<std::string>();
  }
  // Only the blank check uses the trimmed text; the version returned keeps any spaces exactly as
  // written.
  if (TrimUnicodeSpace(version).empty()) {
    return Fail("fresh @vantle/cli package.json is missing version");
  }
  return version;
}

// The launcher: npmPrefix/bin/vantle when it is an executable file that
// leads into packageRoot; "fresh global vantle binary not found; checked ..."
// when it is no executable file.
Result<std::string> resolveUpgradeVantleBin(const std::string& npmPrefix,
                                            const std::string& packageRoot) {
  const std::vector<std::string> candidates = npmVantleBinCandidates(npmPrefix);
  // The first executable candidate decides the result: if it leads outside the package, that error
  // ends the search and no later candidate is tried.
  for (const std::string& candidate : candidates) {
    // Absent or non-executable candidates are skipped; when all of them are, the checked paths go
    // into the error below.
    if (!isExecutableFile(candidate)) continue;
    if (Status inside = validateUpgradeBinBelongsToPackage(candidate, packageRoot); !inside) {
      return Fail(inside.error());
    }
    return candidate;
  }
  std::string checked;
  for (const std::string& candidate : candidates) {
    checked += (checked.empty() ? "" : ", ") + candidate;
  }
  return Fail("fresh global vantle binary not found; checked " + checked +
              "; npm may have bin-links disabled or a nonstandard global bin layout");
}

// What `vantle` on PATH (cmds.upgradeLookPath) is, and a warning when it is
// missing or resolves to neither the launcher nor one of the accepted
// binaries; never an error.
std::pair<std::string, std::string> inspectUpgradePathCommand(
    const upgradeCommands& cmds, const std::string& launcher,
    const std::vector<std::string>& accepted) {
  // A failed lookup is not an error: it yields an empty PATH entry and a warning, and the caller
  // carries on.
  Result<std::string> pathBin = cmds.upgradeLookPath("vantle");
  if (!pathBin) {
    return {"", "fresh global vantle binary is installed at " + launcher +
                    ", but vantle was not found on PATH: " + pathBin.error().message()};
  }
  // The launcher is listed first, then the accepted binaries; uniqueUpgradeAcceptedBins drops a
  // repeat, as when the service binary is the launcher itself.
  std::vector<std::string> candidates = {launcher};
  candidates.insert(candidates.end(), accepted.begin(), accepted.end());
  for (const std::string& candidate : uniqueUpgradeAcceptedBins(candidates)) {
    // Paths are compared after realpath, so a PATH entry that is a symlink to the native binary
    // counts as a match.
    Result<bool> same = sameResolvedExecutable(*pathBin, candidate);
    // A path that cannot be resolved stops the search, and its error text becomes the warning.
    if (!same) return {*pathBin, same.error().message()};
    if (*same) return {*pathBin, ""};
  }
  return {*pathBin,
          "vantle on PATH resolves to " + *pathBin + ", not fresh global binary " + launcher};
}

}  // namespace

OrderedJSON upgradeInstalledPathsJSON(const upgradeInstalledPaths& paths) {
  OrderedJSON out = OrderedJSON::object();
  out["npm_prefix"] = paths.NpmPrefix;
  out["npm_root"] = paths.NpmRoot;
  out["package_root"] = paths.PackageRoot;
  out["package_version"] = paths.PackageVersion;
  out["vantle_bin"] = paths.VantleBin;
  // Optional keys appear only when they have a value, so their presence shows whether PATH found
  // vantle, whether there was a warning and whether a native binary is used.
  if (!paths.PathBin.empty()) out["path_bin"] = paths.PathBin;
  if (!paths.PathWarning.empty()) out["path_warning"] = paths.PathWarning;
  if (!paths.NativeBin.empty()) out["native_bin"] = paths.NativeBin;
  out["service_bin"] = paths.ServiceBin;
  return out;
}

std::string cliNativeTargetName(std::string_view os, std::string_view arch) {
  // For example, ("darwin", "arm64") gives "vantle-darwin-arm64".
  return "vantle-" + std::string(os) + "-" + std::string(arch);
}

Result<upgradeInstalledPaths> resolveNpmInstalledVantlePaths(const upgradeCommands& cmds,
                                                             const Context& ctx,
                                                             const std::string& npm,
                                                             std::string_view os,
                                                             std::string_view arch) {
  // Both npm queries are bounded by kNpmQueryLimit and by ctx; a failure in either stops
  // resolution before any file is read.
  Result<std::string> prefix =
      runUpgradeOutputString(cmds, ctx, kNpmQueryLimit, npm, {"prefix", "-g"});
  if (!prefix) return Fail(Error::Wrap("npm prefix failed", prefix.error()));
  Result<std::string> root = runUpgradeOutputString(cmds, ctx, kNpmQueryLimit, npm, {"root", "-g"});
  if (!root) return Fail(Error::Wrap("npm root failed", root.error()));
  // A scoped package lives in a directory named after its scope, e.g. <root>/@vantle/cli.
  const std::string packageRoot = JoinPath(JoinPath(*root, "@vantle"), "cli");

  Result<std::string> version = readUpgradePackageVersion(packageRoot);
  if (!version) return Fail(version.error());
  Result<std::string> launcher = resolveUpgradeVantleBin(*prefix, packageRoot);
  if (!launcher) return Fail(launcher.error());
  if (Status inside = validateUpgradeBinBelongsToPackage(*launcher, packageRoot); !inside) {
    return Fail(inside.error());
  }
  if (Status valid = validateUpgradeExecutable(*launcher, "vantle binary"); !valid) {
    return Fail(valid.error());
  }

  // For example, on Linux x86-64 this is <package>/dist/vantle-linux-amd64. A missing or
  // non-executable file clears the path, so the launcher serves as the service binary instead.
  std::string native = JoinPath(JoinPath(packageRoot, "dist"), cliNativeTargetName(os, arch));
  if (!isExecutableFile(native)) native.clear();
  const std::string serviceCandidate = native.empty() ? *launcher : native;
  // Either the launcher or the chosen service binary counts as the right vantle on PATH.
  auto [pathBin, warning] = inspectUpgradePathCommand(cmds, *launcher, {serviceCandidate});

  upgradeInstalledPaths out;
  out.NpmPrefix = *prefix;
  out.NpmRoot = *root;
  out.PackageRoot = packageRoot;
  out.PackageVersion = *version;
  out.VantleBin = CleanPath(*launcher);
  // PathBin stays empty when the lookup failed, which keeps path_bin out of the JSON.
  if (!pathBin.empty()) out.PathBin = CleanPath(pathBin);
  out.PathWarning = warning;
  out.NativeBin = native;
  out.ServiceBin = CleanPath(serviceCandidate);
  return out;
}

Status validateUpgradeBinBelongsToPackage(const std::string& binary,
                                          const std::string& packageRoot) {
  Result<std::string> resolvedBin = resolvedUpgradePath(binary);
  if (!resolvedBin) {
    return Fail(Error::Wrap("could not resolve fresh global vantle binary", resolvedBin.error()));
  }
  Result<std::string> resolvedRoot = resolvedUpgradePath(packageRoot);
  if (!resolvedRoot) {
    return Fail(
        Error::Wrap("could not resolve fresh @vantle/cli package root", resolvedRoot.error()));
  }
  // The relative path from root to binary must lead downward. "." means the binary is the root
  // itself, and ".." or a "../" prefix means it lies outside. For example, root /p/cli and binary
  // /p/cli/bin/vantle give "bin/vantle" and pass.
  std::optional<std::string> rel = RelPath(*resolvedRoot, *resolvedBin);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
    return Fail("fresh global vantle binary at " + binary +
                " does not resolve into installed package root " + packageRoot);
  }
  return Ok();
}

std::vector<std::string> uniqueUpgradeAcceptedBins(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string_view trimmed = TrimUnicodeSpace(path);
    if (trimmed.empty()) continue;
    // The first occurrence wins after cleaning: " /a/b/ " and "/a//b" both become "/a/b", so only
    // the first is kept.
    std::string cleaned = CleanPath(trimmed);
    bool seen = false;
    for (const std::string& kept : out) seen = seen || kept == cleaned;
    if (!seen) out.push_back(std::move(cleaned));
  }
  return out;
}

Result<bool> sameResolvedExecutable(const std::string& pathBin, const std::string& candidate) {
  Result<std::string> left = resolvedUpgradePath(pathBin);
  if (!left) {
    return Fail(Error::Wrap("could not resolve PATH vantle binary " + pathBin, left.error()));
  }
  Result<std::string> right = resolvedUpgradePath(candidate);
  if (!right) {
    return Fail(
        Error::Wrap("could not resolve fresh global vantle binary " + candidate, right.error()));
  }
  return CleanPath(*left) == CleanPath(*right);
}

}  // namespace vantle::service
