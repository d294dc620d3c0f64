/*
 * Opens client WebSocket connections. It parses ws and wss URLs, chooses a direct route or an
 * HTTP(S) proxy, makes the TCP and TLS connections and performs the HTTP/1.1 upgrade.
 * OpenWebSocket delegates to openWebSocketUnder, which plans the route, dials, optionally opens a
 * CONNECT tunnel, and then calls handshake. handshake writes the request and checks the reply
 * through ReadHTTPResponseHead, HeaderContainsToken and WebSocketAccept. A ContextWatch aborts the
 * connection if the context ends during these steps, and the reader that consumed the 101 reply is
 * handed to the caller so that bytes buffered past the head are kept.
 */
#include "net/websocket_client.h"

#include <openssl/evp.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/context_watch.h"
#include "base/random.h"
#include "base/url.h"

namespace vantle {
namespace {

// Buffer of each reply reader; bytes it reads past the head stay in it and are not lost.
constexpr size_t kReplyBufferBytes = 4096;
// Together with the line count below, these bound how much a peer can make a reply head consume.
constexpr size_t kMaxHeadLineBytes = 65536;
constexpr size_t kMaxHeadLines = 256;
// Appended to the client key before hashing; any change makes every server's accept value
// mismatch.
constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// host[:port] or [v6][:port] into host and port text; false when malformed.
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  // Bracketed form: "[::1]:9443" gives host "::1" and port "9443"; anything after "]" other than
  // ":port" is malformed.
  if (hostPort.starts_with("[")) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostPort.substr(1, close - 1));
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    port = rest.empty() ? std::string() : std::string(rest.substr(1));
    return true;
  }
  // Split at the last colon: "api.test:8080" gives "api.test" and "8080"; with no colon, npos
  // keeps the whole text as host and the port empty.
  const size_t colon = hostPort.rfind(':');
  host = std::string(hostPort.substr(0, colon));
  port = colon == std::string_view::npos ? std::string() : std::string(hostPort.substr(colon + 1));
  return true;
}

