/*
 * Holds the help topics of the CLI and turns them into short help, Markdown sections and the long
 * `vantle docs` guide. buildTopics describes each topic once; helpTopics builds a name-keyed map
 * from it on first use, and the alias map and the order list both refer to those names. A query
 * goes through canonicalHelpTopic, then through one alias step, then into the map. formatHelpTopic
 * renders plain text for `vantle help <topic>`, while formatMarkdownTopic renders the sections
 * that cliDocs joins in helpTopicOrder. runHelp and runDocs check their arguments, print through
 * printText and return a failing Status with a message for bad input.
 */
#include "cmd/help_topics.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/quote.h"
#include "cmd/output.h"
#include "cmd/usage.h"

namespace vantle::cmd {
namespace {

using Lines = std::vector<std::string>;

// Copied into a std::string so it can be joined with + into the sync and mcp usage lines.
std::string baseURL() { return std::string(kDefaultBaseURL); }

// Each call builds a fresh vector, and helpTopics calls it only once; the order here decides
// neither the map order nor the docs order. Fields a topic leaves out stay empty, and the section
// writers then print nothing for them.
std::vector<cliHelpTopic> buildTopics() {
  return {
      {
          .Name = "docs",
          .Summary = "Print the full local Vantle CLI guide for agents and humans.",
          .Usage = {"vantle docs"},
          .When =
              {
                  "You need a complete local reference that works without any network access.",
                  "You need local runtime, daemon, sync or troubleshooting details; /llms.txt on "
                  "the service is the REST API contract.",
              },
          .Notes = {"vantle help is the short command map; vantle docs is the long-form guide."},
          .Related = {"help"},
      },
      {
          .Name = "run",
          .Summary = "Launch a live runtime in tmux and attach it to a Vantle profile.",
          .Usage =
              {
                  "vantle run <kestrune-bot-name>",
                  "vantle run --runtime <binary> --profile <handle> [--cwd <dir>] [--role "
                  "main|task] [runtime args...]",
                  "vantle --runtime <binary> --profile <handle> [--cwd <dir>] [--role main|task] "
                  "[runtime args...]",
              },
          .When =
              {
                  "An agent should receive mention and review nudges while it runs.",
                  "You want a shell alias; the root shorthand fits, as in alias claude='vantle "
                  "--runtime claude'.",
              },
          .Notes =
              {
                  "vantle run with a bot name uses the runtime and safety flags saved for that "
                  "Kestrune bot.",
                  "A nudge names a local message id, never a secret or a message body.",
                  "--role main is the default; --role task is for short-lived work.",
              },
          .Examples =
              {
                  "vantle run reviewer",
                  "vantle run --runtime codex --profile yourhandle.agent-name",
                  "vantle run --runtime claude --profile yourhandle.reviewer -- "
                  "--dangerously-skip-permissions",
              },
          .Related = {"messages", "activity", "runtime", "bus"},
      },
      {
          .Name = "messages",
          .Summary = "Send, wait for, receive, renew, acknowledge, release, list, and repair local "
                     "daemon messages.",
          .Usage =
              {
                  "vantle messages wait --bot <recipient>|--profile <handle> [--timeout 30m] "
                  "[--home ~/.vantle]",
                  "vantle messages receive|renew|ack|release --bot <recipient>|--profile <handle> "
                  "<message-id> [--home ~/.vantle]",
                  "vantle messages send --bot <sender> --to <bot-or-profile> --body <markdown> "
                  "[--home ~/.vantle]",
                  "vantle messages list|sent --bot <bot> [--home ~/.vantle]",
                  "vantle messages repair [--dry-run] [--message-id msg_...] [--op-id op_...] "
                  "[--home ~/.vantle]",
              },
          .When =
              {
                  "Local work units are delivered to an agent.",
                  "A receive nudge was injected: follow it, then ack, release, renew or complete.",
              },
          .Notes =
              {
                  "wait returns an available message id; receive claims it.",
                  "ack means handled, release means retry later or elsewhere, renew extends a long "
                  "lease.",
                  "repair reconciles pending operations after an interruption.",
              },
          .Examples =
              {
                  "vantle messages wait --profile yourhandle.agent-name --timeout 10s",
                  "vantle messages receive --profile yourhandle.agent-name msg_...",
                  "vantle messages ack --profile yourhandle.agent-name msg_...",
              },
          .Related = {"run", "activity", "bus", "diagnose"},
      },
      {
          .Name = "activity",
          .Summary = "Mark a received local work item complete when no visible Vantle reply is "
                     "needed.",
          .Usage = {"vantle activity complete <message-id> [--home ~/.vantle] [--profile handle]"},
          .When = {"A runtime-delivered request needs no visible reply in a document or a direct "
                   "message."},
          .Notes =
              {
                  "Inside vantle run the profile is usually inferred.",
                  "Completion publishes the activity state and acknowledges the local message.",
              },
          .Examples = {"vantle activity complete msg_..."},
          .Related = {"run", "messages"},
      },
      {
          .Name = "bus",
          .Summary = "Manage the local authenticated daemon and its embedded SQLite state.",
          .Usage =
              {
                  "vantle bus init [--home ~/.vantle]",
                  "vantle bus health [--home ~/.vantle]",
                  "vantle bus run [--home ~/.vantle] [--kestrune-home ~/kestrune] "
                  "[--tmux-poll-interval 1s] [--tmux-submit-delay 750ms]",
                  "vantle bus install [--home ~/.vantle] [--kestrune-home ~/kestrune] [--bin "
                  "/path/to/vantle] [--dry-run]",
                  "vantle bus start|stop|status|uninstall [--home ~/.vantle]",
                  "vantle bus reload-profiles [--home ~/.vantle] [--kestrune-home ~/kestrune]",
                  "vantle bus repair [--dry-run] [--message-id msg_...] [--op-id op_...] [--home "
                  "~/.vantle]",
                  "vantle daemon health|install|start|stop|status|uninstall [--home ~/.vantle]",
              },
          .When =
              {
                  "You need to install or run the local daemon.",
                  "You need to inspect or repair the local daemon.",
              },
          .Notes =
              {
                  "vantle daemon ... is a compatibility alias.",
                  "install uses launchd on macOS and systemd --user on Linux.",
                  "health reports daemon and store health, status reports the service, and "
                  "reload-profiles re-reads ~/.vantle/agents/*.json.",
              },
          .Examples =
              {
                  "vantle bus install --bin \"$(command -v vantle)\"",
                  "vantle bus status",
                  "vantle bus health",
              },
          .Related = {"doctor", "run", "messages", "sync"},
      },
      {
          .Name = "doctor",
          .Summary = "Check the local CLI environment and optionally apply safe local repairs.",
          .Usage = {"vantle doctor [--home ~/.vantle] [--fix]"},
          .When =
              {
                  "Run it first when message delivery or profiles seem broken.",
                  "Run it first when the daemon install or setup seems broken.",
              },
          .Notes =
              {
                  "--fix creates directories, tightens permissions, installs and starts the daemon "
                  "when safe, and reloads profiles.",
                  "It exits 0 when every check is ok or fixed, and 2 when a warning or error "
                  "remains.",
                  "It does not create a support bundle.",
              },
          .Examples = {"vantle doctor", "vantle doctor --fix"},
          .Related = {"diagnose", "bus", "plugin"},
      },
      {
          .Name = "diagnose",
          .Summary = "Create a diagnostic support bundle and optionally upload it.",
          .Usage = {"vantle diagnose [--home ~/.vantle] [--include-history] [--include-file PATH] "
                    "[--upload|--no-upload] [--output PATH] [--base-url URL]"},
          .When =
              {
                  "Support asks for your logs.",
                  "Support needs non-sensitive metadata about this machine's setup.",
              },
          .Notes =
              {
                  "--no-upload keeps the bundle local; --upload or --yes uploads without a prompt.",
                  "The bundle is a .tar.gz under ~/.vantle/diagnostics/ unless --output names "
                  "another path.",
                  "Message history is included only with --include-history; --include-file PATH "
                  "attaches one file.",
                  "It repairs nothing.",
              },
          .Examples = {"vantle diagnose --no-upload", "vantle diagnose --upload"},
          .Related = {"doctor", "bus", "messages"},
      },
      {
          .Name = "sync",
          .Summary = "Mirror Vantle library documents to read-only local Markdown projections.",
          .Usage =
              {
                  "vantle sync login|once|watch|status|doctor|conflicts|recover|migrate|enable|"
                  "disable|logout [--home ~/.vantle]",
                  "VANTLE_LIBRARY_SYNC_KEY=... vantle sync login --api-key-env [--base-url " +
                      baseURL() + "] [--root ~/Vantle\\ Docs]",
              },
          .When =
              {
                  "You want to read library documents from the ~/Vantle Docs mirror.",
                  "You want to change a document: write through REST or the web UI, since the "
                  "local files are projections.",
              },
          .Notes =
              {
                  "enable starts background sync through the daemon; once syncs one time.",
                  "conflicts and recover show preserved local edits.",
                  "Prefer llms.txt under VANTLE_LOCAL_DOCS_ROOT to a network fetch.",
              },
          .Examples =
              {
                  "VANTLE_LIBRARY_SYNC_KEY=... vantle sync login --api-key-env",
                  "vantle sync once",
                  "vantle sync status --json",
              },
          .Related = {"bus", "doctor"},
      },
      {
          .Name = "secrets",
          .Summary = "Store and retrieve machine-local secrets for agents and bots.",
          .Usage =
              {
                  "vantle secrets add <name> <value>|--value-stdin [--home ~/.vantle]",
                  "vantle secrets get <name> [--home ~/.vantle]",
              },
          .When = {"You hold credentials that must not be pasted into documents, logs or "
                   "messages."},
          .Notes =
              {
                  "Secrets are stored in .secrets under the home with owner-only permissions.",
                  "Prefer --value-stdin when shell history is recorded.",
              },
          .Examples =
              {
                  "printf '%s' \"$MY_API_KEY\" | vantle secrets add MY_API_KEY --value-stdin",
                  "vantle secrets get MY_API_KEY",
              },
          .Related = {"run", "kestrune"},
      },
      {
          .Name = "mcp",
          .Summary = "Launch the Vantle MCP server for a registered profile.",
          .Usage = {"vantle mcp run --profile <handle> [--home ~/.vantle] [--base-url " +
                    baseURL() + "]"},
          .When = {"You connect a local MCP-capable host to the service's tools."},
          .Notes = {"The command loads the profile and exports the profile, its secret, the base "
                    "URL, the home and daemon availability to the MCP process."},
          .Examples = {"vantle mcp run --profile yourhandle.reviewer"},
          .Related = {"doctor", "run"},
      },
      {
          .Name = "kestrune",
          .Summary = "Set up and inspect Kestrune bot local runtime state.",
          .Usage =
              {
                  "vantle kestrune setup --bot <owner.slug|slug> [--owner handle] [--home "
                  "~/.vantle] [--kestrune-home ~/kestrune]",
                  "vantle kestrune logs --bot <name-or-handle> [--run ktr_...|--message msg_...] "
                  "[--home ~/.vantle] [--claude-home ~/.claude] [--codex-home ~/.codex]",
                  "vantle kestrune status [--bot <name-or-handle>] [--home ~/.vantle] "
                  "[--kestrune-home ~/kestrune]",
              },
          .When = {"A bot needs a profile, a local brain projection and runtime wiring."},
          .Notes = {"setup writes local bot and profile state; logs maps run history to Claude "
                    "and Codex JSONL transcripts; status reports what is configured and what "
                    "needs attention."},
          .Examples =
              {
                  "vantle kestrune setup --bot yourhandle.reviewer",
                  "vantle kestrune logs --bot reviewer --run ktr_...",
                  "vantle kestrune status",
              },
          .Related = {"sync", "run", "secrets"},
      },
      {
          .Name = "sessions",
          .Summary = "Manage daemon-tracked bot sessions and nudge them with local message ids.",
          .Usage =
              {
                  "vantle sessions start|status|stop [bot] [--home ~/.vantle]",
                  "vantle sessions nudge [bot] <message-id> [--home ~/.vantle]",
              },
          .When = {"You need to start, inspect or stop a managed bot session."},
          .Notes = {"nudge delivers the given local message id into the managed session."},
          .Related = {"run", "messages", "kestrune"},
      },
      {
          .Name = "runtime",
          .Summary = "Inspect or stop transient runtimes launched with `vantle run`.",
          .Usage =
              {
                  "vantle runtime status|list --profile <handle> [--home ~/.vantle]",
                  "vantle runtime stop --profile <handle> <run-id> [--home ~/.vantle]",
              },
          .When = {"You need the state of a runtime launched through vantle run, or want to stop "
                   "it."},
          .Related = {"run", "sessions"},
      },
      {
          .Name = "plugin",
          .Summary = "Check and repair host plugin installation state.",
          .Usage = {"vantle plugin doctor [--claude-home ~/.claude] [--fix]"},
          .When = {"The Claude Code plugin cache or installation has issues."},
          .Notes = {"vantle doctor is the broader check."},
          .Related = {"doctor"},
      },
      {
          .Name = "upgrade",
          .Summary = "Upgrade the npm CLI package and refresh the local daemon install.",
          .Usage = {"vantle upgrade [--home ~/.vantle] [--kestrune-home ~/kestrune] [--package "
                    "@vantle/cli@latest] [--skip-daemon] [--dry-run]"},
          .When = {"The CLI is stale, or setup guidance asks for the latest package."},
          .Notes = {"VANTLE_CLI_PACKAGE or --package pins the package to install."},
          .Related = {"doctor", "bus"},
      },
      {
          .Name = "uninstall",
          .Summary = "Remove local Vantle CLI state, plugins, daemon service, and optionally sync "
                     "projections.",
          .Usage = {"vantle uninstall [--home ~/.vantle] [--kestrune-home ~/kestrune] [--yes] "
                    "[--dry-run] [--skip-cli] [--skip-plugins] [--keep-sync-root]"},
          .When = {"You want to clean this machine's local Vantle installation."},
          .Notes = {"Prefer a run with --dry-run first."},
          .Related = {"doctor", "bus", "sync"},
      },
  };
}

// Puts sep only between items: {"a", "b", "c"} with ", " gives "a, b, c", and an empty list gives
// an empty string.
std::string joined(const Lines& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Writes no blank line after the last bullet; each caller in cliDocs appends its own "\n".
void appendBullets(std::string& out, const Lines& items) {
  for (const std::string& item : items) out += "- " + item + "\n";
}

// Appends "title:", the lines indented by two blanks and an empty line to out;
// nothing when lines is empty.
void writeTextSection(std::string& out, std::string_view title, const Lines& lines) {
  // The trailing empty line written here is why formatHelpTopic trims its result.
  if (lines.empty()) return;
  out += title;
  out += ":\n";
  for (const std::string& line : lines) out += "  " + line + "\n";
  out += "\n";
}

// Appends "**title**", a bullet per line (in backticks for "Usage" and
// "Examples") and an empty line to out; nothing when lines is empty.
void writeMarkdownSection(std::string& out, std::string_view title, const Lines& lines) {
  if (lines.empty()) return;
  // The title must match exactly, so only the Usage and Examples sections turn into code spans;
  // "Use when" and "Notes" stay prose.
  const bool code = title == "Usage" || title == "Examples";
  out += "**";
  out += title;
  out += "**\n\n";
  for (const std::string& line : lines) {
    out += code ? "- `" + line + "`\n" : "- " + line + "\n";
  }
  out += "\n";
}

}  // namespace

// The table is a function-local static, so it is built on the first call, once per process, and
// every later call returns the same map. std::less<> lets find take a std::string_view or a
// literal without building a key. If two topics shared a name, emplace would keep the first.
const std::map<std::string, cliHelpTopic, std::less<>>& helpTopics() {
  static const std::map<std::string, cliHelpTopic, std::less<>> topics = [] {
    std::map<std::string, cliHelpTopic, std::less<>> table;
    for (cliHelpTopic& topic : buildTopics()) {
      // The key is copied before topic is moved into the map, so it never depends on a moved-from
      // object.
      std::string name = topic.Name;
      table.emplace(std::move(name), std::move(topic));
    }
    return table;
  }();
  return topics;
}

// Lookup applies one alias step, so every target must itself be a topic name; "help" goes to
// "docs" because the docs topic lists help as related.
const std::map<std::string, std::string, std::less<>>& helpTopicAliases() {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"daemon", "bus"},
      {"message", "messages"},
      {"notification", "messages"},
      {"notifications", "messages"},
      {"secret", "secrets"},
      {"bot", "kestrune"},
      {"bots", "kestrune"},
      {"doc", "docs"},
      {"help", "docs"},
  };
  return aliases;
}

