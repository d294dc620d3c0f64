/*
 * Checks the text and payload of daemon reply errors: code and message joined by a colon, the
 * message alone when the code is empty, and the fixed failure error.
 */
#include "proto/daemon_call.h"

#include <gtest/gtest.h>

namespace vantle::bus {
namespace daemon_call_test {

TEST(DaemonCallErrorTest, Text) {
  Error err = newCLISocketError("CONFLICT", "message conflict");
  EXPECT_EQ(err.message(), "CONFLICT: message conflict");
  ASSERT_NE(err.As<cliSocketError>(), nullptr);
  EXPECT_EQ(err.As<cliSocketError>()->Code, "CONFLICT");
  EXPECT_EQ(newCLISocketError("", "only").message(), "only");
  EXPECT_EQ(errSocketOperationFailed().message(), "socket operation failed");
}

}  // namespace daemon_call_test
}  // namespace vantle::bus
