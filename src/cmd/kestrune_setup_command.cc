/*
 * Connects an approved cloud Kestrune bot to this computer in one pass on the calling thread.
 * runKestruneSetupWith first checks the flags, bot selector, paths, Kestrune home, attempt id,
 * runtime, sync status and base URL, so bad input fails before anything is sent or written. It
 * then obtains browser approval through a device code, writes the agent profile, locates and
 * verifies the synced brain projection, updates the registry and bus configuration, refreshes the
 * daemon and reloads its profiles, and reports completion to the service. Every outside effect
 * goes through KestruneSetupOps, and one deadline context covers everything from approval onward.
 */
#include "cmd/kestrune_setup_command.h"

#include <memory>
#include <optional>
#include <string_view>

#include "base/build_settings.h"
#include "base/flags.h"
#include "base/terminal_text.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "cmd/identity.h"
#include "cmd/kestrune_bot_selector.h"
#include "cmd/kestrune_setup_base_url.h"
#include "cmd/kestrune_setup_entry.h"
#include "cmd/kestrune_setup_output.h"
#include "cmd/output.h"
#include "cmd/run/run_command.h"
#include "cmd/service_commands.h"
#include "core/kestrune_orientation.h"
#include "home/bus_config.h"
#include "home/paths.h"
#include "home/registry.h"
#include "net/network_settings.h"
#include "runtime/kestrune_http_client.h"
#include "runtime/kestrune_profile_write.h"
#include "runtime/kestrune_registry_upsert.h"
#include "runtime/kestrune_setup_telemetry.h"
#include "service/bus_service.h"
#include "sync/brain_projection.h"
#include "sync/local_sync_env.h"

