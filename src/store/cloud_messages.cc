/*
 * Copies notification-service messages into the local store and moves each one's recipient row
 * between the unclaimed, claimed, acked and released states. Insertion checks a record, then
 * writes the message row, the recipient row and an ingested event in one claim transaction. The
 * state-changing functions read the envelope through readCloudMessage, check its state and often
 * its holder, update message_recipients, and append an event. The service sends times as RFC 3339
 * text, which is stored as bus time. Text that fails to parse, and most rule breaks, come back as
 * errMessageConflict().
 */
#include "store/cloud_messages.h"

#include <utility>

#include "base/patterns.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "store/audit_event.h"
#include "home/bot_name.h"
#include "store/bus_time.h"
#include "store/claims.h"
#include "store/cloud_ids.h"

namespace vantle::bus {
namespace {

// The default BodyFormat and also the only one checkedCloudRecord accepts.
constexpr std::string_view kMarkdown = "markdown";


// No CR, LF or NUL anywhere in s.
bool isOneLine(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a plain "\r\n\0" literal would stop at the NUL
  // and leave only CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

// A line of at most kMaxCloudLineBytes with no credential-like value.
bool isSafeCloudLine(std::string_view s) {
  // Used for Sender and ThreadID. Bodies get their own, looser check, which allows newlines.
  return s.size() <= kMaxCloudLineBytes && isOneLine(s) && !containsSecretValue(s);
}

// The bus time of an RFC 3339 text, or errMessageConflict() when it does not
// parse.
Result<std::string> cloudBusTime(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  if (!t) return Fail(errMessageConflict());
  // Turns the parsed time into the string form that the lease and created columns hold.
  return busTime(*t);
}

// The record after its defaults, or errMessageConflict() for any field that
// breaks its rule. CreatedAt and LeaseExpiresAt come back as bus time.
Result<CloudMessageRecord> checkedCloudRecord(const CloudMessageRecord& in) {
  const PatternTable& patterns = Patterns();
  // Identity fields are checked before any defaults are applied or the record is copied.
  if (!MatchesWhole(patterns.messageIDPattern, in.ID) ||
      !MatchesWhole(patterns.profileHandlePattern, in.Profile) || !isBotName(in.BotName)) {
    return Fail(errMessageConflict());
  }
  CloudMessageRecord r = in;
  // Now is normalised before it can fill CreatedAt, so a default creation time and the ingested
  // event written by the insert share the same instant.
  r.Now = claimTransitionNow(r.Now);
  if (r.BodyFormat.empty()) r.BodyFormat = std::string(kMarkdown);
  // A null Refs becomes an empty object, so isSafeRefs and EncodeJSON always see an object.
  if (r.Refs.is_null()) r.Refs = SortedJSON::object();

  // Every rule fails with the same errMessageConflict(), so callers get no field detail.
  // NotificationID and ThreadID are optional but must be well formed when set. LeaseExpiresAt and
  // Sender are required. The body may be multi-line but must hold no NUL and stay within
  // kMaxCloudBodyBytes.
  const bool valid =
      isMessageKind(r.Kind) && r.BodyFormat == kMarkdown &&
      r.BodyContent.size() <= kMaxCloudBodyBytes && r.BodyContent.find('\0') == std::string::npos &&
      !containsSecretValue(r.BodyContent) && isSafeRefs(r.Refs) &&
      (r.NotificationID.empty() || isSafeCloudID("notification", r.NotificationID)) &&
      !r.LeaseExpiresAt.empty() && !r.Sender.empty() && isSafeCloudLine(r.Sender) &&
      (!r.ThreadID || isSafeCloudLine(*r.ThreadID));
  if (!valid) return Fail(errMessageConflict());

  // The lease is parsed first. For example, with an empty CreatedAt and a valid lease, CreatedAt
  // becomes busTime(r.Now) and both fields end up in bus time.
  Result<std::string> lease = cloudBusTime(r.LeaseExpiresAt);
  if (!lease) return Fail(lease.error());
  Result<std::string> created =
      r.CreatedAt.empty() ? Result<std::string>(busTime(r.Now)) : cloudBusTime(r.CreatedAt);
  if (!created) return Fail(created.error());
  r.LeaseExpiresAt = std::move(*lease);
  r.CreatedAt = std::move(*created);
  return r;
}

// Reads the message by id and profile inside the caller's transaction and
// refuses one that is not a cloud message.
Result<MessageEnvelope> readCloudMessage(Database& db, std::string_view messageID,
                                         std::string_view profile) {
  Result<MessageEnvelope> env = queryMessageEnvelope(db, messageID, profile);
  if (!env) return env;
  // A message with the same id and profile but another source is refused, so cloud transitions
  // never change it.
  if (env->Source != kSourceVantle) return Fail(errMessageConflict());
  return env;
}

// The event data of a cloud transition: message_id, profile and source.
SortedJSON cloudEventData(const MessageEnvelope& env) {
  // Adds source on top of the fields claimEventData supplies.
  SortedJSON data = claimEventData(env);
  data["source"] = std::string(kSourceVantle);
  return data;
}

// Sets the state "released" and clears every claim column, the lease
// included.
Status releaseRow(Database& db, const MessageEnvelope& env) {
  // The SET fragment is passed to updateRecipientAsRead with no extra bind values.
  return updateRecipientAsRead(
      db, env,
      "delivery_state = 'released', lease_expires_at = NULL, " +
          std::string(kClearClaimantColumnsSQL),
      {});
}

}  // namespace

Result<MessageEnvelope> InsertCloudNotificationMessage(Store& store,
                                                       const CloudMessageRecord& record) {
  // Validation runs before any transaction is opened, so a bad record does no database work.
  Result<CloudMessageRecord> checked = checkedCloudRecord(record);
  if (!checked) return Fail(checked.error());
  const CloudMessageRecord& r = *checked;
  const std::string refsJSON = EncodeJSON(r.Refs);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    // The bind list follows the placeholders in order; source and retention_bucket are fixed
    // literals in the SQL.
    if (Status s = execClaimSQL(
            db,
            "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, "
            "body_format, body_content, refs_json, created_at, retention_bucket) "
            "VALUES (?, 'vantle', ?, ?, ?, ?, ?, ?, ?, ?, ?, 'default')",
            {r.ID, r.Kind, nullableString(r.ThreadID), r.Sender, r.Profile, r.BotName, r.BodyFormat,
             r.BodyContent, refsJSON, r.CreatedAt});
        !s) {
      return Fail(s.error());
    }
    // The recipient handle is the profile itself. The row starts unclaimed, with the lease the
    // service gave.
    if (Status s = execClaimSQL(db,
                                "INSERT INTO message_recipients (message_id, profile, handle, "
                                "delivery_state, lease_expires_at) "
                                "VALUES (?, ?, ?, 'unclaimed', ?)",
                                {r.ID, r.Profile, r.Profile, r.LeaseExpiresAt});
        !s) {
      return Fail(s.error());
    }
    SortedJSON data = SortedJSON::object();
    data["message_id"] = r.ID;
    data["profile"] = r.Profile;
    data["source"] = std::string(kSourceVantle);
    data["kind"] = r.Kind;
    if (Status s = appendMessageEvent(db, r.ID, r.Profile, kEventMessageIngested, data, r.Now);
        !s) {
      return Fail(s.error());
    }
    // The envelope is read back inside the transaction, so the caller sees the stored values.
    return queryMessageEnvelope(db, r.ID, r.Profile);
  });
}

