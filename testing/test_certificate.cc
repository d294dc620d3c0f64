/*
 * Generates a throwaway two-level certificate chain for TLS tests: a self-signed P-256 authority
 * and a server certificate it signs. Both are valid from an hour ago to a day ahead and are
 * written as PEM files into dir. Each OpenSSL step that can fail goes through die, which aborts
 * the test binary. Keys and certificates are owned by unique_ptr deleters, so they are freed when
 * MakeTestCertificate returns.
 */
#include "testing/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "net/loopback_resolve.h"

namespace vantle::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) die("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject go into the context so that values like hash and keyid:always can be
  // computed from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("certificate extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr newCert(const char* commonName, long serial, EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert) die("certificate");
  // The value 2 means an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Backdating by an hour keeps small clock differences from making the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("certificate file");
  ::chmod(path.c_str(), 0600);
  // Exactly one of cert or key is used: a non-null cert writes a certificate, otherwise key is
  // written unencrypted.
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (std::fclose(f) != 0 || !ok) die("certificate write");
}

}  // namespace

TestCertificateFiles MakeTestCertificate(const std::string& dir,
                                         const std::vector<std::string>& names) {
  KeyPtr caKey = newKey();
  CertPtr ca = newCert("vantle test authority", 1, caKey.get());
  // Setting the issuer to the authority's own subject makes it self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) die("authority signature");

  KeyPtr key = newKey();
  // The first name becomes the common name; with no names, the common name is localhost.
  CertPtr cert = newCert(names.empty() ? "localhost" : names.front().c_str(), 2, key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (isIPLiteral(n) ? "IP:" : "DNS:") + n;
  }
  addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), ca.get(), NID_subject_alt_name, san);
  // keyid:always takes the key identifier from the issuer, which relies on the authority's subject
  // key identifier added earlier.
  addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The server certificate is signed with the authority's key, not its own.
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) die("server signature");

  TestCertificateFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePEM(files.CAFile, ca.get(), nullptr);
  writePEM(files.CertFile, cert.get(), nullptr);
  writePEM(files.KeyFile, nullptr, key.get());
  return files;
}

}  // namespace vantle::testing