// A port text: empty gives fallback; else 1 to 65535 in digits; 0 when invalid.
int portOf(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  // More than five characters cannot be a valid port and keeps the digit loop within int; "99999"
  // passes here but fails the range check, and "0" gives 0 as well.
  if (text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : 0;
}

// -1 marks a character that is not a hex digit, which makes percentDecode copy the '%' as text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied unchanged: "a%zzb" stays as it is, while
    // "a%40b" becomes "a@b".
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A proxy URL as the connection needs it.
struct ProxyTarget {
  bool tls = false;
  std::string host;  // lower case, no brackets
  int port = 0;
  std::optional<std::string> authorization;  // "Basic ..." from user information
};

// Only a wrong scheme gets its own error, so callers can tell an unsupported proxy from a
// malformed address.
Result<ProxyTarget> parseProxyURL(std::string_view raw) {
  std::optional<URLParts> parts = ParseURL(raw);
  if (!parts || parts->host.empty()) return Fail("invalid proxy address");
  if (parts->scheme != "http" && parts->scheme != "https") return Fail(ErrUnsupportedProxyScheme());
  ProxyTarget target;
  target.tls = parts->scheme == "https";
  std::string port;
  if (!splitHostPort(parts->host, target.host, port)) return Fail("invalid proxy address");
  target.host = ASCIILower(target.host);
  target.port = portOf(port, target.tls ? 443 : 80);
  if (target.host.empty() || target.port == 0) return Fail("invalid proxy address");
  if (parts->hasUserinfo) {
    // The credentials are cut from the raw text between "//" and the first "@" and split at their
    // first colon, so "u%40x:p:w@" gives user "u@x" and password "p:w".
    std::string_view rest = raw.substr(raw.find("//") + 2);
    std::string_view userinfo = rest.substr(0, rest.find('@'));
    const size_t colon = userinfo.find(':');
    std::string user = percentDecode(userinfo.substr(0, colon));
    std::string password =
        colon == std::string_view::npos ? std::string() : percentDecode(userinfo.substr(colon + 1));
    // A user with no password still gets the colon, so the encoded text is "user:".
    target.authorization = "Basic " + Base64StdEncode(user + ":" + password);
  }
  return target;
}

// The status travels as an HTTPStatusRefusal payload, so callers can read the code without parsing
// the message.
Error refusal(std::string_view what, int status) {
  return Error::WithPayload(std::string(what) + " with status " + std::to_string(status),
                            HTTPStatusRefusal{status});
}

// Connects conn to host (resolved under ctx) at port.
Status dial(const Context& ctx, NetConn& conn, const NetworkSettings& settings,
            const std::string& host, int port) {
  // Name resolution runs under ctx, so a slow lookup ends when the context does; Connect receives
  // every resolved address.
  Result<std::vector<std::string>> addresses = ResolveWithContext(ctx, settings.Resolver, host);
  if (!addresses) return Fail(addresses.error());
  return conn.Connect(*addresses, port);
}

// The opening of url over conn, already connected (and TLS for wss).
Result<std::unique_ptr<ConnReader>> handshake(
    NetConn& conn, const WebSocketURL& url, const std::string& target,
    const WebSocketOpenOptions& options, const std::optional<std::string>& proxyAuthorization) {
  // A fresh 16-byte nonce is made for each opening; its 24-character Base64 is sent as the key and
  // also used to compute the expected accept value.
  Result<std::string> nonce = RandomBytes(16);
  if (!nonce) return Fail(nonce.error());
  const std::string key = Base64StdEncode(*nonce);
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  request += "Host: " + url.HostPort + "\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  // Caller headers follow the fixed ones in the caller's order.
  for (const auto& [name, value] : options.Headers) request += name + ": " + value + "\r\n";
  if (proxyAuthorization) request += "Proxy-Authorization: " + *proxyAuthorization + "\r\n";
  request += "\r\n";
  if (Status written = conn.Write(request); !written) return Fail(written.error());

  // The reader is returned to the caller, so bytes it buffered beyond the head, such as an early
  // first frame, reach the frame reader.
  auto reader = std::make_unique<ConnReader>(conn, kReplyBufferBytes);
  Result<HTTPResponseHead> head = ReadHTTPResponseHead(*reader);
  if (!head) return Fail(head.error());
  if (head->Status != 101) return Fail(refusal("websocket handshake refused", head->Status));
  // Upgrade is compared ignoring case, while Connection may list several tokens and is searched
  // token by token.
  if (ASCIILower(head->Get("upgrade").value_or("")) != "websocket") {
    return Fail(ErrWebSocketUpgradeResponse());
  }
  if (!HeaderContainsToken(*head, "connection", "upgrade")) {
    return Fail(ErrWebSocketConnectionResponse());
  }
  // The accept value must match exactly, including case, which shows that the server answered this
  // particular key.
  if (head->Get("sec-websocket-accept").value_or("") != WebSocketAccept(key)) {
    return Fail(ErrWebSocketAcceptResponse());
  }
  return reader;
}

}  // namespace

const Error& ErrUnsupportedProxyScheme() {
  // The error is allocated once and never freed, so every call returns the same object and the
  // reference stays valid for the whole program.
  static const Error* e = new Error("unsupported proxy scheme");
  return *e;
}

const Error& ErrWebSocketUpgradeResponse() {
  static const Error* e = new Error("invalid websocket upgrade response");
  return *e;
}

const Error& ErrWebSocketConnectionResponse() {
  static const Error* e = new Error("invalid websocket connection response");
  return *e;
}

const Error& ErrWebSocketAcceptResponse() {
  static const Error* e = new Error("invalid websocket accept response");
  return *e;
}

Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  const Error invalid("invalid websocket url");
  // The fragment is dropped first, so it reaches neither the target nor the stored URL: "/x#frag"
  // gives "/x".
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::optional<URLParts> parts = ParseURL(url);
  if (!parts || parts->host.empty() || parts->hasUserinfo) return Fail(invalid);
  if (parts->scheme != "ws" && parts->scheme != "wss") return Fail(invalid);
  WebSocketURL out;
  out.Scheme = parts->scheme;
  out.URL = std::string(url);
  // HostPort and Target are cut from the raw text, so the Host header keeps the URL's spelling
  // ("API.Test") even though Host is lower-cased.
  std::string_view rest = url.substr(url.find("//") + 2);
  const size_t end = rest.find_first_of("/?");
  out.HostPort = std::string(rest.substr(0, end));
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  out.Target = target.empty() ? "/" : (target.starts_with("?") ? "/" : "") + std::string(target);
  std::string port;
  if (!splitHostPort(parts->host, out.Host, port)) return Fail(invalid);
  out.Host = ASCIILower(out.Host);
  out.Port = portOf(port, out.Scheme == "wss" ? 443 : 80);
  if (out.Host.empty() || out.Port == 0) return Fail(invalid);
  return out;
}

