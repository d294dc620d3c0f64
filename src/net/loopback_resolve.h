// Loopback addresses and the resolution that pins a plain-http connection to
// them: a host reached without TLS must be this machine and nothing else.
#ifndef VANTLE_NET_LOOPBACK_RESOLVE_H_
#define VANTLE_NET_LOOPBACK_RESOLVE_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle {

// Resolves a host name (never an IP literal) to numeric addresses, IPv4 in
// dotted form and IPv6 in its compressed form without brackets. An empty list
// or an error both mean the host has no usable address.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo, stream sockets, any family). Blocks the
// calling thread for as long as the lookup takes.
HostResolver SystemHostResolver();

// True when text is an IPv4 address in 127.0.0.0/8, the IPv6 address ::1, or
// an IPv4-mapped IPv6 form of the former. Only strict numeric forms count
// ("127.1" and zoned IPv6 addresses do not).
bool isLoopbackIP(std::string_view text);
// True when text is a numeric IPv4 or IPv6 address (no brackets, no zone).
bool isIPLiteral(std::string_view text);

// "plain http is only allowed to loopback addresses": the refusal of a host
// that is, or resolves to, anything but loopback addresses.
const Error& ErrNotLoopbackHost();

// The addresses to connect to for host (brackets already removed): an IP
// literal must itself be loopback and is returned alone; a name is resolved
// with resolver and every address must be loopback. A failed lookup, no
// address, or any address elsewhere gives ErrNotLoopbackHost().
Result<std::vector<std::string>> ResolveLoopbackOnly(const HostResolver& resolver,
                                                     std::string_view host);

}  // namespace vantle

#endif  // VANTLE_NET_LOOPBACK_RESOLVE_H_
