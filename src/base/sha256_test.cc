/*
 * Checks both SHA-256 entry points against fixed digests, and that a hasher fed in pieces gives
 * the one-shot digest of the whole.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

namespace vantle {
namespace sha256_test {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)).size(), 64u);
  EXPECT_EQ(Sha256("abc")[0], 0xba);
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  std::string whole;
  for (int i = 0; i < 5000; ++i) whole += static_cast<char>(i * 7);
  // Sizes around the 64-byte block: 63 and 64 leave a short last piece, since 5,000 is a multiple
  // of neither, and whole.size() feeds everything at once.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, whole.size()}) {
    SCOPED_TRACE(piece);
    Sha256Hasher hasher;
    for (size_t at = 0; at < whole.size(); at += piece) {
      hasher.Update(std::string_view(whole).substr(at, piece));
    }
    EXPECT_EQ(hasher.HexDigest(), Sha256Hex(whole));
  }
  Sha256Hasher empty;
  EXPECT_EQ(empty.HexDigest(), Sha256Hex(""));
}

}  // namespace sha256_test
}  // namespace vantle