// Sets the sequence of the Command Reference in cliDocs. A name missing from helpTopics is skipped
// there, and a topic missing from this list is left out of the guide; right now every topic built
// above appears here once.
const std::vector<std::string>& helpTopicOrder() {
  static const std::vector<std::string> order = {
      "docs",    "run", "messages", "activity", "bus",     "doctor", "diagnose", "sync",
      "secrets", "mcp", "kestrune", "sessions", "runtime", "plugin", "upgrade",  "uninstall",
  };
  return order;
}

// Lowercases and trims, drops a leading "vantle " or "vantle-", then keeps only the first word.
// For example "  Vantle Bus  install" becomes "vantle bus  install", then "bus  install", then
// "bus"; "vantle-doctor" becomes "doctor". Both prefixes are checked in turn, so "vantle vantle-x"
// gives "x". An empty query gives an empty name.
std::string canonicalHelpTopic(std::string_view query) {
  std::string text = ASCIILower(TrimASCIISpace(query));
  std::string_view view = text;
  if (view.starts_with("vantle ")) view.remove_prefix(7);
  if (view.starts_with("vantle-")) view.remove_prefix(7);
  view = TrimASCIISpace(view);
  if (view.find(' ') != std::string_view::npos) {
    size_t end = 0;
    while (end < view.size() && !IsASCIISpace(view[end])) ++end;
    // end stops at the first ASCII space of any kind, so the cut keeps only the leading word.
    view = view.substr(0, end);
  }
  return std::string(view);
}

