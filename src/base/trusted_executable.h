// Programs the daemon starts on the user's behalf (tmux, the coding-assistant
// runtimes and its own executable): names and paths turned into trusted
// absolute paths of regular executable files, the trusted directories of a
// runtime's search path, and the directories tmux may be started in. Nothing
// is cached: every call inspects the file system anew. Every error begins with
// the label the caller passes.
#ifndef VANTLE_BASE_TRUSTED_EXECUTABLE_H_
#define VANTLE_BASE_TRUSTED_EXECUTABLE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle {

// Resolves a bare name through this process's PATH (the lookup's error
// unchanged) or an absolute path, checks the way to it
// (validateTrustedExecutableReferencePath) and the file it finally names after
// following every link (validateTrustedExecutablePath); returns that file.
// "invalid <label>" for an empty, multi-line or credential-like text, "<label>
// must be absolute" for a relative path with a "/", "<label> must exist".
Result<std::string> resolveTrustedExecutable(std::string_view pathOrName, std::string_view label);

// As resolveTrustedExecutable, but a bare name is first looked for in dirs, in
// order: the first entry of that name (a link counts) is resolved and its
// result is final. Only when no directory holds it is PATH searched.
Result<std::string> resolveTrustedExecutableWithSearch(std::string_view nameOrPath,
                                                       std::string_view label,
                                                       const std::vector<std::string>& dirs);

// The trusted directories of a runtime's search path: extraDirs, the directory
// of runtimePath (when given), /opt/homebrew/bin, /usr/local/bin, /usr/bin,
// /bin, /usr/sbin, /sbin, then ~/.local/bin and ~/bin of the home named by
// HOME (when set). Cleaned, each kept once at its first place, and only those
// passing validateTrustedSearchPathDir; failing ones are left out silently.
std::vector<std::string> trustedExecutableSearchDirs(std::string_view runtimePath,
                                                     const std::vector<std::string>& extraDirs);
// The same with the user's home given ("" for none).
std::vector<std::string> trustedExecutableSearchDirsForHome(
    std::string_view runtimePath, const std::vector<std::string>& extraDirs,
    std::string_view userHome);
// trustedExecutableSearchDirs joined with ":" (empty for no directory).
std::string trustedRuntimeSearchPath(std::string_view runtimePath,
                                     const std::vector<std::string>& extraDirs);

// Checks a directory tmux is asked to start in or name in a session's
// environment: its parent is trusted, it is the current user's real directory
// that nobody else can write; returns it with links followed, after checking
// that path too (validateTrustedLaunchDirPath).
Result<std::string> resolveTrustedTmuxLaunchDir(std::string_view dir, std::string_view label);

// The absolute, cleaned path of the running program.
Result<std::string> vantleExecutablePath();

// "claude" or "codex".
bool isManagedSessionRuntime(std::string_view name);

// A runtime's command path (under which it was found) and the executable that
// path resolves to.
struct ResolvedRuntimeCommand {
  std::string commandPath;
  std::string executable;
};

// commandPath must be a safe absolute path whose last element is "claude" or
// "codex" ("invalid runtime binary"); it is cleaned and resolved with the
// label "runtime binary".
Result<ResolvedRuntimeCommand> resolveRuntimeCommandPath(std::string_view commandPath);

// Looks for name in the trusted directories (no runtime path, no extra
// directories): nullopt when none holds it; else the resolution of the first
// candidate, or the failure met while looking at one.
std::optional<Result<ResolvedRuntimeCommand>> resolveRuntimeCommandFromTrustedSearch(
    std::string_view name);

}  // namespace vantle

#endif  // VANTLE_BASE_TRUSTED_EXECUTABLE_H_
