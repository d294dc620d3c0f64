/*
 * Turns a vantle command line into a call to one handler and turns the handler's Status into a
 * process exit code. Run wraps the streams and environment in a CommandEnv, calls dispatchCommand,
 * turns any escaped exception into an error, and prints the error text with control characters
 * escaped. dispatchCommand first handles usage, help and the root --runtime form, then looks the
 * first word up in a table built once. The bus and daemon groups dispatch a second time on their
 * own first word, and the daemon group covers a smaller set of words.
 */
#include "cmd/dispatch.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <map>

#include "base/flags.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "cmd/activity_commands.h"
#include "cmd/bus_commands.h"
#include "cmd/diagnose_command.h"
#include "cmd/doctor_command.h"
#include "cmd/help_topics.h"
#include "cmd/kestrune/kestrune_command.h"
#include "cmd/mcp_command.h"
#include "cmd/message_commands.h"
#include "cmd/output.h"
#include "cmd/plugin_command.h"
#include "cmd/reload_command.h"
#include "cmd/run/run_command.h"
#include "cmd/runtime_control_command.h"
#include "cmd/runtime_tail_command.h"
#include "cmd/secrets_commands.h"
#include "cmd/service_commands.h"
#include "cmd/session_commands.h"
#include "cmd/sync_command.h"
#include "cmd/uninstall_command.h"
#include "cmd/upgrade_command.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace {

// The service-management words that `bus` and `daemon` share.
bool isServiceWord(std::string_view word) {
  static constexpr std::array<std::string_view, 5> words = {"install", "start", "stop", "status",
                                                            "uninstall"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The `bus` group, given the arguments after `bus`.
Status runBus(CommandEnv& cli, const std::vector<std::string>& args) {
  // A group called with no word fails with the full usage as its error, so the usage goes to err
  // with exit status 1.
  if (args.empty()) return Fail(cliUsage());
  const std::string& word = args[0];
  if (word == "run") return runBusRun(cli, restArgs(args));
  if (word == "init") return runBusInit(cli, restArgs(args));
  if (word == "health") return runBusHealth(cli, restArgs(args));
  if (word == "repair") return repair(cli, restArgs(args));
  if (word == "reload-profiles") return reloadProfiles(cli, restArgs(args));
  // The service words are checked after the group's own words; anything else is an unknown bus
  // command.
  if (isServiceWord(word)) return runServiceCommand(cli, word, restArgs(args));
  return Fail("unknown bus command " + GoQuote(word));
}

// The hidden `daemon` group, given the arguments after `daemon`.
Status runDaemonCompat(CommandEnv& cli, const std::vector<std::string>& args) {
  if (args.empty()) return Fail(cliUsage());
  const std::string& word = args[0];
  // The whole argument list, "run" included, is passed to runBus, so `daemon run` becomes `bus
  // run` with the same flag set name. The daemon group has no init, repair or reload-profiles.
  if (word == "run") return runBus(cli, args);
  if (word == "health") return runDaemonHealth(cli, restArgs(args));
  if (isServiceWord(word)) return runServiceCommand(cli, word, restArgs(args));
  return Fail("unknown daemon command " + GoQuote(word));
}

using Args = std::vector<std::string>;
using Handler = std::function<Status(CommandEnv&, const Args&)>;

const std::map<std::string, Handler, std::less<>>& commandTable() {
  // The table is built once on first use. The transparent std::less<> comparator lets find take
  // the key without building a new string.
  static const std::map<std::string, Handler, std::less<>> table = {
      {"help", runHelp},
      {"docs", runDocs},
      {"bus", runBus},
      {"daemon", runDaemonCompat},
      {"messages", runMessages},
      {"activity", runActivity},
      {"sessions", runSessions},
      {"secrets", runSecrets},
      {"mcp", runMCP},
      {"session-exec", runSessionExec},
      {"run", runRuntime},
      {"runtime", runRuntimeControl},
      {"kestrune", runKestrune},
      {"__runtime-tail", runRuntimeTail},
      {"sync", runSync},
      {"doctor", runDoctor},
      {"diagnose", runDiagnose},
      {"plugin", runPlugin},
      {"upgrade", runUpgrade},
      {"uninstall", runUninstall},
      {"notifications",
       [](CommandEnv&, const Args&) -> Status { return Fail(std::string(kNotificationsRemoved)); }},
  };
  return table;
}

// The top-level dispatch: usage for no arguments, "--help" or "-h"; then the
// help command, the root --runtime form and the command words.
Status dispatchCommand(CommandEnv& cli, const std::vector<std::string>& args) {
  // Only the first argument is checked for help flags, so "-h --runtime claude" prints the usage
  // before the runtime check is ever reached.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return printText(cli.out, cliUsage());
  if (args[0] == "help") return runHelp(cli, restArgs(args));
  // The root runtime form receives every argument, including the first, while table handlers get
  // only the arguments after the command word.
  if (hasRootRuntimeFlag(args)) return runRuntime(cli, args);
  const auto& table = commandTable();
  auto it = table.find(args[0]);
  if (it == table.end()) {
    // GoQuote escapes the word (a tab prints as \t), and the usage follows after a blank line.
    return Fail("unknown command " + GoQuote(args[0]) + "\n\n" + cliUsage());
  }
  return it->second(cli, restArgs(args));
}

}  // namespace

bool hasRootRuntimeFlag(const std::vector<std::string>& args) {
  // The first argument must start with a dash, so "claude --runtime x" is false. "-" counts, so
  // "-" followed by "--runtime" is true.
  if (args.empty() || args[0].empty() || args[0][0] != '-') return false;
  for (const std::string& arg : args) {
    // Arguments after "--" are not flags, so a --runtime there is ignored.
    if (arg == "--") return false;
    FlagArgName flag = flagArgName(arg);
    if (flag.isFlag && flag.name == "runtime") return true;
  }
  return false;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Environment env,
        std::istream& in) {
  CommandEnv cli{out, err, std::move(env), &in};
  Status status = Ok();
  try {
    status = dispatchCommand(cli, args);
  } catch (const std::exception& e) {
    // A library fault must still end as an error with its text, not an abort.
    status = Fail(std::string("unexpected error: ") + e.what());
  }
  if (status) return 0;
  // An exit-status error ends the run with its own code and prints nothing more; the doctor
  // command uses this to exit with 2.
  if (const cliExitError* exit = asExitStatus(status.error())) return exit->Code;
  // An error may carry text from outside (a service's reply, a file's
  // content): only its line breaks and tabs reach the terminal as they are.
  err << EscapeTerminalControls(status.error().message(), "\t\n") << '\n';
  err.flush();
  return 1;
}

}  // namespace vantle::cmd
