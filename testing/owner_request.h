// A decoded socket request from the owner, as tests of the daemon's parts
// hand it to the code under test.
#ifndef VANTLE_TESTING_OWNER_REQUEST_H_
#define VANTLE_TESTING_OWNER_REQUEST_H_

#include <string>
#include <utility>

#include "base/json.h"
#include "proto/protocol.h"
#include "testing/socket_operations.h"

namespace vantle::testing {

// A request id, op and params with an owner auth carrying a well-formed
// capability; Operation is op's entry among TestSocketOperation's.
inline bus::SocketRequest OwnerSocketRequest(std::string id, std::string op,
                                             SortedJSON params = SortedJSON::object()) {
  bus::SocketRequest request;
  request.ID = std::move(id);
  request.Op = std::move(op);
  bus::SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = "cap_OwnerCapabilityValue0123456789";
  request.Auth = auth;
  request.authPresent = true;
  request.Params = std::move(params);
  request.Operation = TestSocketOperation(request.Op);
  return request;
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_OWNER_REQUEST_H_
