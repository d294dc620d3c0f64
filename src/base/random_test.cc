#include "base/random.h"

#include <set>

#include <gtest/gtest.h>

namespace vantle {
namespace random_test {

TEST(RandomBytesTest, SizesFromNoneToMoreThanOneKernelCall) {
  // 300 spans two macOS chunks; 1 MiB is more than one Linux call may return.
  for (size_t n : {size_t{0}, size_t{1}, size_t{256}, size_t{300}, size_t{1} << 20}) {
    Result<std::string> bytes = RandomBytes(n);
    ASSERT_TRUE(bytes) << n << ": " << bytes.error().message();
    ASSERT_EQ(bytes->size(), n);
    if (n >= 256) {
      // Not left zeroed anywhere: every 256-byte block holds some non-zero byte.
      for (size_t at = 0; at + 256 <= n; at += 256) {
        ASSERT_NE(bytes->substr(at, 256), std::string(256, '\0')) << n << " at " << at;
      }
    }
  }
}

}  // namespace random_test
}  // namespace vantle
