// `vantle secrets add|get`: named secret values kept for the agents of one
// machine in the private file `.secrets` directly in the Vantle home.
#ifndef VANTLE_CMD_SECRETS_COMMANDS_H_
#define VANTLE_CMD_SECRETS_COMMANDS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"
#include "cmd/command_env.h"

namespace vantle::cmd {

// The largest secret value in bytes.
inline constexpr size_t kMaxSecretValueBytes = 65536;

// `vantle secrets` given the arguments after `secrets`: dispatches add and
// get; no word fails with the usage text, another with "unknown secrets command".
Status runSecrets(CommandEnv& cli, const std::vector<std::string>& args);

// `vantle secrets add NAME (VALUE | --value-stdin) [--home H]`, stamped with
// the system clock. Reads *cli.in for --value-stdin.
Status runSecretsAdd(CommandEnv& cli, const std::vector<std::string>& args);
// As above, with updated_at taken from clock.
Status runSecretsAdd(CommandEnv& cli, const std::vector<std::string>& args, const Clock& clock);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SECRETS_COMMANDS_H_