bool cloudMessageMovedOnFromItsClaim(const MessageEnvelope& message) {
  // True for claimed, acked, released or any other state that is not unclaimed.
  return message.Delivery.State != kDeliveryUnclaimed;
}

Status RefreshCloudNotificationLease(Store& store, std::string_view profile,
                                     std::string_view messageID, std::string_view leaseText,
                                     Time now, bool force, bool sameClaim) {
  // The lease text is parsed before the transaction, so bad text fails without touching the store.
  Result<std::string> lease = cloudBusTime(leaseText);
  if (!lease) return Fail(lease.error());
  now = claimTransitionNow(now);
  Result<bool> done = inClaimTransaction<bool>(store, [&](Database& db) -> Result<bool> {
    Result<MessageEnvelope> env = readCloudMessage(db, messageID, profile);
    if (!env) return Fail(env.error());
    const MessageDelivery& delivery = env->Delivery;
    // Refreshing an acked message succeeds with no change, so repeats are harmless.
    if (delivery.State == kDeliveryAcked) return true;  // final: left alone
    // The claim it already holds, answered again after a local change.
    if (sameClaim && cloudMessageMovedOnFromItsClaim(*env)) return true;
    const bool claimed = delivery.State == kDeliveryClaimed;
    // A message is taken back when it is released, or claimed with force set or with an expired
    // lease. For example, a claimed row whose lease has passed is reset to unclaimed with the new
    // lease and gets a requeued event. A claimed row with a live lease and no force keeps its
    // holder and only gets the new lease.
    const bool takeBack = delivery.State == kDeliveryReleased ||
                          (claimed && (force || leaseExpired(delivery.LeaseExpiresAt, now)));
    // Any state other than unclaimed, claimed or released is a conflict here.
    if (!takeBack && !claimed && delivery.State != kDeliveryUnclaimed) {
      return Fail(errMessageConflict());
    }
    if (!takeBack) {
      // Unclaimed, or a live claim that keeps its holder and session.
      if (Status s = setRecipientLease(db, *env, *lease); !s) {
        return Fail(s.error());
      }
      return true;
    }
    // The claimant fragment is followed directly by WHERE, so it must end in whitespace and not a
    // comma. The same holds for the update in requeueCloudMessageLocallyTx.
    if (Status s = execClaimSQL(db,
                                "UPDATE message_recipients SET delivery_state = 'unclaimed', "
                                "lease_expires_at = ?, " +
                                    std::string(kClearClaimantColumnsSQL) +
                                    "WHERE message_id = ? AND profile = ?",
                                {*lease, env->ID, env->Profile});
        !s) {
      return Fail(s.error());
    }
    SortedJSON data = cloudEventData(*env);
    data["reason"] = std::string(kCloudLeaseRefreshedReason);
    if (Status s = appendMessageEvent(db, env->ID, env->Profile, kEventMessageRequeued, data, now);
        !s) {
      return Fail(s.error());
    }
    return true;
  });
  // The bool only marks success, and it is dropped here.
  if (!done) return Fail(done.error());
  return Ok();
}

