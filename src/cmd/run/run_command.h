// `vantle run` and the root form `vantle --runtime <binary> ...`: the command
// line parsed into one options record (a single bot word becomes the Kestrune
// bot shortcut), and the outside steps of carrying it out, replaceable in
// tests.
#ifndef VANTLE_CMD_RUN_RUN_COMMAND_H_
#define VANTLE_CMD_RUN_RUN_COMMAND_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"
#include "kestrune/kestrune_setup_telemetry.h"

namespace vantle::cmd {

// The parsed `vantle run`, as startRuntimeRun carries it out.
struct runtimeRunOptions {
  std::string Home;               // --home; "" for VANTLE_HOME or the default home
  std::string Runtime;            // --runtime as typed (a name, a path, or "~...")
  std::string RuntimePath;        // "" after parsing; the absolute binary before a start
  std::string Profile;            // --profile without one leading "@"
  std::string BotName;            // the bot shortcut's word without one leading "@"
  std::string Role;               // "main" (the default) or "task"
  std::string CWD;                // --cwd as typed; "" when not given
  std::string SetupAttemptID;     // --setup-attempt-id, trimmed
  std::vector<std::string> Args;  // the runtime's own arguments, in order
};

// The outside steps of carrying out a parsed command (see startRuntimeRun),
// replaceable in tests.
struct runtimeRunLauncher {
  // Puts the terminal into a tmux session (default attachRuntimeTmuxSession).
  std::function<Status(CommandEnv&, const std::string& session)> attachRuntimeSession;
  // Whether a tmux session still exists (default runtimeTmuxSessionExists).
  std::function<Result<bool>(CommandEnv&, const std::string& session)> runtimeSessionExists;
  // Ends a tmux session that no client ever reached: true when it is ended or
  // was gone already, false when a client reached it and it runs on
  // (default endUnattachedRuntimeTmuxSession).
  std::function<Result<bool>(CommandEnv&, const std::string& session)> endUnattachedRuntimeSession;
  // Whether standard input is a terminal a tmux client can take over
  // (default: isatty of descriptor 0).
  std::function<bool(CommandEnv&)> standardInputIsTerminal;
  // Sends a Kestrune setup telemetry event (default emitKestruneSetupTelemetry).
  bus::KestruneSetupTelemetrySender emitKestruneSetupTelemetry;

  // The defaults named above.
  static runtimeRunLauncher Default();
};

// `vantle run` with the words after `run`, or the root form with the whole
// argument list: parses with parseRuntimeRunArgs (its error is the command's)
// and carries out the options with startRuntimeRun through launcher.
Status runRuntime(CommandEnv& cli, const std::vector<std::string>& args);
Status runRuntimeWith(CommandEnv& cli, const std::vector<std::string>& args,
                      const runtimeRunLauncher& launcher);

// True when id matches "^kta_[A-Za-z0-9_-]{12,80}$", the form of a Kestrune
// setup attempt id.
bool isSetupAttemptID(std::string_view id);

// One left-to-right scan: "--" ends the flags (every later argument is a
// runtime argument); the flags cwd, home, role, profile, runtime and
// setup-attempt-id, with any number of leading dashes, take the text after
// "=" or the next argument, whatever it is; every other argument is a runtime
// argument. Then the bot shortcut (no runtime, no profile, exactly one
// runtime argument not beginning with "-") and the validation. On error every
// field is empty.
Result<runtimeRunOptions> parseRuntimeRunArgs(const std::vector<std::string>& args);

// The value of flag `name` found at args[*pos] (arg): the text after its
// first "=" when inline, else args[*pos + 1], and *pos moves on by one.
// "flag needs an argument: --NAME" when there is no next argument or the
// value is empty; "invalid --NAME value" for a value with CR, LF or NUL.
Result<std::string> consumeRuntimeRunFlagValue(std::string_view name, std::string_view arg,
                                               bool inlineValue,
                                               const std::vector<std::string>& args, size_t* pos);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_COMMAND_H_
