#include "cmd/kestrune/kestrune_setup_command.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/build_settings.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/terminal_text.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "cmd/identity.h"
#include "cmd/kestrune/kestrune_setup_base_url.h"
#include "cmd/kestrune/kestrune_setup_bot_name.h"
#include "cmd/kestrune/kestrune_setup_entry.h"
#include "cmd/kestrune/kestrune_setup_output.h"
#include "cmd/output.h"
#include "cmd/run/run_command.h"
#include "cmd/service_commands.h"
#include "core/kestrune_orientation.h"
#include "home/bus_config.h"
#include "home/paths.h"
#include "home/registry.h"
#include "kestrune/kestrune_daemon_refresh.h"
#include "kestrune/kestrune_http_client.h"
#include "kestrune/kestrune_profile_write.h"
#include "kestrune/kestrune_registry_upsert.h"
#include "kestrune/kestrune_setup_protocol.h"
#include "kestrune/kestrune_setup_telemetry.h"
#include "net/network_settings.h"
#include "sync/brain_projection.h"
#include "sync/full_pass.h"
#include "sync/kestrune_brain_lookup.h"
#include "sync/local_sync_env.h"
#include "sync/sync_status.h"

namespace vantle::cmd {
namespace {

// The default of --timeout: how long the approval and everything after it
// may take.
constexpr Duration kKestruneSetupDefaultTimeout = std::chrono::minutes(10);

// The parsed flags.
struct kestruneSetupFlags {
  std::string Home;
  std::string KestruneHome;
  std::string Bot;
  std::string Owner;
  std::string Runtime;
  std::string BaseURL;
  Duration Timeout = kKestruneSetupDefaultTimeout;
  std::string SetupAttemptID;
  bool JSON = false;
  bool Yes = false;
};

Result<kestruneSetupFlags> parseKestruneSetupFlags(CommandEnv& cli,
                                                   const std::vector<std::string>& args) {
  kestruneSetupFlags flags;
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
  if (!fs.Args().empty()) return Fail("kestrune setup does not accept positional arguments");
  return flags;
}

// The Kestrune home of the command: the flag, else the bus configuration's,
// else KESTRUNE_HOME, else ~/kestrune; resolved.
Result<std::string> kestruneSetupHome(const Environment& env, std::string_view flag,
                                      const bus::Paths& paths) {
  std::string chosen = persistedCLIKestruneHome(flag, paths);
  if (chosen.empty()) chosen = env.Get("KESTRUNE_HOME");
  return bus::ResolveKestruneHome(chosen);
}

// The network settings of every request: proxy variables from the command's
// environment, the system resolver and roots.
NetworkSettings kestruneSetupNetwork(const Environment& env) {
  NetworkSettings network = DefaultNetworkSettings();
  network.Environment = [env](std::string_view name) { return env.Get(name); };
  return network;
}

// The brain projection of the approved bot; when it is not found, after one
// full sync pass, once more.
Result<sync::KestruneBrainProjection> findApprovedBrainProjection(
    const Context& ctx, const bus::Paths& paths, const bus::kestruneSetupPollResponse& approved) {
  sync::KestruneBrainQuery query;
  query.Options.Home = paths.Home;
  query.WorkspaceID = approved.Brain.WorkspaceID;
  query.BotAgentID = approved.BotAgentID;
  query.ContainerID = approved.Brain.ContainerID;
  query.RootFolderID = approved.Brain.RootFolderID;
  Result<sync::KestruneBrainProjection> found = sync::FindKestruneBrainProjection(ctx, query);
  if (found || !found.error().Is(sync::ErrKestruneBrainProjectionNotFound())) return found;
  sync::SyncOptions options;
  options.Home = paths.Home;
  if (Result<sync::OnceResult> pass = sync::Once(ctx, options); !pass) {
    return Fail(Error::Wrap(
        "could not refresh local sync before locating Kestrune brain projection", pass.error()));
  }
  return sync::FindKestruneBrainProjection(ctx, query);
}

// Fills the orientation part of result (best effort, never failing): the
// brain root, the bootstrap probe, the docs root and the orientation text.
void prepareKestruneSetupOrientation(kestruneSetupResult& result, const bus::Paths& paths,
                                     const bus::BotRegistryEntry& entry, std::string_view baseURL,
                                     const sync::KestruneBrainProjection& projection) {
  std::string brainRoot;
  std::string probeError;
  if (Result<std::string> valid = bus::ValidateKestruneBrainProjection(paths, entry)) {
    brainRoot = *valid;
  } else {
    brainRoot = projection.BrainPath;
    probeError = valid.error().message();
  }
  bool present = false;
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
  if (text) {
    result.SetupOrientation = std::move(*text);
  } else {
    result.SetupOrientationError = text.error().message();
  }
}

// Everything setup knows once the request has passed its checks.
struct kestruneSetupRequest {
  kestruneSetupFlags Flags;
  kestruneSetupBotName Bot;
  bus::Paths Paths;
  std::string KestruneHome;
  std::string AttemptID;  // the flag's; the service's from the approval on when it was blank
  std::string Runtime;
  sync::SyncStatus Sync;
  std::string BaseURL;
  NetworkSettings Network;
};

// The checks before anything is sent or written: the flags, the bot, the two
// homes, the attempt id, the runtime, library sync's status and the base URL.
Result<kestruneSetupRequest> checkKestruneSetupRequest(CommandEnv& cli,
                                                       const std::vector<std::string>& args) {
  kestruneSetupRequest request;
  Result<kestruneSetupFlags> flags = parseKestruneSetupFlags(cli, args);
  if (!flags) return Fail(flags.error());
  request.Flags = std::move(*flags);
  Result<kestruneSetupBotName> selector =
      parseKestruneSetupBotName(request.Flags.Owner, request.Flags.Bot);
  if (!selector) return Fail(selector.error());
  request.Bot = std::move(*selector);
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, request.Flags.Home);
  if (!paths) return Fail(paths.error());
  request.Paths = std::move(*paths);
  Result<std::string> kestruneHome =
      kestruneSetupHome(cli.env, request.Flags.KestruneHome, request.Paths);
  if (!kestruneHome) return Fail(kestruneHome.error());
  request.KestruneHome = std::move(*kestruneHome);
  request.AttemptID = std::string(TrimUnicodeSpace(request.Flags.SetupAttemptID));
  if (!request.AttemptID.empty() && !isSetupAttemptID(request.AttemptID)) {
    return Fail("invalid setup attempt id");
  }
  request.Runtime = std::string(TrimUnicodeSpace(request.Flags.Runtime));
  if (request.Runtime != "claude" && request.Runtime != "codex") {
    return Fail("invalid Kestrune runtime");
  }
  sync::SyncOptions syncOptions;
  syncOptions.Home = request.Paths.Home;
  Result<sync::SyncStatus> syncStatus = sync::ReadStatus(syncOptions);
  if (!syncStatus) return Fail(syncStatus.error());
  request.Sync = std::move(*syncStatus);
  request.BaseURL = kestruneSetupBaseURL(request.Flags.BaseURL, request.Sync.BaseURL);
  // The agent secret and the completion token travel over the base URL:
  // refuse one the transport would not send credentials to, before any event.
  request.Network = kestruneSetupNetwork(cli.env);
  if (Status allowed = checkKestruneSetupBaseURL(request.Network, request.BaseURL); !allowed) {
    return Fail(allowed.error());
  }
  return request;
}

// The prerequisite: whether library sync is configured, reported to the
// service (never failing, under the telemetry client's own limit); the
// sign-in text when it is not.
Status checkKestruneSetupPrerequisite(const kestruneSetupRequest& request,
                                      std::string_view version) {
  std::shared_ptr<const bus::KestruneHTTPClient> prereqClient =
      bus::newKestruneHTTPClient(bus::kKestruneTelemetryClientLimit, request.Network);
  const bool configured = request.Sync.Configured;
  bus::emitKestruneSetupTelemetry(Context::Background(), prereqClient.get(), request.BaseURL,
                                  bus::kKestruneCLIPrereqChecked,
                                  {{"setup_attempt_id", request.AttemptID},
                                   {"bot_slug", request.Bot.Slug},
                                   {"prereq", "library_sync"},
                                   {"outcome", configured ? "ok" : "failed"},
                                   {"failure_code", configured ? "" : "not_configured"},
                                   {"cli_version", std::string(version)}});
  if (!configured) return Fail(std::string(kKestruneSetupSignInText));
  return Ok();
}

// The approval: the started event, a device code, the prompt on standard
// error (not with --json) and the polls until the owner approves. A blank
// attempt id becomes the service's.
Result<bus::kestruneSetupPollResponse> approveKestruneSetup(const Context& ctx, CommandEnv& cli,
                                                            const bus::KestruneHTTPClient& client,
                                                            kestruneSetupRequest& request,
                                                            std::string_view version) {
  const std::string& baseURL = request.BaseURL;
  bus::emitKestruneSetupTelemetry(ctx, &client, baseURL, bus::kKestruneCLISetupStarted,
                                  {{"setup_attempt_id", request.AttemptID},
                                   {"bot_slug", request.Bot.Slug},
                                   {"cli_version", std::string(version)}});
  Result<bus::kestruneSetupStartResponse> start =
      bus::startKestruneSetup(ctx, client, baseURL, request.Bot.Owner, request.Bot.Slug,
                              request.Sync.Root, request.AttemptID);
  if (!start) return Fail(start.error());
  std::string approvalURL = start->VerificationURI;
  if (approvalURL.starts_with('/')) approvalURL = baseURL + approvalURL;
  if (!request.Flags.JSON) {
    // The service's texts are shown with their control characters escaped:
    // they must not clear or rewrite the lines around the codes to compare.
    cli.err << "Open this URL to approve connecting this computer to " << request.Bot.Owner << "."
            << request.Bot.Slug << ":\n"
            << EscapeTerminalControls(approvalURL)
            << "\n\nCode: " << EscapeTerminalControls(start->UserCode)
            << "\nOnly approve if the browser code matches this terminal code.\n";
    cli.err.flush();
  }
  Result<bus::kestruneSetupPollResponse> approved =
      bus::pollKestruneSetup(ctx, client, baseURL, *start);
  if (!approved) return Fail(approved.error());
  if (request.AttemptID.empty()) request.AttemptID = approved->SetupAttemptID;
  return approved;
}

// What the local files phase wrote and found.
struct kestruneSetupFiles {
  std::string ProfilePath;
  sync::KestruneBrainProjection Projection;
  bus::BotRegistryEntry Entry;
};

// The local files: the agent profile, the brain projection (which must be
// the approved bot's), the registry entry and the bus configuration.
Result<kestruneSetupFiles> writeKestruneSetupFiles(const Context& ctx,
                                                   const kestruneSetupRequest& request,
                                                   const bus::kestruneSetupPollResponse& approved) {
  kestruneSetupFiles files;
  Result<std::string> profilePath = bus::writeKestruneAgentProfile(
      approved.BotHandle, approved.AgentSecret, request.BaseURL, request.Paths);
  if (!profilePath) return Fail(profilePath.error());
  files.ProfilePath = std::move(*profilePath);
  Result<sync::KestruneBrainProjection> projection =
      findApprovedBrainProjection(ctx, request.Paths, approved);
  if (!projection) return Fail(projection.error());
  files.Projection = std::move(*projection);
  Result<std::string> expectedPath =
      expectedKestruneBrainRelativePath(approved.BotHandle, approved.BotSlug);
  if (!expectedPath) return Fail(expectedPath.error());
  if (files.Projection.BotHandle != approved.BotHandle ||
      files.Projection.BotSlug != approved.BotSlug ||
      files.Projection.RelativePath != *expectedPath) {
    return Fail("local Kestrune brain projection does not match approved setup for " +
                approved.BotHandle);
  }
  files.Entry =
      kestruneSetupRegistryEntry(approved, files.ProfilePath, files.Projection, request.Runtime);
  if (Status upserted =
          bus::upsertKestruneRegistry(request.KestruneHome, request.Paths, files.Entry);
      !upserted) {
    return Fail(upserted.error());
  }
  if (Status written = bus::WriteBusConfig(bus::BusConfig{1, request.KestruneHome}, request.Paths);
      !written) {
    return Fail(written.error());
  }
  return files;
}

// The daemon: made current enough for the orientation (installing the
// service through serviceHost when it is not), then its profiles reloaded;
// the two outcomes go into result.
Status refreshKestruneSetupDaemon(const Context& ctx, CommandEnv& cli,
                                  const kestruneSetupRequest& request,
                                  service::ServiceHost& serviceHost, const Clock& clock,
                                  kestruneSetupResult& result) {
  const bus::kestruneDaemonRefresh refresh{.serviceHost = serviceHost, .clock = clock};
  result.DaemonOrientation =
      bus::ensureKestruneSetupOrientationDaemon(ctx, request.KestruneHome, request.Paths, refresh);
  const bus::kestruneProfileReload reload = bus::reloadKestruneProfiles(
      ctx, ownerOnlyAuth(cli.env, "", request.Paths), request.KestruneHome, request.Paths);
  if (!reload.error.empty()) {
    return Fail("Kestrune daemon profile reload failed after writing local files: " + reload.error);
  }
  result.DaemonReload = reload.result;
  return Ok();
}

// The completion: reported to the service at clock's time (a refusal also
// as the finished event with outcome "failed"), then the rest of result
// filled in and printed.
Status completeKestruneSetupRun(const Context& ctx, CommandEnv& cli,
                                const bus::KestruneHTTPClient& client,
                                const kestruneSetupRequest& request,
                                const bus::kestruneSetupPollResponse& approved,
                                const kestruneSetupFiles& files, const Clock& clock,
                                std::string_view version, kestruneSetupResult& result) {
  const std::string completedAt = FormatRFC3339Seconds(clock.Now());
  Result<SortedJSON> cloud =
      bus::completeKestruneSetup(ctx, client, request.BaseURL, completedAt, request.AttemptID,
                                 approved, files.Projection, request.Runtime);
  if (!cloud) {
    bus::emitKestruneSetupTelemetry(ctx, &client, request.BaseURL, bus::kKestruneLocalSetupFinished,
                                    {{"setup_attempt_id", request.AttemptID},
                                     {"bot_slug", approved.BotSlug},
                                     {"outcome", "failed"},
                                     {"failure_code", "complete_failed"},
                                     {"cli_version", std::string(version)}});
    return Fail(cloud.error());
  }

  result.Bot = files.Entry.Name;
  result.Handle = files.Entry.Handle;
  result.ProfilePath = files.ProfilePath;
  result.RegistryPath = bus::KestruneRegistryPath(request.KestruneHome);
  result.BrainPath = files.Projection.BrainPath;
  result.BrainRelativePath = files.Projection.RelativePath;
  result.SyncRoot = files.Projection.Root;
  result.SetupGeneration = approved.SetupGeneration;
  result.CloudSetup = std::move(*cloud);
  prepareKestruneSetupOrientation(result, request.Paths, files.Entry, request.BaseURL,
                                  files.Projection);

  if (request.Flags.JSON) return printJSON(cli.out, kestruneSetupResultJSON(result));
  cli.out << formatKestruneSetupHumanOutput(result);
  cli.out.flush();
  if (!cli.out) return Fail("write output failed");
  return Ok();
}

}  // namespace

