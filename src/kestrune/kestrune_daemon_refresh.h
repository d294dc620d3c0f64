// What Kestrune setup asks of the local daemon once the bot's files are
// written: a health probe, whether that health advertises the multi-line
// setup orientation (installing or refreshing the daemon service when it does
// not), and a reload of the agent profiles and the bot registry.
#ifndef VANTLE_KESTRUNE_KESTRUNE_DAEMON_REFRESH_H_
#define VANTLE_KESTRUNE_KESTRUNE_DAEMON_REFRESH_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/sleep_context.h"
#include "home/paths.h"
#include "proto/protocol.h"
#include "service/service_host.h"

namespace vantle::bus {

// The outcome of one health probe.
struct kestruneDaemonHealthResult {
  bool connected = false;             // a reply with ok true came back
  std::optional<OrderedJSON> health;  // the reply's result; the whole reply when ok was false
  std::string error;                  // the transport error or the reply's error; "" on success
};

// One `health` request without auth or params, bounded by 3 s and by ctx: a
// transport error gives (false, absent, its text); a reply with ok false gives
// (false, the whole reply, "code: message", the message alone without a code,
// or "socket operation failed" without an error object); otherwise (true, the
// result, "").
kestruneDaemonHealthResult kestruneDaemonHealth(const Context& ctx, const Paths& paths);

// True when health is an object whose "features" object holds
// "kestrune_setup_orientation" as true, or as a text that, trimmed and in
// lower case, is neither "", "0" nor "false". Anything else is false.
bool kestruneDaemonSupportsSetupOrientation(const OrderedJSON& health);

// The outcome of the orientation check; JSON keys in field order.
struct kestruneSetupDaemonOrientation {
  bool Supported = false;                    // "supported": health advertises the orientation
  bool Refreshed = false;                    // "refreshed": the service was installed or refreshed
  std::string Warning;                       // "warning", left out when empty
  std::optional<OrderedJSON> InitialHealth;  // "initial_health", left out when absent
  std::string InitialError;                  // "initial_error", left out when empty
  std::optional<OrderedJSON> Health;         // "health", left out when absent
  std::optional<SortedJSON> InstallResult;   // "install_result", left out when absent
};
OrderedJSON ToJSON(const kestruneSetupDaemonOrientation& orientation);

// The daemon health probe (kestruneDaemonHealth in the program).
using kestruneHealthProbeFunc =
    std::function<kestruneDaemonHealthResult(const Context& ctx, const Paths& paths)>;

// What the orientation check reaches outside: the service manager the daemon
// service's install goes through, the clock of its wait, and the probe and the
// pause between probes (replaceable for tests).
struct kestruneDaemonRefresh {
  service::ServiceHost& serviceHost;
  const Clock& clock;
  kestruneHealthProbeFunc healthProbe = kestruneDaemonHealth;
  // Waits a pause; false when ctx ended first.
  std::function<bool(const Context& ctx, Duration d)> sleep = sleepWithContext;
};

// Makes sure the running daemon can deliver the setup orientation; never
// fails. A first probe that connects and advertises it ends the check.
// Otherwise the service is installed (service::busInstall on
// refresh.serviceHost with the Vantle home of paths, kestruneHome, the
// default executable, no dry run); a failed install leaves Refreshed false
// with the warning "... (automatic daemon refresh failed: <error>). ...". After
// an install the daemon is probed again at once and then every 250 ms until
// it advertises the orientation or 10 s have passed on refresh.clock (warning
// naming the last probe error), or until ctx ends (warning naming ctx's
// error). Every record without Supported carries a warning.
kestruneSetupDaemonOrientation ensureKestruneSetupOrientationDaemon(
    const Context& ctx, std::string_view kestruneHome, const Paths& paths,
    const kestruneDaemonRefresh& refresh);

// The outcome of a profile reload.
struct kestruneProfileReload {
  std::optional<OrderedJSON> result;  // the reply's result; the whole reply when ok was false
  std::string error;                  // "" when the daemon reloaded without a problem
};

// Sends `reload-profiles` with owner (the owner identity the command took,
// whose error becomes the text) and {"kestrune_home": kestruneHome} (left out
// when empty), bounded by 10 s and by ctx. A transport error gives (absent,
// its text); a reply with ok false gives (the whole reply, its error text as
// kestruneDaemonHealth builds it); otherwise (the result,
// kestruneProfileReloadError of it).
kestruneProfileReload reloadKestruneProfiles(const Context& ctx, const Result<SocketAuth>& owner,
                                             std::string_view kestruneHome, const Paths& paths);

// The problems a reload result reports as one text; "" when it reports none.
// A result that does not read as a reload result gives "daemon profile reload
// returned an unreadable result"; otherwise "daemon profile reload reported
// N error(s): " and each error's trimmed "code: message" (or the one of them
// that is set) joined by "; ", leaving out errors with neither; without any
// such part the text ends after "error(s)".
std::string kestruneProfileReloadError(const std::optional<OrderedJSON>& result);

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_DAEMON_REFRESH_H_
