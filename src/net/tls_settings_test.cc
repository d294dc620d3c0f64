/*
 * Checks the fixed settings of a client context directly, then runs real handshakes against a
 * local TLS test server so that trust roots and host matching are tested end to end. Handshake
 * builds a fresh context for every attempt and reports only true or false. A case therefore fails
 * the same way whether the context, the TCP connect, the host preparation or the verification went
 * wrong.
 */
#include "net/tls_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fake_notification_api.h"
#include "testing/temp_dir.h"
#include "testing/test_certificate.h"

namespace vantle {
namespace tls_settings_test {

// Opens TCP to 127.0.0.1:port and makes a TLS handshake for host with a
// context of settings; true when the handshake and verification succeed.
bool Handshake(const TLSSettings& settings, int port, const std::string& host) {
  Result<SSLContextPtr> ctx = NewTLSClientContext(settings);
  if (!ctx) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  SSL* ssl = SSL_new(ctx->get());
  // The && chain stops at the first failed step, so SSL_connect never runs on a connection that
  // was not prepared for its host.
  bool ok = ssl != nullptr && PrepareTLSConnection(ssl, host).has_value() &&
            SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
            SSL_get_verify_result(ssl) == X509_V_OK;
  // Only a completed handshake is shut down; the SSL and the socket are released on every path
  // after the connect.
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

TEST(TLSSettingsTest, ContextRequiresTLS12AndVerifiesThePeer) {
  Result<SSLContextPtr> ctx = NewTLSClientContext({});
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get_verify_mode(ctx->get()) & SSL_VERIFY_PEER, 0);
  // A CA file that cannot be loaded fails the context instead of falling back to the system roots.
  EXPECT_FALSE(NewTLSClientContext({.CAFile = "/nonexistent/ca.pem"}));
}

TEST(TLSSettingsTest, HandshakeChecksAuthorityAndHostName) {
  testing::TempDir dir;
  testing::TestCertificateFiles cert =
      testing::MakeTestCertificate(dir.path(), {"api.test", "127.0.0.1"});
  testing::FakeNotificationAPI server(
      {.AgentSecret = "x", .TLS = true, .CertFile = cert.CertFile, .KeyFile = cert.KeyFile});
  const TLSSettings trusting{.CAFile = cert.CAFile};
  EXPECT_TRUE(Handshake(trusting, server.port(), "api.test"));
  EXPECT_TRUE(Handshake(trusting, server.port(), "127.0.0.1"));
  // A name or an address missing from the certificate fails even with the right authority, and the
  // system roots alone do not trust the test authority.
  EXPECT_FALSE(Handshake(trusting, server.port(), "other.test"));
  EXPECT_FALSE(Handshake(trusting, server.port(), "127.0.0.2"));
  EXPECT_FALSE(Handshake(TLSSettings{}, server.port(), "api.test"));
}

}  // namespace tls_settings_test
}  // namespace vantle
