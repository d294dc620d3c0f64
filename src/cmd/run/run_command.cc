/*
 * Turns the words of `vantle run` into one runtimeRunOptions record and hands it on.
 * parseRuntimeRunArgs scans left to right: it pulls the six value flags through
 * consumeRuntimeRunFlagValue and storeRunFlag, and keeps every other word as a runtime argument.
 * It then applies the bot shortcut and validateRuntimeRunOptions, which also fills in Role, so the
 * record is only complete after the whole parse. runRuntimeWith chains that parse into
 * startRuntimeRun with a launcher, and runtimeRunLauncher::Default fills the launcher with the
 * real tmux, terminal and telemetry steps.
 */
#include "cmd/run/run_command.h"

#include <unistd.h>

#include <array>

#include "base/flags.h"
#include "base/patterns.h"
#include "base/unicode_space.h"
#include "cmd/run/run_attach.h"
#include "cmd/run/run_start.h"
#include "home/profiles.h"

namespace vantle::cmd {
namespace {

// The flags of `vantle run` that take a value.
constexpr std::array<std::string_view, 6> kRunValueFlags = {
    "cwd", "home", "role", "profile", "runtime", "setup-attempt-id"};

// A linear match against the six names. flag.name arrives without its dashes, so "-cwd" and
// "---cwd" both reach here as "cwd".
bool isRunValueFlag(std::string_view name) {
  for (std::string_view flag : kRunValueFlags) {
    if (flag == name) return true;
  }
  return false;
}

std::string withoutOneAt(std::string_view text) {
  // Drops at most one "@". So "@@handle" keeps one "@" and later fails the profile check, and "@"
  // alone becomes "".
  if (text.starts_with('@')) text.remove_prefix(1);
  return std::string(text);
}

// Stores one flag's value in its field.
void storeRunFlag(runtimeRunOptions& options, std::string_view name, std::string value) {
  // A repeated flag overwrites the earlier value, so the last one wins. Values reach here already
  // non-empty and free of CR, LF and NUL.
  if (name == "cwd") {
    options.CWD = std::move(value);
  } else if (name == "home") {
    options.Home = std::move(value);
  } else if (name == "role") {
    options.Role = std::move(value);
  } else if (name == "runtime") {
    options.Runtime = std::move(value);
  } else if (name == "profile") {
    options.Profile = withoutOneAt(value);
  } else if (name == "setup-attempt-id") {
    // Trimming can leave "", which counts as no attempt id. "   " passes the non-empty check in
    // consumeRuntimeRunFlagValue but ends up absent, so validation skips it.
    options.SetupAttemptID = std::string(TrimUnicodeSpace(value));
  }
}

// The checks after the scan and the shortcut, in order.
Status validateRuntimeRunOptions(runtimeRunOptions& options) {
  // The order of these checks decides which error wins. With only `--profile x`, this error comes
  // first, before the profile's form is ever checked.
  if (options.Runtime.empty() && options.BotName.empty()) {
    return Fail("vantle run requires --runtime, or a Kestrune bot name like `vantle run reviewer`");
  }
  if (!options.Profile.empty() && !bus::isProfileHandle(std::string_view(options.Profile))) {
    return Fail("invalid profile");
  }
  // Either check is enough for a bot word, so a plain name and a dotted profile handle can both
  // pass.
  if (!options.BotName.empty() && !MatchesWhole(Patterns().botNamePattern, options.BotName) &&
      !bus::isProfileHandle(std::string_view(options.BotName))) {
    return Fail("invalid Kestrune bot name");
  }
  // Defaulting happens here rather than during the scan, so an absent --role becomes "main". The
  // comparison is exact, so "Main" is rejected.
  if (options.Role.empty()) options.Role = "main";
  if (options.Role != "main" && options.Role != "task") return Fail("invalid runtime role");
  if (!options.SetupAttemptID.empty() && !isSetupAttemptID(options.SetupAttemptID)) {
    return Fail("invalid setup attempt id");
  }
  if (!options.BotName.empty() && options.Role != "main") {
    return Fail("vantle run <bot> only starts the main Kestrune session");
  }
  return Ok();
}

}  // namespace

runtimeRunLauncher runtimeRunLauncher::Default() {
  runtimeRunLauncher launcher;
  // Each attach call builds its own SystemProcessRunner. The other steps use only cli.env.
  launcher.attachRuntimeSession = [](CommandEnv& cli, const std::string& session) -> Status {
    SystemProcessRunner runner;
    return attachRuntimeTmuxSession(cli.env, runner, session);
  };
  launcher.runtimeSessionExists = [](CommandEnv& cli, const std::string& session) {
    return runtimeTmuxSessionExists(cli.env, session);
  };
  launcher.endUnattachedRuntimeSession = [](CommandEnv& cli, const std::string& session) {
    return endUnattachedRuntimeTmuxSession(cli.env, session);
  };
  // Only a return of exactly 1 from isatty counts as a terminal.
  launcher.standardInputIsTerminal = [](CommandEnv&) { return ::isatty(STDIN_FILENO) == 1; };
  launcher.emitKestruneSetupTelemetry = bus::defaultKestruneSetupTelemetrySender();
  return launcher;
}

Status runRuntime(CommandEnv& cli, const std::vector<std::string>& args) {
  return runRuntimeWith(cli, args, runtimeRunLauncher::Default());
}

Status runRuntimeWith(CommandEnv& cli, const std::vector<std::string>& args,
                      const runtimeRunLauncher& launcher) {
  // A parse error is returned unchanged, and no launcher step runs.
  Result<runtimeRunOptions> options = parseRuntimeRunArgs(args);
  if (!options) return Fail(options.error());
  return startRuntimeRun(cli, launcher, *options);
}

bool isSetupAttemptID(std::string_view id) {
  // Built once, on first use. "kta_" plus 12 allowed characters passes; 11 or 81 fail.
  // MatchesWhole also rejects a trailing newline.
  static const Pattern pattern("^kta_[A-Za-z0-9_-]{12,80}$");
  return MatchesWhole(pattern, id);
}

Result<std::string> consumeRuntimeRunFlagValue(std::string_view name, std::string_view arg,
                                               bool inlineValue,
                                               const std::vector<std::string>& args, size_t* pos) {
  std::string value;
  if (inlineValue) {
    // hasInlineValue means arg holds an "="; find takes the first one, so "--runtime=a=b" yields
    // "a=b". *pos is left untouched.
    value = std::string(arg.substr(arg.find('=') + 1));
  } else {
    // There is no word after the flag, so *pos stays where it was.
    if (*pos + 1 >= args.size()) return Fail("flag needs an argument: --" + std::string(name));
    ++*pos;
    value = args[*pos];
  }
  if (value.empty()) return Fail("flag needs an argument: --" + std::string(name));
  // The length 3 keeps the NUL in the set; a plain literal would end the set at it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("invalid --" + std::string(name) + " value");
  }
  return value;
}

