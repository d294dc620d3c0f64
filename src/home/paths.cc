/*
 * Turns a home argument or $HOME into an absolute, lexically cleaned Vantle home and joins a fixed
 * tree of file and directory paths under it. It also resolves a Kestrune home from an argument,
 * KESTRUNE_HOME or $HOME. ResolvePaths only builds strings, so EnsureBaseDirs has to be called
 * afterwards to create the directories. A home in which containsSecretValue finds something is
 * refused, and the Kestrune home must pass isSafeHomeOrAbsolutePath before it is expanded.
 */
#include "home/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/filepath.h"
#include "base/private_file.h"
#include "base/secret.h"
#include "base/workdir.h"

namespace vantle::bus {

namespace {

// The limit is inclusive: a path of 4,096 bytes passes and one of 4,097 bytes fails.
constexpr size_t kMaxPathStringBytes = 4096;
// Both checks in ResolvePaths use this one text, so the caller cannot tell which check refused the
// home.
constexpr char kSecretHomeText[] = "vantle home must not contain a secret-like value";

}  // namespace

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise joining ".vantle" onto it would give a relative path.
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> DefaultHomeDir() {
  Result<std::string> home = UserHomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(*home, ".vantle");
}

// Only exactly "~" or a "~/" prefix is expanded. "~user/x" and "~x" go to AbsolutePath and end up
// under the working directory as literal names.
Result<std::string> expandHome(std::string_view path) {
  if (path.empty()) return Fail("empty path");
  if (path == "~" || path.starts_with("~/")) {
    Result<std::string> home = UserHomeDir();
    if (!home) return Fail(home.error());
    // substr(1) drops the tilde and keeps the slash, so "~/x/../y" joins "/home/u" and "/x/../y"
    // and cleans to "/home/u/y"; for "~" the tail is empty and the result is the home itself.
    return CleanPath(JoinPath(*home, path.substr(1)));
  }
  return AbsolutePath(path);
}

Result<Paths> ResolvePaths(std::string_view home_arg) {
  std::string home(home_arg);
  if (home.empty()) {
    Result<std::string> def = DefaultHomeDir();
    if (!def) return Fail(def.error());
    home = *def;
  }
  // Every path below is built on the home and may end up in an error text,
  // the log or a command's output, so a home that holds a credential-like
  // value is refused without naming it.
  if (containsSecretValue(home)) return Fail(kSecretHomeText);
  Result<std::string> resolved = expandHome(home);
  if (!resolved) return Fail(resolved.error());
  // The check runs again because expansion can bring in text from HOME or the working directory
  // that the given value did not hold, as with "~/x" under a secret-like HOME.
  if (containsSecretValue(*resolved)) return Fail(kSecretHomeText);

  // The resolved home is already clean, so the joined paths need no further cleaning.
  Paths p;
  p.Home = *resolved;
  p.Socket = JoinPath(p.Home, "daemon.sock");
  p.PID = JoinPath(p.Home, "daemon.pid");
  p.Logs = JoinPath(p.Home, "logs");
  p.Bus = JoinPath(p.Home, "bus");
  p.History = JoinPath(p.Bus, "history.sqlite");
  p.Ops = JoinPath(p.Bus, "ops");
  p.OpsPending = JoinPath(p.Ops, "pending");
  p.OpsDone = JoinPath(p.Ops, "done");
  p.Sessions = JoinPath(p.Bus, "sessions");
  p.Capabilities = JoinPath(p.Bus, "capabilities");
  p.OwnerCapability = JoinPath(p.Capabilities, "owner.cap");
  p.Private = JoinPath(p.Bus, "private");
  p.Spool = JoinPath(p.Bus, "spool");
  return p;
}

Status EnsureBaseDirs(const Paths& paths) {
  // Parents come before children, and the loop stops at the first failure, so the directories
  // listed before a failing one are left created. Socket, PID, History and OwnerCapability are
  // file paths and are not created.
  const std::string* dirs[] = {&paths.Home,       &paths.Logs,     &paths.Bus,
                               &paths.Ops,        &paths.OpsPending, &paths.OpsDone,
                               &paths.Sessions,   &paths.Capabilities, &paths.Private,
                               &paths.Spool};
  for (const std::string* dir : dirs) {
    if (Status s = MkdirAll(*dir, 0700); !s) return s;
    // This second step is what brings an existing directory, such as a home left at 0755, back to
    // exactly 0700.
    if (Status s = SetDirModeNoFollow(*dir, 0700); !s) return s;
  }
  return Ok();
}

std::string defaultKestruneHome() {
  // An empty KESTRUNE_HOME counts as unset. The value is returned unchecked, even when it is
  // relative; ResolveKestruneHome is the one that validates it.
  if (const char* env = std::getenv("KESTRUNE_HOME"); env != nullptr && *env != '\0') {
    return env;
  }
  Result<std::string> home = UserHomeDir();
  // Without a user home this returns ""; ResolveKestruneHome then refuses it because an empty
  // string is not a safe path string.
  if (!home) return "";
  return JoinPath(*home, "kestrune");
}

Result<std::string> ResolveKestruneHome(std::string_view path) {
  std::string value(path);
  if (value.empty()) value = defaultKestruneHome();
  // The check runs before expansion, so "rel" or "~user/k" is refused instead of being resolved
  // against the working directory.
  if (!isSafeHomeOrAbsolutePath(value)) return Fail("invalid kestrune home");
  return expandHome(value);
}

bool isSafePathString(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathStringBytes) return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop at the NUL and hold only CR and LF.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return !containsSecretValue(text);
}

bool isSafeHomeOrAbsolutePath(std::string_view text) {
  if (!isSafePathString(text)) return false;
  return text == "~" || text.starts_with("~/") || text.starts_with("/");
}

}  // namespace vantle::bus
