/*
 * Parses --home and --kestrune-home, resolves the bus paths, builds owner-only socket auth for
 * them and sends one "reload-profiles" call whose params carry kestrune_home, with
 * callSocketAndPrint printing the answer.
 */
#include "cmd/reload_command.h"

#include "base/context.h"
#include "base/flags.h"
#include "base/json.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"

namespace vantle::cmd {

Status reloadProfiles(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle bus reload-profiles", cli.err);
  std::string home, kestruneHome;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  // A flag error returns here, before paths, auth or the socket are touched, so no request reaches
  // the daemon.
  if (Status parsed = fs.Parse(args); !parsed) return parsed;

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<bus::SocketAuth> auth = ownerOnlyAuth(cli.env, "", *paths);
  if (!auth) return Fail(auth.error());
  SortedJSON params = SortedJSON::object();
  bus::putString(params, "kestrune_home", kestruneHome);
  return callSocketAndPrint(cli, Context::Background(), "reload-profiles", *auth, params,
                            bus::kCallTimeout, *paths);
}

}  // namespace vantle::cmd
