// The socket error of a failed store call, shared by every handler that calls
// the message store.
#ifndef VANTLE_CORE_STORE_SOCKET_ERROR_H_
#define VANTLE_CORE_STORE_SOCKET_ERROR_H_

#include "base/error.h"
#include "proto/protocol.h"
#include "store/message.h"

namespace vantle::bus {

// The socket error of a failed store call: NOT_FOUND "message not found" and
// CONFLICT "message state conflict" (neither retryable) for errors that are
// or wrap errMessageNotFound and errMessageConflict, else UPSTREAM_ERROR
// "message operation failed", retryable.
SocketError classifyMessageStoreError(const Error& err);
// True when err is answered as UPSTREAM_ERROR "message operation failed": it
// neither is nor wraps errMessageNotFound or errMessageConflict. Such an
// answer hides the cause (a full disk, say), which the caller logs.
bool isUnexpectedMessageStoreError(const Error& err);

// The dispatch error for a delivery that failed with err.
MessageDispatchError messageDispatchErrorFromSocketError(std::string_view messageID,
                                                         std::string_view profile,
                                                         const SocketError& err);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_STORE_SOCKET_ERROR_H_
