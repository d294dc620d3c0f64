#include "cmd/runtime_control_command.h"

#include "base/flags.h"
#include "base/patterns.h"
#include "base/quote.h"
#include "home/profiles.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/output.h"

namespace vantle::cmd {
namespace {

// The outcome of parseRuntimeControlProfileArgs.
struct runtimeControlProfileArgs {
  std::string Home;                      // --home; "" for VANTLE_HOME or the default
  std::string Profile;                   // --profile without one leading "@"
  std::vector<std::string> Positionals;  // everything after the flags
};

// Parses --home and --profile under the flag set name, up to the first
// argument that is not a flag or a bare "--" (flag errors are reported on
// cli.err and returned unchanged). Then "<name> requires --profile" for an
// empty profile, and "invalid profile" when it is not a profile handle once
// one leading "@" is dropped.
Result<runtimeControlProfileArgs> parseRuntimeControlProfileArgs(
    CommandEnv& cli, std::string_view name, const std::vector<std::string>& args) {
  FlagSet fs{std::string(name), cli.err};
  runtimeControlProfileArgs parsed;
  fs.StringVar(&parsed.Home, "home", "", kHomeUsage);
  fs.StringVar(&parsed.Profile, "profile", "", "profile handle");
  if (Status ok = fs.Parse(args); !ok) return Fail(ok.error());
  if (parsed.Profile.empty()) return Fail(std::string(name) + " requires --profile");
  if (parsed.Profile.starts_with('@')) parsed.Profile.erase(0, 1);
  if (!bus::isProfileHandle(std::string_view(parsed.Profile))) return Fail("invalid profile");
  parsed.Positionals = fs.Args();
  return parsed;
}

// Sends op with params as the owner of profile to the daemon of home (10 s):
// the errors of resolveCLIPaths and ownerOnlyAuth, errDaemonNotRunning when no
// daemon listens, other transport failures unchanged, and the reply's
// cliReplyError when its ok is false. Otherwise the reply.
Result<bus::SocketResponse> callRuntimeControlOperation(CommandEnv& cli, const Context& ctx,
                                                        std::string_view home,
                                                        std::string_view profile,
                                                        std::string_view op,
                                                        const SortedJSON& params) {
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<bus::SocketAuth> auth = ownerOnlyAuth(cli.env, profile, *paths);
  if (!auth) return Fail(auth.error());
  Result<bus::SocketResponse> response =
      callRunningDaemon(ctx, op, *auth, params, bus::kCallTimeout, *paths);
  if (!response) return Fail(response.error());
  if (!response->OK) return Fail(cliReplyError(*response));
  return response;
}

// Sends op and prints only the result of a successful reply (null when it has
// none); a failed call prints nothing.
Status callAndPrintResult(CommandEnv& cli, const runtimeControlProfileArgs& parsed,
                          std::string_view op, const SortedJSON& params) {
  Result<bus::SocketResponse> response = callRuntimeControlOperation(
      cli, Context::Background(), parsed.Home, parsed.Profile, op, params);
  if (!response) return Fail(response.error());
  return printJSON(cli.out, response->Result ? *response->Result : OrderedJSON(nullptr));
}

// status and list: the same flags, no positionals, the profile as parameter.
Status runProfileLookup(CommandEnv& cli, const std::vector<std::string>& args,
                        std::string_view name, std::string_view op) {
  Result<runtimeControlProfileArgs> parsed = parseRuntimeControlProfileArgs(cli, name, args);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->Positionals.empty()) {
    return Fail(std::string(name) + " does not accept positional arguments");
  }
  SortedJSON params = {{"profile", parsed->Profile}};
  return callAndPrintResult(cli, *parsed, op, params);
}

// `vantle runtime stop`: exactly one positional, a run id ("invalid run-id"
// unless it matches the session id form); runtime.stop with run_id alone, the
// profile travelling in the owner identity.
Status runRuntimeStop(CommandEnv& cli, const std::vector<std::string>& args) {
  constexpr std::string_view name = "vantle runtime stop";
  Result<runtimeControlProfileArgs> parsed = parseRuntimeControlProfileArgs(cli, name, args);
  if (!parsed) return Fail(parsed.error());
  if (parsed->Positionals.size() != 1) {
    return Fail(std::string(name) + " requires exactly one run-id");
  }
  const std::string& runID = parsed->Positionals[0];
  if (!MatchesWhole(Patterns().sessionIDPattern, runID)) return Fail("invalid run-id");
  SortedJSON params = {{"run_id", runID}};
  return callAndPrintResult(cli, *parsed, "runtime.stop", params);
}

// `vantle runtime status`: no positionals; runtime.status with profile.
Status runRuntimeStatus(CommandEnv& cli, const std::vector<std::string>& args) {
  return runProfileLookup(cli, args, "vantle runtime status", "runtime.status");
}

// `vantle runtime list`: no positionals; runtime.list with profile.
Status runRuntimeList(CommandEnv& cli, const std::vector<std::string>& args) {
  return runProfileLookup(cli, args, "vantle runtime list", "runtime.list");
}

}  // namespace

Status runRuntimeControl(CommandEnv& cli, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: vantle runtime status|list|stop");
  const std::string& word = args[0];
  if (word == "status") return runRuntimeStatus(cli, restArgs(args));
  if (word == "list") return runRuntimeList(cli, restArgs(args));
  if (word == "stop") return runRuntimeStop(cli, restArgs(args));
  return Fail("unknown runtime command " + GoQuote(word));
}

}  // namespace vantle::cmd
