// A certificate authority and a server certificate made at test time, for
// TLS servers of the tests.
#ifndef VANTLE_TESTING_TEST_CERTIFICATE_H_
#define VANTLE_TESTING_TEST_CERTIFICATE_H_

#include <string>
#include <vector>

namespace vantle::testing {

// PEM files in one directory.
struct TestCertificateFiles {
  std::string CAFile;    // the authority's certificate (trust this)
  std::string CertFile;  // the server's certificate, signed by the authority
  std::string KeyFile;   // the server's private key
};

// Makes a fresh authority and a server certificate for names (DNS names or IP
// literals), valid from an hour ago for a day, and writes them under dir
// (which must exist) with mode 0600. Aborts the test binary on failure.
TestCertificateFiles MakeTestCertificate(const std::string& dir,
                                         const std::vector<std::string>& names);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_TEST_CERTIFICATE_H_
