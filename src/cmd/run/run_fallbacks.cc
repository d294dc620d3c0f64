/*
 * Four predicates that read a daemon reply, or an error built from one, and decide whether `vantle
 * run` should resend a request or switch to another. Each gets its socket error from refusal or
 * from the error's socket-error form. It then checks the exact error code before it matches any
 * message text, so the right words under another code never count.
 */
#include "cmd/run/run_fallbacks.h"

#include <string>
#include <string_view>

#include "base/unicode_case.h"
#include "proto/daemon_call.h"

namespace vantle::cmd {
namespace {

// The error of a refused reply; null for a reply that succeeded or carries no
// error object.
const bus::SocketError* refusal(const bus::SocketResponse& reply) {
  // An OK reply yields null even when it carries an error object, so no predicate ever treats a
  // success as a refusal.
  if (reply.OK || !reply.Error) return nullptr;
  return &*reply.Error;
}

bool lowerContains(std::string_view text, std::string_view part) {
  // Only text is lower-cased, so part must already be written in lower case.
  return LowerUnicode(text).find(part) != std::string::npos;
}

}  // namespace

bool shouldRetryManagedStartWithoutExpectedRuntime(const bus::SocketResponse& reply) {
  const bus::SocketError* err = refusal(reply);
  return err != nullptr && err->Code == bus::kValidationError &&
         lowerContains(err->Message, "unexpected param");
}

bool shouldFallbackToTransientRuntime(const bus::SocketResponse& reply) {
  const bus::SocketError* err = refusal(reply);
  if (err == nullptr) return false;
  if (err->Code == bus::kConflict) {
    return lowerContains(err->Message, "not configured for managed sessions");
  }
  if (err->Code == bus::kNotFound) return lowerContains(err->Message, "bot profile is not loaded");
  if (err->Code == bus::kValidationError) return lowerContains(err->Message, "operation");
  return false;
}

bool isRuntimeStatusUnsupportedError(const Error& err) {
  const bus::cliSocketError* reply = err.As<bus::cliSocketError>();
  return reply != nullptr && reply->Code == bus::kValidationError &&
         lowerContains(reply->Message, "operation");
}

bool shouldRetryWithoutRuntimePath(const bus::SocketResponse& reply) {
  const bus::SocketError* err = refusal(reply);
  return err != nullptr && err->Code == bus::kValidationError &&
         err->Message.find("unexpected param") != std::string::npos;
}

}  // namespace vantle::cmd
