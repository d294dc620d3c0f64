// The connection of the live event stream: the events URL of a base URL,
// and the opening of that WebSocket with the library sync key as bearer
// authorisation, made on the program's shared WebSocket pieces (direct TCP,
// TLS with the peer and host name verified, plain ws to loopback only, the
// 4096-byte reader, the frame codec of net/websocket_frame.h).
#ifndef VANTLE_SYNC_LIVE_WEBSOCKET_H_
#define VANTLE_SYNC_LIVE_WEBSOCKET_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/websocket_client.h"
#include "sync/sync_http.h"

namespace vantle::sync {

// "invalid live sync base url": a base URL whose scheme is neither http nor https.
const Error& errInvalidLiveSyncBaseURL();
// The handshake's refusals: "invalid live sync websocket upgrade response"
// (Upgrade or Connection wrong), "invalid live sync websocket accept
// response"; a status other than 101 is "live sync websocket failed: HTTP %d".
const Error& errLiveSyncUpgradeResponse();
const Error& errLiveSyncAcceptResponse();

// The base URL without trailing "/", then "/auth/library-sync/events", its
// scheme http turned into ws and https into wss (compared in lower case; any
// other: errInvalidLiveSyncBaseURL()), and the query "v=1" with, for a
// non-empty cursor, "cursor=<cursor>" form-encoded before it (keys sorted),
// replacing any query of the base URL. A malformed URL fails with "invalid
// live sync base url" too.
Result<std::string> buildLiveEventsURL(std::string_view baseURL, std::string_view cursor);

// True when any comma-separated element of any of values, trimmed of blanks,
// equals token ignoring ASCII case.
bool headerHasToken(const std::vector<std::string>& values, std::string_view token);

// Opens eventsURL (ws or wss) under ctx, cut to client's limit when it has
// one above zero, on client's network settings (its TLS roots and resolver;
// never a proxy, no ALPN offered), sending the eight request lines in one
// write: GET target, Host as written, Upgrade, Connection, version, a fresh
// key, "Authorization: Bearer <key>" and "User-Agent: vantle-sync/live". The
// reply is checked as errLiveSyncUpgradeResponse()/errLiveSyncAcceptResponse()
// and "live sync websocket failed: HTTP %d" describe. Plain ws to a host that
// is not loopback fails with ErrNotLoopbackHost() before any connection. On
// any failure the connection is closed; transport errors come as reported.
Result<WebSocketStream> dialLiveWebSocket(const Context& ctx, const SyncHTTPClient& client,
                                          std::string_view eventsURL, std::string_view key);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_LIVE_WEBSOCKET_H_
