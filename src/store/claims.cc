/*
 * Moves a message recipient's delivery state through claim, renewal, ack, release and requeue,
 * plus release of every claim of one holder. The entry points resolve now once, then work inside
 * inClaimTransaction, either re-reading the envelope or taking the caller's. A *InTransaction
 * helper checks the state rules, rewrites the message_recipients row only when it still matches
 * the envelope as read, and records an audit event in the same transaction. Messages whose source
 * is kSourceVantle follow separate rules: they can be claimed only while unclaimed under a live
 * lease, and requeue and holder release leave them alone.
 */
#include "store/claims.h"

#include <initializer_list>
#include <limits>
#include <utility>

#include <sqlite3.h>

#include "base/json.h"
#include "store/audit_event.h"
#include "store/bus_time.h"

namespace vantle::bus {
namespace {

using Text = std::optional<std::string>;

// The bus time of now + lease (kDefaultClaimLease when not positive). A lease
// that would run past the clock's range is refused rather than wrapped.
Result<std::string> leaseAfter(Time now, Duration lease) {
  // A zero or negative lease takes the default.
  if (lease <= Duration::zero()) lease = kDefaultClaimLease;
  // now + lease would overflow the duration range here, so the lease is refused with an error
  // instead.
  if (now.time_since_epoch() > Duration::max() - lease) {
    return Fail("claim lease out of range");
  }
  return busTime(now + lease);
}

// The SET list of a release: every claim column cleared and the state set to
// "unclaimed".
const std::string kClearClaimSetSQL =
    "delivery_state = 'unclaimed', lease_expires_at = NULL, " +
    std::string(kClearClaimantColumnsSQL);

// Every claim column cleared and the state set to "unclaimed". Callers append
// their WHERE clause.
const std::string kClearClaimSQL = "UPDATE message_recipients SET " + kClearClaimSetSQL;

// The caller's own claim, still unexpired at now.
bool ownLiveClaim(const MessageEnvelope& env, std::string_view holder, Time now) {
  // An expired claim does not count, even for its own holder; renew and finish refuse it.
  return env.Delivery.State == kDeliveryClaimed && claimHeldBy(env, holder) &&
         !leaseExpired(env.Delivery.LeaseExpiresAt, now);
}


}  // namespace

// A default-constructed Time means "use the system clock", so the epoch itself can never be passed
// as now.
Time claimTransitionNow(Time now) { return now == Time{} ? SystemClock().Now() : now; }

// Binds args in order to 1-based positions, with nullopt as NULL, and runs the statement without
// checking how many rows changed.
Status execClaimSQL(Database& db, std::string_view sql,
                    std::initializer_list<std::optional<std::string>> args) {
  Result<CachedStatement> stmt = db.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  int index = 1;
  for (const Text& arg : args) {
    Status s = arg ? stmt->BindText(index, *arg) : stmt->BindNull(index);
    if (!s) return s;
    ++index;
  }
  return stmt->StepAll();
}

bool claimHeldBy(const MessageEnvelope& env, std::string_view holder) {
  // An absent holder never matches, not even an empty holder string.
  return env.Delivery.ClaimHolder && *env.Delivery.ClaimHolder == holder;
}

// Only the message id and profile; each transition adds its state and any reason.
SortedJSON claimEventData(const MessageEnvelope& env) {
  SortedJSON data = SortedJSON::object();
  data["message_id"] = env.ID;
  data["profile"] = env.Profile;
  return data;
}

// A compare-and-set update: the WHERE clause requires the state, holder and lease read earlier,
// compared with IS so that NULL matches NULL. The SET placeholders come first in the SQL, so
// setArgs are bound before the envelope's values.
Status updateRecipientAsRead(Database& db, const MessageEnvelope& env, std::string_view setSQL,
                             std::initializer_list<std::optional<std::string>> setArgs) {
  std::string sql = "UPDATE message_recipients SET ";
  sql += setSQL;
  sql +=
      " WHERE message_id = ? AND profile = ? AND delivery_state = ? AND claim_holder IS ? "
      "AND lease_expires_at IS ?";
  Result<CachedStatement> stmt = db.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  int index = 1;
  auto bind = [&](const Text& arg) {
    Status s = arg ? stmt->BindText(index, *arg) : stmt->BindNull(index);
    ++index;
    return s;
  };
  for (const Text& arg : setArgs) {
    if (Status s = bind(arg); !s) return s;
  }
  // These five values must follow the order of the WHERE placeholders above.
  for (const Text& arg : {Text(env.ID), Text(env.Profile), Text(env.Delivery.State),
                          env.Delivery.ClaimHolder, env.Delivery.LeaseExpiresAt}) {
    if (Status s = bind(arg); !s) return s;
  }
  if (Status s = stmt->StepAll(); !s) return s;
  // The row no longer shows what the transition was checked against.
  if (sqlite3_changes(db.handle()) != 1) return Fail(errMessageConflict());
  return Ok();
}

Status setRecipientLease(Database& db, const MessageEnvelope& env, std::string_view lease) {
  // Only the lease changes; the state, holder and other session fields stay.
  return updateRecipientAsRead(db, env, "lease_expires_at = ?", {std::string(lease)});
}

Status setRecipientAcked(Database& db, const MessageEnvelope& env) {
  // The holder and lease are left in place, which lets a repeated ack from the same holder be
  // recognised later.
  return updateRecipientAsRead(db, env, "delivery_state = 'acked'", {});
}

// Resets every delivery field to its default value, read time included, then sets the given state.
MessageEnvelope withClaimCleared(MessageEnvelope env, std::string_view state) {
  MessageDelivery& delivery = env.Delivery;
  delivery = MessageDelivery{};
  delivery.State = std::string(state);
  return env;
}

// The event is written after the row update in the same transaction; a failure returns the error
// so the caller's transaction does not keep the update alone.
Result<MessageEnvelope> recordTransition(Database& db, MessageEnvelope after,
                                         std::string_view event, const SortedJSON& data, Time now) {
  if (Status s = appendMessageEvent(db, after.ID, after.Profile, event, data, now); !s) {
    return Fail(s.error());
  }
  return after;
}

namespace {

// The claim of env (read in, or before, the open transaction on db) for
// holder: check, update, event. Returns the message as claimed.
Result<MessageEnvelope> claimInTransaction(Database& db, const MessageEnvelope& env,
                                           std::string_view holder, const SessionRecord* session,
                                           const std::optional<std::string>& scopeType,
                                           const std::optional<std::string>& scopeID,
                                           const std::optional<std::string>& generation,
                                           Duration lease, Time now) {
  const MessageDelivery& delivery = env.Delivery;
  const bool cloud = env.Source == kSourceVantle;
  // An acked message can never be claimed again.
  if (delivery.State == kDeliveryAcked) return Fail(errMessageConflict());
  if (cloud) {
    // Only a cloud message waiting under the daemon's live cloud lease.
    if (delivery.State != kDeliveryUnclaimed || leaseExpired(delivery.LeaseExpiresAt, now)) {
      return Fail(errMessageConflict());
    }
  } else if (delivery.State == kDeliveryClaimed) {
    // Another holder's live claim blocks; an expired one may be taken over
    // and the caller's own one restarted.
    if (!leaseExpired(delivery.LeaseExpiresAt, now) && !claimHeldBy(env, holder)) {
      return Fail(errMessageConflict());
    }
  } else if (delivery.State != kDeliveryUnclaimed) {
    // A local message has no other state from which it can be received.
    return Fail(errMessageConflict());
  }
  // Checked only after the state rules pass; the message itself is excluded so that restarting
  // one's own claim does not count as busy.
  if (session != nullptr) {
    // A managed session works on one message of its bot at a time.
    Result<bool> busy = hasActiveSessionClaim(db, holder, env.ID, env.BotName, now);
    if (!busy) return Fail(busy.error());
    if (*busy) return Fail(errMessageConflict());
  }
  std::string leaseText;
  // The cloud check above required a present, unexpired lease, so a cloud claim keeps the daemon's
  // lease text and ignores the lease argument.
  if (cloud && delivery.LeaseExpiresAt) {
    leaseText = *delivery.LeaseExpiresAt;
  } else {
    Result<std::string> computed = leaseAfter(now, lease);
    if (!computed) return Fail(computed.error());
    leaseText = std::move(*computed);
  }
  const Text sessionID =
      nullableString(session != nullptr ? Text(session->SessionID) : std::nullopt);
  // read_at moves to now on every claim, including a takeover or a restart of one's own claim.
  const std::string readAt = busTime(now);
  // Seven SET placeholders, bound in the order of the list below, ahead of the five WHERE values.
  if (Status s = updateRecipientAsRead(db, env,
                                       "delivery_state = 'claimed', claim_holder = ?, "
                                       "lease_expires_at = ?, session_id = ?, "
                                       "session_scope_type = ?, session_scope_id = ?, "
                                       "session_generation = ?, read_at = ? ",
                                       {std::string(holder), leaseText, sessionID,
                                        nullableString(scopeType), nullableString(scopeID),
                                        nullableString(generation), readAt});
      !s) {
    return Fail(s.error());
  }
  // The result is built in memory to match what was written, without reading the row again.
  MessageEnvelope after = env;
  after.Delivery.State = std::string(kDeliveryClaimed);
  after.Delivery.ClaimHolder = std::string(holder);
  after.Delivery.LeaseExpiresAt = std::move(leaseText);
  after.Delivery.SessionID = sessionID;
  after.Delivery.SessionScope.Type = nullableString(scopeType);
  after.Delivery.SessionScope.ID = nullableString(scopeID);
  after.Delivery.SessionGeneration = nullableString(generation);
  after.Delivery.ReadAt = readAt;
  SortedJSON data = claimEventData(env);
  data["state"] = std::string(kDeliveryClaimed);
  return recordTransition(db, std::move(after), kEventMessageReceived, data, now);
}

// The renewal of env for holder inside the open transaction on db.
Result<MessageEnvelope> renewInTransaction(Database& db, const MessageEnvelope& env,
                                           std::string_view holder, Duration lease, Time now) {
  // Only the holder's own unexpired claim can be renewed; an expired one has to be claimed again.
  if (!ownLiveClaim(env, holder, now)) return Fail(errMessageConflict());
  // The new lease counts from now, not from the old expiry.
  Result<std::string> leaseText = leaseAfter(now, lease);
  if (!leaseText) return Fail(leaseText.error());
  if (Status s = setRecipientLease(db, env, *leaseText); !s) return Fail(s.error());
  MessageEnvelope after = env;
  after.Delivery.LeaseExpiresAt = std::move(*leaseText);
  return recordTransition(db, std::move(after), kEventMessageRenewed, claimEventData(env), now);
}

// The end of holder's claim on env inside the open transaction on db;
// toAcked chooses "acked" over "unclaimed".
Result<MessageEnvelope> finishInTransaction(Database& db, const MessageEnvelope& env,
                                            std::string_view holder, bool toAcked,
                                            std::string_view reason, Time now) {
  const std::string& state = env.Delivery.State;
  // Repeats that already stand where the caller wants them: no change, no event.
  if (state == kDeliveryAcked && toAcked) {
    // A repeated ack succeeds only for the recorded holder, which setRecipientAcked keeps in
    // place.
    if (claimHeldBy(env, holder)) return env;
    return Fail(errMessageConflict());
  }
  if (state == kDeliveryUnclaimed && !toAcked) {
    // A repeated release of an unclaimed message succeeds only for the owner holder; anyone else
    // gets a conflict.
    if (isOwnerClaimHolder(holder)) return env;
    return Fail(errMessageConflict());
  }
  // Every other case needs the holder's own live claim: for example, a claimed message whose lease
  // has passed cannot be acked or released by its holder.
  if (!ownLiveClaim(env, holder, now)) return Fail(errMessageConflict());

  Status updated = toAcked ? setRecipientAcked(db, env)
                           : updateRecipientAsRead(db, env, kClearClaimSetSQL, {});
  if (!updated) return Fail(updated.error());
  MessageEnvelope after = env;
  if (toAcked) {
    after.Delivery.State = std::string(kDeliveryAcked);
  } else {
    after = withClaimCleared(std::move(after), kDeliveryUnclaimed);
  }
  SortedJSON data = claimEventData(env);
  data["state"] = std::string(toAcked ? kDeliveryAcked : kDeliveryUnclaimed);
  // A reason is kept only on release, and only when non-empty; an ack ignores it.
  if (!toAcked && !reason.empty()) data["reason"] = std::string(reason);
  return recordTransition(db, std::move(after), toAcked ? kEventMessageAcked : kEventMessageReleased,
                          data, now);
}

// The target of a finish: true for "acked", false for "unclaimed", an error
// for any other state.
Result<bool> finishTargetIsAcked(std::string_view targetState) {
  if (targetState == kDeliveryAcked) return true;
  if (targetState == kDeliveryUnclaimed) return false;
  return Fail("finish claimed message: invalid target state");
}

}  // namespace

Result<MessageEnvelope> ClaimMessage(Store& store, std::string_view profile,
                                     std::string_view messageID, std::string_view holder,
                                     const SessionRecord* session,
                                     const std::optional<std::string>& scopeType,
                                     const std::optional<std::string>& scopeID,
                                     const std::optional<std::string>& generation, Duration lease,
                                     Time now) {
  // now is fixed before the transaction, so the checks, the lease and the event time all use the
  // same instant.
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    Result<MessageEnvelope> env = queryMessageEnvelope(db, messageID, profile);
    if (!env) return env;
    return claimInTransaction(db, *env, holder, session, scopeType, scopeID, generation, lease,
                              now);
  });
}

