/*
 * Implements the local bus commands: init, health, daemon health, repair, the foreground daemon
 * run and the session hand-over. Each entry point parses its flags with a FlagSet and resolves the
 * bus paths from --home and the environment. It then either works on the store directly (init,
 * health, dry-run repair) or calls the daemon over its socket (daemon health, real repair). Stores
 * opened here are closed by StoreCloser on every return path. runBusRun caps the heap arenas and
 * keeps the daemon and the library sync worker running until SIGINT or SIGTERM.
 */
#include "cmd/bus_commands.h"

#include <chrono>
#include <memory>
#include <optional>

#include "base/build_settings.h"
#include "base/flags.h"
#include "base/heap_memory.h"
#include "base/json.h"
#include "base/patterns.h"
#include "cloud/http_notification_client.h"
#include "cmd/daemon_client.h"
#include "cmd/identity.h"
#include "cmd/output.h"
#include "cmd/signal_context.h"
#include "cmd/sync_worker_wiring.h"
#include "daemon/daemon.h"
#include "daemon/daemon_start.h"
#include "daemon/repair.h"
#include "home/capability.h"
#include "net/http_client.h"
#include "session/session_exec.h"
#include "session/tmux_timings.h"
#include "store/store.h"
#include "sync/sync_worker.h"

namespace vantle::cmd {
namespace {

using namespace std::chrono_literals;

// The socket protocol version that `bus health` reports.
constexpr int kProtocolVersion = 1;
// Deadlines of the daemon calls made here.
constexpr Duration kDaemonHealthTimeout = 5s;
constexpr Duration kRepairTimeout = 30s;
// The malloc arenas the daemon process may use.
constexpr int kDaemonHeapArenas = 2;

// Closes the store when the command ends, whatever way it ends.
struct StoreCloser {
  // Holds a reference, so a pointer reset or moved after construction is seen at destruction; a
  // null pointer is skipped.
  std::unique_ptr<bus::Store>& store;
  ~StoreCloser() {
    // The close status is discarded, because a destructor has no way to report it.
    if (store) (void)store->Close();
  }
};

// A flag set with only --home; parses args and leaves the positionals in fs.
Result<std::string> parseHomeOnly(FlagSet& fs, const std::vector<std::string>& args) {
  std::string home;
  fs.StringVar(&home, "home", "", kHomeUsage);
  // Parse stops at the first positional, so flags after it are not read, as the init test shows;
  // the positionals stay in fs for the caller to check or ignore.
  if (Status parsed = fs.Parse(args); !parsed) return Fail(parsed.error());
  return home;
}

// Lets a cancellation from StartDaemon or Close count as a normal stop rather than a failure.
bool isCancellation(const Error& err) { return err.Is(ErrContextCanceled()); }

// The work of `bus init` for the --home text.
Status initBus(CommandEnv& cli, std::string_view home) {
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  // OpenStore builds a missing store, unlike the OpenExistingStore that health and repair use; the
  // test shows init creating the home directories and history file.
  Result<std::unique_ptr<bus::Store>> opened = bus::OpenStore(*paths);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<bus::Store> store = std::move(*opened);
  StoreCloser closer{store};

  // An existing owner.cap is kept: created is true only on the first init, and the token file
  // stays the same on later runs.
  Result<bus::OwnerCapabilityFile> owner = bus::EnsureOwnerCapability(*paths);
  if (!owner) return Fail(owner.error());
  Result<int> version = store->SchemaVersion();
  if (!version) return Fail(version.error());

  // SortedJSON prints keys sorted, so the order of these assignments does not change the output.
  SortedJSON out = SortedJSON::object();
  out["history_path"] = paths->History;
  out["home"] = paths->Home;
  out["ok"] = true;
  out["owner_capability_new"] = owner->created;
  out["owner_capability_path"] = owner->path;
  out["schema_version"] = *version;
  out["socket_path"] = paths->Socket;
  return printJSON(cli.out, out);
}

// The work of `daemon health` for the --home text.
Status daemonSocketHealth(CommandEnv& cli, std::string_view home) {
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  // The health call sends no auth and no params, and only the result is printed, without the
  // response envelope.
  return callSocketResultAndPrint(cli, Context::Background(), "health", std::nullopt, std::nullopt,
                                  kDaemonHealthTimeout, *paths);
}

// Runs the daemon until run ends; a cancellation at start or close is a clean stop.
Status runDaemonWithContext(CommandEnv& cli, const Context& run, std::string_view home,
                            std::string_view kestruneHome, Duration pollInterval,
                            Duration submitDelay) {
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());

