/*
 * Compiles each fixed pattern once into RE2 and matches text through it. Patterns() builds one
 * PatternTable on its first call; later calls return that same table. The table's constructor
 * compiles every pattern, and secretRefKeyPattern's text is built at that point from the secret
 * prefixes. MatchesWhole and MatchesAnywhere read the compiled expression through friendship.
 */
#include "base/patterns.h"

#include <re2/re2.h>

#include "base/secret.h"

namespace vantle {
namespace {

std::string SecretRefKeyRegex() {
  // QuoteMeta makes the prefix match literally. With (?:^|_) and (?:$|_), a term counts only as a
  // whole underscore-separated segment: "user_token_id" matches, "tokens" does not.
  std::string credential_key = RE2::QuoteMeta(BuildSecretPrefixes().credential_token + "key");
  return "(?i)(?:^|_)(?:access_token|agent_secret|capability|claim_id|mailbox_message_id|"
         "notification_id|secret|token|" +
         credential_key + ")(?:$|_)";
}

}  // namespace

Pattern::Pattern(const std::string& regex) : re_(std::make_unique<const RE2>(regex)) {}

Pattern::~Pattern() = default;

PatternTable::PatternTable()
    : capabilityTokenPattern("^cap_[A-Za-z0-9_-]{20,128}$"),
      messageIDPattern("^msg_[A-Za-z0-9_-]{20,64}$"),
      eventIDPattern("^evt_[A-Za-z0-9_-]{20,64}$"),
      operationIDPattern("^op_[A-Za-z0-9_-]{20,64}$"),
      sessionIDPattern("^sess_[A-Za-z0-9_-]{20,64}$"),
      generationIDPattern("^gen_[A-Za-z0-9_-]{16,64}$"),
      botNamePattern("^[a-z0-9][a-z0-9-]{0,62}$"),
      profileHandlePattern(
          "^[a-z0-9][a-z0-9-]{1,38}[a-z0-9]\\.[a-z0-9][a-z0-9-]{1,38}[a-z0-9]$"),
      docSlugPattern("^[a-z0-9]{3,64}$"),
      notificationIDPattern("^ntf_[A-Za-z0-9_-]{1,252}$"),
      claimIDPattern("^clm_[A-Za-z0-9_-]{1,252}$"),
      kestruneRunIDPattern("^ktr_[a-f0-9]{32}$"),
      socketRequestIDPattern("^req_[A-Za-z0-9-]{1,116}$"),
      messageCursorPattern("^[A-Za-z0-9_.:-]{1,256}$"),
      refKeyPattern("^[a-z][a-z0-9_]{0,63}$"),
      secretRefKeyPattern(SecretRefKeyRegex()),
      tmuxSessionNamePattern("^vantle-[a-z0-9-]{3,80}$"),
      tmuxPaneTargetPattern(
          "^(?:%[0-9]{1,10}|vantle-[a-z0-9-]{3,80}:[0-9]{1,3}\\.[0-9]{1,3})$") {}

const PatternTable& Patterns() {
  // The heap table is never deleted, so it stays usable while other statics are destroyed at exit.
  static const PatternTable* table = new PatternTable();
  return *table;
}

// The pointer and size are passed because a string_view need not end in a null byte.
bool MatchesWhole(const Pattern& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *pattern.re_);
}

bool MatchesAnywhere(const Pattern& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern.re_);
}

}  // namespace vantle