// Uses the caller's envelope without re-reading it; if the row changed since,
// updateRecipientAsRead matches nothing and reports a conflict.
Result<MessageEnvelope> ClaimMessage(Store& store, const MessageEnvelope& current,
                                     std::string_view holder, const SessionRecord* session,
                                     const std::optional<std::string>& scopeType,
                                     const std::optional<std::string>& scopeID,
                                     const std::optional<std::string>& generation, Duration lease,
                                     Time now) {
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) {
    return claimInTransaction(db, current, holder, session, scopeType, scopeID, generation, lease,
                              now);
  });
}

Result<MessageEnvelope> RenewMessage(Store& store, std::string_view profile,
                                     std::string_view messageID, std::string_view holder,
                                     Duration lease, Time now) {
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    Result<MessageEnvelope> env = queryMessageEnvelope(db, messageID, profile);
    if (!env) return env;
    return renewInTransaction(db, *env, holder, lease, now);
  });
}

Result<MessageEnvelope> RenewMessage(Store& store, const MessageEnvelope& current,
                                     std::string_view holder, Duration lease, Time now) {
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(
      store, [&](Database& db) { return renewInTransaction(db, current, holder, lease, now); });
}

Result<MessageEnvelope> finishClaimedMessage(Store& store, std::string_view profile,
                                             std::string_view messageID, std::string_view holder,
                                             std::string_view targetState, std::string_view reason,
                                             Time now) {
  // A bad target state fails before the clock is read or the store is touched.
  Result<bool> toAcked = finishTargetIsAcked(targetState);
  if (!toAcked) return Fail(toAcked.error());
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    Result<MessageEnvelope> env = queryMessageEnvelope(db, messageID, profile);
    if (!env) return env;
    return finishInTransaction(db, *env, holder, *toAcked, reason, now);
  });
}

