/*
 * Maps a bus service command word to a handler that parses its flags, runs the matching
 * service::bus* operation on a ServiceHost and prints the operation's result map as JSON to
 * cli.out. The entry point without a host wraps the command's environment in a CommandServiceHost,
 * so the operations read that environment instead of the process's. The overload that takes a host
 * lets callers such as tests supply their own. A flag error, a positional argument or a failed
 * operation becomes the returned Status, and nothing is printed to cli.out in those cases.
 */
#include "cmd/service_commands.h"

#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "service/bus_service.h"

namespace vantle::cmd {
namespace {

// Parses the --home flag of a service command named word; any positional
// argument is refused.
Result<std::string> parseServiceHome(CommandEnv& cli, std::string_view word,
                                     const std::vector<std::string>& args) {
  // The flag set is named after the full command, and usage output goes to cli.err.
  FlagSet fs("vantle bus " + std::string(word), cli.err);
  std::string home;
  fs.StringVar(&home, "home", "", kHomeUsage);
  // The parse error is re-wrapped with Fail because this function returns a Result<std::string>
  // rather than a Status.
  if (Status parsed = fs.Parse(args); !parsed) return Fail(parsed.error());
  if (!fs.Args().empty()) {
    // The message always says "bus", even when the command came in under `vantle daemon`, because
    // word holds only the last command word.
    return Fail("bus " + std::string(word) + " does not accept positional arguments");
  }
  return home;
}

// Only a successful result is printed. A failed operation is returned as the command's error and
// leaves cli.out untouched.
Status printServiceResult(CommandEnv& cli, const Result<SortedJSON>& result) {
  if (!result) return Fail(result.error());
  return printJSON(cli.out, *result);
}

// `vantle bus install [--home H] [--kestrune-home K] [--bin PATH] [--dry-run]`.
Status runBusInstall(CommandEnv& cli, service::ServiceHost& host,
                     const std::vector<std::string>& args) {
  FlagSet fs("vantle bus install", cli.err);
  std::string home, kestruneHome, binary;
  bool dryRun = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&binary, "bin", "", "vantle binary path");
  fs.BoolVar(&dryRun, "dry-run", false, "print the service definition without installing");
  // This returns the parse Status as it is, because the function already returns a Status.
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("bus install does not accept positional arguments");
  // Empty flag values are passed through unchanged, and busInstall chooses the defaults. The tests
  // show the Kestrune home is taken from the flag first, then KESTRUNE_HOME, then the stored
  // configuration.
  return printServiceResult(cli, service::busInstall(host, home, kestruneHome, binary, dryRun));
}

// `vantle bus start|stop|status|uninstall [--home H]`.
Status runBusStart(CommandEnv& cli, service::ServiceHost& host,
                   const std::vector<std::string>& args) {
  // start, stop, status and uninstall all accept only --home. Each passes its own word so that
  // errors name the right command.
  Result<std::string> home = parseServiceHome(cli, "start", args);
  if (!home) return Fail(home.error());
  return printServiceResult(cli, service::busStart(host, *home));
}

Status runBusStop(CommandEnv& cli, service::ServiceHost& host,
                  const std::vector<std::string>& args) {
  Result<std::string> home = parseServiceHome(cli, "stop", args);
  if (!home) return Fail(home.error());
  return printServiceResult(cli, service::busStop(host, *home));
}

Status runBusStatus(CommandEnv& cli, service::ServiceHost& host,
                    const std::vector<std::string>& args) {
  Result<std::string> home = parseServiceHome(cli, "status", args);
  if (!home) return Fail(home.error());
  return printServiceResult(cli, service::busStatus(host, *home));
}

Status runBusUninstall(CommandEnv& cli, service::ServiceHost& host,
                       const std::vector<std::string>& args) {
  Result<std::string> home = parseServiceHome(cli, "uninstall", args);
  if (!home) return Fail(home.error());
  return printServiceResult(cli, service::busUninstall(host, *home));
}

}  // namespace

Status runServiceCommand(CommandEnv& cli, std::string_view word,
                         const std::vector<std::string>& args) {
  // The host keeps a reference to cli.env, so it must not outlive cli. Here it lives only for the
  // duration of the call.
  CommandServiceHost host(cli.env);
  return runServiceCommand(cli, host, word, args);
}

Status runServiceCommand(CommandEnv& cli, service::ServiceHost& host, std::string_view word,
                         const std::vector<std::string>& args) {
  // install is the only word with flags beyond --home. Words are matched exactly, so an
  // unrecognised word fails with a quoted name.
  if (word == "install") return runBusInstall(cli, host, args);
  if (word == "start") return runBusStart(cli, host, args);
  if (word == "stop") return runBusStop(cli, host, args);
  if (word == "status") return runBusStatus(cli, host, args);
  if (word == "uninstall") return runBusUninstall(cli, host, args);
  return Fail("unknown bus command " + GoQuote(word));
}

}  // namespace vantle::cmd
