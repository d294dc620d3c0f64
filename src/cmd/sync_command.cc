/*
 * Runs the `vantle sync` subcommands. runSyncWith picks a handler from the first word and passes
 * it the remaining arguments. Each handler builds its own FlagSet, which writes parse errors to
 * cli.err, and turns --home into sync::SyncOptions. The handler then calls either an operation
 * from SyncCommandOps (once, login, device approval, status read) or the sync library directly.
 * Results go to cli.out as JSON through printJSON or as flushed text through writeSyncText;
 * prompts for the device approval go to cli.err.
 */
#include "cmd/sync_command.h"

#include <string_view>

#include "base/build_settings.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "base/unicode_space.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "cmd/sync_watch_command.h"
#include "sync/logout.h"
#include "sync/recoveries.h"

namespace vantle::cmd {
namespace {

using Args = std::vector<std::string>;

// Returned as the failure message when someone types `sync add`.
constexpr std::string_view kSyncAddDeprecated =
    "vantle sync add is deprecated for library sync; add or share the document in Vantle, then "
    "run vantle sync once";
// Returned as the failure message when someone types `sync repair`.
constexpr std::string_view kSyncRepairUnavailable =
    "vantle sync repair is not available for read-only library sync; run vantle sync once to "
    "reconcile projections";

// The most of standard input read as a key.
constexpr size_t kMaxSyncKeyStdinBytes = 16384;

// Printed as the first text line of every `sync doctor` run, whether or not the status read
// succeeds.
constexpr std::string_view kSyncDoctorFUSELine =
    "ok: library sync does not require FUSE, macFUSE, libfuse, Node, npm, or tsx.";
// Put in the doctor JSON's fix_message only when --fix was given; otherwise that field is empty.
constexpr std::string_view kSyncDoctorFixMessage =
    "No automatic repair is currently available; run vantle sync once to reconcile projections.";
constexpr std::string_view kSyncDoctorRepairLine =
    "repair: no automatic repair is currently available; run vantle sync once to reconcile "
    "projections.";

// Spells booleans as true/false in the text outputs of status and doctor.
std::string_view syncBool(bool value) { return value ? "true" : "false"; }

// Writes text as it is and flushes; the error of a failed write.
Status writeSyncText(std::ostream& out, std::string_view text) {
  // Flushing before the check makes a failure of buffered output show up here instead of being
  // lost after the command returns Ok.
  out << text;
  out.flush();
  if (!out) return Fail("write output failed");
  return Ok();
}

// The key of `login` from standard input (at most 16,384 bytes, trimmed) or
// from VANTLE_LIBRARY_SYNC_KEY (trimmed; unset reads as empty).
Result<std::string> syncLoginKey(CommandEnv& cli, bool fromStdin) {
  // When the key comes from the environment, an unset or blank variable yields an empty key, and
  // this function does not reject it.
  if (!fromStdin) return std::string(TrimUnicodeSpace(cli.env.Get("VANTLE_LIBRARY_SYNC_KEY")));
  // Reads up to 16,384 bytes in one read. Longer input is cut at that size, and the rest stays
  // unread.
  std::string buffer(kMaxSyncKeyStdinBytes, '\0');
  cli.in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Input shorter than the buffer sets eof and fail but not bad, so only a real stream error
  // fails. For example, 40 key bytes plus a newline give gcount 41, and trimming then drops the
  // newline.
  if (cli.in->bad()) return Fail("read library sync API key from stdin failed");
  buffer.resize(static_cast<size_t>(cli.in->gcount()));
  return std::string(TrimUnicodeSpace(buffer));
}

Status runSyncLogin(CommandEnv& cli, const Args& args, const SyncCommandOps& ops) {
  FlagSet fs("vantle sync login", cli.err);
  std::string home, root, baseURL;
  bool keyStdin = false, keyEnv = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&root, "root", "", "sync root (default ~/Vantle Docs)");
  fs.StringVar(&baseURL, "base-url", kDefaultBaseURL, "Vantle base URL");
  fs.BoolVar(&keyStdin, "api-key-stdin", false, "read scoped library sync API key from stdin");
  fs.BoolVar(&keyEnv, "api-key-env", false,
             "read scoped library sync API key from VANTLE_LIBRARY_SYNC_KEY");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("sync login does not accept positional arguments");
  sync::SyncOptions options;
  options.Home = home;
  options.Root = root;
  options.BaseURL = baseURL;
  // If both flags are given, stdin wins, because syncLoginKey is passed keyStdin.
  if (keyStdin || keyEnv) {
    Result<std::string> key = syncLoginKey(cli, keyStdin);
    if (!key) return Fail(key.error());
    options.APIKey = std::move(*key);
  } else {
    // One deadline (DeviceLoginWindow, ten minutes by default) covers both starting the approval
    // and every poll.
    auto [ctx, cancel] = WithTimeout(Context::Background(), ops.DeviceLoginWindow);
    // Wrapping the approval in a lambda lets cancel() below run on every path: start failure, poll
    // failure or success.
    Result<std::string> key = [&]() -> Result<std::string> {
      Result<sync::DeviceLoginSession> session = ops.StartDeviceLogin(ctx, options);
      if (!session) return Fail(session.error());
      // The URL and code go to stderr with control characters escaped, so stdout carries only the
      // JSON result.
      cli.err << "Open this URL to approve local sync:\n"
              << EscapeTerminalControls(session->VerificationURI)
              << "\n\nCode: " << EscapeTerminalControls(session->UserCode) << "\n";
      cli.err.flush();
      return ops.PollDeviceLogin(ctx, options, *session);
    }();
    cancel();
    if (!key) return Fail(key.error());
    options.APIKey = std::move(*key);
  }
  // Both key paths end in a verified login. It runs on a background context, outside the approval
  // deadline.
  options.Verify = true;
  Result<sync::Config> config = ops.Login(Context::Background(), options);
  if (!config) return Fail(config.error());
  // Keys come out sorted. The mixed snake_case and camelCase names are part of the output.
  SortedJSON out = SortedJSON::object();
  out["ok"] = true;
  out["configured"] = true;
  out["root"] = config->Root;
  out["base_url"] = config->BaseURL;
  out["scope"] = config->Scope;
  out["scope_label"] = config->ScopeLabel;
  out["backgroundSync"] = config->BackgroundSync;
  out["manualOnly"] = config->ManualOnly;
  return printJSON(cli.out, out);
}

Status runSyncStatus(CommandEnv& cli, const Args& args, const SyncCommandOps& ops) {
  FlagSet fs("vantle sync status", cli.err);
  std::string home;
  bool json = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&json, "json", false, "print JSON");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("sync status does not accept positional arguments");
  // Only Home is set; every other option keeps its default.
  Result<sync::SyncStatus> status = ops.ReadStatus({.Home = home});
  if (!status) return Fail(status.error());
  if (json) return printJSON(cli.out, sync::syncStatusJSON(*status));
  // An unconfigured sync is not an error: the command prints a hint and succeeds.
  if (!status->Configured) {
    return writeSyncText(cli.out,
                         "Library sync is not configured.\n"
                         "Run vantle sync login and approve the device in Settings.\n");
  }
  // Only ScopeLabel and the unsupported sections are escaped here; Root, BaseURL and LastSyncAt
  // are printed as read.
  std::string text = "root: " + status->Root + "\n" + "base_url: " + status->BaseURL + "\n" +
                     "scope: " + EscapeTerminalControls(status->ScopeLabel) + "\n" +
                     "backgroundSync: " + std::string(syncBool(status->BackgroundSync)) + "\n" +
                     "manualOnly: " + std::string(syncBool(status->ManualOnly)) + "\n" +
                     "documents: " + std::to_string(status->Documents) + "\n" +
                     "conflicts: " + std::to_string(status->Conflicts) + "\n";
  // The line is left out entirely when no sync has been recorded.
  if (!status->LastSyncAt.empty()) text += "lastSyncAt: " + status->LastSyncAt + "\n";
  for (const std::string& section : status->Unsupported) {
    text += "unsupported: " + EscapeTerminalControls(section) + "\n";
  }
  return writeSyncText(cli.out, text);
}

