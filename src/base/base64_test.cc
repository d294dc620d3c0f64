/*
 * Checks the standard and URL-safe Base64 alphabets: padding is written by the standard encoder
 * and required by its decoder, and the URL-safe encoder writes no padding.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace vantle {
namespace base64_test {

TEST(Base64Test, StandardAndURLSafe) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64StdEncode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64StdEncode("ab"), "YWI=");
  EXPECT_EQ(Base64URLEncode("ab"), "YWI");
  EXPECT_EQ(Base64StdDecode("YWI="), "ab");
  EXPECT_EQ(Base64StdDecode("YQ=="), "a");
  EXPECT_EQ(Base64StdDecode("YWI"), std::nullopt);
  EXPECT_EQ(Base64StdDecode("Y!I="), std::nullopt);
  Result<std::string> random = RandomBytes(32);
  ASSERT_TRUE(random);
  // 32 bytes are 256 bits, which fill 42 six-bit digits with 4 bits left over for a 43rd; with no
  // padding the URL-safe text is 43 characters.
  EXPECT_EQ(Base64URLEncode(*random).size(), 43u);
}

}  // namespace base64_test
}  // namespace vantle
