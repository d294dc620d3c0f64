#include "net/network_settings.h"

namespace vantle {

NetworkSettings DefaultNetworkSettings() {
  return NetworkSettings{ProcessEnvironmentLookup(), SystemHostResolver(), TLSSettings{}};
}

Result<ConnectionPlan> PlanConnection(const NetworkSettings& settings, std::string_view scheme,
                                      std::string_view host, int port) {
  ConnectionPlan plan;
  if (scheme == "http") {
    Result<std::vector<std::string>> addrs = ResolveLoopbackOnly(settings.Resolver, host);
    if (!addrs) return Fail(addrs.error());
    plan.PinnedAddresses = std::move(*addrs);
    return plan;
  }
  if (scheme == "https") {
    const EnvironmentLookup env =
        settings.Environment ? settings.Environment : ProcessEnvironmentLookup();
    Result<std::optional<std::string>> proxy = ChooseProxy(env, scheme, host, port);
    if (!proxy) return Fail(proxy.error());
    plan.Proxy = std::move(*proxy);
    return plan;
  }
  return Fail("unsupported url scheme");
}

}  // namespace vantle
