// Detection of credential-like values in outside strings.
#ifndef VANTLE_BASE_SECRET_H_
#define VANTLE_BASE_SECRET_H_

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace vantle {

// The service's token prefixes, fixed at build time (see the README).
struct SecretPrefixes {
  std::string agent_secret;      // prefix of agent secrets
  std::string credential_token;  // prefix of the second credential token
};
// The prefixes this build was configured with.
SecretPrefixes BuildSecretPrefixes();

// Finds tokens that stand as words: an agent secret, a second credential token,
// or a capability, claim, notification or mailbox id. Linear in the text's
// length; bytes are matched as Latin-1 so invalid UTF-8 cannot hide a token.
class SecretDetector {
 public:
  explicit SecretDetector(const SecretPrefixes& prefixes);
  ~SecretDetector();
  bool Contains(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> patterns_[3];
};

// The process-wide detector for the build's prefixes.
const SecretDetector& DefaultSecretDetector();

// True when text holds a credential-like value (the default detector).
bool containsSecretValue(std::string_view text);

}  // namespace vantle

#endif  // VANTLE_BASE_SECRET_H_
