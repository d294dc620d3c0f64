/*
 * Checks the JSON written for dispatch errors, alone and in lists, including empty and false
 * values. Also checks that store errors are classified through wrapping and added detail. An error
 * that merely shares the sentinel's text is not matched.
 */
#include "core/store_socket_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/message.h"

namespace vantle::bus {
namespace store_socket_error_test {

TEST(StoreSocketErrorTest, DispatchErrorJSON) {
  const SocketError busy{"PANE_BUSY", "pane is busy", true};
  // The five fields appear in the order message_id, profile, code, message, retryable.
  EXPECT_EQ(EncodeJSON(messageDispatchErrorJSON(
                messageDispatchErrorFromSocketError("msg_A", "alice", busy))),
            R"({"message_id":"msg_A","profile":"alice","code":"PANE_BUSY",)"
            R"("message":"pane is busy","retryable":true})");
  // Every key is written, even empty or false.
  const SocketError missing{"NOT_FOUND", "no session", false};
  EXPECT_EQ(EncodeJSON(messageDispatchErrorJSON(
                messageDispatchErrorFromSocketError("", "alice", missing))),
            R"({"message_id":"","profile":"alice","code":"NOT_FOUND",)"
            R"("message":"no session","retryable":false})");
  // A spool failure carries the code SPOOL_ERROR with its text as the message, and is retryable.
  EXPECT_EQ(EncodeJSON(messageDispatchErrorsJSON(
                {messageSpoolDispatchError("msg_B", "bob", "write spool: disk full")})),
            R"([{"message_id":"msg_B","profile":"bob","code":"SPOOL_ERROR",)"
            R"("message":"write spool: disk full","retryable":true}])");
  // An empty list encodes as an empty JSON array.
  EXPECT_EQ(EncodeJSON(messageDispatchErrorsJSON({})), "[]");
}

TEST(ClassifyMessageStoreErrorTest, MapsThroughWrapping) {
  struct Case {
    Error err;
    std::string code;
    std::string message;
    bool retryable;
  };
  // Error("message not found") only shares the sentinel's text; matching goes by the sentinel, not
  // the message, so it falls to UPSTREAM_ERROR.
  const std::vector<Case> cases = {
      {errMessageNotFound(), "NOT_FOUND", "message not found", false},
      {Error::Wrap("read message", Error::Wrap("step", errMessageNotFound())), "NOT_FOUND",
       "message not found", false},
      {Error::WithDetail(errMessageConflict(), "acked"), "CONFLICT", "message state conflict", false},
      {Error("message not found"), "UPSTREAM_ERROR", "message operation failed", true},
      {Error("disk I/O error"), "UPSTREAM_ERROR", "message operation failed", true},
  };
  for (const Case& c : cases) {
    SocketError got = classifyMessageStoreError(c.err);
    EXPECT_EQ(got.Code, c.code) << c.err.message();
    EXPECT_EQ(got.Message, c.message) << c.err.message();
    EXPECT_EQ(got.Retryable, c.retryable) << c.err.message();
    // Exactly the answers that hide their cause call for it to be logged.
    EXPECT_EQ(isUnexpectedMessageStoreError(c.err), c.message == "message operation failed")
        << c.err.message();
  }
}

}  // namespace store_socket_error_test
}  // namespace vantle::bus
