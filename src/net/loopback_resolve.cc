/*
 * Checks whether text is a numeric loopback address, and resolves hosts for plain-http connections
 * so that only loopback addresses come back. parseIP is the one parser behind isIPLiteral and
 * isLoopbackIP. ResolveLoopbackOnly uses them to accept an IP literal as it is, or to check every
 * address a HostResolver returns. SystemHostResolver is the getaddrinfo resolver, and every
 * refusal is the single ErrNotLoopbackHost error.
 */
#include "net/loopback_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace vantle {
namespace {

// Parses text as IPv4 (into v4) or IPv6 (into v6); 4, 6 or 0 when neither.
int parseIP(std::string_view text, in_addr& v4, in6_addr& v6) {
  // Text longer than INET6_ADDRSTRLEN cannot be an address, so it is refused before the copy;
  // inet_pton needs a NUL-terminated string, which the view may not be.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return 0;
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return 4;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return 6;
  return 0;
}

}  // namespace

bool isIPLiteral(std::string_view text) {
  in_addr v4{};
  in6_addr v6{};
  return parseIP(text, v4, v6) != 0;
}

bool isLoopbackIP(std::string_view text) {
  in_addr v4{};
  in6_addr v6{};
  switch (parseIP(text, v4, v6)) {
    case 4:
      // The first octet is the top byte in host order, so 127.x.y.z matches whatever the other
      // three octets are.
      return (ntohl(v4.s_addr) >> 24) == 127;
    case 6:
      if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
      return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    default:
      return false;
  }
}

const Error& ErrNotLoopbackHost() {
  // Built once and never destroyed, so the reference stays valid for the program's whole life.
  static const Error* e = new Error("plain http is only allowed to loopback addresses");
  return *e;
}

HostResolver SystemHostResolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return Fail(std::string("host lookup failed: ") + ::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* addr = nullptr;
      if (ai->ai_family == AF_INET) {
        addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (::inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
      std::string text(buf);
      bool seen = false;
      // Duplicate addresses are dropped, and the order getaddrinfo gave is kept.
      for (const std::string& s : out) seen = seen || s == text;
      if (!seen) out.push_back(std::move(text));
    }
    ::freeaddrinfo(list);
    return out;
  };
}

Result<std::vector<std::string>> ResolveLoopbackOnly(const HostResolver& resolver,
                                                     std::string_view host) {
  if (isIPLiteral(host)) {
    // A literal is never handed to the resolver: it is accepted or refused on its own value.
    if (!isLoopbackIP(host)) return Fail(ErrNotLoopbackHost());
    return std::vector<std::string>{std::string(host)};
  }
  if (host.empty() || !resolver) return Fail(ErrNotLoopbackHost());
  Result<std::vector<std::string>> addrs = resolver(std::string(host));
  // A failed lookup and an empty answer both become the loopback refusal, not the resolver's own
  // error.
  if (!addrs || addrs->empty()) return Fail(ErrNotLoopbackHost());
  for (const std::string& a : *addrs) {
    if (!isLoopbackIP(a)) return Fail(ErrNotLoopbackHost());
  }
  return addrs;
}

}  // namespace vantle