Result<MessageEnvelope> QuarantineCloudMessage(Store& store, std::string_view profile,
                                               std::string_view messageID, std::string_view reason,
                                               Time now) {
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    Result<MessageEnvelope> env = readCloudMessage(db, messageID, profile);
    if (!env) return env;
    const std::string& state = env->Delivery.State;
    // An already released message is returned as it is, so repeating a quarantine succeeds and
    // adds no event.
    if (state == kDeliveryReleased) return env;
    // Unclaimed or claimed messages are released whoever holds them; acked and any other state are
    // conflicts.
    if (state != kDeliveryUnclaimed && state != kDeliveryClaimed) {
      return Fail(errMessageConflict());
    }
    if (Status s = releaseRow(db, *env); !s) return Fail(s.error());
    SortedJSON data = cloudEventData(*env);
    data["reason"] = std::string(reason);
    // recordTransition gets the envelope as it now stands, with the claim cleared and the state
    // released, along with the event data.
    return recordTransition(db, withClaimCleared(*env, kDeliveryReleased), kEventMessageReleased,
                            data, now);
  });
}

Result<std::vector<MessageEnvelope>> ListCloudClaimsForHolder(Store& store,
                                                              std::string_view holder) {
  // Runs on store.db() without a claim transaction. Ordering by created_at and then id keeps the
  // order stable when creation times tie.
  Result<CachedStatement> stmt = store.db().PrepareCached(
      std::string(messageEnvelopeSelectSQL) +
      "WHERE r.claim_holder = ? AND r.delivery_state = 'claimed' AND m.source = 'vantle' "
      "ORDER BY m.created_at ASC, m.id ASC");
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, holder); !s) return Fail(s.error());
  return scanMessageEnvelopes(*stmt);
}

Status requeueCloudMessageLocallyTx(Database& db, std::string_view profile,
                                    std::string_view messageID, std::string_view holder,
                                    std::string_view reason, Time now) {
  // Normalises now itself, so it does not rely on the caller having done so.
  now = claimTransitionNow(now);
  Result<MessageEnvelope> env = readCloudMessage(db, messageID, profile);
  if (!env) return Fail(env.error());
  // An unset stored holder counts as empty, here and in the update below.
  if (env->Delivery.State != kDeliveryClaimed || stringValue(env->Delivery.ClaimHolder) != holder) {
    return Fail(errMessageConflict());
  }
  // The WHERE repeats the holder and state checks, so the update only touches a row that is still
  // claimed by this holder. The stored holder is compared with COALESCE, which matches the
  // empty-string rule used above.
  if (Status s = execClaimSQL(db,
                              "UPDATE message_recipients SET delivery_state = 'unclaimed', " +
                                  std::string(kClearClaimantColumnsSQL) +
                                  "WHERE message_id = ? AND profile = ? "
                                  "AND COALESCE(claim_holder, '') = ? "
                                  "AND delivery_state = 'claimed'",
                              {env->ID, env->Profile, std::string(holder)});
      !s) {
    return s;
  }
  SortedJSON data = cloudEventData(*env);
  // The event kind is released, but its state field says unclaimed, which marks this as a local
  // requeue rather than a release.
  data["state"] = std::string(kDeliveryUnclaimed);
  data["reason"] = std::string(reason);
  return appendMessageEvent(db, env->ID, env->Profile, kEventMessageReleased, data, now);
}

