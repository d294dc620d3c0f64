#include "session/message_spool.h"

#include "base/patterns.h"
#include "store/bus_time.h"

namespace vantle::bus {
namespace {

// The checks the spool path is built from: both parts name a file or folder.
Status checkSpoolSelector(std::string_view profile, std::string_view messageID) {
  if (!MatchesWhole(Patterns().profileHandlePattern, profile) ||
      !MatchesWhole(Patterns().messageIDPattern, messageID)) {
    return Fail(errMessageConflict());
  }
  return Ok();
}

}  // namespace

bool shouldWriteMessageSpool(const MessageEnvelope& message, Time now) {
  const MessageDelivery& delivery = message.Delivery;
  if (message.Source == kSourceVantle) {
    return delivery.State == kDeliveryUnclaimed && !leaseExpired(delivery.LeaseExpiresAt, now);
  }
  if (delivery.State == kDeliveryUnclaimed) return true;
  return delivery.State == kDeliveryClaimed && leaseExpired(delivery.LeaseExpiresAt, now);
}

Status WriteMessageSpool(const Paths&, const MessageEnvelope& message) {
  // Spool files come with managed sessions; until then there is nothing that
  // would read one, so a valid message is accepted without a write.
  return checkSpoolSelector(message.Profile, message.ID);
}

Status RemoveMessageSpool(std::string_view profile, std::string_view messageID, const Paths&) {
  // No spool file is ever written in this build, so there is none to remove.
  return checkSpoolSelector(profile, messageID);
}

}  // namespace vantle::bus
