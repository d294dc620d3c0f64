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

// The contents of `.secrets`.
struct secretsFile {
  int64_t version = 1;
  std::map<std::string, std::string> secrets;  // name to value
  std::string updatedAt;                       // "updated_at"; left out of the file when empty
};

// `vantle secrets` given the arguments after `secrets`: dispatches add and
// get; no word fails with the usage text, another with "unknown secrets command".
Status runSecrets(CommandEnv& cli, const std::vector<std::string>& args);

// `vantle secrets add NAME (VALUE | --value-stdin) [--home H]`, stamped with
// the system clock. Reads *cli.in for --value-stdin.
Status runSecretsAdd(CommandEnv& cli, const std::vector<std::string>& args);
// As above, with updated_at taken from clock.
Status runSecretsAdd(CommandEnv& cli, const std::vector<std::string>& args, const Clock& clock);

// `vantle secrets get NAME [--home H]`: prints the raw value and a line feed.
Status runSecretsGet(CommandEnv& cli, const std::vector<std::string>& args);

// Accepts env-var style names ("^[A-Za-z_][A-Za-z0-9_]*$", any length).
Status validateSecretName(std::string_view name);
// Accepts non-empty values without NUL bytes of at most kMaxSecretValueBytes.
Status validateSecretValue(std::string_view value);

// Reads paths.Home/.secrets whole; a missing file is an empty version-1 store.
// Fails with "invalid secrets file" when the text is not the record's JSON
// form and "unsupported secrets file version" when version is not 1.
Result<secretsFile> readSecretsFile(const bus::Paths& paths);
// Writes file to paths.Home/.secrets atomically with mode 0600 (two-space
// indent, names sorted, trailing line feed). Callers that read the file first
// hold the secrets lock.
Status writeSecretsFile(const secretsFile& file, const bus::Paths& paths);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_SECRETS_COMMANDS_H_