Result<runtimeRunOptions> parseRuntimeRunArgs(const std::vector<std::string>& args) {
  runtimeRunOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is copied as runtime arguments, including words that look like run
    // flags.
    if (arg == "--") {
      options.Args.insert(options.Args.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1,
                          args.end());
      break;
    }
    FlagArgName flag = flagArgName(arg);
    // Non-flags and unknown flags, including "-" and "---", stay runtime arguments in their
    // original order.
    if (!flag.isFlag || !isRunValueFlag(flag.name)) {
      options.Args.push_back(arg);
      continue;
    }
    // This may advance i past the value word, so the loop's ++i lands on the word after it.
    Result<std::string> value =
        consumeRuntimeRunFlagValue(flag.name, arg, flag.hasInlineValue, args, &i);
    if (!value) return Fail(value.error());
    storeRunFlag(options, flag.name, std::move(*value));
  }
  // Shortcut example: ["@reviewer"] gives BotName "reviewer" and no Args, while
  // ["--runtime","x","reviewer"] keeps "reviewer" as an argument. A word of "" or "@" gives an
  // empty BotName, so validation reports the missing runtime.
  if (options.Runtime.empty() && options.Profile.empty() && options.Args.size() == 1 &&
      !options.Args[0].starts_with('-')) {
    options.BotName = withoutOneAt(options.Args[0]);
    options.Args.clear();
  }
  if (Status valid = validateRuntimeRunOptions(options); !valid) return Fail(valid.error());
  return options;
}

}  // namespace vantle::cmd