namespace vantle::cmd {
namespace {

// The parsed flags.
struct kestruneSetupFlags {
  std::string Home;
  std::string KestruneHome;
  std::string Bot;
  std::string Owner;
  std::string Runtime;
  std::string BaseURL;
  Duration Timeout = kKestruneSetupDefaultTimeout;
  // Trimmed and checked by isSetupAttemptID in runKestruneSetupWith; an empty value is allowed and
  // is later replaced by the id the approval poll returns.
  std::string SetupAttemptID;
  bool JSON = false;
  bool Yes = false;
};

Result<kestruneSetupFlags> parseKestruneSetupFlags(CommandEnv& cli,
                                                   const std::vector<std::string>& args) {
  kestruneSetupFlags flags;
  // Parse errors and usage are written to cli.err by the flag set, and the returned error is also
  // propagated.
  FlagSet fs("vantle kestrune setup", cli.err);
  fs.StringVar(&flags.Home, "home", "", kHomeUsage);
  fs.StringVar(&flags.KestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.StringVar(&flags.Bot, "bot", "", "Kestrune bot as owner.slug or slug");
  fs.StringVar(&flags.Owner, "owner", "", "owner handle when --bot is just a slug");
  fs.StringVar(&flags.Runtime, "runtime", "claude",
               "managed runtime to start for this bot (claude or codex)");
  fs.StringVar(&flags.BaseURL, "base-url", "", "Vantle base URL");
  fs.DurationVar(&flags.Timeout, "timeout", kKestruneSetupDefaultTimeout, "setup approval timeout");
  fs.StringVar(&flags.SetupAttemptID, "setup-attempt-id", "",
               "privacy-safe setup attempt correlation id");
  fs.BoolVar(&flags.JSON, "json", false, "print JSON");
  // Setup never asks anything; the switch is accepted for scripts that pass it.
  fs.BoolVar(&flags.Yes, "yes", false, "run without interactive prompts");
  if (Status parsed = fs.Parse(args); !parsed) return Fail(parsed.error());
  // Any leftover argument fails the command, so a typo such as a missing "--" cannot be silently
  // ignored.
  if (!fs.Args().empty()) return Fail("kestrune setup does not accept positional arguments");
  return flags;
}

// The Kestrune home of the command: the flag, else the bus configuration's,
// else KESTRUNE_HOME, else ~/kestrune; resolved.
Result<std::string> kestruneSetupHome(const Environment& env, std::string_view flag,
                                      const bus::Paths& paths) {
  std::string chosen = persistedCLIKestruneHome(flag, paths);
  // The environment is consulted only when neither the flag nor the bus configuration produced a
  // value.
  if (chosen.empty()) chosen = env.Get("KESTRUNE_HOME");
  return bus::ResolveKestruneHome(chosen);
}

// The network settings of every request: proxy variables from the command's
// environment, the system resolver and roots.
NetworkSettings kestruneSetupNetwork(const Environment& env) {
  NetworkSettings network = DefaultNetworkSettings();
  // The lambda captures a copy of env, so proxy lookups keep working after this function returns.
  network.Environment = [env](std::string_view name) { return env.Get(name); };
  return network;
}

// The brain projection of the approved bot; when it is not found, after one
// full sync pass, once more.
Result<sync::KestruneBrainProjection> findApprovedBrainProjection(
    const Context& ctx, const KestruneSetupOps& ops, const bus::Paths& paths,
    const bus::kestruneSetupPollResponse& approved) {
  sync::KestruneBrainQuery query;
  query.Options.Home = paths.Home;
  query.WorkspaceID = approved.Brain.WorkspaceID;
  query.BotAgentID = approved.BotAgentID;
  query.ContainerID = approved.Brain.ContainerID;
  query.RootFolderID = approved.Brain.RootFolderID;
  Result<sync::KestruneBrainProjection> found = ops.FindBrainProjection(ctx, query);
  // Only the not-found error leads to a sync pass; success and every other error are returned
  // unchanged.
  if (found || !found.error().Is(sync::ErrKestruneBrainProjectionNotFound())) return found;
  sync::SyncOptions options;
  options.Home = paths.Home;
  // A failed pass ends the search with a wrapped error instead of retrying the lookup on stale
  // files.
  if (Result<sync::OnceResult> pass = ops.Once(ctx, options); !pass) {
    return Fail(Error::Wrap(
        "could not refresh local sync before locating Kestrune brain projection", pass.error()));
  }
  // The second lookup's result is final, found or not; there is no further retry.
  return ops.FindBrainProjection(ctx, query);
}

// Fills the orientation part of result (best effort, never failing): the
// brain root, the bootstrap probe, the docs root and the orientation text.
void prepareKestruneSetupOrientation(kestruneSetupResult& result, const bus::Paths& paths,
                                     const bus::BotRegistryEntry& entry, std::string_view baseURL,
                                     const sync::KestruneBrainProjection& projection) {
  std::string brainRoot;
  std::string probeError;
  // A valid projection supplies the brain root; otherwise the root falls back to
  // projection.BrainPath and the validation message becomes the probe error.
  if (Result<std::string> valid = bus::ValidateKestruneBrainProjection(paths, entry)) {
    brainRoot = *valid;
  } else {
    brainRoot = projection.BrainPath;
    probeError = valid.error().message();
  }
  bool present = false;
  // The bootstrap probe runs only after validation passed, so at most one error message is
  // recorded.
  if (probeError.empty()) {
    if (Result<bool> probe = bus::KestruneBootstrapPresent(brainRoot)) {
      present = *probe;
    } else {
      probeError = probe.error().message();
    }
  }
  result.BootstrapProbeError = probeError;
  result.HasBootstrap = present;

  const bus::localSyncOrientation roots = bus::localSyncOrientationPaths(paths, SystemClock());
  Result<std::string> text = bus::BuildKestruneSetupOrientation(
      bus::KestruneSetupOrientationInput{.BotName = entry.Name,
                                         .DisplayName = entry.DisplayName,
                                         .Handle = entry.Handle,
                                         .BrainRoot = brainRoot,
                                         .BaseURL = std::string(baseURL),
                                         .DocsRoot = roots.DocsRoot,
                                         .BootstrapPresent = present,
                                         .BootstrapError = probeError});
  // A failed orientation build is recorded in the result rather than returned, keeping this step
  // best effort.
  if (text) {
    result.SetupOrientation = std::move(*text);
  } else {
    result.SetupOrientationError = text.error().message();
  }
}

}  // namespace

Status runKestruneSetup(CommandEnv& cli, const std::vector<std::string>& args) {
  // The default ops hold the real sync, sleep, clock and daemon-install effects.
  return runKestruneSetupWith(cli, args, KestruneSetupOps{});
}

Status runKestruneSetupWith(CommandEnv& cli, const std::vector<std::string>& args,
                            const KestruneSetupOps& ops) {
  // Checks before anything is sent or written.
  Result<kestruneSetupFlags> flags = parseKestruneSetupFlags(cli, args);
  if (!flags) return Fail(flags.error());
  Result<kestruneBotSelector> selector = parseKestruneBotSelector(flags->Owner, flags->Bot);
  if (!selector) return Fail(selector.error());
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, flags->Home);
  if (!paths) return Fail(paths.error());
  Result<std::string> kestruneHome = kestruneSetupHome(cli.env, flags->KestruneHome, *paths);
  if (!kestruneHome) return Fail(kestruneHome.error());
  // Surrounding Unicode white space is removed before validation, so a padded id is accepted in
  // its trimmed form.
  std::string attemptID(TrimUnicodeSpace(flags->SetupAttemptID));
  if (!attemptID.empty() && !isSetupAttemptID(attemptID)) {
    return Fail("invalid setup attempt id");
  }
  const std::string runtime(TrimUnicodeSpace(flags->Runtime));
  // Trimmed before comparison, so " codex " is accepted and passed on as "codex"; any other value
  // fails here.
  if (runtime != "claude" && runtime != "codex") return Fail("invalid Kestrune runtime");
  sync::SyncOptions syncOptions;
  syncOptions.Home = paths->Home;
  Result<sync::SyncStatus> syncStatus = ops.ReadStatus(syncOptions);
  if (!syncStatus) return Fail(syncStatus.error());
  const std::string baseURL = kestruneSetupBaseURL(flags->BaseURL, syncStatus->BaseURL);
  // The agent secret and the completion token travel over the base URL:
  // refuse one the transport would not send credentials to, before any event.
  const NetworkSettings network = kestruneSetupNetwork(cli.env);
  // The check returns its own Status, so its message reaches the user unchanged.
  if (Status allowed = checkKestruneSetupBaseURL(network, baseURL); !allowed) return allowed;

