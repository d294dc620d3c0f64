#include "base/url.h"

namespace vantle {

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every "%" starts two hex digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// ASCII bytes a host may hold as they are.
bool hostByteAllowed(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

bool userinfoByteAllowed(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host with its port, decoded; nullopt when it is malformed.
std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  std::string decoded;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || unhex(host[i + 1]) < 0 || unhex(host[i + 2]) < 0) {
        return std::nullopt;
      }
      // Only "%25" and escapes of non-ASCII bytes are allowed in a host.
      int hi = unhex(host[i + 1]);
      if (hi < 8 && host.substr(i, 3) != "%25") return std::nullopt;
      decoded.push_back(static_cast<char>(hi * 16 + unhex(host[i + 2])));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostByteAllowed(c)) return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

}  // namespace

void AppendPercentEscaped(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string EscapeURLHost(std::string_view host) {
  std::string out;
  for (char c : host) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 || c == '%') {
      AppendPercentEscaped(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// What parseURLText reads: the parts, and the path of raw (or its opaque
// part, or the bare path) as a view into raw, the query and fragment cut.
// The position of the ":" that ends the scheme text starts with (a letter,
// then letters, digits, "+", "-" or "."); npos when it starts with none.
size_t schemeColon(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0 ? i : std::string_view::npos;
  }
  return std::string_view::npos;
}

struct parsedURLText {
  URLParts parts;
  std::string_view path;
};

std::optional<parsedURLText> parseURLText(std::string_view raw) {
  for (char c : raw) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  URLParts parts;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (rest.starts_with(":")) return std::nullopt;  // missing scheme
  if (size_t colon = schemeColon(rest); colon != std::string_view::npos) {
    for (char s : rest.substr(0, colon)) {
      parts.scheme.push_back((s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s);
    }
    rest = rest.substr(colon + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("/")) {
    // An opaque form ("host:port" reads as a scheme) or a bare path: no host.
    return parsedURLText{parts, rest};
  }
  if (rest.starts_with("//") && (!parts.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path =
        authority.substr(slash == std::string_view::npos ? authority.size() : slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!userinfoByteAllowed(c)) return std::nullopt;
      }
      if (!validEscapes(userinfo)) return std::nullopt;
      parts.hasUserinfo = true;
      authority = authority.substr(at + 1);
    }
    std::optional<std::string> host = parseHost(authority);
    if (!host) return std::nullopt;
    parts.host = *host;
    rest = path;
  }
  if (!validEscapes(rest)) return std::nullopt;
  return parsedURLText{parts, rest};
}

// A letter, a digit, "-", ".", "_" or "~".
bool isHostNameByte(char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// ":" and one to five digits, or nothing.
bool isShortPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.size() < 2 || port.size() > 6 || port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A host name or an IPv4 address, maybe empty: unreserved bytes, non-ASCII
// bytes and escapes of non-ASCII bytes.
bool isPlainHostName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || unhex(name[i + 1]) < 8 || unhex(name[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !isHostNameByte(c)) return false;
  }
  return true;
}

// "[", an IPv6 address (hex digits, ":" and "." with at least one ":"),
// optionally "%25" and a zone of unreserved bytes, and "]".
bool isBracketedIPv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  std::string_view address = host.substr(1, host.size() - 2);
  if (size_t zone = address.find("%25"); zone != std::string_view::npos) {
    std::string_view name = address.substr(zone + 3);
    if (name.empty()) return false;
    for (char c : name) {
      if (!isHostNameByte(c)) return false;
    }
    address = address.substr(0, zone);
  }
  if (address.find(':') == std::string_view::npos) return false;
  for (char c : address) {
    if (unhex(c) < 0 && c != ':' && c != '.') return false;
  }
  return true;
}

// authority reads exactly as a host (a name, an IPv4 address or a bracketed
// IPv6 address) with at most one port of one to five digits.
bool readsExactlyAsHost(std::string_view authority) {
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    return isBracketedIPv6(authority.substr(0, close + 1)) &&
           isShortPort(authority.substr(close + 1));
  }
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return isPlainHostName(authority);
  return isPlainHostName(authority.substr(0, colon)) && isShortPort(authority.substr(colon));
}

// A byte a URL writer leaves as it is in a path: an unreserved byte, a
// sub-delimiter, ":", "@", "/", "[" or "]".
bool pathByteAllowed(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/[]").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view raw) {
  std::optional<parsedURLText> parsed = parseURLText(raw);
  if (!parsed) return std::nullopt;
  return parsed->parts;
}

std::optional<std::string> WriteURLWithoutQuery(std::string_view raw) {
  std::optional<parsedURLText> parsed = parseURLText(raw);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->path;
  std::string out(raw.substr(0, static_cast<size_t>(path.data() - raw.data())));
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool escape =
        c == '%' && i + 2 < path.size() && unhex(path[i + 1]) >= 0 && unhex(path[i + 2]) >= 0;
    if (pathByteAllowed(c) || escape) {
      out.push_back(c);
    } else {
      AppendPercentEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string URLWithoutUserinfo(std::string_view raw) {
  // Blanks and controls at either end are no part of the URL: a scheme after
  // a leading blank must still be found.
  const auto isPadding = [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f;
  };
  while (!raw.empty() && isPadding(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isPadding(raw.back())) raw.remove_suffix(1);

  const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  const size_t at = raw.rfind('@');
  // Only a scheme followed by "://", or a run of "/" or "\\" the text starts
  // with, shows where an authority starts. Without them a text with an "@"
  // has nothing before it worth keeping: what reads as a scheme may be a user
  // name, and the separators after it the start of a password ("token:/x@h").
  size_t start = 0;
  const size_t colon = schemeColon(raw);
  if (colon != std::string_view::npos &&
      (raw.substr(colon).starts_with("://") ||
       (at == std::string_view::npos && colon + 1 < raw.size() && isSeparator(raw[colon + 1])))) {
    start = colon + 1;
  }
  while (start < raw.size() && isSeparator(raw[start])) ++start;
  // A password may hold an unescaped "/", "?", "#" or "@", so the end of the
  // authority cannot be trusted when an "@" stands anywhere after its start:
  // everything up to the last one goes, whatever it turns out to hold.
  // (What is kept before start holds no "@", so the last one is past it.)
  std::string out(raw.substr(0, start));
  std::string_view rest = raw.substr(at == std::string_view::npos ? start : at + 1);
  // What is left before the path must read exactly as a host with at most a
  // port; anything else (a user and password without an "@", a blank in it)
  // is written as a mark, for it may still be a credential.
  size_t hostEnd = 0;
  while (hostEnd < rest.size() && !isSeparator(rest[hostEnd]) && rest[hostEnd] != '?' &&
         rest[hostEnd] != '#') {
    ++hostEnd;
  }
  if (!readsExactlyAsHost(rest.substr(0, hostEnd))) {
    out += "[redacted]";
    rest.remove_prefix(hostEnd);
  }
  out += rest;
  return out;
}

std::string PathSegmentEscape(std::string_view text) {
  if (text == "." || text == "..") {
    std::string out;
    for (char c : text) AppendPercentEscaped(out, static_cast<unsigned char>(c));
    return out;
  }
  std::string out;
  for (char c : text) {
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      AppendPercentEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace vantle
