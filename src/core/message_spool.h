// Message spool files: one small JSON file per receivable message under the
// bus directory's spool folder (spool/<profile>/<message id>.json), an
// on-disk view of the deliverable messages for readers outside the daemon.
// The file mirrors the message's source, kind and delivery state and, once
// the message was nudged into a managed session, that session, its pane and
// its last nudge. A message that stops being receivable loses its file. The
// daemon reads a spool file only while rewriting it, to carry the session
// fields forward. Callers hold the bus lock; nothing here takes a lock.
#ifndef VANTLE_CORE_MESSAGE_SPOOL_H_
#define VANTLE_CORE_MESSAGE_SPOOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/diagnostics_part.h"
#include "home/paths.h"
#include "home/session_record.h"
#include "store/message.h"

namespace vantle::bus {

// The content of one spool file; keys in field order. The session fields are
// absent (left out) or present, possibly empty.
struct MessageSpoolEntry {
  int64_t Version = 1;                       // "version": must be 1
  std::string MessageID;                     // "message_id"
  std::string Profile;                       // "profile": the recipient handle
  std::string BotName;                       // "bot_name"
  std::string Source;                        // "source": "", "local" or "vantle"
  std::string Kind;                          // "kind": "" or a message kind
  std::string DeliveryState;                 // "delivery_state": "", "claimed" or "unclaimed"
  std::string CreatedAt;                     // "created_at": as the store keeps it
  std::string UpdatedAt;                     // "updated_at": bus time of the latest write
  std::optional<std::string> LeaseExpiresAt;  // "lease_expires_at", left out when absent
  std::optional<std::string> SessionID;      // "session_id", left out when absent
  std::optional<std::string> Generation;     // "generation", left out when absent
  std::optional<std::string> PaneTarget;     // "pane_target", left out when absent
  LastNudgeRecord LastNudge;                 // "last_nudge": four fields, null when unset
};

// The entry in its file form's key order.
OrderedJSON ToJSON(const MessageSpoolEntry& entry);

// True when message is spool-visible at now: a cloud message ("vantle")
// unclaimed under a lease that is present and not yet expired, or a local
// message that is unclaimed, or claimed under a missing, unreadable or expired
// lease. No effect.
bool shouldWriteMessageSpool(const MessageEnvelope& message, Time now);

// spool/<profile>/<messageID>.json under paths; errMessageConflict() for a
// profile that is no handle or an id that is no "msg_" id.
Result<std::string> messageSpoolPath(const Paths& paths, std::string_view profile,
                                     std::string_view messageID);

// The checks of an entry, in order: version, ids, kind, source and delivery
// state (errMessageConflict()); present session id, generation and pane
// target (errInvalidSession()); the last nudge's message id (conflict); a
// present lease expiry is RFC 3339 (conflict); the last nudge's pane target
// (invalid session). Times are not checked otherwise.
Status validateMessageSpoolEntry(const MessageSpoolEntry& entry);

// A spool file read back.
struct MessageSpoolLookup {
  MessageSpoolEntry Entry;
  bool Found = false;
};

// Reads, decodes and validates the spool file of messageID for profile; a
// missing file is not found and no error. No owner or mode checks are made.
Result<MessageSpoolLookup> ReadMessageSpool(const Paths& paths, std::string_view profile,
                                            std::string_view messageID);

// Writes or refreshes the message's spool file when it is spool-visible now
// (keeping the session fields and last nudge of an existing file); does
// nothing otherwise, never removing a file. An existing file that cannot be
// read or validated fails the write.
Status WriteMessageSpool(const Paths& paths, const MessageEnvelope& message);

// Records session's fields (present even when empty) and its last nudge in
// the spool file of message, just nudged into it, or removes the file when
// the message is no longer spool-visible. errMessageConflict() for ids of the
// wrong form or a message of another profile or bot; validation refuses a
// last nudge of another message or a session without a valid pane target.
Status UpdateMessageSpoolNudge(const Paths& paths, const SessionRecord& session,
                               const MessageEnvelope& message);

// True for the name of a spool file: "<message id>.json".
bool isMessageSpoolFileName(std::string_view name);

// Removes the spool file of messageID for profile, without syncing its
// directory; a missing file is success. errMessageConflict() for ids of the
// wrong form.
Status RemoveMessageSpool(std::string_view profile, std::string_view messageID, const Paths& paths);

// Brings message's spool file in line with a delivery change: removed for the
// actions "receive", "ack" and "release" and whenever the message is not
// spool-visible at now, else rewritten; as the stage "spool.delivery_remove"
// or "spool.delivery_write" of ctx's request, if any. Errors are ignored.
void syncMessageSpoolForDeliveryAt(DiagnosticsPart& diagnostics, const Context& ctx,
                                   const Paths& paths, Time now, std::string_view action,
                                   const MessageEnvelope& message);

}  // namespace vantle::bus

#endif  // VANTLE_CORE_MESSAGE_SPOOL_H_
