// The one TLS setting of outgoing connections, shared by the HTTP client and
// hand-made TLS sockets: TLS 1.2 at least, the peer's certificate and host
// name always verified, trusted roots from the system unless a CA file is
// named.
#ifndef VANTLE_NET_TLS_SETTINGS_H_
#define VANTLE_NET_TLS_SETTINGS_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vantle {

struct TLSSettings {
  // A PEM file of trusted roots used instead of the system's; "" for the
  // system's. Tests name the authority of their own server here.
  std::string CAFile;
};

// Owns an OpenSSL client context.
struct SSLContextDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SSLContextPtr = std::unique_ptr<SSL_CTX, SSLContextDeleter>;

// A client context for settings: TLS 1.2 or later, peer verification on, the
// roots of settings loaded. "tls setup failed" when OpenSSL refuses any step.
Result<SSLContextPtr> NewTLSClientContext(const TLSSettings& settings);

// Prepares one connection of such a context for host (a name or an IP
// literal without brackets): the name is sent as SNI (not for an IP) and the
// peer's certificate must match it. Call before the handshake.
Status PrepareTLSConnection(SSL* ssl, std::string_view host);

}  // namespace vantle

#endif  // VANTLE_NET_TLS_SETTINGS_H_
