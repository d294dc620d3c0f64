/*
 * Routes `plugin` arguments and runs the plugin doctor: flags are parsed, the configuration
 * directory is resolved from the flag and an environment variable, and the plugins/cache tree
 * beneath it is scanned for findings. When there are no findings, or --fix removes the affected
 * directories, one ordered JSON document is printed and the command succeeds. When findings remain
 * and --fix is absent, the document is printed first and an exit-status-2 error is returned after
 * it. Any failure in resolving, scanning or removing is returned before anything is printed.
 */
#include "cmd/plugin_command.h"

#include "base/filepath.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "cmd/output.h"
#include "service/claude_home.h"
#include "service/plugin_cache.h"

namespace vantle::cmd {
namespace {

// `vantle plugin doctor [--claude-home DIR] [--fix]`: prints the result
// document; with findings and without --fix, returns exit status 2 after it.
// A scan or removal failure is returned with nothing printed.
Status runPluginDoctor(CommandEnv& cli, const std::vector<std::string>& args) {
  // Flag errors and usage text go to cli.err, as the tests show for an unknown flag.
  FlagSet fs("vantle plugin doctor", cli.err);
  std::string claudeHomeFlag;
  bool fix = false;
  fs.StringVar(&claudeHomeFlag, "claude-home", "", "Claude Code config directory");
  fs.BoolVar(&fix, "fix", false, "remove stale Vantle Claude Code plugin cache directories");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("plugin doctor does not accept positional arguments");

  Result<std::string> claudeHome =
      service::resolveClaudeHome(claudeHomeFlag, cli.env.Get(service::kClaudeConfigDirEnv));
  if (!claudeHome) return Fail(claudeHome.error());
  const std::string cacheRoot = JoinPath(*claudeHome, "plugins/cache");
  Result<std::vector<service::pluginDoctorFinding>> findings =
      service::scanClaudePluginCache(cacheRoot);
  // Returning here, before any output, keeps standard output empty on a scan failure.
  if (!findings) return Fail(findings.error());

  // Without findings the field is printed as null, not as an empty array.
  OrderedJSON findingsJSON = nullptr;
  if (!findings->empty()) {
    findingsJSON = OrderedJSON::array();
    for (const service::pluginDoctorFinding& finding : *findings) {
      findingsJSON.push_back(service::ToJSON(finding));
    }
  }
  // OrderedJSON fixes the field order; stale follows the scan, so it stays true after a fix, and
  // removed_paths and repair_commands are left out when empty.
  auto document = [&](bool ok, bool fixed, const std::vector<std::string>& removed,
                      const std::vector<std::string>& repair, const std::string& message) {
    OrderedJSON doc = OrderedJSON::object();
    doc["ok"] = ok;
    doc["stale"] = !findings->empty();
    doc["fixed"] = fixed;
    doc["claude_home"] = *claudeHome;
    doc["cache_root"] = cacheRoot;
    doc["findings"] = findingsJSON;
    if (!removed.empty()) doc["removed_paths"] = removed;
    if (!repair.empty()) doc["repair_commands"] = repair;
    doc["message"] = message;
    return doc;
  };

  if (findings->empty()) {
    return printJSON(
        cli.out, document(true, false, {}, {},
                          "Claude Code plugin cache has no stale Vantle channel/MCP artifacts."));
  }
  // The fix line carries the resolved directory, shell-quoted as the tests show.
  const std::string fixLine = service::pluginDoctorFixCommand(*claudeHome);
  const std::vector<std::string> repair = {fixLine,
                                           "claude plugin marketplace update vantle-plugins",
                                           "claude plugin install vantle@vantle-plugins"};
  if (fix) {
    Result<std::vector<std::string>> removed =
        service::removeStaleClaudePluginCaches(cacheRoot, *findings);
    if (!removed) return Fail(removed.error());
    return printJSON(cli.out, document(true, true, *removed, repair,
                                       "Removed stale Vantle Claude Code plugin cache "
                                       "directories. Refresh the marketplace and reinstall the "
                                       "current plugin."));
  }
  // Printing comes before the exit-status error so the document still appears with status 2; a
  // failed print returns its own error instead.
  Status printed = printJSON(
      cli.out, document(false, false, {}, repair,
                        "Found stale Vantle Claude Code plugin cache artifacts. Run `" + fixLine +
                            "`, then `claude plugin marketplace update vantle-plugins`, then "
                            "reinstall the current plugin."));
  if (!printed) return printed;
  return Fail(exitStatusError(2));
}

}  // namespace

Status runPlugin(CommandEnv& cli, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: vantle plugin doctor [--claude-home ~/.claude] [--fix]");
  if (args[0] == "doctor") return runPluginDoctor(cli, restArgs(args));
  // GoQuote puts the word in double quotes, as in unknown plugin command "repair".
  return Fail("unknown plugin command " + GoQuote(args[0]));
}

}  // namespace vantle::cmd
