/*
 * Table tests of the fallback predicates. One list of replies runs through the three reply
 * predicates together, so each row pins how they differ on the same input. A separate table covers
 * the error-based runtime.status check, including wrapped errors and errors that only look like a
 * reply's.
 */
#include "cmd/run/run_fallbacks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/daemon_call.h"

namespace vantle::cmd {
namespace run_fallbacks_test {

// A refused reply with code and message; code "-" for a reply without an
// error object, "ok" for a reply that succeeded.
bus::SocketResponse Reply(const std::string& code, const std::string& message = "") {
  // No predicate reads the ID; it only makes the reply look complete.
  bus::SocketResponse reply;
  reply.ID = "req_x";
  if (code == "ok") {
    reply.OK = true;
    return reply;
  }
  // The third field is always false here; the predicates look only at Code and Message.
  if (code != "-") reply.Error = bus::SocketError{code, message, false};
  return reply;
}

TEST(RunFallbacksTest, EachPredicateOverTheSameReplies) {
  struct Case {
    std::string code;
    std::string message;
    bool retryManagedStart;  // shouldRetryManagedStartWithoutExpectedRuntime
    bool fallback;           // shouldFallbackToTransientRuntime
    bool retryStart;         // shouldRetryWithoutRuntimePath
  };
  // Each row gives the code, the message, then the expected result of the managed-start retry, the
  // transient fallback and the runtime-path retry. "Unexpected Param" splits the two retries, and
  // "validation_error" shows that the code comparison is exact. The "-" and "ok" rows cover a
  // reply with no error object and a success.
  const std::vector<Case> cases = {
      {"VALIDATION_ERROR", "unexpected param", true, false, true},
      {"VALIDATION_ERROR", "unexpected param: expected_runtime", true, false, true},
      // Only the managed-start retry lower-cases the message.
      {"VALIDATION_ERROR", "Unexpected Param", true, false, false},
      {"VALIDATION_ERROR", "unknown operation", false, true, false},
      {"VALIDATION_ERROR", "unsupported OPERATION", false, true, false},
      {"VALIDATION_ERROR", "invalid expected_runtime", false, false, false},
      {"CONFLICT", "bot is not configured for managed sessions", false, true, false},
      {"CONFLICT", "Bot Is Not Configured For Managed Sessions", false, true, false},
      {"CONFLICT", "managed session for a.b uses runtime \"codex\"", false, false, false},
      {"NOT_FOUND", "bot profile is not loaded", false, true, false},
      {"NOT_FOUND", "BOT PROFILE IS NOT LOADED", false, true, false},
      {"NOT_FOUND", "session not found", false, false, false},
      // The right words under another code.
      {"NOT_FOUND", "not configured for managed sessions", false, false, false},
      {"CONFLICT", "bot profile is not loaded", false, false, false},
      {"UPSTREAM_ERROR", "unexpected param operation", false, false, false},
      {"validation_error", "unexpected param operation", false, false, false},
      {"-", "", false, false, false},
      {"ok", "", false, false, false},
  };
  for (const Case& c : cases) {
    // The trace names the failing row, since all three expectations share one loop body.
    SCOPED_TRACE(c.code + " " + c.message);
    const bus::SocketResponse reply = Reply(c.code, c.message);
    EXPECT_EQ(shouldRetryManagedStartWithoutExpectedRuntime(reply), c.retryManagedStart);
    EXPECT_EQ(shouldFallbackToTransientRuntime(reply), c.fallback);
    EXPECT_EQ(shouldRetryWithoutRuntimePath(reply), c.retryStart);
  }
}

TEST(RunFallbacksTest, AnOkReplyWithAnErrorObjectIsNoRefusal) {
  bus::SocketResponse reply = Reply("VALIDATION_ERROR", "unexpected param operation");
  // Flipping OK after building a refused reply leaves the error object in place, and refusal must
  // ignore it.
  reply.OK = true;
  EXPECT_FALSE(shouldRetryManagedStartWithoutExpectedRuntime(reply));
  EXPECT_FALSE(shouldFallbackToTransientRuntime(reply));
  EXPECT_FALSE(shouldRetryWithoutRuntimePath(reply));
}

TEST(RunFallbacksTest, StatusUnsupportedOnlyForAReplysValidationErrorAboutAnOperation) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // The "plain text" row holds the right code and words only as an Error message. The "no error
  // object" row is a socket failure without a reply error. Both fail the type lookup before any
  // text is read.
  const std::vector<Case> cases = {
      {"unknown operation", bus::newCLISocketError("VALIDATION_ERROR", "unknown operation"), true},
      {"upper case", bus::newCLISocketError("VALIDATION_ERROR", "Unknown OPERATION"), true},
      {"wrapped",
       Error::Wrap("runtime status", bus::newCLISocketError("VALIDATION_ERROR", "operation")),
       true},
      {"another message", bus::newCLISocketError("VALIDATION_ERROR", "invalid profile"), false},
      {"another code", bus::newCLISocketError("NOT_FOUND", "unknown operation"), false},
      {"no error object", bus::errSocketOperationFailed(), false},
      {"plain text", Error("VALIDATION_ERROR: unknown operation"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRuntimeStatusUnsupportedError(c.err), c.want) << c.name;
  }
}

}  // namespace run_fallbacks_test
}  // namespace vantle::cmd
