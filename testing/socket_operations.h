// Operation-table entries for tests of the tiers below the daemon, which
// cannot see the daemon's table: the names, callers, diagnosed flags and
// parameter decoders of the operations those tests use, as the daemon's
// table has them (the daemon's own tests check the table itself).
#ifndef VANTLE_TESTING_SOCKET_OPERATIONS_H_
#define VANTLE_TESTING_SOCKET_OPERATIONS_H_

#include <any>
#include <array>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "proto/params.h"
#include "proto/protocol.h"

namespace vantle::testing {

template <typename P, Result<P> (*Decode)(const SortedJSON&, bus::ParamCheck)>
Result<std::any> DecodeAsAny(const SortedJSON& params, bus::ParamCheck check) {
  Result<P> decoded = Decode(params, check);
  if (!decoded) return Fail(decoded.error());
  return std::any(std::move(*decoded));
}

// The entry named op among the few tests use, or nullptr (a SocketOperationLookup).
inline const bus::SocketOperationInfo* TestSocketOperation(std::string_view op) {
  using bus::SocketCaller;
  using Mutation = bus::MessageMutationParams;
  static const std::array<bus::SocketOperationInfo, 8> kEntries = {{
      {"health", SocketCaller::kNoAuth, false, DecodeAsAny<bus::HealthParams, bus::decodeHealthParams>},
      {"messages.send", SocketCaller::kOwnerOrSession, true, DecodeAsAny<bus::SendParams, bus::decodeSendParams>},
      {"messages.receive", SocketCaller::kOwnerOrSession, true, DecodeAsAny<Mutation, bus::decodeReceiveParams>},
      {"messages.ack", SocketCaller::kOwnerOrSession, true, DecodeAsAny<Mutation, bus::decodeAckParams>},
      {"messages.release", SocketCaller::kOwnerOrSession, true, DecodeAsAny<Mutation, bus::decodeReleaseParams>},
      {"messages.list", SocketCaller::kOwnerOrSession, false, DecodeAsAny<bus::ListParams, bus::decodeListParams>},
      {"messages.wait", SocketCaller::kOwnerOrSession, false, DecodeAsAny<bus::WaitParams, bus::decodeWaitParams>},
      {"sessions.nudge", SocketCaller::kOwnerOrSession, false, DecodeAsAny<bus::SessionNudgeParams, bus::decodeSessionNudgeParams>},
  }};
  for (const bus::SocketOperationInfo& entry : kEntries) {
    if (entry.name == op) return &entry;
  }
  return nullptr;
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SOCKET_OPERATIONS_H_