  // Prerequisite.
  const std::string version(kProgramVersion);
  {
    // This uses a separate client with the telemetry limit and a Background context, because the
    // prerequisite event is sent before the setup deadline exists.
    std::shared_ptr<const bus::KestruneHTTPClient> prereqClient =
        bus::newKestruneHTTPClient(bus::kKestruneTelemetryClientLimit, network);
    const bool configured = syncStatus->Configured;
    // The prerequisite event is emitted for both outcomes, so an unconfigured sync is reported as
    // failed before the command stops on the next line.
    bus::emitKestruneSetupTelemetry(Context::Background(), prereqClient.get(), baseURL,
                                    bus::kKestruneCLIPrereqChecked,
                                    {{"setup_attempt_id", attemptID},
                                     {"bot_slug", selector->Slug},
                                     {"prereq", "library_sync"},
                                     {"outcome", configured ? "ok" : "failed"},
                                     {"failure_code", configured ? "" : "not_configured"},
                                     {"cli_version", version}});
  }
  if (!syncStatus->Configured) return Fail(std::string(kKestruneSetupSignInText));

  // Approval, under the setup deadline from here on.
  auto [ctx, cancel] = WithTimeout(Context::Background(), flags->Timeout);
  // This guard calls cancel on every return path below, releasing the timeout context's resources
  // whether setup succeeds or fails.
  struct cancelOnReturn {
    CancelFunc& cancel;
    ~cancelOnReturn() { cancel(); }
  } cancelLater{cancel};
  std::shared_ptr<const bus::KestruneHTTPClient> client =
      bus::newKestruneHTTPClient(bus::kKestruneSetupRequestLimit, network);
  bus::emitKestruneSetupTelemetry(
      ctx, client.get(), baseURL, bus::kKestruneCLISetupStarted,
      {{"setup_attempt_id", attemptID}, {"bot_slug", selector->Slug}, {"cli_version", version}});
  Result<bus::kestruneSetupStartResponse> start = bus::startKestruneSetup(
      ctx, *client, baseURL, selector->Owner, selector->Slug, syncStatus->Root, attemptID);
  if (!start) return Fail(start.error());
  std::string approvalURL = start->VerificationURI;
  // A relative verification URI such as "/approve" becomes baseURL + "/approve"; an absolute one
  // is shown as given.
  if (approvalURL.starts_with('/')) approvalURL = baseURL + approvalURL;
  if (!flags->JSON) {
    // The service's texts are shown with their control characters escaped:
    // they must not clear or rewrite the lines around the codes to compare.
    cli.err << "Open this URL to approve connecting this computer to " << selector->Owner << "."
            << selector->Slug << ":\n"
            << EscapeTerminalControls(approvalURL)
            << "\n\nCode: " << EscapeTerminalControls(start->UserCode)
            << "\nOnly approve if the browser code matches this terminal code.\n";
    // The flush makes the URL and code appear before polling blocks until approval or the
    // deadline.
    cli.err.flush();
  }
  Result<bus::kestruneSetupPollResponse> approved =
      bus::pollKestruneSetupWith(ctx, *client, baseURL, *start, ops.PollSleep);
  if (!approved) return Fail(approved.error());
  // A service-assigned id fills an empty attempt id, so completion and later telemetry carry the
  // same correlation id.
  if (attemptID.empty()) attemptID = approved->SetupAttemptID;