Status runSyncDoctor(CommandEnv& cli, const Args& args, const SyncCommandOps& ops) {
  FlagSet fs("vantle sync doctor", cli.err);
  std::string home;
  bool json = false, fix = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&json, "json", false, "print JSON");
  fs.BoolVar(&fix, "fix", false, "deprecated; no automatic repair is available");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  // A status error is reported, never returned: doctor only fails to print.
  // After a failed read every value printed is the zero status's (false, 0).
  Result<sync::SyncStatus> read = ops.ReadStatus({.Home = home});
  sync::SyncStatus status;
  status.ManualOnly = false;
  if (read) status = *read;
  // Stays empty when the read succeeded, so the JSON always has a status_error field.
  const std::string statusError = read ? "" : read.error().message();
  if (json) {
    SortedJSON out = SortedJSON::object();
    // ok reports only whether the status read succeeded; the fix and FUSE fields are fixed values
    // or echoes of the flags.
    out["ok"] = read.has_value();
    out["fuse_required"] = false;
    out["legacy_mount"] = false;
    out["fix_supported"] = false;
    out["fix_requested"] = fix;
    out["fix_applied"] = false;
    out["fix_message"] = fix ? std::string(kSyncDoctorFixMessage) : "";
    out["backgroundSync"] = status.BackgroundSync;
    out["manualOnly"] = status.ManualOnly;
    // Reports the same value as backgroundSync under a second name.
    out["daemonIntegration"] = status.BackgroundSync;
    out["configured"] = status.Configured;
    out["documents"] = status.Documents;
    out["conflicts"] = status.Conflicts;
    out["status_error"] = statusError;
    return printJSON(cli.out, out);
  }
  std::string text = std::string(kSyncDoctorFUSELine) + "\n" + "configured: " +
                     std::string(syncBool(status.Configured)) + "\n" + "backgroundSync: " +
                     std::string(syncBool(status.BackgroundSync)) + "\n" + "manualOnly: " +
                     std::string(syncBool(status.ManualOnly)) + "\n" +
                     "documents: " + std::to_string(status.Documents) + "\n" +
                     "conflicts: " + std::to_string(status.Conflicts) + "\n";
  if (fix) text += std::string(kSyncDoctorRepairLine) + "\n";
  // In text mode a failed read adds this line after the zeroed values, so the output still starts
  // with the same lines.
  if (!read) text += "status_error: " + statusError + "\n";
  return writeSyncText(cli.out, text);
}

