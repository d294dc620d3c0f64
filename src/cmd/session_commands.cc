/*
 * Implements `vantle sessions start|status|stop|nudge`. Each handler parses flags that may sit
 * among the positionals, settles the bot from --bot or a positional, resolves bus paths from
 * --home and the environment, and chooses a socket identity. It then makes one "sessions.<word>"
 * call over the daemon socket and prints the reply through callSocketAndPrint. start requires the
 * owner identity, while status, stop and nudge go through lookupAuth, which also accepts a managed
 * session. runSessions picks the handler from the first argument.
 */
#include "cmd/session_commands.h"

#include <string_view>

#include "base/context.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/quote.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace {

using Args = std::vector<std::string>;

// The bot of a command with one optional bot positional: --bot, else the
// first positional; anything left over fails naming the command.
Status takeBotPositional(std::string_view command, std::string& bot, Args positionals) {
  // A positional fills bot only when --bot is empty. If --bot is set, any positional is left over
  // and fails. For example, `sessions stop --bot a b` gives "sessions stop accepts at most one
  // positional bot". positionals is taken by value, so erasing from it leaves fs.Args() unchanged.
  if (bot.empty() && !positionals.empty()) {
    bot = positionals.front();
    positionals.erase(positionals.begin());
  }
  if (!positionals.empty()) {
    return Fail(std::string(command) + " accepts at most one positional bot");
  }
  return Ok();
}

// The identity of status, stop and nudge: a managed session when present,
// else the owner, without a Kestrune home option.
Result<bus::SocketAuth> lookupAuth(CommandEnv& cli, const bus::Paths& paths,
                                   const std::string& profile, const std::string& bot) {
  socketAuthOptions options;
  options.Paths = paths;
  options.Profile = profile;
  options.Bot = bot;
  // allowSession is set so a managed session's credentials can authenticate. No Kestrune home
  // option is set.
  options.allowSession = true;
  return socketAuth(Context::Background(), cli.env, options);
}

// status and stop, which differ only in --reason.
Status runStatusOrStop(CommandEnv& cli, std::string_view word, const Args& args) {
  const std::string name(word);
  // stop differs from status only in registering --reason and sending a "reason" parameter.
  const bool stop = word == "stop";
  FlagSet fs("vantle sessions " + name, cli.err);
  std::string home, bot, profile, sessionID, reason;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&bot, "bot", "", "bot name");
  fs.StringVar(&profile, "profile", "", "profile handle");
  fs.StringVar(&sessionID, "session-id", "", "session id");
  if (stop) fs.StringVar(&reason, "reason", "", "stop reason");
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;
  // Errors name the command, for example "sessions status".
  if (Status taken = takeBotPositional("sessions " + name, bot, fs.Args()); !taken) return taken;

  // Paths are resolved before the identity because the identity lookup needs them.
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<bus::SocketAuth> auth = lookupAuth(cli, *paths, profile, bot);
  if (!auth) return Fail(auth.error());

  SortedJSON params = SortedJSON::object();
  bus::putString(params, "bot", bot);
  bus::putString(params, "profile", profile);
  bus::putString(params, "session_id", sessionID);
  if (stop) bus::putString(params, "reason", reason);
  // The method name is built from the word, for example "sessions.stop".
  return callSocketAndPrint(cli, Context::Background(), "sessions." + name, *auth, params,
                            bus::kCallTimeout, *paths);
}

