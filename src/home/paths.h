// The Vantle home: its path set, home resolution, base directories, the
// Kestrune home, and the safe-path-string predicates.
#ifndef VANTLE_HOME_PATHS_H_
#define VANTLE_HOME_PATHS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::bus {

// The resolved home and the paths derived from it, all absolute and clean.
// A plain value; building it creates nothing on disk.
struct Paths {
  std::string Home;
  std::string Socket;           // home/daemon.sock
  std::string PID;              // home/daemon.pid
  std::string Logs;             // home/logs
  std::string Bus;              // home/bus
  std::string History;          // bus/history.sqlite
  std::string Ops;              // bus/ops
  std::string OpsPending;       // ops/pending
  std::string OpsDone;          // ops/done
  std::string Sessions;         // bus/sessions
  std::string Capabilities;     // bus/capabilities
  std::string OwnerCapability;  // capabilities/owner.cap
  std::string Private;          // bus/private
  std::string Spool;            // bus/spool
};

// The user's home directory (HOME) joined with ".vantle".
Result<std::string> DefaultHomeDir();
// The user's home directory from HOME; an error when it is unset or empty.
Result<std::string> UserHomeDir();
// Resolves home (empty: DefaultHomeDir) with expandHome and derives the paths.
// A home in which containsSecretValue finds something, as given or resolved,
// fails with "vantle home must not contain a secret-like value" (the value is
// never echoed).
Result<Paths> ResolvePaths(std::string_view home);
// "~" and "~/..." against the user's home, other relative paths against the
// working directory, then cleaned lexically; "empty path" for "".
Result<std::string> expandHome(std::string_view path);
// Creates home, logs, bus, ops, ops/pending, ops/done, sessions, capabilities,
// private and spool (with parents, 0700) and sets each to 0700 exactly.
Status EnsureBaseDirs(const Paths& paths);

// KESTRUNE_HOME when set, else ~/kestrune, else "" without a user home.
std::string defaultKestruneHome();
// Resolves a Kestrune home ("" means the default); "invalid kestrune home" when
// it is not a safe "~", "~/..." or absolute path.
Result<std::string> ResolveKestruneHome(std::string_view path);

// Non-empty, at most 4,096 bytes, no CR/LF/NUL, no credential-like value.
bool isSafePathString(std::string_view text);
// A safe path string that is "~", begins with "~/" or begins with "/".
bool isSafeHomeOrAbsolutePath(std::string_view text);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_PATHS_H_