Status runSyncConflicts(CommandEnv& cli, const Args& args) {
  FlagSet fs("vantle sync conflicts", cli.err);
  std::string home;
  bool json = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&json, "json", false, "print JSON");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  Result<std::vector<sync::RecoveryItem>> items = sync::ListRecoveries({.Home = home});
  if (!items) return Fail(items.error());
  if (json) {
    OrderedJSON list = OrderedJSON::array();
    for (const sync::RecoveryItem& item : *items) list.push_back(sync::recoveryItemJSON(item));
    OrderedJSON out = OrderedJSON::object();
    out["conflicts"] = std::move(list);
    return printJSON(cli.out, out);
  }
  // The count line is always printed, as "conflicts: 0" when there are no items. Each item follows
  // on a tab-separated line.
  std::string text = "conflicts: " + std::to_string(items->size()) + "\n";
  // The path is made from a document's name at the service: its controls
  // (and any in the other fields) are shown as escapes, never sent as they are.
  for (const sync::RecoveryItem& item : *items) {
    text += EscapeTerminalControls(item.ID) + "\t" + EscapeTerminalControls(item.Reason) + "\t" +
            EscapeTerminalControls(item.OriginalPath) + "\n";
  }
  return writeSyncText(cli.out, text);
}

Status runSyncRecover(CommandEnv& cli, const Args& args) {
  FlagSet fs("vantle sync recover", cli.err);
  std::string home;
  bool diff = false, copy = false, discard = false, open = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&diff, "diff", false, "print a simple diff against the current projection");
  fs.BoolVar(&copy, "copy-next-to-original", false,
             "copy the recovery artifact next to the original projection");
  fs.BoolVar(&discard, "discard", false, "discard the recovery artifact");
  fs.BoolVar(&open, "open", false, "print the recovery artifact path");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  // Takes exactly one target; zero or two positionals fail before any flag combination is checked.
  if (fs.Args().size() != 1) return Fail("sync recover requires a recovery id or path");
  // The flags are summed as integers, so --diff --discard gives 2 and fails, while no flag gives 0
  // and shows.
  if (int(diff) + int(copy) + int(discard) + int(open) > 1) {
    return Fail("choose only one recover action");
  }
  // --open changes no action, so it shows the artifact just as no flag does.
  std::string_view action = sync::kRecoverShow;
  if (diff) action = sync::kRecoverDiff;
  if (copy) action = sync::kRecoverCopyNextToOriginal;
  if (discard) action = sync::kRecoverDiscard;
  Result<sync::RecoverResult> result = sync::Recover(fs.Args()[0], action, {.Home = home});
  if (!result) return Fail(result.error());
  // --diff prints the raw diff text; every other action prints the result as JSON.
  if (diff) return writeSyncText(cli.out, result->Diff);
  return printJSON(cli.out, sync::recoverResultJSON(*result));
}

