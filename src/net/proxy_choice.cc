#include "net/proxy_choice.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/url.h"
#include "net/loopback_resolve.h"

namespace vantle {
namespace {

// An address as 16 bytes, IPv4 in its IPv4-mapped form, so that both
// families compare and mask alike.
using IP16 = std::array<unsigned char, 16>;

std::optional<IP16> parseIP16(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IP16 ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

// One NO_PROXY entry.
struct NoProxyEntry {
  enum Kind { kAll, kIP, kCIDR, kDomain } kind = kAll;
  IP16 ip{};
  int prefixBits = 0;      // kCIDR, over the 16-byte form
  std::string domain;      // kDomain: always starts with "."
  bool matchHost = false;  // kDomain: the domain itself matches too
  std::string port;        // kIP, kDomain: "" for any port
};

std::optional<NoProxyEntry> parseCIDR(std::string_view p) {
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = p.substr(0, slash);
  std::string_view bits = p.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  std::optional<IP16> ip = parseIP16(addr);
  if (!ip) return std::nullopt;
  const bool v4 = addr.find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  NoProxyEntry e;
  e.kind = NoProxyEntry::kCIDR;
  e.ip = *ip;
  e.prefixBits = v4 ? n + 96 : n;
  return e;
}

bool cidrContains(const NoProxyEntry& e, const IP16& ip) {
  for (int bit = 0; bit < e.prefixBits; ++bit) {
    int byte = bit / 8;
    unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((e.ip[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when p has no such form.
bool splitHostPort(std::string_view p, std::string_view& host, std::string_view& port) {
  if (p.starts_with("[")) {
    size_t close = p.find(']');
    if (close == std::string_view::npos || close + 1 >= p.size() || p[close + 1] != ':') {
      return false;
    }
    host = p.substr(1, close - 1);
    port = p.substr(close + 2);
    return true;
  }
  size_t colon = p.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (p.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  host = p.substr(0, colon);
  port = p.substr(colon + 1);
  return true;
}

std::vector<NoProxyEntry> parseNoProxy(std::string_view value) {
  std::vector<NoProxyEntry> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string entry = ASCIILower(TrimASCIISpace(value.substr(0, comma)));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {NoProxyEntry{}};
    if (std::optional<NoProxyEntry> cidr = parseCIDR(entry)) {
      out.push_back(*cidr);
      continue;
    }
    std::string_view host = entry;
    std::string_view port;
    if (std::string_view h, p; splitHostPort(entry, h, p)) {
      if (h.empty()) continue;
      host = h;
      port = p;
    }
    if (std::optional<IP16> ip = parseIP16(host)) {
      NoProxyEntry e;
      e.kind = NoProxyEntry::kIP;
      e.ip = *ip;
      e.port = std::string(port);
      out.push_back(e);
      continue;
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty()) continue;
    NoProxyEntry e;
    e.kind = NoProxyEntry::kDomain;
    e.port = std::string(port);
    if (host.front() != '.') {
      e.matchHost = true;
      e.domain = "." + std::string(host);
    } else {
      e.domain = std::string(host);
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool useProxy(std::string_view noProxy, const std::string& host, const std::string& port) {
  if (host == "localhost" || isLoopbackIP(host)) return false;
  std::optional<IP16> ip = parseIP16(host);
  for (const NoProxyEntry& e : parseNoProxy(noProxy)) {
    switch (e.kind) {
      case NoProxyEntry::kAll:
        return false;
      case NoProxyEntry::kCIDR:
        if (ip && cidrContains(e, *ip)) return false;
        break;
      case NoProxyEntry::kIP:
        if (ip && *ip == e.ip && (e.port.empty() || e.port == port)) return false;
        break;
      case NoProxyEntry::kDomain:
        if ((host.ends_with(e.domain) || (e.matchHost && host == e.domain.substr(1))) &&
            (e.port.empty() || e.port == port)) {
          return false;
        }
        break;
    }
  }
  return true;
}

std::string firstSet(const EnvironmentLookup& env, std::string_view upper, std::string_view lower) {
  std::string v = env(upper);
  if (!v.empty()) return v;
  return env(lower);
}

}  // namespace

EnvironmentLookup ProcessEnvironmentLookup() {
  return [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

const Error& ErrInvalidProxyAddress() {
  static const Error* e = new Error("invalid proxy address");
  return *e;
}

Result<std::optional<std::string>> ChooseProxy(const EnvironmentLookup& env,
                                               std::string_view scheme, std::string_view host,
                                               int port) {
  std::string proxy;
  if (scheme == "https") {
    proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::optional<std::string>();
  if (!useProxy(firstSet(env, "NO_PROXY", "no_proxy"), ASCIILower(host), std::to_string(port))) {
    return std::optional<std::string>();
  }
  std::optional<URLParts> parts = ParseURL(proxy);
  if (parts && !parts->scheme.empty() && !parts->host.empty()) return std::optional(proxy);
  std::string withScheme = "http://" + proxy;
  parts = ParseURL(withScheme);
  if (parts && !parts->host.empty()) return std::optional(withScheme);
  return Fail(ErrInvalidProxyAddress());
}

}  // namespace vantle
