// `vantle bus install`, `start`, `stop`, `status` and `uninstall` (also under
// `vantle daemon`): the daemon as a per-user launchd agent or systemd user
// unit. Each takes the arguments after its command words and prints its
// result map.
#ifndef VANTLE_CMD_SERVICE_COMMANDS_H_
#define VANTLE_CMD_SERVICE_COMMANDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/command_env.h"
#include "service/service_host.h"

namespace vantle::cmd {

// The running system as the service commands see it, with the command's
// environment in place of the process's.
class CommandServiceHost : public service::SystemServiceHost {
 public:
  explicit CommandServiceHost(const Environment& env) : env_(env) {}
  std::string Getenv(std::string_view name) const override { return env_.Get(name); }
  std::vector<std::string> Environ() const override { return env_.Entries(); }

 private:
  const Environment& env_;
};

// Runs the service command word ("install", "start", "stop", "status" or
// "uninstall") with args on the running system.
Status runServiceCommand(CommandEnv& cli, std::string_view word,
                         const std::vector<std::string>& args);
// The same on host.
Status runServiceCommand(CommandEnv& cli, service::ServiceHost& host, std::string_view word,
                         const std::vector<std::string>& args);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SERVICE_COMMANDS_H_
