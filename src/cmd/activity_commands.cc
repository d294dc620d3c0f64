/*
 * Implements the activity command group, whose one subcommand asks the daemon for
 * activity.complete on a message id. runActivity routes on the first word, and runActivityComplete
 * parses the flags, resolves the home paths, chooses an auth and prints the socket reply. A
 * managed session's own auth is used when present. Otherwise the owner's auth acts for the profile
 * named by --profile or, inside a runtime run, by VANTLE_PROFILE, and that profile is added to the
 * params.
 */
#include "cmd/activity_commands.h"

#include <optional>

#include "base/context.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/message_commands.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace {

// `vantle activity complete [message-id]`: flags anywhere; the managed
// session's identity when there is one, else the owner for --profile or, in a
// transient runtime, VANTLE_PROFILE.
Status runActivityComplete(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle activity complete", cli.err);
  std::string home, profile, messageID, opID;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&profile, "profile", "", "profile handle");
  fs.StringVar(&messageID, "message-id", "", "local message id");
  fs.StringVar(&opID, "op-id", "", "operation idempotency id");
  // parseInterspersedFlags lets flags come after the positional message id, so `complete <id>
  // --op-id x` still reads --op-id.
  if (Status parsed = parseInterspersedFlags(fs, args); !parsed) return parsed;

  // The id comes from --message-id or the one positional; having no id at all or two positionals
  // both fail here.
  Result<std::string> id = messageIDArg(messageID, fs.Args(), "activity complete");
  if (!id) return Fail(id.error());

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  SessionEnvAuth session = sessionAuthFromEnv(cli.env, *paths);
  // A partly set session environment, such as VANTLE_PROFILE without the runtime mark, fails here
  // before any profile is chosen, even when --profile is given.
  if (session.error) return Fail(*session.error);

  SortedJSON params = SortedJSON::object();
  params["message_id"] = *id;
  // An empty --op-id leaves op_id out of the params, as the test requests show.
  bus::putString(params, "op_id", opID);
  std::optional<bus::SocketAuth> auth;
  if (session.managed && session.auth) {
    // The session speaks for itself; --profile is neither compared nor sent.
    auth = *session.auth;
  } else {
    std::string runtimeProfile = profile;
    // VANTLE_PROFILE is read only when --profile is empty and the runtime mark is present.
    if (runtimeProfile.empty() && cli.env.Present(kEnvRuntimeRun)) {
      runtimeProfile = cli.env.Get(kEnvProfile);
    }
    if (runtimeProfile.empty()) {
      return Fail("activity complete requires a managed vantle run session or runtime profile");
    }
    Result<bus::SocketAuth> owner = ownerAuth(runtimeProfile, *paths);
    if (!owner) return Fail(owner.error());
    auth = *owner;
    // Only the owner path sends the profile; the managed path never adds it.
    params["profile"] = runtimeProfile;
  }
  return callSocketAndPrint(cli, Context::Background(), "activity.complete", auth, params,
                            bus::kCallTimeout, *paths);
}

}  // namespace

Status runActivity(CommandEnv& cli, const std::vector<std::string>& args) {
  if (args.empty()) return Fail(cliUsage());
  if (args[0] == "complete") return runActivityComplete(cli, restArgs(args));
  return Fail("unknown activity command " + GoQuote(args[0]));
}

}  // namespace vantle::cmd
