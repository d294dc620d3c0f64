// The request records of daemon-initiated work: a socket request that never
// travels over the socket but is carried in the context of work the daemon
// starts by itself (dispatch, quarantines, claim releases), so that its stage
// timings, lock waits and cloud-mutation log lines carry request fields.
#ifndef VANTLE_CORE_INTERNAL_REQUEST_H_
#define VANTLE_CORE_INTERNAL_REQUEST_H_

#include <string_view>

#include "proto/protocol.h"

namespace vantle::bus {

// The internal request of op for profile and messageID (both may be empty):
// id "internal_" + op with every "." made "_", auth mode "internal" with the
// profile (present even when empty) and nothing else, params
// {"message_id": messageID}, everything else empty. Pure.
SocketRequest internalCloudReleaseSocketRequest(std::string_view op, std::string_view profile,
                                                std::string_view messageID);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_INTERNAL_REQUEST_H_