Result<MessageEnvelope> RequeueCloudMessageLocally(Store& store, std::string_view profile,
                                                   std::string_view messageID,
                                                   std::string_view holder, std::string_view reason,
                                                   Time now) {
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    // Wraps the Tx variant in its own transaction and reads the envelope back for the caller.
    if (Status s = requeueCloudMessageLocallyTx(db, profile, messageID, holder, reason, now); !s) {
      return Fail(s.error());
    }
    return queryMessageEnvelope(db, messageID, profile);
  });
}

Result<MessageEnvelope> RenewCloudMessage(Store& store, std::string_view profile,
                                          std::string_view messageID, std::string_view holder,
                                          std::string_view leaseText, Time now) {
  Result<std::string> lease = cloudBusTime(leaseText);
  if (!lease) return Fail(lease.error());
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    Result<MessageEnvelope> env = readCloudMessage(db, messageID, profile);
    if (!env) return env;
    // The local lease is not looked at: the service has already accepted the renew.
    if (env->Delivery.State != kDeliveryClaimed || !claimHeldBy(*env, holder)) {
      return Fail(errMessageConflict());
    }
    if (Status s = setRecipientLease(db, *env, *lease); !s) {
      return Fail(s.error());
    }
    // The returned envelope is the one read earlier with only the lease replaced, so it matches
    // the row just written.
    MessageEnvelope after = *env;
    after.Delivery.LeaseExpiresAt = *lease;
    return recordTransition(db, std::move(after), kEventMessageRenewed, cloudEventData(*env), now);
  });
}

Result<MessageEnvelope> finishCloudClaimedMessage(Store& store, std::string_view profile,
                                                  std::string_view messageID,
                                                  std::string_view holder,
                                                  std::string_view targetState,
                                                  std::string_view reason, Time now) {
  // Only acked and released are valid targets. Anything else fails with a plain message before a
  // transaction is opened.
  const bool toAcked = targetState == kDeliveryAcked;
  if (!toAcked && targetState != kDeliveryReleased) {
    return Fail("finish cloud claimed message: invalid target state");
  }
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    Result<MessageEnvelope> env = readCloudMessage(db, messageID, profile);
    if (!env) return env;
    // Already where the caller wants it: a repeat after the service accepted
    // it, whoever asks.
    if (env->Delivery.State == targetState) return env;
    // Leaving claimed requires the same holder; an unclaimed, differently held or other-state
    // message is a conflict.
    if (env->Delivery.State != kDeliveryClaimed || !claimHeldBy(*env, holder)) {
      return Fail(errMessageConflict());
    }
    Status updated = toAcked ? setRecipientAcked(db, *env) : releaseRow(db, *env);
    if (!updated) return Fail(updated.error());
    MessageEnvelope after = *env;
    // An acked envelope keeps its claim fields and only changes state, while a released one has
    // them cleared to match releaseRow.
    if (toAcked) {
      after.Delivery.State = std::string(kDeliveryAcked);
    } else {
      after = withClaimCleared(std::move(after), kDeliveryReleased);
    }
    SortedJSON data = cloudEventData(*env);
    data["state"] = std::string(targetState);
    // A reason is recorded only for a release, and only when it is non-empty; an ack never passes
    // one.
    if (!toAcked && !reason.empty()) data["reason"] = std::string(reason);
    return recordTransition(db, std::move(after), toAcked ? kEventMessageAcked : kEventMessageReleased,
                            data, now);
  });
}

Result<MessageEnvelope> AckCloudMessage(Store& store, std::string_view profile,
                                        std::string_view messageID, std::string_view holder,
                                        Time now) {
  // Passes an empty reason, which is never recorded for an ack anyway.
  return finishCloudClaimedMessage(store, profile, messageID, holder, kDeliveryAcked, "", now);
}

Result<MessageEnvelope> ReleaseCloudMessage(Store& store, std::string_view profile,
                                            std::string_view messageID, std::string_view holder,
                                            std::string_view reason, Time now) {
  // The caller's reason reaches the event only when it is non-empty.
  return finishCloudClaimedMessage(store, profile, messageID, holder, kDeliveryReleased, reason,
                                   now);
}

}  // namespace vantle::bus