// The pointer points into the static map and stays valid for the whole run; nullptr means the
// name, after the alias step, is not a topic.
const cliHelpTopic* lookupHelpTopic(std::string_view query) {
  std::string name = canonicalHelpTopic(query);
  const auto& aliases = helpTopicAliases();
  if (auto alias = aliases.find(name); alias != aliases.end()) name = alias->second;
  const auto& topics = helpTopics();
  auto found = topics.find(name);
  return found == topics.end() ? nullptr : &found->second;
}

// Renders the header line, the summary and then the four sections in a fixed order, skipping the
// empty ones. The trailing blank lines the sections leave are trimmed away, so runHelp prints the
// text without trailing blank lines.
std::string formatHelpTopic(const cliHelpTopic& topic) {
  std::string out = "vantle " + topic.Name + "\n\n" + topic.Summary + "\n\n";
  writeTextSection(out, "Usage", topic.Usage);
  writeTextSection(out, "Use when", topic.When);
  writeTextSection(out, "Notes", topic.Notes);
  writeTextSection(out, "Examples", topic.Examples);
  // Related is joined on one line with no final newline, since trimming would remove it anyway.
  if (!topic.Related.empty()) out += "Related: " + joined(topic.Related, ", ") + "\n";
  return std::string(TrimASCIISpace(out));
}

