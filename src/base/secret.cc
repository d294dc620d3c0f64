#include "base/secret.h"

#include <re2/re2.h>

#include "base/build_settings.h"

namespace vantle {
namespace {

// A token stands as a word: at the start or after a byte that is not an ASCII
// letter or digit, and at the end or before such a byte.
constexpr const char* kWordStart = "(?:^|[^A-Za-z0-9])";
constexpr const char* kWordEnd = "(?:$|[^A-Za-z0-9])";

std::unique_ptr<RE2> Compile(const std::string& pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

}  // namespace

SecretPrefixes BuildSecretPrefixes() {
  return SecretPrefixes{std::string(kAgentSecretPrefix), std::string(kCredentialTokenPrefix)};
}

SecretDetector::SecretDetector(const SecretPrefixes& prefixes) {
  std::string start = kWordStart;
  std::string end = kWordEnd;
  patterns_[0] = Compile(start + RE2::QuoteMeta(prefixes.agent_secret) + "[A-Za-z0-9_-]+" + end);
  patterns_[1] = Compile(start + RE2::QuoteMeta(prefixes.credential_token) +
                         "[A-Za-z0-9_.-]+_[A-Za-z0-9_-]+" + end);
  patterns_[2] = Compile(start + "(?:cap|clm|ntf|mbx)_[A-Za-z0-9_-]+" + end);
}

SecretDetector::~SecretDetector() = default;

bool SecretDetector::Contains(std::string_view text) const {
  if (text.empty()) return false;
  re2::StringPiece piece(text.data(), text.size());
  for (const auto& pattern : patterns_) {
    if (RE2::PartialMatch(piece, *pattern)) return true;
  }
  return false;
}

const SecretDetector& DefaultSecretDetector() {
  static const SecretDetector* detector = new SecretDetector(BuildSecretPrefixes());
  return *detector;
}

bool containsSecretValue(std::string_view text) { return DefaultSecretDetector().Contains(text); }

}  // namespace vantle
