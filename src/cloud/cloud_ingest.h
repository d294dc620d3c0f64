// The cloud notification intake as the message wait sees it: one pass that
// leases at most one cloud notification for a profile (and bot) and stores it
// as a local message ready for delivery.
//
// This build has no notification intake: a pass always finds nothing
// (ingested false, no error). Without a notification client that is also the
// intake's own answer; with one (every `bus run` daemon has it) it keeps a
// wait serving the local queue instead of failing every owner wait.
#ifndef VANTLE_CLOUD_CLOUD_INGEST_H_
#define VANTLE_CLOUD_CLOUD_INGEST_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "cloud/cloud_part.h"
#include "proto/protocol.h"

namespace vantle::bus {

// Leases at most one cloud notification for profile and botName (empty with
// profileLevel true when no bot is named) whose kind is among kinds (empty:
// any), waiting up to waitTimeout at the service (zero: no wait) and never
// past ctx's end. Returns true when a notification became a new or refreshed
// local message ready for delivery. Without a notification client: false and
// no error (and so in every case in this build). Called with no lock held; takes its own locks.
std::expected<bool, SocketError> ingestCloudNotification(CloudPart& cloud, const Context& ctx,
                                                         std::string_view profile,
                                                         std::string_view botName,
                                                         bool profileLevel, Duration waitTimeout,
                                                         const std::vector<std::string>& kinds);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_INGEST_H_