// enable/start and disable/stop, named by the word typed.
Status runSyncSwitch(CommandEnv& cli, const std::string& word, bool enable, const Args& args) {
  // The FlagSet is named after the word typed, so errors read "vantle sync start" or "vantle sync
  // enable" as given.
  FlagSet fs("vantle sync " + word, cli.err);
  std::string home;
  bool live = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&live, "live", false, "also enable live WebSocket sync");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("sync " + word + " does not accept positional arguments");
  const sync::SyncOptions options{.Home = home};
  const Context ctx = Context::Background();
  // Enabling turns on background sync first; if that fails, live sync is never touched.
  if (enable) {
    if (Status on = sync::SetBackgroundSync(ctx, true, options); !on) return on;
    if (live) return sync::SetLiveSync(ctx, true, options);
    return Ok();
  }
  // Disabling goes the other way: live sync is turned off before background sync, and a failure
  // stops the sequence.
  if (live) {
    if (Status off = sync::SetLiveSync(ctx, false, options); !off) return off;
  }
  return sync::SetBackgroundSync(ctx, false, options);
}

// A first argument that is not a flag is the subcommand, and status is the default. So `live
// --json` reads status, while `live enable` parses the arguments after "enable".
Status runSyncLive(CommandEnv& cli, const Args& args, const SyncCommandOps& ops) {
  std::string word = "status";
  Args rest = args;
  if (!args.empty() && !args[0].starts_with('-')) {
    word = args[0];
    rest = restArgs(args);
  }
  // Flags are parsed before the word is checked, so an unknown word such as "reset" still gets a
  // successful parse and then fails below.
  FlagSet fs("vantle sync live " + word, cli.err);
  std::string home;
  bool json = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&json, "json", false, "print JSON");
  if (Status parsed = fs.Parse(rest); !parsed) return parsed;
  if (!fs.Args().empty()) {
    return Fail("sync live " + word + " does not accept positional arguments");
  }
  const sync::SyncOptions options{.Home = home};
  const Context ctx = Context::Background();
  // Turning live sync on also turns on background sync, while turning it off leaves background
  // sync alone. --json is parsed but unused for these words.
  if (word == "enable" || word == "start") {
    if (Status on = sync::SetBackgroundSync(ctx, true, options); !on) return on;
    return sync::SetLiveSync(ctx, true, options);
  }
  if (word == "disable" || word == "stop") return sync::SetLiveSync(ctx, false, options);
  if (word != "status") return Fail("unknown sync live command " + GoQuote(word));
  Result<sync::SyncStatus> status = ops.ReadStatus(options);
  if (!status) return Fail(status.error());
  if (json) {
    SortedJSON out = SortedJSON::object();
    out["configured"] = status->Configured;
    out["backgroundSync"] = status->BackgroundSync;
    out["liveSyncEnabled"] = status->LiveSyncEnabled;
    return printJSON(cli.out, out);
  }
  // Without --json only the live sync state is printed, as one line of text.
  return printText(cli.out, status->LiveSyncEnabled ? "live sync enabled" : "live sync disabled");
}