  bus::DaemonOptions options;
  options.NotificationPollersEnabled = true;
  options.Paths = *paths;
  options.Version = std::string(kProgramVersion);
  options.KestruneHome = std::string(kestruneHome);
  // The notification API client, whose proxy variables are the command's.
  NetworkSettings network = DefaultNetworkSettings();
  // Captures a copy of cli.env, so the client looks up proxy variables in the command's
  // environment after this function returns.
  network.Environment = [env = cli.env](std::string_view name) { return env.Get(name); };
  options.NotificationClient = bus::NewVersionedHTTPNotificationClient(
      kProgramVersion, std::make_shared<const HTTPClient>(std::move(network)));
  options.TmuxPollInterval = pollInterval;
  options.TmuxSubmitDelay = submitDelay;

  Result<std::shared_ptr<bus::Daemon>> daemon = bus::StartDaemon(run, std::move(options));
  if (!daemon) {
    // A start cut short by a run context that has already ended, such as a signal during start-up,
    // counts as success.
    if (isCancellation(daemon.error()) && run.Done()) return Ok();
    return Fail(daemon.error());
  }
  // The library sync worker runs beside the daemon on the run context; its
  // tasks end with the process and are not awaited.
  sync::startSyncWorker(run, *paths, daemonSyncWorkerDeps());
  // Blocks until the signal context ends; the daemon is closed only after that.
  run.Wait();
  Status closed = bus::Close(**daemon);
  // Close errors other than cancellation are returned; on SIGTERM the test sees exit 0 with empty
  // stderr.
  if (!closed && !isCancellation(closed.error())) return closed;
  return Ok();
}

// Runs the daemon under a run context that the first SIGINT or SIGTERM ends.
Status runDaemon(CommandEnv& cli, std::string_view home, std::string_view kestruneHome,
                 Duration pollInterval, Duration submitDelay) {
  // A daemon serving bursts of connections from many threads would otherwise
  // grow one malloc arena per thread (up to eight per core) and keep them.
  LimitHeapArenas(kDaemonHeapArenas);
  // SignalContext ends its context on the first SIGINT or SIGTERM; the test sends three signals in
  // a row and still sees a clean exit.
  SignalContext signals(Context::Background());
  return runDaemonWithContext(cli, signals.context(), home, kestruneHome, pollInterval,
                              submitDelay);
}

}  // namespace

// Positionals are left unread here, so `bus init extra` succeeds but ignores any flags after
// "extra".
Status runBusInit(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle bus init", cli.err);
  Result<std::string> home = parseHomeOnly(fs, args);
  if (!home) return Fail(home.error());
  return initBus(cli, *home);
}

Status runBusHealth(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle bus health", cli.err);
  Result<std::string> home = parseHomeOnly(fs, args);
  if (!home) return Fail(home.error());
  return health(cli, *home);
}

// Creates nothing: a store that is not initialized is reported as initialized false with
// schema_version null, and any other open failure is returned as an error.
Status health(CommandEnv& cli, std::string_view home) {
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());

  SortedJSON out = SortedJSON::object();
  out["history_path"] = paths->History;
  out["home"] = paths->Home;
  out["ok"] = true;
  out["protocol_version"] = kProtocolVersion;
  out["socket_path"] = paths->Socket;
  out["version"] = std::string(kProgramVersion);

  Result<std::unique_ptr<bus::Store>> opened = bus::OpenExistingStore(*paths);
  if (!opened) {
    if (!opened.error().Is(bus::ErrStoreNotInitialized())) return Fail(opened.error());
    out["initialized"] = false;
    out["schema_version"] = nullptr;
    return printJSON(cli.out, out);
  }
  std::unique_ptr<bus::Store> store = std::move(*opened);
  StoreCloser closer{store};
  Result<int> version = store->SchemaVersion();
  if (!version) return Fail(version.error());
  out["initialized"] = true;
  out["schema_version"] = *version;
  return printJSON(cli.out, out);
}

Status runDaemonHealth(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle daemon health", cli.err);
  Result<std::string> home = parseHomeOnly(fs, args);
  if (!home) return Fail(home.error());
  // Positionals are rejected here but ignored by bus init and bus health.
  if (!fs.Args().empty()) return Fail("daemon health does not accept positional arguments");
  return daemonSocketHealth(cli, *home);
}