Result<MessageEnvelope> finishClaimedMessage(Store& store, const MessageEnvelope& current,
                                             std::string_view holder,
                                             std::string_view targetState, std::string_view reason,
                                             Time now) {
  Result<bool> toAcked = finishTargetIsAcked(targetState);
  if (!toAcked) return Fail(toAcked.error());
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) {
    return finishInTransaction(db, current, holder, *toAcked, reason, now);
  });
}

Result<MessageEnvelope> AckMessage(Store& store, std::string_view profile,
                                   std::string_view messageID, std::string_view holder, Time now) {
  return finishClaimedMessage(store, profile, messageID, holder, kDeliveryAcked, "", now);
}

Result<MessageEnvelope> AckMessage(Store& store, const MessageEnvelope& current,
                                   std::string_view holder, Time now) {
  return finishClaimedMessage(store, current, holder, kDeliveryAcked, "", now);
}

Result<MessageEnvelope> ReleaseMessage(Store& store, std::string_view profile,
                                       std::string_view messageID, std::string_view holder,
                                       std::string_view reason, Time now) {
  return finishClaimedMessage(store, profile, messageID, holder, kDeliveryUnclaimed, reason, now);
}

Result<MessageEnvelope> ReleaseMessage(Store& store, const MessageEnvelope& current,
                                       std::string_view holder, std::string_view reason, Time now) {
  return finishClaimedMessage(store, current, holder, kDeliveryUnclaimed, reason, now);
}

