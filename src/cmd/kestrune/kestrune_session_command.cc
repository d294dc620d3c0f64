#include "cmd/kestrune/kestrune_session_command.h"

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/filepath.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/unicode_space.h"
#include "base/workdir.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"

namespace vantle::cmd {
namespace {

// The limit of the reset-complete call.
constexpr Duration kKestruneSessionResetTimeout = std::chrono::seconds(30);

// `reset`: flags only; sends sessions.reset-complete with the managed
// session's identity from the environment and the log path, cleaned and made
// absolute, and prints the daemon's whole reply. Outside a managed session it
// fails before contacting the daemon.
Status runKestruneSessionReset(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle kestrune session reset", cli.err);
  std::string home, logPath;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&logPath, "log-path", "", "daily reset log path");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) {
    return Fail("kestrune session reset does not accept positional arguments");
  }
  if (TrimUnicodeSpace(logPath).empty()) {
    return Fail("kestrune session reset requires --log-path");
  }
  // The path as given, not trimmed: only cleaned and anchored.
  Result<std::string> absolute = AbsolutePath(CleanPath(logPath));
  if (!absolute) return Fail(absolute.error());

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  SessionEnvAuth session = sessionAuthFromEnv(cli.env, *paths);
  if (session.error) return Fail(*session.error);
  if (!session.managed || !session.auth) {
    return Fail("kestrune session reset must be run from a managed Kestrune session");
  }

  SortedJSON params = SortedJSON::object();
  params["log_path"] = *absolute;
  return callSocketAndPrint(cli, Context::Background(), "sessions.reset-complete", session.auth,
                            params, kKestruneSessionResetTimeout, *paths);
}

}  // namespace

Status runKestruneSession(CommandEnv& cli, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("kestrune session requires a subcommand");
  if (args[0] == "reset") return runKestruneSessionReset(cli, restArgs(args));
  return Fail("unknown kestrune session command " + GoQuote(args[0]));
}

}  // namespace vantle::cmd
