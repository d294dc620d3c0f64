/*
 * Tests both renderings against one baseline result. It checks the whole human report, the
 * runtime-prep section for several field combinations, and the JSON key set with its optional
 * keys.
 */
#include "cmd/kestrune/kestrune_setup_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::cmd {
namespace kestrune_setup_output_test {

// Baseline: supported daemon, orientation text, no warning, no probe or build error, HasBootstrap
// false. The report therefore shows the queued note and the JSON includes
// setup_orientation_delivery.
kestruneSetupResult Finished() {
  kestruneSetupResult r;
  r.Bot = "reviewer";
  r.Handle = "yourhandle.reviewer";
  r.ProfilePath = "/h/agents/yourhandle.reviewer.json";
  r.RegistryPath = "/k/registry.json";
  r.BrainPath = "/r/Kestrune/yourhandle/reviewer/brain";
  r.BrainRelativePath = "Kestrune/yourhandle/reviewer/brain";
  r.SyncRoot = "/r";
  r.SetupGeneration = 3;
  r.CloudSetup = {{"ok", true}};
  r.DaemonReload = OrderedJSON{{"bots_loaded", 1}};
  r.DaemonOrientation.Supported = true;
  r.SetupOrientation = "# Orientation";
  return r;
}

// The whole text is compared, so any change of wording, spacing or order in the formatter must be
// made here too.
TEST(KestruneSetupOutputTest, HumanReportWholeText) {
  EXPECT_EQ(formatKestruneSetupHumanOutput(Finished()),
            "Kestrune setup finished.\n"
            "Connected bot: reviewer (yourhandle.reviewer)\n"
            "\n"
            "Local paperwork, now pleasantly filed:\n"
            "  credentials: /h/agents/yourhandle.reviewer.json\n"
            "  bot registry: /k/registry.json\n"
            "  brain folder: /r/Kestrune/yourhandle/reviewer/brain\n"
            "\n"
            "Runtime prep:\n"
            "  startup note: queued for automatic delivery when the bot starts\n"
            "\n"
            "Next:\n"
            "  start: vantle run reviewer\n");
}

// Each case sets the five fields that drive runtime prep on top of the baseline and compares only
// that section. "build error wins" shows an orientation error taking the note even beside a
// warning.
TEST(KestruneSetupOutputTest, RuntimePrepLinesAndTheOneStartupNote) {
  struct Case {
    const char* name;
    bool refreshed;
    std::string warning, probeError, orientation, orientationError;
    std::string prep;  // the lines between "Runtime prep:\n" and "\nNext:"
  } cases[] = {
      {"refreshed", true, "", "", "text", "",
       "  background helper: refreshed so future nudges know where to go\n"
       "  startup note: queued for automatic delivery when the bot starts\n"},
      {"warning", false, "W", "", "text", "", "  startup note: W\n"},
      {"build error wins", true, "W", "", "", "bad input",
       "  background helper: refreshed so future nudges know where to go\n"
       "  startup note: could not prepare automatic delivery (bad input)\n"},
      {"probe error", false, "", "brain projection path must exist", "text", "",
       "  bootstrap check: brain projection path must exist\n"
       "  startup note: queued for automatic delivery when the bot starts\n"},
      {"nothing", false, "", "", "", "", "  startup note: no extra orientation needed\n"},
  };
  for (const Case& c : cases) {
    kestruneSetupResult r = Finished();
    r.DaemonOrientation.Refreshed = c.refreshed;
    r.DaemonOrientation.Warning = c.warning;
    r.BootstrapProbeError = c.probeError;
    r.SetupOrientation = c.orientation;
    r.SetupOrientationError = c.orientationError;
    const std::string text = formatKestruneSetupHumanOutput(r);
    // "Runtime prep:\n" is 14 characters, so from is the first prep line. The length stops at the
    // blank line's line feed before "Next:", leaving each prep line's own line feed.
    const size_t from = text.find("Runtime prep:\n") + 14;
    EXPECT_EQ(text.substr(from, text.find("\nNext:") - from), c.prep) << c.name;
  }
}

// The baseline gives 17 keys: has_bootstrap and setup_orientation_delivery are in, and no warning
// or error key is.
TEST(KestruneSetupOutputTest, JSONKeysSortedAndTheOptionalOnes) {
  kestruneSetupResult r = Finished();
  r.HasBootstrap = false;
  OrderedJSON doc = kestruneSetupResultJSON(r);
  std::vector<std::string> keys;
  // Reading keys by iteration checks their stored order, not just their presence.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "bot", "brain_path", "brain_relative_path", "cloud_setup", "daemon_orientation",
                "daemon_reload", "daemon_reload_error", "handle", "has_bootstrap", "ok",
                "profile_path", "registry_path", "setup_generation", "setup_orientation",
                "setup_orientation_delivery", "setup_run_command", "sync_root"}));
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["setup_generation"], 3);
  EXPECT_EQ(doc["has_bootstrap"], false);
  EXPECT_EQ(doc["daemon_reload_error"], "");
  EXPECT_EQ(doc["setup_orientation_delivery"], "automatic_tmux_startup");
  EXPECT_EQ(doc["setup_run_command"], "vantle run reviewer");
  // For this warning-free baseline daemon_orientation holds only supported and refreshed.
  EXPECT_EQ(doc["daemon_orientation"], (OrderedJSON{{"supported", true}, {"refreshed", false}}));

  // Unsupported daemon with a warning, a failed probe and no orientation.
  r.DaemonOrientation.Supported = false;
  r.DaemonOrientation.Warning = "W";
  r.BootstrapProbeError = "P";
  r.SetupOrientation = "";
  r.SetupOrientationError = "E";
  // Every optional error key now appears, has_bootstrap gives way to bootstrap_probe_error, and
  // delivery drops out.
  doc = kestruneSetupResultJSON(r);
  EXPECT_EQ(doc["setup_orientation_warning"], "W");
  EXPECT_EQ(doc["bootstrap_probe_error"], "P");
  EXPECT_EQ(doc["setup_orientation_error"], "E");
  // setup_orientation is always written, as "" when there is no text.
  EXPECT_EQ(doc["setup_orientation"], "");
  EXPECT_FALSE(doc.contains("has_bootstrap"));
  EXPECT_FALSE(doc.contains("setup_orientation_delivery"));

  // An orientation text alone does not claim delivery by an old daemon.
  r.SetupOrientation = "text";
  // Supported is still false from above, which by itself keeps the delivery key out.
  r.SetupOrientationError = "";
  EXPECT_FALSE(kestruneSetupResultJSON(r).contains("setup_orientation_delivery"));
}

}  // namespace kestrune_setup_output_test
}  // namespace vantle::cmd
