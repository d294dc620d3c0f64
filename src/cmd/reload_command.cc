#include "cmd/reload_command.h"

#include <chrono>

#include "base/context.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/json.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"

namespace vantle::cmd {

Status reloadProfiles(CommandEnv& cli, const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  FlagSet fs("vantle bus reload-profiles", cli.err);
  std::string home, kestruneHome;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  if (Status parsed = fs.Parse(args); !parsed) return parsed;

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<bus::SocketAuth> auth = ownerOnlyAuth(cli.env, "", *paths);
  if (!auth) return Fail(auth.error());
  SortedJSON params = SortedJSON::object();
  if (!kestruneHome.empty()) params["kestrune_home"] = kestruneHome;
  return callSocketAndPrint(cli, Context::Background(), "reload-profiles", *auth, params, 10s,
                            *paths);
}

}  // namespace vantle::cmd