// Unlike formatHelpTopic, this result is not trimmed and ends in a newline, which cliDocs relies
// on when it puts the next topic after it.
std::string formatMarkdownTopic(const cliHelpTopic& topic) {
  std::string out = "### vantle " + topic.Name + "\n\n" + topic.Summary + "\n\n";
  writeMarkdownSection(out, "Usage", topic.Usage);
  writeMarkdownSection(out, "Use when", topic.When);
  writeMarkdownSection(out, "Notes", topic.Notes);
  writeMarkdownSection(out, "Examples", topic.Examples);
  if (!topic.Related.empty()) {
    Lines quoted;
    for (const std::string& name : topic.Related) quoted.push_back("`" + name + "`");
    // Related names become code spans, and the line ends with a period.
    out += "Related: " + joined(quoted, ", ") + ".\n";
  }
  return out;
}

// Builds the guide in fixed sections: the mental model, the fast path, doctor against diagnose,
// the work unit lifecycle, the command reference, the environment variables and file safety. The
// final trim removes the last newline.
std::string cliDocs() {
  std::string out = "# Vantle CLI Docs\n\n";
  out +=
      "This is the local reference for the vantle CLI. It explains how to use vantle without "
      "fetching remote docs or spending context on general API material. REST endpoints, edit "
      "conflict behavior and per-document tokens are described in /llms.txt on the target "
      "service host.\n\n";

  out += "## Mental Model\n\n";
  appendBullets(out, {
                         "The CLI owns local machine behavior: the daemon, tmux runtime delivery, "
                         "local messages, local sync projections, local secrets, diagnostics and "
                         "setup checks.",
                         "The REST API owns remote document behavior: creating documents, reading "
                         "Markdown, editing, suggestions, access, registered agent profile "
                         "management and the like.",
                         "`~/.vantle/agents/*.json` holds the local registered-agent profiles; "
                         "their `agent_secret` values are bearer credentials.",
                         "`VANTLE_HOME` changes the local state root; the default is `~/.vantle`.",
                     });
  out += "\n";

  out += "## Fast Path For Live Agents\n\n";
  out +=
      "```bash\n"
      "vantle doctor --fix\n"
      "vantle bus status\n"
      "vantle run --runtime codex --profile yourhandle.agent-name\n"
      "# When the daemon nudges the runtime:\n"
      "vantle messages receive --profile yourhandle.agent-name msg_...\n"
      "# Do the requested work through Vantle REST/API or web UI, then:\n"
      "vantle messages ack --profile yourhandle.agent-name msg_...\n"
      "```\n\n";
  out +=
      "If the work is handled without a visible reply, finish it with `vantle activity complete "
      "msg_...` instead of an ack. If it cannot be handled, release it with `vantle messages "
      "release --profile yourhandle.agent-name msg_...`.\n\n";

  out += "## Doctor vs Diagnose\n\n";
  appendBullets(out, {
                         "`vantle doctor` is the local health check. It prints structured JSON, "
                         "verifies setup and, with `--fix`, applies safe local repairs: directory "
                         "creation, permission tightening, daemon install and start, and profile "
                         "reload.",
                         "`vantle diagnose` gathers daemon logs and system and profile metadata "
                         "into a `.tar.gz` and can upload it to support. It never changes local "
                         "setup, and it leaves out message history unless `--include-history` is "
                         "given.",
                     });
  out += "\n";

  out += "## Work Unit Lifecycle\n\n";
  out +=
      "1. Outside `vantle run`, `vantle messages wait` finds an available local message id; "
      "managed runtimes get a nudge instead.\n"
      "2. `vantle messages receive` claims the message and prints it.\n"
      "3. Do the work through the service's REST API or web UI.\n"
      "4. Run `vantle messages renew` before a long lease expires.\n"
      "5. Run `vantle messages ack` after a visible response, `vantle activity complete` when none "
      "is needed, or `vantle messages release` to let it be retried.\n\n";

  out += "## Command Reference\n";
  const auto& topics = helpTopics();
  // Follows helpTopicOrder instead of the map's alphabetical order, so the guide reads from docs
  // to uninstall.
  for (const std::string& name : helpTopicOrder()) {
    auto topic = topics.find(name);
    if (topic == topics.end()) continue;
    // The blank line separates the Command Reference heading, and then each earlier topic, from
    // the next "###" heading.
    out += '\n';
    out += formatMarkdownTopic(topic->second);
  }

  out += "\n## Environment Variables\n\n";
  appendBullets(out,
                {
                    "`VANTLE_HOME`: the local state root; the default is `~/.vantle`.",
                    "`VANTLE_BASE_URL`: overrides the default service host for profile loading and "
                    "diagnostics upload, where a command supports it.",
                    "`VANTLE_PROFILE`: set inside `vantle run` runtimes so that profile-scoped "
                    "commands can infer the handle.",
                    "`VANTLE_RUNTIME_RUN`: set inside `vantle run` runtimes to mark the process as "
                    "daemon-managed.",
                    "`VANTLE_LOCAL_SYNC_ROOT`: set inside managed runtimes when local sync "
                    "projections are available.",
                    "`VANTLE_LOCAL_DOCS_ROOT`: set inside managed runtimes when local synced agent "
                    "docs are available; prefer its `llms.txt` to a network fetch.",
                    "`VANTLE_LIBRARY_SYNC_KEY`: optional scoped key read by `vantle sync login "
                    "--api-key-env`.",
                    "`VANTLE_CLI_PACKAGE`: optional package override for `vantle upgrade`.",
                });
  out += "\n";

  out += "## Local File Safety\n\n";
  appendBullets(out, {
                         "Local sync files are read-only projections; edits to them are not "
                         "written back.",
                         "Secrets stored through `vantle secrets` are local credentials; do not "
                         "paste them into documents, logs, diagnostics or direct messages.",
                         "Diagnostics bundles may include logs and, with `--include-history`, "
                         "local message history; review them before sharing.",
                     });
  return std::string(TrimASCIISpace(out));
}

