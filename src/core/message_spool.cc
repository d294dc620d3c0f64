/*
 * Keeps a spool of small JSON files, one per message per profile directory. Each file mirrors the
 * message's delivery state from the store, together with the session, pane and last nudge linked
 * to it. syncMessageSpoolForDeliveryAt decides from the action and the message whether that file
 * is written or removed. WriteMessageSpool and UpdateMessageSpoolNudge build an entry, either
 * keeping or replacing the session fields of a file already there, and store it through
 * writeMessageSpoolEntry after validation. ReadMessageSpool decodes and validates a file, and a
 * missing file is reported as not found rather than as an error.
 */
#include "core/message_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/filepath.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "base/temp_file.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "core/timed_stage.h"
#include "home/bot_name.h"
#include "store/bus_time.h"

namespace vantle::bus {
namespace {

bool isSpoolProfile(std::string_view profile) {
  return MatchesWhole(Patterns().profileHandlePattern, profile);
}

bool isSpoolMessageID(std::string_view id) { return MatchesWhole(Patterns().messageIDPattern, id); }

bool isSpoolKind(std::string_view kind) {
  // An empty kind is accepted, as are an empty source and delivery state in validation below.
  return kind.empty() || kind == "system" || kind == "message" || kind == "doc.mention" ||
         kind == "kestrune.task" || kind == "doc.review_requested";
}

// Nanosecond system-clock time, used both for the lease checks and for the entry's updated_at.
Time spoolNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Unset text becomes JSON null, so every last_nudge key is always written.
OrderedJSON nullableText(const std::optional<std::string>& value) {
  if (!value) return OrderedJSON();
  return *value;
}

Result<MessageSpoolEntry> decodeMessageSpoolEntry(std::string_view text) {
  const Error undecodable("decode message spool: unexpected value");
  SortedJSON doc = ParseJSON(text);
  if (doc.is_discarded()) return Fail("decode message spool: invalid json");
  if (!doc.is_object()) return Fail(undecodable);
  MessageSpoolEntry entry;
  // A missing or null version decodes as 0, which validation then rejects, since only version 1 is
  // valid.
  entry.Version = 0;
  auto version = doc.find("version");
  if (version != doc.end() && !version->is_null()) {
    if (!version->is_number_integer()) return Fail(undecodable);
    entry.Version = version->get<int64_t>();
  }
  // A field that ReadJSONField rejects fails the whole decode with the one undecodable error,
  // without naming the field.
  if (!ReadJSONField(doc, "message_id", entry.MessageID) ||
      !ReadJSONField(doc, "profile", entry.Profile) ||
      !ReadJSONField(doc, "bot_name", entry.BotName) ||
      !ReadJSONField(doc, "source", entry.Source) || !ReadJSONField(doc, "kind", entry.Kind) ||
      !ReadJSONField(doc, "delivery_state", entry.DeliveryState) ||
      !ReadJSONField(doc, "created_at", entry.CreatedAt) ||
      !ReadJSONField(doc, "updated_at", entry.UpdatedAt) ||
      !ReadJSONField(doc, "lease_expires_at", entry.LeaseExpiresAt) ||
      !ReadJSONField(doc, "session_id", entry.SessionID) ||
      !ReadJSONField(doc, "generation", entry.Generation) ||
      !ReadJSONField(doc, "pane_target", entry.PaneTarget)) {
    return Fail(undecodable);
  }
  // last_nudge may be absent or null; when present it must be an object whose four fields all
  // read.
  auto nudge = doc.find("last_nudge");
  if (nudge != doc.end() && !nudge->is_null()) {
    if (!nudge->is_object() || !ReadJSONField(*nudge, "message_id", entry.LastNudge.MessageID) ||
        !ReadJSONField(*nudge, "pane_target", entry.LastNudge.PaneTarget) ||
        !ReadJSONField(*nudge, "attempted_at", entry.LastNudge.AttemptedAt) ||
        !ReadJSONField(*nudge, "succeeded_at", entry.LastNudge.SucceededAt)) {
      return Fail(undecodable);
    }
  }
  return entry;
}

}  // namespace

OrderedJSON ToJSON(const MessageSpoolEntry& entry) {
  OrderedJSON out = OrderedJSON::object();
  out["version"] = entry.Version;
  out["message_id"] = entry.MessageID;
  out["profile"] = entry.Profile;
  out["bot_name"] = entry.BotName;
  out["source"] = entry.Source;
  out["kind"] = entry.Kind;
  out["delivery_state"] = entry.DeliveryState;
  out["created_at"] = entry.CreatedAt;
  out["updated_at"] = entry.UpdatedAt;
  if (entry.LeaseExpiresAt) out["lease_expires_at"] = *entry.LeaseExpiresAt;
  if (entry.SessionID) out["session_id"] = *entry.SessionID;
  if (entry.Generation) out["generation"] = *entry.Generation;
  if (entry.PaneTarget) out["pane_target"] = *entry.PaneTarget;
  OrderedJSON nudge = OrderedJSON::object();
  nudge["message_id"] = nullableText(entry.LastNudge.MessageID);
  nudge["pane_target"] = nullableText(entry.LastNudge.PaneTarget);
  nudge["attempted_at"] = nullableText(entry.LastNudge.AttemptedAt);
  nudge["succeeded_at"] = nullableText(entry.LastNudge.SucceededAt);
  out["last_nudge"] = std::move(nudge);
  return out;
}

bool shouldWriteMessageSpool(const MessageEnvelope& message, Time now) {
  const MessageDelivery& delivery = message.Delivery;
  // A message from kSourceVantle is spooled only while unclaimed with an unexpired lease. Any
  // other message is spooled while unclaimed, or while claimed once its lease has expired. For
  // example, a claimed local message whose lease has ended gives true.
  if (message.Source == kSourceVantle) {
    return delivery.State == kDeliveryUnclaimed && !leaseExpired(delivery.LeaseExpiresAt, now);
  }
  if (delivery.State == kDeliveryUnclaimed) return true;
  return delivery.State == kDeliveryClaimed && leaseExpired(delivery.LeaseExpiresAt, now);
}

Result<std::string> messageSpoolPath(const Paths& paths, std::string_view profile,
                                     std::string_view messageID) {
  // A profile or id that fails its whole pattern is reported as errMessageConflict, before any
  // path is built.
  if (!isSpoolProfile(profile) || !isSpoolMessageID(messageID)) return Fail(errMessageConflict());
  // The file path is Spool/<profile>/<messageID>.json.
  return JoinPath(JoinPath(paths.Spool, std::string(profile)), std::string(messageID) + ".json");
}

Status validateMessageSpoolEntry(const MessageSpoolEntry& entry) {
  // Version must be exactly 1, so a decoded file with no version (0) fails here.
  if (entry.Version != 1 || !isSpoolMessageID(entry.MessageID) || !isSpoolProfile(entry.Profile) ||
      !isBotName(entry.BotName)) {
    return Fail(errMessageConflict());
  }
  if (!isSpoolKind(entry.Kind)) return Fail(errMessageConflict());
  if (!entry.Source.empty() && entry.Source != kSourceLocal && entry.Source != kSourceVantle) {
    return Fail(errMessageConflict());
  }
  if (!entry.DeliveryState.empty() && entry.DeliveryState != kDeliveryClaimed &&
      entry.DeliveryState != kDeliveryUnclaimed) {
    return Fail(errMessageConflict());
  }
  // Session, generation and pane faults fail as errInvalidSession; the other checks fail as
  // errMessageConflict.
  if (entry.SessionID && !MatchesWhole(Patterns().sessionIDPattern, *entry.SessionID)) {
    return Fail(errInvalidSession());
  }
  if (entry.Generation && !MatchesWhole(Patterns().generationIDPattern, *entry.Generation)) {
    return Fail(errInvalidSession());
  }
  if (entry.PaneTarget && !validateTmuxPaneTarget(*entry.PaneTarget)) return Fail(errInvalidSession());
  // A recorded nudge must be for this same message.
  if (entry.LastNudge.MessageID && *entry.LastNudge.MessageID != entry.MessageID) {
    return Fail(errMessageConflict());
  }
  if (entry.LeaseExpiresAt && !ParseRFC3339(*entry.LeaseExpiresAt)) return Fail(errMessageConflict());
  if (entry.LastNudge.PaneTarget && !validateTmuxPaneTarget(*entry.LastNudge.PaneTarget)) {
    return Fail(errInvalidSession());
  }
  return Ok();
}

namespace {

// Validates entry and writes it atomically (two-space JSON and one newline,
// mode 0600, the profile's directory made 0700) to its path; on any failure
// the previous file, if any, stays. Neither the file nor its directory is
// synced: readers see the old or the new file whole, but a crash of the
// system may lose the write.
Status writeMessageSpoolEntry(const Paths& paths, const MessageSpoolEntry& entry) {
  if (Status valid = validateMessageSpoolEntry(entry); !valid) return valid;
  Result<std::string> path = messageSpoolPath(paths, entry.Profile, entry.MessageID);
  if (!path) return Fail(path.error());
  // The file only mirrors the store, which alone decides delivery: it is
  // replaced whole but not synced.
  return WritePrivateFileAtomic(*path, EncodeJSON(ToJSON(entry), 2) + "\n", 0600,
                                FileSync::kUnsynced);
}

}  // namespace

Result<MessageSpoolLookup> ReadMessageSpool(const Paths& paths, std::string_view profile,
                                            std::string_view messageID) {
  Result<std::string> path = messageSpoolPath(paths, profile, messageID);
  if (!path) return Fail(path.error());
  Result<std::string> bytes = ReadWholeFile(*path);
  if (!bytes) {
    // A missing file gives an empty lookup rather than an error, so callers can write a fresh
    // entry.
    if (bytes.error().IsErrno(ENOENT)) return MessageSpoolLookup{};
    return Fail(bytes.error());
  }
  Result<MessageSpoolEntry> entry = decodeMessageSpoolEntry(*bytes);
  if (!entry) return Fail(entry.error());
  if (Status valid = validateMessageSpoolEntry(*entry); !valid) return Fail(valid.error());
  return MessageSpoolLookup{std::move(*entry), true};
}

Status WriteMessageSpool(const Paths& paths, const MessageEnvelope& message) {
  const Time now = spoolNow();
  // A message not due for spooling is left alone here; its file is removed on the sync and nudge
  // paths instead.
  if (!shouldWriteMessageSpool(message, now)) return Ok();
  MessageSpoolEntry entry;
  entry.MessageID = message.ID;
  entry.Profile = message.Profile;
  entry.BotName = message.BotName;
  entry.Source = message.Source;
  entry.Kind = message.Kind;
  entry.CreatedAt = message.CreatedAt;
  entry.DeliveryState = message.Delivery.State;
  entry.LeaseExpiresAt = message.Delivery.LeaseExpiresAt;
  entry.UpdatedAt = busTime(now);
  // An existing file's session, pane and nudge survive a plain delivery write; a failure to read
  // or decode it aborts the write.
  Result<MessageSpoolLookup> existing = ReadMessageSpool(paths, message.Profile, message.ID);
  if (!existing) return Fail(existing.error());
  if (existing->Found) {
    entry.SessionID = existing->Entry.SessionID;
    entry.Generation = existing->Entry.Generation;
    entry.PaneTarget = existing->Entry.PaneTarget;
    entry.LastNudge = existing->Entry.LastNudge;
  }
  return writeMessageSpoolEntry(paths, entry);
}

Status UpdateMessageSpoolNudge(const Paths& paths, const SessionRecord& session,
                               const MessageEnvelope& message) {
  // The message must belong to the session's own profile and bot; a mismatch is a conflict before
  // the disk is touched.
  if (!isSpoolMessageID(message.ID) || !isSpoolProfile(session.Profile) ||
      !isBotName(session.BotName) || message.Profile != session.Profile ||
      message.BotName != session.BotName) {
    return Fail(errMessageConflict());
  }
  const Time now = spoolNow();
  // A message no longer due is removed rather than written, so a nudge never recreates its file.
  if (!shouldWriteMessageSpool(message, now)) {
    return RemoveMessageSpool(message.Profile, message.ID, paths);
  }
  Result<MessageSpoolLookup> existing = ReadMessageSpool(paths, session.Profile, message.ID);
  if (!existing) return Fail(existing.error());
  MessageSpoolEntry entry;
  if (existing->Found) {
    // An existing file keeps its id, profile, bot and created_at; the delivery and session fields
    // below are then taken fresh from the message and the session.
    entry = std::move(existing->Entry);
  } else {
    entry.MessageID = message.ID;
    entry.Profile = message.Profile;
    entry.BotName = message.BotName;
    entry.CreatedAt = message.CreatedAt;
  }
  // Set explicitly so that an entry built from scratch passes the version check in validation.
  entry.Version = 1;
  entry.Source = message.Source;
  entry.Kind = message.Kind;
  entry.DeliveryState = message.Delivery.State;
  entry.LeaseExpiresAt = message.Delivery.LeaseExpiresAt;
  entry.UpdatedAt = busTime(now);
  entry.SessionID = session.SessionID;
  entry.Generation = session.Generation;
  entry.PaneTarget = session.PaneTarget;
  entry.LastNudge = session.LastNudge;
  return writeMessageSpoolEntry(paths, entry);
}

bool isMessageSpoolFileName(std::string_view name) {
  // The stem before the five-character ".json" suffix must match the message id pattern.
  return name.ends_with(".json") && isSpoolMessageID(name.substr(0, name.size() - 5));
}

Status RemoveMessageSpool(std::string_view profile, std::string_view messageID, const Paths& paths) {
  Result<std::string> path = messageSpoolPath(paths, profile, messageID);
  if (!path) return Fail(path.error());
  // Not synced, as the write is not.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Errno(errno, "remove", *path));
  }
  return Ok();
}

void syncMessageSpoolForDeliveryAt(DiagnosticsPart& diagnostics, const Context& ctx,
                                   const Paths& paths, Time now, std::string_view action,
                                   const MessageEnvelope& message) {
  // receive, ack and release always remove the file whatever the message's state; any other action
  // writes it only while shouldWriteMessageSpool holds.
  if (action == "receive" || action == "ack" || action == "release" ||
      !shouldWriteMessageSpool(message, now)) {
    (void)runSocketStageForContext(diagnostics, ctx, "spool.delivery_remove", [&] {
      return RemoveMessageSpool(message.Profile, message.ID, paths);
    });
    return;
  }
  (void)runSocketStageForContext(diagnostics, ctx, "spool.delivery_write",
                                 [&] { return WriteMessageSpool(paths, message); });
}

}  // namespace vantle::bus
