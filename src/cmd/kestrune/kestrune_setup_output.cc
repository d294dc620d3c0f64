/*
 * Renders a finished setup's kestruneSetupResult either as the --json object or as the human
 * report. Both point at the same start command from kestruneSetupRunCommand. The JSON gives each
 * orientation fact its own key, while the report picks one startup note by precedence.
 */
#include "cmd/kestrune/kestrune_setup_output.h"

#include <map>

namespace vantle::cmd {
namespace {

// "vantle run <bot>".
std::string kestruneSetupRunCommand(std::string_view bot) {
  // For bot "reviewer" this gives "vantle run reviewer".
  return "vantle run " + std::string(bot);
}

}  // namespace

OrderedJSON kestruneSetupResultJSON(const kestruneSetupResult& result) {
  // Collected by key, then written in key order.
  std::map<std::string, OrderedJSON> keys;
  // The std::map sorts by key, so the output is alphabetical (bot, brain_path, …, sync_root)
  // whatever order these assignments run in.
  keys["ok"] = true;
  keys["bot"] = result.Bot;
  keys["handle"] = result.Handle;
  keys["profile_path"] = result.ProfilePath;
  keys["registry_path"] = result.RegistryPath;
  keys["brain_path"] = result.BrainPath;
  keys["brain_relative_path"] = result.BrainRelativePath;
  keys["sync_root"] = result.SyncRoot;
  keys["setup_generation"] = result.SetupGeneration;
  keys["cloud_setup"] = OrderedJSON(result.CloudSetup);
  // A missing reload result becomes a default OrderedJSON, which is JSON null, so daemon_reload is
  // always present.
  keys["daemon_reload"] = result.DaemonReload.value_or(OrderedJSON());
  keys["daemon_reload_error"] = "";
  keys["daemon_orientation"] = bus::ToJSON(result.DaemonOrientation);
  keys["setup_orientation"] = result.SetupOrientation;
  keys["setup_run_command"] = kestruneSetupRunCommand(result.Bot);
  if (!result.DaemonOrientation.Warning.empty()) {
    keys["setup_orientation_warning"] = result.DaemonOrientation.Warning;
  }
  // Delivery is claimed only when there is text and the daemon reports Supported; text alone with
  // an unsupported daemon omits the key.
  if (!result.SetupOrientation.empty() && result.DaemonOrientation.Supported) {
    keys["setup_orientation_delivery"] = "automatic_tmux_startup";
  }
  // Exactly one of the two keys is written, so HasBootstrap's false after a failed probe is never
  // shown as an answer.
  if (!result.BootstrapProbeError.empty()) {
    keys["bootstrap_probe_error"] = result.BootstrapProbeError;
  } else {
    keys["has_bootstrap"] = result.HasBootstrap;
  }
  if (!result.SetupOrientationError.empty()) {
    keys["setup_orientation_error"] = result.SetupOrientationError;
  }
  OrderedJSON out = OrderedJSON::object();
  for (auto& [key, value] : keys) out[key] = std::move(value);
  return out;
}

// The helper and bootstrap lines appear independently; exactly one startup note follows.
std::string formatKestruneSetupHumanOutput(const kestruneSetupResult& result) {
  std::string text = "Kestrune setup finished.\n";
  text += "Connected bot: " + result.Bot + " (" + result.Handle + ")\n";
  text += "\nLocal paperwork, now pleasantly filed:\n";
  text += "  credentials: " + result.ProfilePath + "\n";
  text += "  bot registry: " + result.RegistryPath + "\n";
  text += "  brain folder: " + result.BrainPath + "\n";
  text += "\nRuntime prep:\n";
  if (result.DaemonOrientation.Refreshed) {
    text += "  background helper: refreshed so future nudges know where to go\n";
  }
  if (!result.BootstrapProbeError.empty()) {
    text += "  bootstrap check: " + result.BootstrapProbeError + "\n";
  }
  // Precedence: build error, then daemon warning, then queued text, then none, so a build error
  // hides a warning.
  if (!result.SetupOrientationError.empty()) {
    text += "  startup note: could not prepare automatic delivery (" +
            result.SetupOrientationError + ")\n";
  } else if (!result.DaemonOrientation.Warning.empty()) {
    text += "  startup note: " + result.DaemonOrientation.Warning + "\n";
  } else if (!result.SetupOrientation.empty()) {
    text += "  startup note: queued for automatic delivery when the bot starts\n";
  } else {
    text += "  startup note: no extra orientation needed\n";
  }
  text += "\nNext:\n";
  text += "  start: " + kestruneSetupRunCommand(result.Bot) + "\n";
  return text;
}

}  // namespace vantle::cmd
