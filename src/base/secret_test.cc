/*
 * Checks that the secret detector finds tokens only where they stand as words, with the build's
 * prefixes and with custom ones, that it stays fast on a large body full of near-misses, and that
 * several shared patterns accept and reject whole strings as expected.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/patterns.h"

namespace vantle {
namespace secret_test {

TEST(SecretTest, FindsTokensStandingAsWords) {
  // Each case pairs a text with whether a token should be found: a letter or digit just before a
  // token hides it, so does a token with nothing valid after its underscore, and the 0xff byte
  // counts as a separator.
  const std::pair<std::string, bool> cases[] = {
      {"cap_x", true},
      {"a/cap_x", true},
      {"see cap_abc-DEF", true},
      {"a-cap_x", true},
      {"acap_x", false},
      {"9cap_x", false},
      {"cap_", false},
      {"cap_.", false},
      {"", false},
      {"id ntf_123.", true},
      {"key=mbx_abc", true},
      {"clm_1", true},
      {std::string("x\xff" "cap_abc"), true},
      {"msg_ABCDEFGHIJKLMNOPQRSTUVWXYZ12", false},
      {"op_ABCDEFGHIJKLMNOPQRSTUVWXYZ12", false},
      {std::string(kAgentSecretPrefix) + "abc", true},
      {std::string("x").append(kAgentSecretPrefix) + "abc", false},
      {std::string(kCredentialTokenPrefix) + "id.1_secret", true},
      {std::string(kCredentialTokenPrefix) + "idonly", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(containsSecretValue(text), want) << text;
}

TEST(SecretTest, CustomPrefixes) {
  // The dot in zz. is quoted, so zzx does not match; qq_a.b_c passes because the credential form
  // needs an underscore after the dotted part.
  SecretDetector detector(SecretPrefixes{"zz.", "qq_"});
  EXPECT_TRUE(detector.Contains("token zz.abc"));
  EXPECT_FALSE(detector.Contains("token zzxabc")) << "the prefix is matched literally";
  EXPECT_TRUE(detector.Contains("qq_a.b_c"));
}

TEST(SecretTest, LinearOnLargeBodies) {
  // Near-misses everywhere: a backtracking engine would crawl or overflow here.
  std::string body;
  body.reserve(1'000'000);
  while (body.size() + 6 <= 1'000'000) body += "acap_x";
  body.resize(1'000'000, 'a');
  EXPECT_FALSE(containsSecretValue(body));
  // The space gives the token written after it a word start; letters and underscores then carry
  // the match to the end of the body.
  body[500'000] = ' ';
  body.replace(500'001, 6, "cap_yy");
  EXPECT_TRUE(containsSecretValue(body));
}

TEST(PatternsTest, SecretRefKeysAreWholeSegments) {
  const Pattern& re = Patterns().secretRefKeyPattern;
  const std::pair<std::string, bool> cases[] = {
      {"token", true},          {"tokenx", false},         {"access_token", true},
      {"my_secret_ref", true},  {"secretive", false},      {"Claim_ID", true},
      {"doc_id", false},        {std::string(kCredentialTokenPrefix) + "key", true},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(MatchesAnywhere(re, key), want) << key;
}

TEST(PatternsTest, AnchoredAtBothEnds) {
  EXPECT_TRUE(MatchesWhole(Patterns().socketRequestIDPattern, "req_" + std::string(116, 'a')));
  EXPECT_FALSE(MatchesWhole(Patterns().socketRequestIDPattern, "req_" + std::string(117, 'a')));
  EXPECT_FALSE(MatchesWhole(Patterns().socketRequestIDPattern, "req_a_b"));
  EXPECT_FALSE(MatchesWhole(Patterns().messageIDPattern, "msg_abcdefghijklmnopqrst\n"));
  EXPECT_TRUE(MatchesWhole(Patterns().profileHandlePattern, "acme.reviewer"));
  EXPECT_FALSE(MatchesWhole(Patterns().profileHandlePattern, "acme-.reviewer"));
  EXPECT_TRUE(MatchesWhole(Patterns().tmuxPaneTargetPattern, "%12"));
  EXPECT_TRUE(MatchesWhole(Patterns().tmuxPaneTargetPattern, "vantle-abc:0.1"));
  EXPECT_FALSE(MatchesWhole(Patterns().tmuxPaneTargetPattern, "other:0.1"));
}

}  // namespace secret_test
}  // namespace vantle
