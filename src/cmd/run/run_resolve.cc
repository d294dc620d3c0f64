/*
 * Turns the --runtime and --cwd options of `vantle run` into absolute paths.
 * resolveRuntimeRunCommandPath handles the binary. resolveRuntimeRunCWDForOptions picks a working
 * directory in order of preference. It calls either resolveRuntimeRunCWD, which uses
 * expandRuntimeRunPath, or defaultRuntimeRunKestruneBrainRoot, which loads the profile state
 * afresh on each call.
 */
#include "cmd/run/run_resolve.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/workdir.h"
#include "cmd/identity.h"
#include "home/profile_state.h"
#include "sync/brain_projection.h"

namespace vantle::cmd {
namespace {

Error cannotResolve(std::string_view runtime, const Error& cause) {
  // runtime is quoted as the user typed it, not as expanded.
  return Error::Wrap("vantle run: cannot resolve " + GoQuote(runtime), cause);
}

}  // namespace

Result<std::string> resolveRuntimeRunCommandPath(const Environment& env, std::string_view runtime) {
  if (runtime.empty()) return Fail("vantle run requires --runtime");
  std::string path(runtime);
  // Tilde expansion comes first so that "~/tools/claude" takes the absolute branch below. A
  // "~other/..." path comes back unchanged, as the tests show, and is then treated as relative.
  if (path.starts_with('~')) {
    Result<std::string> expanded = bus::expandHome(path);
    if (!expanded) return Fail(cannotResolve(runtime, expanded.error()));
    path = std::move(*expanded);
  }
  if (path.starts_with('/')) return CleanPath(path);
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path, env.Get("PATH"));
    if (!found) {
      // The lookup's own error is dropped in favour of this hint.
      return Fail("vantle run: cannot find " + GoQuote(path) +
                  " on PATH; install it or pass an absolute --runtime path");
    }
    // A PATH entry may itself be relative, so the hit is made absolute.
    return AbsolutePath(*found);
  }
  Result<std::string> absolute = AbsolutePath(path);
  if (!absolute) return Fail(cannotResolve(runtime, absolute.error()));
  return absolute;
}

Result<std::string> expandRuntimeRunPath(std::string_view text) {
  if (text != "~" && !text.starts_with("~/")) return std::string(text);
  Result<std::string> home = bus::UserHomeDir();
  if (!home) return Fail(home.error());
  if (text == "~") return *home;
  return JoinPath(*home, text.substr(2));
}

Result<std::string> resolveRuntimeRunCWD(std::string_view text) {
  Result<std::string> expanded = expandRuntimeRunPath(text);
  if (!expanded) return Fail(expanded.error());
  Result<std::string> dir = AbsolutePath(*expanded);
  if (!dir) return Fail(dir.error());
  struct stat st {};
  // stat follows symlinks, so a link to a directory passes; errno is read straight after the
  // failing call.
  if (::stat(dir->c_str(), &st) != 0) {
    return Fail(Error::Wrap("invalid cwd", Error::Errno(errno, "stat", *dir)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("invalid cwd: not a directory");
  return dir;
}

std::optional<std::string> defaultRuntimeRunKestruneBrainRoot(std::string_view profile,
                                                              const bus::Paths& paths) {
  // An empty profile returns before the profile state is loaded.
  if (profile.empty()) return std::nullopt;
  bus::ProfileLoadResult load = bus::LoadProfileState(
      {.Paths = paths, .KestruneHome = persistedCLIKestruneHome("", paths), .DefaultBaseURL = ""});
  return bus::KestruneBrainRootForProfile(load.State, profile, paths);
}

Result<std::string> resolveRuntimeRunCWDForOptions(const bus::Paths& paths,
                                                   const runtimeRunOptions& options) {
  if (!options.CWD.empty()) return resolveRuntimeRunCWD(options.CWD);
  if (std::optional<std::string> brain =
          defaultRuntimeRunKestruneBrainRoot(options.Profile, paths)) {
    return *brain;
  }
  return WorkingDirectory();
}

}  // namespace vantle::cmd
