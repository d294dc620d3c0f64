#include "store/ids.h"

#include "base/patterns.h"
#include "base/quote.h"
#include "base/random.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kLocalIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view kRequestIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-";

struct IDKind {
  std::string_view kind;
  std::string_view prefix;
  int min_length;
  int default_length;
  const Pattern& pattern;
};

const IDKind* LookupKind(std::string_view kind) {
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
  if (length == 0) length = k->default_length;
  if (length < k->min_length || length > 64) {
    return Fail("invalid " + std::string(kind) + " id length");
  }
  Result<std::string> bytes = RandomBytes(static_cast<size_t>(length));
  if (!bytes) return Fail(bytes.error());
  std::string id(k->prefix);
  for (unsigned char b : *bytes) id += kLocalIDAlphabet[b & 0x3f];
  if (Status s = ValidateLocalID(kind, id); !s) return Fail(s.error());
  return id;
}

Status ValidateLocalID(std::string_view kind, std::string_view id) {
  const IDKind* k = LookupKind(kind);
  if (k == nullptr) return Fail("unknown id kind " + GoQuote(kind));
  if (!MatchesWhole(k->pattern, id)) return Fail("invalid " + std::string(kind) + " id");
  return Ok();
}

Result<std::string> GenerateSocketRequestID() {
  Result<std::string> bytes = RandomBytes(28);
  if (!bytes) return Fail(bytes.error());
  std::string id = "req_";
  for (unsigned char b : *bytes) id += kRequestIDAlphabet[b % kRequestIDAlphabet.size()];
  return id;
}

}  // namespace vantle::bus
