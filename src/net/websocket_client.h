// The opening of a client WebSocket: the connection made directly or through
// an HTTP(S) proxy from the shared network settings (a CONNECT tunnel for
// wss, the absolute-form request for ws), TLS for wss, and the opening
// handshake with its reply checked. Frames are in websocket_frame.h.
#ifndef VANTLE_NET_WEBSOCKET_CLIENT_H_
#define VANTLE_NET_WEBSOCKET_CLIENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/net_conn.h"
#include "net/network_settings.h"

namespace vantle {

// A ws or wss URL as the client uses it.
struct WebSocketURL {
  std::string Scheme;    // "ws" or "wss", lower case
  std::string HostPort;  // the host and port as written in the URL ("[::1]:8080")
  std::string Host;      // the host in lower case, without port or brackets
  int Port = 0;          // the URL's port, else 80 for ws and 443 for wss
  std::string Target;    // the path and query; "/" when both are empty
  std::string URL;       // the URL without its fragment
};

// Reads an absolute ws or wss URL with a host, no user information and a
// valid port; else "invalid websocket url".
Result<WebSocketURL> ParseWebSocketURL(std::string_view url);

// Host and port to dial: "host:port", an IPv6 literal in brackets.
std::string WebSocketDialAddress(const WebSocketURL& url);

// The proxy URL for a connection by scheme ("http" or "https": ws and wss as
// shown for HTTP), host and port, or nullopt for a direct connection.
using ProxySelection = std::function<Result<std::optional<std::string>>(
    std::string_view scheme, std::string_view host, int port)>;

// "unsupported proxy scheme": a proxy URL whose scheme is not http or https.
const Error& ErrUnsupportedProxyScheme();

// The refusals of a 101 reply, which callers may show in their own words:
// "invalid websocket upgrade response" (Upgrade is not "websocket"),
// "invalid websocket connection response" (no "upgrade" Connection token),
// "invalid websocket accept response" (the accept value differs).
const Error& ErrWebSocketUpgradeResponse();
const Error& ErrWebSocketConnectionResponse();
const Error& ErrWebSocketAcceptResponse();

// The payload of a refusal by status: the handshake's reply other than 101,
// or a proxy's reply to CONNECT other than 200.
struct HTTPStatusRefusal {
  int Status = 0;
};

// The reply head of an HTTP/1.x response.
struct HTTPResponseHead {
  int Status = 0;
  // In arrival order: names in lower case, values trimmed of blanks.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The first value of name (lower case); nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const;
};

// Reads a status line and headers up to the empty line through reader.
Result<HTTPResponseHead> ReadHTTPResponseHead(ConnReader& reader);

// True when one of the comma-separated values of the headers named name,
// trimmed, equals token ignoring ASCII case.
bool HeaderContainsToken(const HTTPResponseHead& head, std::string_view name,
                         std::string_view token);

// The Sec-WebSocket-Accept value for key: Base64 of the SHA-1 of key and the
// protocol's fixed GUID.
std::string WebSocketAccept(std::string_view key);

struct WebSocketOpenOptions {
  // Headers of the opening request after Sec-WebSocket-Key, in order.
  std::vector<std::pair<std::string, std::string>> Headers;
  // The proxy choice; when empty, the settings' own (PlanConnection: wss
  // as https from the environment, ws never proxied). Its error is returned
  // unchanged. ws, proxied or not, must name a host whose every address is
  // loopback (ErrNotLoopbackHost()).
  ProxySelection Proxy;
  // True: always a direct connection, Proxy and the environment's proxy
  // variables never consulted (ws still only to loopback).
  bool Direct = false;
  // The one application protocol offered in the TLS handshake; "" offers none.
  std::string ALPN = "http/1.1";
};

// An open WebSocket: the connection and the buffered reader (4096 bytes)
// that read the handshake reply and must read every frame after it.
struct WebSocketStream {
  std::unique_ptr<NetConn> Conn;
  std::unique_ptr<ConnReader> Reader;
};

// Opens url under ctx: a guard aborts the connection when ctx ends, so a
// connect, TLS handshake or reply that never comes ends with it.
//   - Direct: TCP to the pinned loopback addresses for ws; for wss, the
//     host resolved with settings.Resolver on a cancellable wait, then TLS
//     (settings.TLS, server name the host, ALPN options.ALPN).
//   - Through a proxy ("http" or "https", else ErrUnsupportedProxyScheme();
//     TLS to the proxy's own host for https; user information becomes
//     "Proxy-Authorization: Basic ..."): ws sends the opening to the proxy
//     with the whole URL, shown as http, as its target and the proxy
//     authorisation among its headers; wss first sends CONNECT with target
//     and Host the dial address (and the proxy authorisation), reads the
//     reply through its own 4096-byte reader (status 200, else a
//     HTTPStatusRefusal error), keeps any tunnel bytes read past it, and
//     starts TLS through the tunnel.
//   - The opening request is written in one piece: "GET <target>
//     HTTP/1.1", Host as written in the URL, "Upgrade: websocket",
//     "Connection: Upgrade", "Sec-WebSocket-Version: 13", a fresh 24-character
//     "Sec-WebSocket-Key", options.Headers, the proxy authorisation when
//     going to a ws proxy, an empty line.
//   - The reply must be 101 (else a HTTPStatusRefusal error), Upgrade
//     "websocket" ignoring case (ErrWebSocketUpgradeResponse()), a
//     Connection token "upgrade" (ErrWebSocketConnectionResponse()) and the
//     exact accept value (ErrWebSocketAcceptResponse()).
// On any failure the connection is closed. Errors carry transport details
// for local diagnosis only; a failure once ctx has ended also wraps ctx's
// error.
Result<WebSocketStream> OpenWebSocket(const Context& ctx, const NetworkSettings& settings,
                                      const WebSocketURL& url, const WebSocketOpenOptions& options);

}  // namespace vantle

#endif  // VANTLE_NET_WEBSOCKET_CLIENT_H_
