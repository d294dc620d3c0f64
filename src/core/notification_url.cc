#include "core/notification_url.h"

#include "base/ascii.h"
#include "base/secret.h"
#include "base/unicode_space.h"
#include "base/url.h"
#include "net/loopback_resolve.h"
#include "store/cloud_ids.h"

namespace vantle::bus {
namespace {

bool isUnreservedURLByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// One path segment: unreserved bytes and the sub-delimiters a segment may
// hold as they are, every other byte as %XX.
std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isUnreservedURLByte(c) || std::string_view("$&+,:;=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      AppendPercentEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// host:port (or [v6]:port) without the port and brackets.
std::string_view hostnameOf(std::string_view hostPort) {
  if (hostPort.starts_with("[")) {
    size_t close = hostPort.find(']');
    return hostPort.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  size_t colon = hostPort.rfind(':');
  return colon == std::string_view::npos ? hostPort : hostPort.substr(0, colon);
}

}  // namespace

const Error& errInvalidNotificationBaseURL() {
  static const Error* e = new Error("invalid notification base url");
  return *e;
}

namespace {

// True for scheme "https" (any case), and for "http" when host (without port
// or brackets) is "localhost", ends in ".localhost" or is a loopback IP
// address (127.0.0.0/8, ::1), compared in lower case. Host names are not
// resolved here.
bool isAllowedNotificationURLScheme(std::string_view scheme, std::string_view host) {
  const std::string s = ASCIILower(scheme);
  if (s == "https") return true;
  if (s != "http") return false;
  const std::string h = ASCIILower(host);
  return h == "localhost" || h.ends_with(".localhost") || isLoopbackIP(h);
}

}  // namespace

Result<std::string> buildNotificationURL(
    std::string_view baseURL, std::string_view endpointPath,
    const std::optional<std::map<std::string, std::string>>& query) {
  const std::string_view raw = TrimUnicodeSpace(baseURL);
  if (raw.empty() ||
      baseURL.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      containsSecretValue(raw)) {
    return Fail(errInvalidNotificationBaseURL());
  }
  std::optional<URLParts> parts = ParseURL(raw);
  if (!parts || parts->scheme.empty() || parts->host.empty() || parts->hasUserinfo) {
    return Fail(errInvalidNotificationBaseURL());
  }
  // ParseURL found "scheme://authority"; split the raw text again for the
  // pieces it only checks.
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 < rest.size()) return Fail(errInvalidNotificationBaseURL());
    rest = rest.substr(0, q);
  }
  rest = rest.substr(parts->scheme.size() + 1);
  if (!rest.starts_with("//")) return Fail(errInvalidNotificationBaseURL());
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!isAllowedNotificationURLScheme(parts->scheme, hostnameOf(parts->host))) {
    return Fail(errInvalidNotificationBaseURL());
  }
  while (path.ends_with("/")) path.remove_suffix(1);

  std::string url = parts->scheme + "://" + std::string(authority) + std::string(path) +
                    std::string(endpointPath);
  if (query && !query->empty()) {
    url += "?";
    bool first = true;
    for (const auto& [key, value] : *query) {
      if (!first) url += "&";
      first = false;
      url += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return url;
}

Result<std::string> buildNotificationClaimURL(std::string_view baseURL, std::string_view claimID,
                                              std::string_view operation) {
  if (!isSafeCloudID("claim", claimID)) return Fail("invalid notification claim id");
  return buildNotificationURL(baseURL, "/agents/me/notifications/claim/" +
                                           pathSegmentEscape(claimID) + "/" +
                                           std::string(operation));
}

}  // namespace vantle::bus
