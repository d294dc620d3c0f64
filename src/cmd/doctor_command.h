// `vantle doctor [--home H] [--fix]`: the installation checks, printed as one
// document; exit status 2 after it when a check is left at "warn" or "error".
#ifndef VANTLE_CMD_DOCTOR_COMMAND_H_
#define VANTLE_CMD_DOCTOR_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"
#include "service/daemon_health_probe.h"
#include "service/service_host.h"

namespace vantle::cmd {

// Runs the doctor with args on the running system.
Status runDoctor(CommandEnv& cli, const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_DOCTOR_COMMAND_H_
