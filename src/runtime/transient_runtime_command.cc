/*
 * Turns a runtime's command words, or an absolute path the caller names, into the path as named
 * and the trusted file it resolves to. Every accepted path goes through resolveNamedRuntime, which
 * keeps the name and adds the trusted target. The one exception is a bare word that no trusted
 * directory holds: it falls back to a plain trusted lookup, and both fields are then that file.
 */
#include "runtime/transient_runtime_command.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/trusted_executable.h"
#include "home/paths.h"

namespace vantle::bus {
namespace {

// Every resolveTrustedExecutable call here passes this label, which is why its errors read like
// "runtime binary must exist".
constexpr std::string_view kTransientRuntimeBinaryLabel = "runtime binary";

// The command path as named and the trusted file it resolves to.
Result<TransientRuntimeCommand> resolveNamedRuntime(std::string commandPath) {
  Result<std::string> trusted = resolveTrustedExecutable(commandPath, kTransientRuntimeBinaryLabel);
  if (!trusted) return Fail(trusted.error());
  return TransientRuntimeCommand{std::move(commandPath), *trusted};
}

}  // namespace

Result<TransientRuntimeCommand> resolveTransientRuntimeCommandWithPath(
    const std::vector<std::string>& command, std::string_view commandPath) {
  if (commandPath.empty()) return resolveTransientRuntimeCommand(command);
  // A relative path is refused before any file-system lookup. An absolute one is cleaned and
  // resolved, and the command words are ignored.
  if (!IsAbsPath(commandPath)) return Fail("runtime command path must be absolute");
  return resolveNamedRuntime(CleanPath(commandPath));
}

Result<TransientRuntimeCommand> resolveTransientRuntimeCommand(
    const std::vector<std::string>& command) {
  if (command.empty() || command.front().empty()) return Fail("invalid runtime command");
  const std::string& word = command.front();
  if (word.find('/') == std::string::npos) {
    for (const std::string& dir : trustedExecutableSearchDirs("", {})) {
      const std::string candidate = JoinPath(dir, word);
      struct stat st;
      // lstat, not stat, so a link counts as present even when its target is absent or untrusted.
      // The first entry found ends the search, and its resolution decides, failure included.
      if (::lstat(candidate.c_str(), &st) == 0) return resolveNamedRuntime(CleanPath(candidate));
      if (errno != ENOENT) return Fail(Error::Errno(errno, "lstat", candidate));
    }
    Result<std::string> trusted = resolveTrustedExecutable(word, kTransientRuntimeBinaryLabel);
    if (!trusted) return Fail(trusted.error());
    // No trusted directory held the word, so no link name survives and both paths are the resolved
    // file.
    return TransientRuntimeCommand{*trusted, *trusted};
  }
  Result<std::string> expanded = expandHome(word);
  if (!expanded) return Fail(expanded.error());
  return resolveNamedRuntime(*expanded);
}

}  // namespace vantle::bus
