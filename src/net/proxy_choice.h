// The choice of an HTTP proxy from the environment, made in one place for
// every outgoing connection (HTTP requests and hand-made sockets alike).
#ifndef VANTLE_NET_PROXY_CHOICE_H_
#define VANTLE_NET_PROXY_CHOICE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

// Reads one environment variable; "" when unset.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;

// The process environment, read on every lookup.
EnvironmentLookup ProcessEnvironmentLookup();

// "invalid proxy address": a proxy variable that does not read as a URL. The
// value is never echoed (it may hold a password).
const Error& ErrInvalidProxyAddress();

// The proxy URL for a connection to host (no brackets) and port by scheme
// ("http" or "https", lower case), or nullopt for a direct connection.
//   - HTTPS_PROXY, else https_proxy, for https; HTTP_PROXY, else http_proxy,
//     for http; any other scheme goes direct. An empty value means none.
//   - "localhost" and loopback IP addresses always go direct.
//   - NO_PROXY, else no_proxy: comma-separated entries, "*" for every host;
//     an IP address or CIDR block; a domain ("example.com" covers itself
//     and its subdomains, ".example.com" and "*.example.com" only the
//     subdomains); each optionally with ":port", which must then match.
//   - A value without a scheme or host is read as "http://" and the value.
// The returned URL is the variable's value (or that "http://" form).
Result<std::optional<std::string>> ChooseProxy(const EnvironmentLookup& env,
                                               std::string_view scheme, std::string_view host,
                                               int port);

}  // namespace vantle

#endif  // VANTLE_NET_PROXY_CHOICE_H_
