// The network settings every outgoing connection of one client shares (where
// proxy variables are read, how plain-http hosts are resolved, the TLS
// setting), and the plan of one connection made from them.
#ifndef VANTLE_NET_NETWORK_SETTINGS_H_
#define VANTLE_NET_NETWORK_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/loopback_resolve.h"
#include "net/proxy_choice.h"
#include "net/tls_settings.h"

namespace vantle {

struct NetworkSettings {
  EnvironmentLookup Environment;  // the proxy variables (ChooseProxy)
  HostResolver Resolver;          // names of plain-http hosts (ResolveLoopbackOnly)
  TLSSettings TLS;
};

// The process environment, the system resolver and the system's roots.
NetworkSettings DefaultNetworkSettings();

// How one connection is made.
struct ConnectionPlan {
  // The proxy URL to go through; nullopt for a direct connection.
  std::optional<std::string> Proxy;
  // For plain http: the only addresses the host may be reached at (all
  // loopback); empty for TLS connections, which resolve as usual.
  std::vector<std::string> PinnedAddresses;
};

// The plan for scheme ("http" or "https"; callers map "ws" and "wss" to them),
// host (no brackets) and port. Plain http carries credentials in clear, so it
// never goes through a proxy and must reach loopback addresses only: the host
// is resolved here and refused with ErrNotLoopbackHost() unless every address
// is loopback. https takes its proxy from ChooseProxy (its error unchanged).
// Any other scheme: "unsupported url scheme".
Result<ConnectionPlan> PlanConnection(const NetworkSettings& settings, std::string_view scheme,
                                      std::string_view host, int port);

}  // namespace vantle

#endif  // VANTLE_NET_NETWORK_SETTINGS_H_
