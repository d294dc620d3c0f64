/*
 * Holds the `vantle kestrune` usage text and sends the first word after "kestrune" to the matching
 * subcommand runner. Help words and unknown words both print the usage, to standard output or
 * inside the failure.
 */
#include "cmd/kestrune/kestrune_command.h"

#include "base/quote.h"
#include "cmd/dispatch.h"
#include "cmd/kestrune/kestrune_logs_command.h"
#include "cmd/kestrune/kestrune_session_command.h"
#include "cmd/kestrune/kestrune_setup_command.h"
#include "cmd/kestrune/kestrune_status_command.h"
#include "cmd/output.h"

namespace vantle::cmd {

const std::string& kestruneUsage() {
  // A function-local static built once on first use, so the returned reference stays valid for the
  // whole program.
  static const std::string usage =
      "Usage:\n"
      "  vantle kestrune setup --bot <owner.slug|slug> [--owner <handle>] [--runtime "
      "claude|codex] [--home ~/.vantle] [--kestrune-home ~/kestrune] [--base-url URL] "
      "[--timeout 10m] [--setup-attempt-id ID] [--json]\n"
      "  vantle kestrune session reset --log-path <path> [--home ~/.vantle]\n"
      "  vantle kestrune logs --bot <name-or-handle> [--run <run-id>|--message <message-id>] "
      "[--home ~/.vantle] [--kestrune-home ~/kestrune] [--claude-home ~/.claude] [--codex-home "
      "~/.codex] [--json] [--no-open]\n"
      "  vantle kestrune status [--bot <name-or-handle>] [--home ~/.vantle] [--kestrune-home "
      "~/kestrune] [--json]";
  return usage;
}

Status runKestrune(CommandEnv& cli, const std::vector<std::string>& args) {
  // Help words are checked before dispatch, so "kestrune --help setup" prints the group usage, not
  // setup's own help.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    return printText(cli.out, kestruneUsage());
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest = restArgs(args);
  if (word == "setup") return runKestruneSetup(cli, rest);
  if (word == "status") return runKestruneStatus(cli, rest);
  if (word == "session") return runKestruneSession(cli, rest);
  if (word == "logs" || word == "log") return runKestruneLogs(cli, rest);
  // GoQuote wraps the word in double quotes. Through the dispatcher this ends as exit code 1, with
  // the message and usage on standard error.
  return Fail("unknown kestrune command " + GoQuote(word) + "\n\n" + kestruneUsage());
}

}  // namespace vantle::cmd