Status repair(CommandEnv& cli, const std::vector<std::string>& args) {
  // The flag set is named for messages repair even when reached as bus repair, so its usage text
  // names messages repair in both cases.
  FlagSet fs("vantle messages repair", cli.err);
  std::string home, messageID, opID;
  bool dryRun = false;
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.BoolVar(&dryRun, "dry-run", false, "report repair actions without mutating");
  fs.StringVar(&messageID, "message-id", "", "target a single local message id");
  fs.StringVar(&opID, "op-id", "", "target a single pending operation id");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  if (!fs.Args().empty()) return Fail("messages repair does not accept positional arguments");
  // Both ids are checked against their patterns before any path is resolved, so a bad id fails
  // without touching the home.
  if (!messageID.empty() && !MatchesWhole(Patterns().messageIDPattern, messageID)) {
    return Fail("invalid message_id");
  }
  if (!opID.empty() && !MatchesWhole(Patterns().operationIDPattern, opID)) {
    return Fail("invalid op_id");
  }

  Result<bus::Paths> paths = resolveCLIPaths(cli.env, home);
  if (!paths) return Fail(paths.error());
  Result<std::unique_ptr<bus::Store>> opened = bus::OpenExistingStore(*paths);
  if (!opened) {
    if (!opened.error().Is(bus::ErrStoreNotInitialized())) return Fail(opened.error());
    // Only a dry run accepts a missing store, reporting no actions; a real repair fails with "bus
    // is not initialized".
    if (!dryRun) return Fail("bus is not initialized");
    SortedJSON out = SortedJSON::object();
    out["actions"] = SortedJSON::array();
    out["dry_run"] = true;
    out["initialized"] = false;
    out["ok"] = true;
    return printJSON(cli.out, out);
  }
  std::unique_ptr<bus::Store> store = std::move(*opened);

  if (dryRun) {
    // The dry run reads the store in this process but still requires owner auth, so a managed
    // session is refused. The auth check comes after the missing-store branch, so a home without a
    // store never checks the environment.
    StoreCloser closer{store};
    Result<bus::SocketAuth> auth = ownerOnlyAuth(cli.env, "", *paths);
    if (!auth) return Fail(auth.error());
    Result<std::vector<bus::RepairAction>> actions =
        bus::BusRepairDryRunWithFilter(Context::Background(), *store, messageID, opID, *paths);
    if (!actions) return Fail(actions.error());
    // OrderedJSON keeps insertion order, which here is also alphabetical, matching the sorted
    // output elsewhere.
    OrderedJSON out = OrderedJSON::object();
    out["actions"] = bus::repairActionsJSON(*actions);
    out["dry_run"] = true;
    out["initialized"] = true;
    out["ok"] = true;
    return printJSON(cli.out, out);
  }

  // The store was opened only to confirm that the bus is initialized; it is closed and released
  // before the daemon is asked to repair.
  Status closed = store->Close();
  store.reset();
  if (!closed) return closed;
  Result<bus::SocketAuth> auth = ownerOnlyAuth(cli.env, "", *paths);
  if (!auth) return Fail(auth.error());
  SortedJSON params = SortedJSON::object();
  // dry_run false is always sent, while empty ids are left out of the params.
  params["dry_run"] = false;
  bus::putString(params, "message_id", messageID);
  bus::putString(params, "op_id", opID);
  return callSocketResultAndPrint(cli, Context::Background(), "messages.repair", *auth, params,
                                  kRepairTimeout, *paths);
}

Status runBusRun(CommandEnv& cli, const std::vector<std::string>& args) {
  FlagSet fs("vantle bus run", cli.err);
  std::string home, kestruneHome;
  Duration pollInterval{0}, submitDelay{0};
  fs.StringVar(&home, "home", "", kHomeUsage);
  fs.StringVar(&kestruneHome, "kestrune-home", "", kKestruneHomeUsage);
  fs.DurationVar(&pollInterval, "tmux-poll-interval", bus::DefaultTmuxPollInterval(),
                 "tmux runtime liveness poll interval (or VANTLE_TMUX_POLL_INTERVAL)");
  fs.DurationVar(&submitDelay, "tmux-submit-delay", bus::DefaultTmuxSubmitDelay(),
                 "delay between tmux text injection and Enter submission (or "
                 "VANTLE_TMUX_SUBMIT_DELAY)");
  if (Status parsed = fs.Parse(args); !parsed) return parsed;
  return runDaemon(cli, home, kestruneHome, pollInterval, submitDelay);
}

Status runSessionExec(CommandEnv& cli, const std::vector<std::string>& args) {
  // Exactly two positionals are needed; an unknown session comes back as "invalid managed
  // session", as the test shows.
  if (args.size() != 2) return Fail("usage: vantle session-exec <session-id> <generation>");
  Result<bus::Paths> paths = resolveCLIPaths(cli.env, "");
  if (!paths) return Fail(paths.error());
  // Returns only when the hand-over to the session's runtime failed.
  return bus::ExecManagedSession(args[0], args[1], *paths);
}

}  // namespace vantle::cmd