Status runSyncLogout(CommandEnv& cli, const Args& args) {
  FlagSet fs("vantle sync logout", cli.err);
  std::string home;
  bool purge = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&purge, "purge-local", false,
             "remove verified clean local projections and sync placement state");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  // Logout fills result in place; it is printed only when Logout returns success.
  sync::LogoutResult result;
  if (Status done =
          sync::Logout(Context::Background(), {.Home = home, .PurgeLocal = purge}, result);
      !done) {
    return done;
  }
  SortedJSON out = SortedJSON::object();
  out["ok"] = true;
  out["removed"] = result.Removed;
  out["serverRevoked"] = result.ServerRevoked;
  out["purgedLocal"] = result.PurgedLocal;
  out["projectionsRemoved"] = result.ProjectionsRemoved;
  out["recoveriesPreserved"] = result.RecoveriesPreserved;
  return printJSON(cli.out, out);
}

Status runSyncOnce(CommandEnv& cli, const Args& args, const SyncCommandOps& ops) {
  FlagSet fs("vantle sync once", cli.err);
  std::string home;
  fs.StringVar(&home, "home", "", kHomeUsage);
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("sync once does not accept positional arguments");
  sync::SyncOptions options;
  options.Home = home;
  // Runs through ops, so tests can replace the full pass.
  Result<sync::OnceResult> result = ops.Once(Context::Background(), options);
  if (!result) return Fail(result.error());
  return printJSON(cli.out, sync::onceResultJSON(*result));
}

}  // namespace

// Built on each call, so the default base URL appears inline in all three login lines.
std::string syncUsage() {
  // The three login lines end alike: the default base URL, then the root.
  const std::string login =
      " [--base-url " + std::string(kDefaultBaseURL) + "] [--root ~/Vantle\\ Docs]\n";
  std::string usage = "Usage:\n";
  usage += "  vantle sync login" + login;
  usage += "  vantle sync login --api-key-stdin" + login;
  usage += "  VANTLE_LIBRARY_SYNC_KEY=... vantle sync login --api-key-env" + login;
  usage +=
      "  vantle sync once\n"
      "  vantle sync status [--json]\n"
      "  vantle sync doctor [--json]\n"
      "  vantle sync conflicts [--json]\n"
      "  vantle sync recover <path|recovery-id> [--diff|--copy-next-to-original|--discard]\n"
      "  vantle sync enable|start [--live]\n"
      "  vantle sync disable|stop [--live]\n"
      "  vantle sync live enable|disable|status [--json]\n"
      "  vantle sync watch [--once]\n"
      "  vantle sync logout [--purge-local]";
  return usage;
}

Status runSync(CommandEnv& cli, const std::vector<std::string>& args) {
  // Uses the real library operations; tests call runSyncWith with replaced ones.
  return runSyncWith(cli, args, SyncCommandOps{});
}

Status runSyncWith(CommandEnv& cli, const std::vector<std::string>& args,
                   const SyncCommandOps& ops) {
  // Help is recognised only as the first argument; later it is passed to the subcommand's flags.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    return printText(cli.out, syncUsage());
  }
  // No word, or a leading flag, runs `once` with every argument; for example `sync --home x` is
  // `sync once --home x`.
  if (args.empty() || args[0].starts_with('-')) return runSyncOnce(cli, args, ops);
  const std::string& name = args[0];
  // Every argument after the word, for the chosen handler.
  const Args rest = restArgs(args);
  if (name == "once") return runSyncOnce(cli, rest, ops);
  if (name == "login") return runSyncLogin(cli, rest, ops);
  if (name == "status") return runSyncStatus(cli, rest, ops);
  if (name == "doctor") return runSyncDoctor(cli, rest, ops);
  if (name == "conflicts") return runSyncConflicts(cli, rest);
  if (name == "recover") return runSyncRecover(cli, rest);
  if (name == "enable" || name == "start") return runSyncSwitch(cli, name, true, rest);
  if (name == "disable" || name == "stop") return runSyncSwitch(cli, name, false, rest);
  if (name == "live") return runSyncLive(cli, rest, ops);
  if (name == "logout") return runSyncLogout(cli, rest);
  if (name == "add") return Fail(std::string(kSyncAddDeprecated));
  if (name == "repair") return Fail(std::string(kSyncRepairUnavailable));
  // watch takes no SyncCommandOps, so tests cannot replace its operations from here.
  if (name == "watch") return runSyncWatch(cli, rest);
  // The unknown word is Go-quoted and followed by a blank line and the full usage.
  return Fail("unknown sync command " + GoQuote(name) + "\n\n" + syncUsage());
}

}  // namespace vantle::cmd
