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

}  // namespace sha256_test
}  // namespace vantle