Result<MessageEnvelope> RequeueClaimedMessage(Store& store, std::string_view profile,
                                              std::string_view messageID, std::string_view reason,
                                              Time now) {
  now = claimTransitionNow(now);
  return inClaimTransaction<MessageEnvelope>(store, [&](Database& db) -> Result<MessageEnvelope> {
    Result<MessageEnvelope> env = queryMessageEnvelope(db, messageID, profile);
    if (!env) return env;
    // Requeue covers local claimed messages whatever their holder or lease; cloud messages and any
    // other state are a conflict.
    if (env->Source == kSourceVantle || env->Delivery.State != kDeliveryClaimed) {
      return Fail(errMessageConflict());
    }
    if (Status s = execClaimSQL(db,
                                kClearClaimSQL + "WHERE message_id = ? AND profile = ? "
                                                 "AND delivery_state = 'claimed'",
                                {env->ID, env->Profile});
        !s) {
      return Fail(s.error());
    }
    SortedJSON data = claimEventData(*env);
    // The requeue event also records the source, and a default reason when none is given.
    data["source"] = env->Source;
    data["reason"] = reason.empty() ? std::string(kDefaultRequeueReason) : std::string(reason);
    return recordTransition(db, withClaimCleared(*env, kDeliveryUnclaimed), kEventMessageRequeued,
                            data, now);
  });
}