std::string WebSocketDialAddress(const WebSocketURL& url) {
  // Once the brackets are removed, only an IPv6 literal contains a colon, so a colon decides
  // whether brackets are put back.
  const bool v6 = url.Host.find(':') != std::string::npos;
  return (v6 ? "[" + url.Host + "]" : url.Host) + ":" + std::to_string(url.Port);
}

std::optional<std::string> HTTPResponseHead::Get(std::string_view name) const {
  // Names are stored in lower case, so a lookup must pass a lower-case name; the first match wins.
  for (const auto& [n, v] : Headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Result<HTTPResponseHead> ReadHTTPResponseHead(ConnReader& reader) {
  Result<std::string> statusLine = reader.ReadLine(kMaxHeadLineBytes);
  if (!statusLine) return Fail(statusLine.error());
  HTTPResponseHead head;
  // "HTTP/1.1 101 Switching Protocols"
  const std::string_view line = *statusLine;
  const size_t space = line.find(' ');
  // The line must start with "HTTP/1." and have three digits after the first space, followed by
  // the end or a space: "HTTP/1.1 101 Switching Protocols" gives 101, while "HTTP/1.1 1010" fails.
  if (!line.starts_with("HTTP/1.") || space == std::string_view::npos || line.size() < space + 4) {
    return Fail("malformed http response");
  }
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return Fail("malformed http response");
    head.Status = head.Status * 10 + (line[i] - '0');
  }
  if (line.size() > space + 4 && line[space + 4] != ' ') return Fail("malformed http response");
  for (size_t n = 0;; ++n) {
    // The count cap ends a head that never reaches its empty line; each line is also capped in
    // length.
    if (n > kMaxHeadLines) return Fail("http response head is too large");
    Result<std::string> header = reader.ReadLine(kMaxHeadLineBytes);
    if (!header) return Fail(header.error());
    if (header->empty()) return head;
    const size_t colon = header->find(':');
    // A line with no colon or an empty name is rejected; an empty value such as "X-Empty:" is kept
    // as "".
    if (colon == std::string::npos || colon == 0) return Fail("malformed http response header");
    head.Headers.emplace_back(
        ASCIILower(TrimASCIISpace(std::string_view(*header).substr(0, colon))),
        std::string(TrimASCIISpace(std::string_view(*header).substr(colon + 1))));
  }
}

bool HeaderContainsToken(const HTTPResponseHead& head, std::string_view name,
                         std::string_view token) {
  const std::string want = ASCIILower(token);
  // Every header with the name is searched, and each comma-separated piece is trimmed and
  // lower-cased: " close , Upgrade " matches "upgrade", but "upgraded" does not.
  for (const auto& [n, value] : head.Headers) {
    if (n != name) continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      if (ASCIILower(TrimASCIISpace(rest.substr(0, comma))) == want) return true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return false;
}

std::string WebSocketAccept(std::string_view key) {
  const std::string input = std::string(key) + std::string(kWebSocketGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty string is returned when hashing fails.
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1) return "";
  return Base64StdEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

namespace {

Result<WebSocketStream> openWebSocketUnder(const Context& ctx, const NetworkSettings& settings,
                                           const WebSocketURL& url,
                                           const WebSocketOpenOptions& options) {
  const bool secure = url.Scheme == "wss";
  const std::string httpScheme = secure ? "https" : "http";
  std::optional<std::string> proxy;
  std::vector<std::string> pinned;
  // The plan runs unless a wss opening has its own Proxy and is not Direct; ws always runs it
  // because its direct connect uses the plan's pinned addresses.
  if (!secure || !options.Proxy || options.Direct) {
    NetworkSettings planned = settings;
    // A direct connection reads no proxy variable.
    if (options.Direct) planned.Environment = [](std::string_view) { return std::string(); };
    Result<ConnectionPlan> plan = PlanConnection(planned, httpScheme, url.Host, url.Port);
    if (!plan) return Fail(plan.error());
    // Direct discards any proxy the plan may have named.
    proxy = options.Direct ? std::nullopt : std::move(plan->Proxy);
    pinned = std::move(plan->PinnedAddresses);
  }
  if (options.Proxy && !options.Direct) {
    // A caller's selector replaces the plan's proxy, but for ws the plan's pinned addresses stay
    // in force.
    Result<std::optional<std::string>> chosen = options.Proxy(httpScheme, url.Host, url.Port);
    if (!chosen) return Fail(chosen.error());
    proxy = std::move(*chosen);
  }
  // Checking here avoids dialing once the context has ended during planning.
  if (ctx.Done()) return Fail(*ctx.Err());

  WebSocketStream stream;
  stream.Conn = std::make_unique<NetConn>();
  NetConn& conn = *stream.Conn;
  // Declared after stream, so the guard is destroyed first and its captured conn reference stays
  // valid; an abort unblocks a pending connect, TLS handshake or read.
  ContextWatch guard(ctx, [&conn] { conn.Abort(); });

  std::string target = url.Target;
  std::optional<std::string> openingProxyAuthorization;
  if (!proxy) {
    if (secure) {
      if (Status s = dial(ctx, conn, settings, url.Host, url.Port); !s) return Fail(s.error());
      if (Status s = conn.StartTLS(settings.TLS, url.Host, options.ALPN); !s)
        return Fail(s.error());
    } else if (Status s = conn.Connect(pinned, url.Port); !s) {
      return Fail(s.error());
    }
  } else {
    Result<ProxyTarget> via = parseProxyURL(*proxy);
    if (!via) return Fail(via.error());
    if (Status s = dial(ctx, conn, settings, via->host, via->port); !s) return Fail(s.error());
    // TLS to an https proxy is verified against the proxy's own host, before any tunnel is opened.
    if (via->tls) {
      if (Status s = conn.StartTLS(settings.TLS, via->host, options.ALPN); !s)
        return Fail(s.error());
    }
    if (!secure) {
      // The whole URL, shown as http, to the proxy.
      target = "http" + url.URL.substr(url.Scheme.size());
      openingProxyAuthorization = via->authorization;
    } else {
      const std::string address = WebSocketDialAddress(url);
      // Both the target and Host use the dial address, for example "[::1]:9443" or "api.test:443".
      std::string connect = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
      if (via->authorization) connect += "Proxy-Authorization: " + *via->authorization + "\r\n";
      connect += "\r\n";
      if (Status s = conn.Write(connect); !s) return Fail(s.error());
      // This reader serves the proxy reply only; the opening later reads through a new reader,
      // which is why the leftover bytes must go back into conn.
      ConnReader proxyReader(conn, kReplyBufferBytes);
      Result<HTTPResponseHead> head = ReadHTTPResponseHead(proxyReader);
      if (!head) return Fail(head.error());
      if (head->Status != 200) return Fail(refusal("proxy refused the tunnel", head->Status));
      // Bytes past the reply already belong to the tunnel.
      conn.PushBack(proxyReader.TakeBuffered());
      // TLS inside the tunnel is verified against the WebSocket host, not the proxy.
      if (Status s = conn.StartTLS(settings.TLS, url.Host, options.ALPN); !s)
        return Fail(s.error());
    }
  }

  Result<std::unique_ptr<ConnReader>> reader =
      handshake(conn, url, target, options, openingProxyAuthorization);
  if (!reader) return Fail(reader.error());
  // After the guard stops, ctx is checked again because an abort may already have reached the
  // connection; a context that has ended turns success into failure.
  guard.Stop();
  if (ctx.Done()) return Fail(*ctx.Err());
  stream.Reader = std::move(*reader);
  return stream;
}

}  // namespace

Result<WebSocketStream> OpenWebSocket(const Context& ctx, const NetworkSettings& settings,
                                      const WebSocketURL& url,
                                      const WebSocketOpenOptions& options) {
  Result<WebSocketStream> stream = openWebSocketUnder(ctx, settings, url, options);
  if (stream) return stream;
  // A step cut short by the guard fails with the connection's own error;
  // it also carries the context's, so that callers see the cancellation.
  std::optional<Error> ended = ctx.Err();
  // Wraps only when the error does not already match ctx's error. For example, a read cut off by
  // the abort becomes a pair with the cancellation error, so Is finds either one.
  if (ended && !stream.error().Is(*ended)) return Fail(Error::Pair(stream.error(), *ended));
  return stream;
}

}  // namespace vantle
