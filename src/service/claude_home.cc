/*
 * Picks Claude Code's configuration directory by precedence of flag, environment value, then
 * .claude in the home directory, and returns it absolute; only the home lookup and AbsolutePath
 * can fail.
 */
#include "service/claude_home.h"

#include "base/filepath.h"
#include "base/workdir.h"
#include "home/paths.h"

namespace vantle::service {

Result<std::string> resolveClaudeHome(std::string_view flagValue, std::string_view configDirEnv) {
  std::string dir(flagValue);
  // An empty flag falls through just as an absent one does.
  if (dir.empty()) dir = configDirEnv;
  if (dir.empty()) {
    Result<std::string> home = bus::UserHomeDir();
    if (!home) return Fail(home.error());
    dir = JoinPath(*home, ".claude");
  }
  return AbsolutePath(dir);
}

}  // namespace vantle::service
