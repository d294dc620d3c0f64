/*
 * Draws random prefixed identifiers and checks them against per-kind patterns. GenerateLocalID
 * looks up the kind's prefix and length bounds in a fixed table and maps each random byte to one
 * character. It redraws when the result reads like a credential, then runs ValidateLocalID so a
 * returned id always matches its kind's pattern. GenerateSocketRequestID draws from a separate
 * alphabet without '_' and does no pattern check.
 */
#include "store/ids.h"

#include "base/patterns.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/secret.h"

namespace vantle::bus {
namespace {

// 64 characters, so a byte masked to its low six bits picks each of them equally often.
constexpr std::string_view kLocalIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
// The local alphabet without '_', 63 characters; request ids index it by remainder, so no '_'
// follows the prefix.
constexpr std::string_view kRequestIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-";
// Draws of an id before giving up on finding one free of credential shapes
// (one draw in about ten million needs a second).
constexpr int kSecretRedraws = 16;

struct IDKind {
  std::string_view kind;
  std::string_view prefix;
  int min_length;
  int default_length;
  // A reference into Patterns(), taken when the static table is first built.
  const Pattern& pattern;
};

const IDKind* LookupKind(std::string_view kind) {
  // Static, so the returned pointer stays valid for the program's lifetime; the scan matches the
  // kind exactly, and any unlisted kind yields nullptr.
  static const IDKind kinds[] = {
      {"op", "op_", 20, 28, Patterns().operationIDPattern},
      {"evt", "evt_", 20, 28, Patterns().eventIDPattern},
      {"msg", "msg_", 20, 28, Patterns().messageIDPattern},
      {"sess", "sess_", 20, 28, Patterns().sessionIDPattern},
      {"gen", "gen_", 16, 24, Patterns().generationIDPattern},
  };
  for (const IDKind& k : kinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace

Result<std::string> GenerateLocalID(std::string_view kind, int length) {
  const IDKind* k = LookupKind(kind);
  if (k == nullptr) return Fail("unknown id kind");
  // Only zero picks the default; any other value, negatives included, must lie in min_length..64,
  // e.g. 19 for "msg" fails its minimum of 20.
  if (length == 0) length = k->default_length;
  if (length < k->min_length || length > 64) {
    return Fail("invalid " + std::string(kind) + " id length");
  }
  // A draw that happens to read like a credential ("..._cap_x...") would be
  // refused where the id comes back as a parameter: draw again.
  for (int attempt = 0; attempt < kSecretRedraws; ++attempt) {
    Result<std::string> bytes = RandomBytes(static_cast<size_t>(length));
    if (!bytes) return Fail(bytes.error());
    std::string id(k->prefix);
    // One character per byte, so the id is the prefix plus length characters: "op" with 28 gives
    // 31.
    for (unsigned char b : *bytes) id += kLocalIDAlphabet[b & 0x3f];
    if (containsSecretValue(id)) continue;
    // A mismatch here means the alphabet or lengths disagree with the kind's pattern; it is
    // reported, not redrawn.
    if (Status s = ValidateLocalID(kind, id); !s) return Fail(s.error());
    return id;
  }
  return Fail("could not draw a " + std::string(kind) + " id");
}

Status ValidateLocalID(std::string_view kind, std::string_view id) {
  const IDKind* k = LookupKind(kind);
  if (k == nullptr) return Fail("unknown id kind " + GoQuote(kind));
  if (!MatchesWhole(k->pattern, id)) return Fail("invalid " + std::string(kind) + " id");
  return Ok();
}

Result<std::string> GenerateSocketRequestID() {
  for (int attempt = 0; attempt < kSecretRedraws; ++attempt) {
    Result<std::string> bytes = RandomBytes(28);
    if (!bytes) return Fail(bytes.error());
    std::string id = "req_";
    for (unsigned char b : *bytes) id += kRequestIDAlphabet[b % kRequestIDAlphabet.size()];
    if (!containsSecretValue(id)) return id;
  }
  return Fail("could not draw a request id");
}

}  // namespace vantle::bus