Status runKestruneSetup(CommandEnv& cli, const std::vector<std::string>& args) {
  CommandServiceHost serviceHost(cli.env);
  return runKestruneSetupWith(cli, args, serviceHost, SystemClock());
}

Status runKestruneSetupWith(CommandEnv& cli, const std::vector<std::string>& args,
                            service::ServiceHost& serviceHost, const Clock& clock) {
  Result<kestruneSetupRequest> request = checkKestruneSetupRequest(cli, args);
  if (!request) return Fail(request.error());
  const std::string version(kProgramVersion);
  if (Status ready = checkKestruneSetupPrerequisite(*request, version); !ready) return ready;

  // From the approval on, everything runs under the setup deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), request->Flags.Timeout);
  ScopedCancel cancelLater(cancel);
  std::shared_ptr<const bus::KestruneHTTPClient> client =
      bus::newKestruneHTTPClient(bus::kKestruneSetupRequestLimit, request->Network);
  Result<bus::kestruneSetupPollResponse> approved =
      approveKestruneSetup(ctx, cli, *client, *request, version);
  if (!approved) return Fail(approved.error());
  Result<kestruneSetupFiles> files = writeKestruneSetupFiles(ctx, *request, *approved);
  if (!files) return Fail(files.error());
  kestruneSetupResult result;
  if (Status refreshed = refreshKestruneSetupDaemon(ctx, cli, *request, serviceHost, clock, result);
      !refreshed) {
    return refreshed;
  }
  return completeKestruneSetupRun(ctx, cli, *client, *request, *approved, *files, clock, version,
                                  result);
}

}  // namespace vantle::cmd
