/*
 * Builds the socket request that tags work the daemon starts by itself: an id derived from the op,
 * "internal" auth carrying the profile, and the message id as its only param.
 */
#include "core/internal_request.h"

#include <string>
#include <utility>

#include "base/json.h"

namespace vantle::bus {

SocketRequest internalCloudReleaseSocketRequest(std::string_view op, std::string_view profile,
                                                std::string_view messageID) {
  std::string id = "internal_" + std::string(op);
  // Every dot becomes an underscore, so op "cloud.release" gives the id "internal_cloud_release".
  for (char& c : id) {
    if (c == '.') c = '_';
  }
  SocketAuth auth;
  auth.Mode = "internal";
  auth.Profile = std::string(profile);
  auth.profilePresent = true;
  SocketRequest request;
  request.ID = std::move(id);
  request.Op = std::string(op);
  request.Auth = std::move(auth);
  request.authPresent = true;
  SortedJSON params = SortedJSON::object();
  params["message_id"] = std::string(messageID);
  request.Params = std::move(params);
  return request;
}

}  // namespace vantle::bus
