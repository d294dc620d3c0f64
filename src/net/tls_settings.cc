/*
 * Builds the OpenSSL client context that outgoing TLS connections share, then binds each
 * connection to its target host. NewTLSClientContext sets the protocol floor, peer verification
 * and trust roots once per context. PrepareTLSConnection must run on every SSL made from that
 * context before SSL_connect, because it installs the name or address that the certificate is
 * checked against.
 */
#include "net/tls_settings.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/loopback_resolve.h"

namespace vantle {

void SSLContextDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Result<SSLContextPtr> NewTLSClientContext(const TLSSettings& settings) {
  SSLContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls setup failed");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return Fail("tls setup failed");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Either loader returns 1 on success, so one check covers the system roots and a named file
  // alike.
  const int loaded = settings.CAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                             : SSL_CTX_load_verify_locations(
                                                   ctx.get(), settings.CAFile.c_str(), nullptr);
  if (loaded != 1) return Fail("tls setup failed");
  return ctx;
}

Status PrepareTLSConnection(SSL* ssl, std::string_view host) {
  const std::string h(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP literal is matched against the certificate's address entries and sends no SNI, since SNI
  // carries only names.
  if (isIPLiteral(h)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) != 1) return Fail("tls setup failed");
    return Ok();
  }
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) return Fail("tls setup failed");
  // Wildcards must cover a whole label: "*.test" may match "api.test", but a pattern like
  // "a*.test" never matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) != 1) return Fail("tls setup failed");
  return Ok();
}

}  // namespace vantle
