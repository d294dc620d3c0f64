/*
 * Implements the doctor command: it parses --home and --fix, rejects positional arguments, and
 * resolves the home's paths. It then runs the service checks against a host and a daemon health
 * probe, optionally applying repairs, and prints the result as JSON. A failed check still prints
 * the full JSON, then ends with exit status 2 rather than 1, and no further error text is printed.
 */
#include "cmd/doctor_command.h"

#include "base/flags.h"
#include "base/json.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "cmd/service_commands.h"
#include "service/doctor.h"

namespace vantle::cmd {
namespace {

// The same on host, asking probe whether the daemon answers.
Status runDoctorOn(CommandEnv& cli, service::ServiceHost& host, service::DaemonHealthProbe& probe,
                   const std::vector<std::string>& args) {
  FlagSet fs("vantle doctor", cli.err);
  std::string home;
  bool fix = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&fix, "fix", false, "Apply safe repairs");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("doctor does not accept positional arguments");
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());

  service::doctorResult result = service::runDoctorChecks(host, probe, fix, *paths);
  if (Status printed = printJSON(cli.out, service::doctorResultJSON(result)); !printed) {
    return printed;
  }
  // Exit status 2 tells a failed check apart from a usage or path error, which exit with 1.
  if (!result.OK) return Fail(exitStatusError(2));
  return Ok();
}

}  // namespace

// The public entry wires in the real service host and the socket-based probe; runDoctorOn takes
// both as parameters so other ones can be passed in.
Status runDoctor(CommandEnv& cli, const std::vector<std::string>& args) {
  CommandServiceHost host(cli.env);
  service::SocketDaemonHealthProbe probe;
  return runDoctorOn(cli, host, probe, args);
}

}  // namespace vantle::cmd