// `vantle sessions start [bot]`: owner-only; flags anywhere.
Status runSessionsStart(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle sessions start", cli.err);
  std::string home, bot, profile, scopeType, scopeID;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&bot, "bot", "", "bot name");
  fs.StringVar(&profile, "profile", "", "profile handle");
  fs.StringVar(&scopeType, "scope-type", "", "session scope type");
  fs.StringVar(&scopeID, "scope-id", "", "session scope id");
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;
  if (Status taken = takeBotPositional("sessions start", bot, fs.Args()); !taken) return taken;

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  // Unlike the other three commands, start takes only the owner identity and never a managed
  // session.
  Result<bus::SocketAuth> auth = ownerOnlyAuth(cli.env, profile, *paths);
  if (!auth) return Fail(auth.error());

  SortedJSON params = SortedJSON::object();
  bus::putString(params, "bot", bot);
  bus::putString(params, "profile", profile);
  bus::putString(params, "scope_type", scopeType);
  bus::putString(params, "scope_id", scopeID);
  return callSocketAndPrint(cli, Context::Background(), "sessions.start", *auth, params,
                            bus::kCallTimeout, *paths);
}

// `vantle sessions status [bot]`: flags anywhere; a managed session may ask.
Status runSessionsStatus(CommandEnv& cli, const std::vector<std::string>& args) {
  return runStatusOrStop(cli, "status", args);
}

// `vantle sessions stop [bot]`: flags anywhere; a managed session may ask.
Status runSessionsStop(CommandEnv& cli, const std::vector<std::string>& args) {
  return runStatusOrStop(cli, "stop", args);
}

// `vantle sessions nudge [bot] <message-id>`: a first positional that is not
// a message id names the bot.
Status runSessionsNudge(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle sessions nudge", cli.err);
  std::string home, bot, profile, sessionID, messageID;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&bot, "bot", "", "bot name");
  fs.StringVar(&profile, "profile", "", "profile handle");
  fs.StringVar(&sessionID, "session-id", "", "session id");
  fs.StringVar(&messageID, "message-id", "", "local message id");
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;

  const Args& positionals = fs.Args();
  // next counts the positionals consumed so far, so leftovers can be detected at the end.
  size_t next = 0;
  // The first positional names the bot only when --bot is empty and it does not wholly match the
  // message id pattern. For example, with positionals [X, Y] where X is not a message id, bot = X
  // and the message id is Y. A lone positional that matches the pattern becomes the message id
  // instead.
  if (bot.empty() && next < positionals.size() &&
      !MatchesWhole(Patterns().messageIDPattern, positionals[next])) {
    bot = positionals[next++];
  }
  // --message-id wins over a positional. When it is set, any remaining positional counts as a
  // leftover.
  if (messageID.empty() && next < positionals.size()) messageID = positionals[next++];
  // A lone positional that was taken as the bot leaves the message id empty and ends here.
  if (messageID.empty()) return Fail("sessions nudge requires a message id");
  if (next < positionals.size()) {
    return Fail("sessions nudge accepts at most bot and message id positionals");
  }

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<bus::SocketAuth> auth = lookupAuth(cli, *paths, profile, bot);
  if (!auth) return Fail(auth.error());

  SortedJSON params = SortedJSON::object();
  bus::putString(params, "bot", bot);
  bus::putString(params, "profile", profile);
  bus::putString(params, "session_id", sessionID);
  // message_id is assigned directly rather than through putString. The check above guarantees it
  // is non-empty.
  params["message_id"] = messageID;
  return callSocketAndPrint(cli, Context::Background(), "sessions.nudge", *auth, params,
                            bus::kCallTimeout, *paths);
}

}  // namespace

Status runSessions(CommandEnv& cli, const std::vector<std::string>& args) {
  // With no subcommand, the usage text is returned as the error.
  if (args.empty()) return Fail(cliUsage());
  const std::string& word = args[0];
  const Args tail = restArgs(args);
  if (word == "start") return runSessionsStart(cli, tail);
  if (word == "status") return runSessionsStatus(cli, tail);
  if (word == "stop") return runSessionsStop(cli, tail);
  if (word == "nudge") return runSessionsNudge(cli, tail);
  // An unrecognised subcommand is reported in Go-style quotes.
  return Fail("unknown sessions command " + GoQuote(word));
}

}  // namespace vantle::cmd
