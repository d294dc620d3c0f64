/*
 * Runs the uninstall and upgrade children and turns what happened into the texts the callers
 * report. Every public run goes through boundRun, which derives a time-limited context from the
 * caller's, invokes the injected runner under it, then looks first at whether that context ended
 * and only then at the runner's own error. The two default runners both reach runChild and differ
 * only in the environment they pass and in whether the child leads its own process group. The
 * upgrade entry points are layered: the env variant drops output on failure, the plain one passes
 * no env, and the string and JSON ones post-process a successful output by trimming or by decoding
 * one object.
 */
#include "service/child_command.h"

#include <cstdlib>

#include "base/filepath.h"
#include "base/json.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/safe_env.h"
#include "base/unicode_space.h"

namespace vantle::service {
namespace {

// The command line of a child in error texts: program and args joined by
// single blanks, unquoted.
std::string upgradeCommandString(const std::string& program, const std::vector<std::string>& args) {
  // Arguments are appended unquoted, so one argument holding blanks reads the same as several;
  // "/bin/sh" with {"-c", "exit 4"} gives "/bin/sh -c exit 4", the prefix of every error text
  // below.
  std::string line = program;
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

// Runs program with both outputs captured apart and gives them back the way
// the runners return them.
childCommandOutput runChild(const Context& ctx, const std::vector<std::string>& env,
                            const std::string& program, const std::vector<std::string>& args,
                            bool ownGroup) {
  // kSeparate keeps the two streams apart, so success returns standard output alone while failure
  // returns stdout followed by stderr whatever order the child wrote them in: "echo err >&2; echo
  // out; exit 2" yields "out\nerr\n".
  CaptureOptions options;
  options.mode = CaptureOutput::kSeparate;
  options.ownGroup = ownGroup;
  options.waitDelay = kChildCommandWaitDelay;
  Result<CapturedProcess> run = RunCaptured(ctx, program, args, env, options);
  // The program could not be started: no output, and the start error itself is passed up so
  // boundRun can wrap it while it stays inspectable (the tests still find ENOENT under the text).
  if (!run) return childCommandOutput{"", run.error()};
  // Success needs both a zero exit code and no signal; anything else falls through with
  // ExitStatusError's wording, such as "exit status 3" or "signal: terminated".
  if (run->exitCode == 0 && run->signal == 0) return childCommandOutput{std::move(run->output), {}};
  return childCommandOutput{run->output + run->errorOutput, ExitStatusError(*run)};
}

// What a bounded run makes of the runner's outcome; the output only where the
// caller may keep it.
childCommandOutput boundRun(const Context& ctx, Duration limit, const std::string& program,
                            const std::vector<std::string>& args,
                            const std::function<childCommandOutput(const Context&)>& run) {
  // child ends at limit or as soon as ctx ends, whichever comes first; cancel releases it once the
  // run is over.
  auto [child, cancel] = WithTimeout(ctx, limit);
  childCommandOutput ran = run(child);
  // The child context's state is taken before cancel() so that only an end caused by the limit or
  // by ctx is seen, not the release below.
  const std::optional<Error> ended = child.Err();
  cancel();
  const std::string line = upgradeCommandString(program, args);
  // Checked before ran.error, so a run cut off by its context reports the timeout or cancellation
  // instead of whatever failure the runner saw, and no output is handed back in either case.
  if (ended) {
    // A parent deadline that passes first also lands here and still names limit: a 1s parent with
    // a 2min limit reads "<line> timed out after 2m0s".
    if (ended->Is(ErrContextDeadlineExceeded())) {
      return childCommandOutput{"", Error(line + " timed out after " + FormatDuration(limit))};
    }
    // Any other end is a cancellation, wrapped so the text reads "<line> canceled: context
    // canceled" while Is(ErrContextCanceled()) still matches.
    return childCommandOutput{"", Error::Wrap(line + " canceled", *ended)};
  }
  if (ran.error) {
    // Trimming shapes only the message; the untrimmed output goes back beside the error, so "
    // ddd\nsecond line  \n" on stderr with exit 3 becomes "<line>: exit status 3\nddd\nsecond
    // line".
    std::string_view trimmed = TrimUnicodeSpace(ran.output);
    // Output that is only white space, such as " \n\t", adds nothing, so the message stays
    // "<line>: <error>".
    if (trimmed.empty())
      return childCommandOutput{std::move(ran.output), Error::Wrap(line, *ran.error)};
    // WithCause keeps the runner's error reachable beneath the combined text, so checks on the
    // underlying failure still succeed.
    Error wrapped = Error::WithCause(
        line + ": " + ran.error->message() + "\n" + std::string(trimmed), *ran.error);
    return childCommandOutput{std::move(ran.output), wrapped};
  }
  return ran;
}

}  // namespace

childCommandOutput defaultUninstallCommandRunner(const Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args) {
  return runChild(ctx, ProcessEnviron(), program, args, /*ownGroup=*/false);
}

childCommandOutput defaultUpgradeCommandRunner(const Context& ctx,
                                               const std::optional<std::vector<std::string>>& env,
                                               const std::string& program,
                                               const std::vector<std::string>& args) {
  // Only an absent env selects ProcessEnviron(); a present vector is passed on as it is.
  return runChild(ctx, env ? *env : ProcessEnviron(), program, args, /*ownGroup=*/true);
}

Result<std::string> defaultCommandLookPath(std::string_view name) {
  // An unset PATH is searched as the empty string, leaving the outcome to LookPath.
  const char* path = std::getenv("PATH");
  return LookPath(name, path != nullptr ? path : "");
}

childCommandOutput runUninstallCommand(const uninstallCommands& cmds, const Context& ctx,
                                       Duration limit, const std::string& program,
                                       const std::vector<std::string>& args) {
  return boundRun(ctx, limit, program, args, [&](const Context& child) {
    return cmds.uninstallCommandRunner(child, program, args);
  });
}

Result<std::string> runUpgradeCommandWithEnv(const upgradeCommands& cmds, const Context& ctx,
                                             Duration limit,
                                             const std::optional<std::vector<std::string>>& env,
                                             const std::string& program,
                                             const std::vector<std::string>& args) {
  childCommandOutput ran = boundRun(ctx, limit, program, args, [&](const Context& child) {
    return cmds.upgradeCommandRunner(child, env, program, args);
  });
  // Unlike runUninstallCommand, the output is dropped on failure; the error text already carries
  // its trimmed form when it was not blank.
  if (ran.error) return Fail(*ran.error);
  return std::move(ran.output);
}

Result<std::string> runUpgradeCommand(const upgradeCommands& cmds, const Context& ctx,
                                      Duration limit, const std::string& program,
                                      const std::vector<std::string>& args) {
  return runUpgradeCommandWithEnv(cmds, ctx, limit, std::nullopt, program, args);
}

Result<std::string> runUpgradeOutputString(const upgradeCommands& cmds, const Context& ctx,
                                           Duration limit, const std::string& program,
                                           const std::vector<std::string>& args) {
  Result<std::string> output = runUpgradeCommand(cmds, ctx, limit, program, args);
  if (!output) return Fail(output.error());
  // Both ends are trimmed: "\n /p/x \n" becomes "/p/x".
  return std::string(TrimUnicodeSpace(*output));
}

Result<SortedJSON> runUpgradeJSONCommandWithEnv(const upgradeCommands& cmds, const Context& ctx,
                                                Duration limit,
                                                const std::optional<std::vector<std::string>>& env,
                                                const std::string& program,
                                                const std::vector<std::string>& args) {
  Result<std::string> output = runUpgradeCommandWithEnv(cmds, ctx, limit, env, program, args);
  if (!output) return Fail(output.error());
  SortedJSON decoded = ParseJSON(*output);
  // is_discarded catches text that does not parse, including empty output and trailing data such
  // as {"a":1}{}, while is_object rejects valid non-objects such as [] or a bare string. A runner
  // failure never reaches this check and keeps its own text.
  if (decoded.is_discarded() || !decoded.is_object()) {
    // BaseName turns "/bin/sh" into "sh"; GoQuote escapes inner quotes, so output "text" with its
    // quotes appears as "\"text\"".
    return Fail(BaseName(program) +
                " returned non-JSON output: " + GoQuote(TrimUnicodeSpace(*output)));
  }
  return decoded;
}

Result<SortedJSON> runUpgradeJSONCommand(const upgradeCommands& cmds, const Context& ctx,
                                         Duration limit, const std::string& program,
                                         const std::vector<std::string>& args) {
  return runUpgradeJSONCommandWithEnv(cmds, ctx, limit, std::nullopt, program, args);
}

}  // namespace vantle::service
