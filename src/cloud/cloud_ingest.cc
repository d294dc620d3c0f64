#include "cloud/cloud_ingest.h"

namespace vantle::bus {

std::expected<bool, SocketError> ingestCloudNotification(CloudPart&, const Context&, std::string_view,
                                                         std::string_view, bool, Duration,
                                                         const std::vector<std::string>&) {
  return false;
}

}  // namespace vantle::bus
