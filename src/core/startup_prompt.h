// The one-line startup instruction typed into the pane of a newly started
// runtime: who the agent is and where its instructions are. A plain form for
// any agent, and a Kestrune form for a bot whose brain folder is known. Each
// falls back to shorter variants before failing; pure computations apart from
// the Kestrune form's one bootstrap probe.
#ifndef VANTLE_CORE_STARTUP_PROMPT_H_
#define VANTLE_CORE_STARTUP_PROMPT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/kestrune_orientation.h"

namespace vantle::bus {

// The local paths an instruction may name: absolute paths or empty.
struct startupInstructionPaths {
  std::string DocsRoot;   // the local agent docs folder of library sync
  std::string SyncRoot;   // the library sync root
  std::string BrainRoot;  // the bot's brain folder; only the Kestrune form names it
};

// No control character (C0 with CR, LF and NUL, DEL, C1: see
// HasTerminalControl), nothing secret-looking, at most 512 bytes; else
// "invalid tmux startup instruction".
Status validateStartupInstruction(std::string_view text);

// The plain instruction: the handle must be a profile handle ("invalid
// profile handle"); the first variant that passes the check, of: the given
// paths, the docs root alone, no paths; else the last variant's error.
Result<std::string> formatTmuxStartupInstruction(std::string_view baseURL, std::string_view handle,
                                                 const startupInstructionPaths& paths);

// The Kestrune instruction: "invalid profile handle", "invalid bot name", the
// display name error, "missing kestrune brain root"; the bootstrap file is
// probed once (a probe error counts as absent); the first variant that
// passes, of: full with the paths, full with the brain root alone, compact
// with the paths, compact with the brain root alone; else the last error.
Result<std::string> formatKestruneTmuxStartupInstruction(std::string_view baseURL,
                                                         std::string_view botName,
                                                         std::string_view displayName,
                                                         std::string_view handle,
                                                         const startupInstructionPaths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_STARTUP_PROMPT_H_
