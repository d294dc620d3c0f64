// Message spool files: one small file per receivable message under the bus
// directory's spool folder, which a managed session's pane tooling reads to
// find its ready messages.
//
// Spool files exist only for managed sessions, which this build cannot run:
// writing and removing answer success without touching the disk (after the
// same id checks the real writer makes), so every caller already follows the
// final calling pattern. The spool-visibility rule itself is final.
#ifndef VANTLE_SESSION_MESSAGE_SPOOL_H_
#define VANTLE_SESSION_MESSAGE_SPOOL_H_

#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "store/message.h"
#include "home/paths.h"

namespace vantle::bus {

// True when message is spool-visible at now: a cloud message ("vantle")
// unclaimed under a lease that is present and not yet expired, or a local
// message that is unclaimed, or claimed under a missing, unreadable or expired
// lease. No effect.
bool shouldWriteMessageSpool(const MessageEnvelope& message, Time now);

// Writes the message's spool file when it is spool-visible now, else does
// nothing. An invalid profile or message id fails with errMessageConflict().
// This build keeps no spool files: a valid message succeeds without writing.
Status WriteMessageSpool(const Paths& paths, const MessageEnvelope& message);

// Removes the spool file of messageID for profile; a missing file is success.
// An invalid profile or message id fails with errMessageConflict(). This build
// keeps no spool files: valid ids succeed without touching the disk.
Status RemoveMessageSpool(std::string_view profile, std::string_view messageID, const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_SESSION_MESSAGE_SPOOL_H_
