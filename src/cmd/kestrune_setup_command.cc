#include "cmd/kestrune_setup_command.h"

#include "cmd/dispatch.h"

namespace vantle::cmd {

Status runKestruneSetup(CommandEnv& cli, const std::vector<std::string>& args) {
  return Fail(notAvailable("kestrune setup"));
}

}  // namespace vantle::cmd
