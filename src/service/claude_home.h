// The configuration directory of the Claude Code assistant, whose plugin
// cache the plugin doctor inspects and uninstall cleans.
#ifndef VANTLE_SERVICE_CLAUDE_HOME_H_
#define VANTLE_SERVICE_CLAUDE_HOME_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle::service {

// The variable that moves Claude Code's configuration directory.
inline constexpr char kClaudeConfigDirEnv[] = "CLAUDE_CONFIG_DIR";

// The configuration directory: flagValue when non-empty, else configDirEnv
// (the value of CLAUDE_CONFIG_DIR, "" when unset), else ".claude" in the
// user's home (HOME; its absence is the error). A relative value is made
// absolute against the working directory (whose failure is returned); the
// result is cleaned lexically. Touches nothing on disk.
Result<std::string> resolveClaudeHome(std::string_view flagValue, std::string_view configDirEnv);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_CLAUDE_HOME_H_
