// What `vantle kestrune setup` prints once it has succeeded: one JSON object
// with --json, else a short human report of the files written, the runtime
// preparation and the command that starts the bot.
#ifndef VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_OUTPUT_H_
#define VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_OUTPUT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "kestrune/kestrune_daemon_refresh.h"

namespace vantle::cmd {

// The outcome of a finished setup.
struct kestruneSetupResult {
  std::string Bot;                // the registry name (the bot slug)
  std::string Handle;             // the bot's agent handle
  std::string ProfilePath;        // the agent profile file
  std::string RegistryPath;       // registry.json of the Kestrune home
  std::string BrainPath;          // the brain projection's folder
  std::string BrainRelativePath;  // its path under the sync root
  std::string SyncRoot;           // the projection's sync root
  std::int64_t SetupGeneration = 0;
  SortedJSON CloudSetup = SortedJSON::object();  // the completion answer as the service sent it
  std::optional<OrderedJSON> DaemonReload;       // the reload-profiles result
  bus::kestruneSetupDaemonOrientation DaemonOrientation;
  std::string SetupOrientation;       // the orientation text; "" when it could not be built
  std::string SetupOrientationError;  // why it could not be built; "" when it was
  std::string BootstrapProbeError;    // "" when the bootstrap probe worked
  bool HasBootstrap = false;          // the probe's answer
};

// The --json object, keys in sorted order: ok, bot, handle, profile_path,
// registry_path, brain_path, brain_relative_path, sync_root,
// setup_generation, cloud_setup, daemon_reload (null when absent),
// daemon_reload_error (""), daemon_orientation, setup_orientation and
// setup_run_command; setup_orientation_warning only with a warning,
// setup_orientation_delivery "automatic_tmux_startup" only with an
// orientation text and a daemon that supports it, bootstrap_probe_error only
// with a probe error and has_bootstrap only without one,
// setup_orientation_error only when the orientation could not be built.
OrderedJSON kestruneSetupResultJSON(const kestruneSetupResult& result);

// The human report, every line ended by a line feed: the finish line, the
// connected bot, the three files, the runtime preparation (the refreshed
// helper, a bootstrap problem, exactly one startup note) and the start
// command.
std::string formatKestruneSetupHumanOutput(const kestruneSetupResult& result);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_KESTRUNE_KESTRUNE_SETUP_OUTPUT_H_
