// SHA-256 digests, for names and fingerprints derived from content.
#ifndef VANTLE_BASE_SHA256_H_
#define VANTLE_BASE_SHA256_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vantle {

// The SHA-256 digest of bytes.
std::array<std::uint8_t, 32> Sha256(std::string_view bytes);
// The same digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// A SHA-256 digest of bytes handed in pieces, for content read a piece at a
// time: Sha256Hex of the pieces joined. Used by one thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  // Adds the next piece.
  void Update(std::string_view bytes);
  // The digest of every piece added so far, as 64 lower-case hexadecimal
  // digits; expects no Update afterwards.
  std::string HexDigest();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_SHA256_H_
