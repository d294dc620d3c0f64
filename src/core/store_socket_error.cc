/*
 * Maps message store errors to socket errors, and copies a socket error into a dispatch error for
 * one message and profile.
 */
#include "core/store_socket_error.h"

#include "store/message.h"

namespace vantle::bus {

SocketError classifyMessageStoreError(const Error& err) {
  // Is also matches the sentinel inside wrappers and details, so wrapped store errors keep their
  // specific code.
  if (err.Is(errMessageNotFound())) return socketError(kNotFound, "message not found", false);
  if (err.Is(errMessageConflict())) return socketError(kConflict, "message state conflict", false);
  return socketError(kUpstreamError, "message operation failed", true);
}

bool isUnexpectedMessageStoreError(const Error& err) {
  // Must stay in step with classifyMessageStoreError: true exactly when that function falls
  // through to UPSTREAM_ERROR.
  return !err.Is(errMessageNotFound()) && !err.Is(errMessageConflict());
}

MessageDispatchError messageDispatchErrorFromSocketError(std::string_view messageID,
                                                         std::string_view profile,
                                                         const SocketError& err) {
  return MessageDispatchError{std::string(messageID), std::string(profile), err.Code, err.Message,
                              err.Retryable};
}

}  // namespace vantle::bus
