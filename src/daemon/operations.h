// The daemon's table of socket operations: one entry per operation with its
// name, who may call it, whether its requests are diagnosed, its parameter
// decoder and its handler. The envelope check, authorisation, the parameter
// check, dispatch and the request diagnostics all read this one table; adding
// an operation is one entry here plus its parameter record and decoder and its
// handler.
#ifndef VANTLE_DAEMON_OPERATIONS_H_
#define VANTLE_DAEMON_OPERATIONS_H_

#include <span>
#include <string_view>

#include "daemon/daemon.h"
#include "proto/protocol.h"

namespace vantle::bus {

// One operation of the socket.
struct SocketOperation {
  SocketOperationInfo info;
  // Runs the operation for an authorised request whose Decoded holds this
  // entry's parameter record. Holds no lock itself; every handler takes its own.
  SocketResponse (*handle)(Daemon& d, const SocketRequest& request) = nullptr;
};

// The whole table, in its fixed order (health first).
std::span<const SocketOperation> socketOperationTable();
// The entry named op (exact compare), or nullptr.
const SocketOperation* findSocketOperation(std::string_view op);
// The SocketOperationLookup of the table: the entry's info, or nullptr.
const SocketOperationInfo* lookupSocketOperation(std::string_view op);

// request with its Operation and Decoded filled from Params by its table
// entry's decoder without the checks (ParamCheck::kNone: what dispatch reads
// of a request built in the daemon rather than read from the socket);
// unchanged when Decoded is already set. Fails "invalid operation" for an
// unknown Op.
Result<SocketRequest> decodeRequestParams(const SocketRequest& request);

}  // namespace vantle::bus

#endif  // VANTLE_DAEMON_OPERATIONS_H_