  // Local files.
  Result<std::string> profilePath =
      bus::writeKestruneAgentProfile(approved->BotHandle, approved->AgentSecret, baseURL, *paths);
  if (!profilePath) return Fail(profilePath.error());
  Result<sync::KestruneBrainProjection> projection =
      findApprovedBrainProjection(ctx, ops, *paths, *approved);
  if (!projection) return Fail(projection.error());
  Result<std::string> expectedPath =
      expectedKestruneBrainRelativePath(approved->BotHandle, approved->BotSlug);
  if (!expectedPath) return Fail(expectedPath.error());
  // The handle, slug and relative path must all agree with the approval, so a different bot's
  // folder is never registered.
  if (projection->BotHandle != approved->BotHandle || projection->BotSlug != approved->BotSlug ||
      projection->RelativePath != *expectedPath) {
    return Fail("local Kestrune brain projection does not match approved setup for " +
                approved->BotHandle);
  }
  const bus::BotRegistryEntry entry =
      kestruneSetupRegistryEntry(*approved, *profilePath, *projection, runtime);
  // The registry entry is written before the bus configuration, and both are written before the
  // daemon is touched.
  if (Status upserted = bus::upsertKestruneRegistry(*kestruneHome, *paths, entry); !upserted) {
    return upserted;
  }
  // This records the Kestrune home in the bus configuration, which kestruneSetupHome consults
  // before KESTRUNE_HOME on later runs.
  if (Status written = bus::WriteBusConfig(bus::BusConfig{1, *kestruneHome}, *paths); !written) {
    return written;
  }

  // The daemon: current enough for the orientation, then reloaded.
  CommandServiceHost serviceHost(cli.env);
  // A copy of the injected refresh is taken so an unset busInstall can be filled without changing
  // ops.
  bus::kestruneDaemonRefresh refresh = ops.Refresh;
  if (!refresh.busInstall) {
    // The lambda captures serviceHost by reference; this is valid because the refresh is only used
    // inside this function, while serviceHost is in scope.
    refresh.busInstall = [&serviceHost](std::string_view home, std::string_view kestrune,
                                        std::string_view executable, bool dryRun) {
      return service::busInstall(serviceHost, home, kestrune, executable, dryRun);
    };
  }
  kestruneSetupResult result;
  // The daemon orientation outcome is stored for output and is not treated as a failure.
  result.DaemonOrientation =
      bus::ensureKestruneSetupOrientationDaemon(ctx, *kestruneHome, *paths, refresh);
  const bus::kestruneProfileReload reload =
      bus::reloadKestruneProfiles(ctx, ownerOnlyAuth(cli.env, "", *paths), *kestruneHome, *paths);
  // A reload failure fails the command after the profile, registry and bus configuration are
  // already written; nothing is undone.
  if (!reload.error.empty()) {
    return Fail("Kestrune daemon profile reload failed after writing local files: " + reload.error);
  }

  // Completion.
  const std::string completedAt = FormatRFC3339Seconds(ops.Now());
  Result<SortedJSON> cloud = bus::completeKestruneSetup(ctx, *client, baseURL, completedAt,
                                                        attemptID, *approved, *projection, runtime);
  // A failed completion emits one failed-finish event with the code "complete_failed" before the
  // error is returned; success emits no event here.
  if (!cloud) {
    bus::emitKestruneSetupTelemetry(ctx, client.get(), baseURL, bus::kKestruneLocalSetupFinished,
                                    {{"setup_attempt_id", attemptID},
                                     {"bot_slug", approved->BotSlug},
                                     {"outcome", "failed"},
                                     {"failure_code", "complete_failed"},
                                     {"cli_version", version}});
    return Fail(cloud.error());
  }

  result.Bot = entry.Name;
  result.Handle = entry.Handle;
  result.ProfilePath = *profilePath;
  result.RegistryPath = bus::KestruneRegistryPath(*kestruneHome);
  result.BrainPath = projection->BrainPath;
  result.BrainRelativePath = projection->RelativePath;
  result.SyncRoot = projection->Root;
  result.SetupGeneration = approved->SetupGeneration;
  result.CloudSetup = std::move(*cloud);
  // The reload result is copied only after completion succeeded, so a failed run prints no partial
  // result.
  result.DaemonReload = reload.result;
  // Orientation is computed last and never fails the command; its problems appear only as error
  // fields in the result.
  prepareKestruneSetupOrientation(result, *paths, entry, baseURL, *projection);

  if (flags->JSON) return printJSON(cli.out, kestruneSetupResultJSON(result));
  cli.out << formatKestruneSetupHumanOutput(result);
  cli.out.flush();
  // The stream state is checked after the flush, so a write to a closed pipe is reported as a
  // failure instead of being lost.
  if (!cli.out) return Fail("write output failed");
  return Ok();
}

}  // namespace vantle::cmd