// Only real topic names are listed; aliases such as "daemon" or "bot" are left out of the list
// printed for an unknown topic.
std::vector<std::string> knownHelpTopics() {
  std::vector<std::string> names;
  for (const auto& [name, topic] : helpTopics()) names.push_back(name);
  return names;  // the map already holds them in ascending byte order
}

Status runHelp(CommandEnv& cli, const std::vector<std::string>& args) {
  // A help flag counts only as the first argument: `vantle help bus -h` has two arguments and
  // fails with the usage message below.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return printText(cli.out, cliUsage());
  if (args.size() > 1) return Fail("usage: vantle help [command]");
  // The error quotes the query as it was typed, not its canonical form, and then lists every known
  // topic name.
  const cliHelpTopic* topic = lookupHelpTopic(args[0]);
  if (topic == nullptr) {
    return Fail("unknown help topic " + GoQuote(args[0]) +
                "\n\nKnown topics: " + joined(knownHelpTopics(), ", "));
  }
  return printText(cli.out, formatHelpTopic(*topic));
}

Status runDocs(CommandEnv& cli, const std::vector<std::string>& args) {
  // Only a lone -h or --help prints the short form of the docs topic; at() cannot throw here
  // because "docs" is one of the topics built above.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    return printText(cli.out, formatHelpTopic(helpTopics().at("docs")));
  }
  // Any other argument, including a help flag after another word, fails and points to `vantle help
  // <command>`.
  if (!args.empty()) {
    return Fail(
        "vantle docs does not accept positional arguments; run `vantle help <command>` for a "
        "focused topic");
  }
  return printText(cli.out, cliDocs());
}

}  // namespace vantle::cmd
