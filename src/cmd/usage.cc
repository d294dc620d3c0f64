/*
 * Builds the top-level help text once and caches it. Fixed lines are listed in print order,
 * addEntry pads the two entry lists so their descriptions start at column 39, and addCommand pads
 * the command rows to column 15. The lines are joined with line feeds. cliUsage keeps the result
 * in a function-local static, built on the first call and returned by reference after that.
 */
#include "cmd/usage.h"

#include <string_view>
#include <vector>

#include "base/build_settings.h"

namespace vantle::cmd {
namespace {

// Column (0-based) at which the descriptions of the two entry lists begin.
constexpr size_t kEntryColumn = 39;
// Column (0-based) at which the descriptions of the command rows begin.
constexpr size_t kCommandColumn = 15;

// "  command<blanks>description", or the command alone with the description on
// the next line when the command leaves no blank before the column.
void addEntry(std::vector<std::string>& lines, std::string_view command,
              std::string_view description) {
  // "  vantle docs" is 13 characters, so 26 blanks bring the description to column 39. A head of
  // exactly 39 characters is not shorter than the column and wraps, so an inline description
  // always has at least one blank before it.
  std::string head = "  " + std::string(command);
  if (head.size() < kEntryColumn) {
    head.append(kEntryColumn - head.size(), ' ');
    lines.push_back(head + std::string(description));
    return;
  }
  // The run --runtime entry runs far past column 39, so its description goes on a line of its own,
  // indented by 39 blanks.
  lines.push_back(head);
  lines.push_back(std::string(kEntryColumn, ' ') + std::string(description));
}

void addCommand(std::vector<std::string>& lines, std::string_view word,
                std::string_view description) {
  std::string head = "  " + std::string(word);
  // Unlike addEntry this never wraps: "  uninstall" is 11 characters and gets 4 blanks, while a
  // head of 15 or more gets a single blank and its description starts past the column.
  head.append(head.size() < kCommandColumn ? kCommandColumn - head.size() : 1, ' ');
  lines.push_back(head + std::string(description));
}

std::string buildUsage() {
  // Sections, entries and commands are appended in the order they print, so inserting a line
  // anywhere shifts every later line.
  std::vector<std::string> lines = {
      "Vantle CLI",
      "",
      "Usage:",
      "  vantle help [command]",
      "  vantle docs",
      "  vantle <command> [options]",
      "",
      "Start here:",
  };
  addEntry(lines, "vantle docs", "Full local CLI guide for agents");
  addEntry(lines, "vantle doctor [--fix]", "Check local health and apply safe repairs");
  addEntry(lines, "vantle diagnose [--no-upload]", "Build a support bundle; does not repair");
  addEntry(lines, "vantle run <kestrune-bot-name>", "Start a configured Kestrune bot");
  addEntry(lines, "vantle run --runtime <binary> --profile <handle> [runtime args...]",
           "Launch a live runtime for daemon nudges");
  lines.push_back("");
  lines.push_back("Daemon and local delivery:");
  addEntry(lines, "vantle bus install [--bin /path/to/vantle]",
           "Install or refresh the background daemon service");
  addEntry(lines, "vantle bus status", "Check persistent service status");
  addEntry(lines, "vantle messages wait --bot <recipient>|--profile <handle> [--timeout 30m]",
           "Wait for a local daemon work item");
  addEntry(lines, "vantle mcp run --profile <handle>",
           "Launch the MCP server for one registered profile");
  lines.insert(lines.end(), {
                                "",
                                "Common agent workflow:",
                                "  1. vantle doctor --fix",
                                "  2. vantle bus status",
                                "  3. vantle run --runtime codex --profile yourhandle.agent-name",
                                "  4. On a nudge: vantle messages receive --profile "
                                "yourhandle.agent-name msg_...",
                                "  5. After work: vantle messages ack --profile "
                                "yourhandle.agent-name msg_...",
                                "",
                                "Commands:",
                            });
  addCommand(lines, "run", "Launch a runtime in tmux and bind it to a profile");
  addCommand(lines, "messages", "Local daemon work-unit wait/receive/renew/ack/release/send/list");
  addCommand(lines, "activity", "Mark a local work item complete when no visible reply is needed");
  addCommand(lines, "bus", "Init, install, run, inspect, and repair the local daemon");
  addCommand(lines, "sync", "Read-only local Markdown projections under ~/Vantle Docs");
  addCommand(lines, "secrets", "Machine-local secret storage for agents and bots");
  addCommand(lines, "mcp", "Launch the Vantle MCP server for a profile");
  addCommand(lines, "kestrune", "Set up and inspect Kestrune bot local state");
  addCommand(lines, "sessions", "Manage daemon-tracked bot sessions");
  addCommand(lines, "runtime", "Inspect or stop runtimes launched by vantle run");
  addCommand(lines, "plugin", "Check host plugin installation state");
  addCommand(lines, "doctor", "Local environment checks and safe repairs");
  addCommand(lines, "diagnose", "Diagnostic bundle creation/upload for support");
  addCommand(lines, "upgrade", "Upgrade the CLI package and refresh daemon install");
  addCommand(lines, "uninstall", "Remove local CLI state, daemon service, plugins, or sync files");
  // The Environment section takes the default base URL from the build settings, so this text
  // changes with kDefaultBaseURL.
  lines.insert(lines.end(), {
                                "",
                                "Doctor vs diagnose:",
                                "  vantle doctor   checks this machine and can fix safe local "
                                "setup issues.",
                                "  vantle diagnose creates a tar.gz support bundle and optionally "
                                "uploads it; it never repairs.",
                                "",
                                "More help:",
                                "  vantle help doctor",
                                "  vantle help diagnose",
                                "  vantle help messages",
                                "  vantle docs",
                                "",
                                "Environment:",
                                "  VANTLE_HOME overrides ~/.vantle.",
                                "  VANTLE_BASE_URL overrides " + std::string(kDefaultBaseURL) +
                                    " for profile loading and diagnostics upload.",
                                "  VANTLE_LOCAL_SYNC_ROOT and VANTLE_LOCAL_DOCS_ROOT are set "
                                "inside managed runtimes when local sync is enabled.",
                            });
  // The separator goes before every line but the first, so the text has no trailing line feed and
  // each empty string becomes a blank line.
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

const std::string& cliUsage() {
  // Built on first use; C++ initializes a function-local static once even with concurrent callers,
  // and the returned reference stays valid for the rest of the program.
  static const std::string usage = buildUsage();
  return usage;
}

}  // namespace vantle::cmd