Result<std::vector<std::string>> ReleaseClaimsForHolder(Store& store, std::string_view holder,
                                                        std::string_view reason, Time now) {
  now = claimTransitionNow(now);
  using Ids = std::vector<std::string>;
  return inClaimTransaction<Ids>(store, [&](Database& db) -> Result<Ids> {
    // All matching claims are collected, and the SELECT statement's scope is closed, before any
    // update runs on the connection.
    std::vector<std::pair<std::string, std::string>> claims;  // (message id, profile)
    {
      // The join to messages excludes cloud messages; the ordering makes the returned ids
      // ascending by message id.
      Result<CachedStatement> stmt = db.PrepareCached(
          "SELECT r.message_id, r.profile FROM messages m JOIN message_recipients r "
          "ON r.message_id = m.id AND r.profile = m.profile "
          "WHERE r.claim_holder = ? AND r.delivery_state = 'claimed' AND m.source != 'vantle' "
          "ORDER BY r.message_id ASC");
      if (!stmt) return Fail(stmt.error());
      if (Status s = stmt->BindText(1, holder); !s) return Fail(s.error());
      for (;;) {
        Result<bool> row = stmt->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        // A NULL column becomes an empty string.
        claims.emplace_back(stmt->ColumnText(0).value_or(""), stmt->ColumnText(1).value_or(""));
      }
    }
    Ids released;
    for (const auto& [messageID, profile] : claims) {
      // The holder and the claimed state are checked again, but the lease is not, so expired
      // claims are released as well.
      if (Status s = execClaimSQL(db,
                                  kClearClaimSQL +
                                      "WHERE message_id = ? AND profile = ? AND claim_holder = ? "
                                      "AND delivery_state = 'claimed'",
                                  {messageID, profile, std::string(holder)});
          !s) {
        return Fail(s.error());
      }
      SortedJSON data = SortedJSON::object();
      data["message_id"] = messageID;
      data["profile"] = profile;
      data["state"] = std::string(kDeliveryUnclaimed);
      // The reason is stored even when empty, unlike ReleaseMessage.
      data["reason"] = std::string(reason);
      if (Status s = appendMessageEvent(db, messageID, profile, kEventMessageReleased, data, now);
          !s) {
        return Fail(s.error());
      }
      // A message claimed by this holder for several profiles appears once per profile.
      released.push_back(messageID);
    }
    return released;
  });
}

Result<bool> HasActiveSessionClaim(Store& store, std::string_view holder, std::string_view botName,
                                   Time now) {
  // Reads through store.db() directly, with no claim transaction, and excludes no message (empty
  // id).
  return hasActiveSessionClaim(store.db(), holder, "", botName, claimTransitionNow(now));
}

Result<bool> HasActiveSessionClaimExcluding(Store& store, std::string_view holder,
                                            std::string_view botName,
                                            std::string_view excludedMessageID, Time now) {
  return hasActiveSessionClaim(store.db(), holder, excludedMessageID, botName,
                               claimTransitionNow(now));
}

}  // namespace vantle::bus
