/*
 * Stores a local send: for each recipient a message row, an unclaimed recipient row and a
 * message-sent audit event, all in one transaction. It answers with sender-visible envelopes built
 * from the request. With an idempotency key, a SHA-256 fingerprint of the sender, recipients,
 * body, refs and thread is computed first. replayOutbox then looks the key up in the outbox and
 * either returns the first send's messages, read again by id, or fails with a conflict when the
 * sender or fingerprint differs. A new keyed send ends by writing an outbox row that holds the
 * recipients, the new ids and the fingerprint.
 */
#include "store/local_insert.h"

#include <algorithm>
#include <utility>

#include "base/sha256.h"
#include "store/audit_event.h"
#include "store/bus_time.h"
#include "store/ids.h"

namespace vantle::bus {
namespace {

// Used wherever the request leaves its body format empty, so a default send and an explicit
// "markdown" one store and fingerprint alike.
constexpr std::string_view kDefaultBodyFormat = "markdown";

// The outbox row's payload: what a replay needs to find the first send again.
struct OutboxPayload {
  // Each field is written and read under the JSON key noted beside it. The recipients keep the
  // request's order, repeats included.
  std::vector<std::string> Recipients;  // "recipients"
  std::vector<std::string> MessageIDs;  // "message_ids"
  std::string Fingerprint;              // "fingerprint"
};

// The request's body format after its default.
std::string bodyFormatOf(const LocalMessageSendRequest& req) {
  // An empty format counts as unset; any other text is kept as given.
  return req.BodyFormat.empty() ? std::string(kDefaultBodyFormat) : req.BodyFormat;
}

// The request's refs after their default: always an object.
Result<SortedJSON> refsOf(const LocalMessageSendRequest& req) {
  // Null refs become an empty object. Arrays, texts, numbers and booleans are refused, and an
  // object passes unchanged.
  if (req.Refs.is_null()) return SortedJSON::object();
  if (!req.Refs.is_object()) return Fail("local message refs must be a JSON object");
  return req.Refs;
}

std::string encodeOutboxPayload(const OutboxPayload& payload) {
  OrderedJSON out = OrderedJSON::object();
  out["recipients"] = payload.Recipients;
  out["message_ids"] = payload.MessageIDs;
  out["fingerprint"] = payload.Fingerprint;
  return EncodeJSON(out);
}

// Reads a list of texts under key; an absent key or null leaves it empty.
Status decodeTextList(const SortedJSON& object, const char* key, std::vector<std::string>& out) {
  // Items are appended to out, not replacing what it holds: ["a","b"] adds two texts, while
  // ["a",1] fails with an error naming the key.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(std::string("decode outbox payload: ") + key + " is not a list");
  for (const SortedJSON& item : *it) {
    if (!item.is_string()) {
      return Fail(std::string("decode outbox payload: ") + key + " holds a non-text value");
    }
    out.push_back(item.get<std::string>());
  }
  return Ok();
}

Result<OutboxPayload> decodeOutboxPayload(const std::string& text) {
  SortedJSON value = ParseJSON(text);
  // An unparsable text is reported before the shape is checked. A missing or null fingerprint
  // leaves that field empty.
  if (value.is_discarded()) return Fail("decode outbox payload: invalid JSON");
  if (!value.is_object()) return Fail("decode outbox payload: not an object");
  OutboxPayload payload;
  if (Status s = decodeTextList(value, "recipients", payload.Recipients); !s) return Fail(s.error());
  if (Status s = decodeTextList(value, "message_ids", payload.MessageIDs); !s) {
    return Fail(s.error());
  }
  if (auto it = value.find("fingerprint"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("decode outbox payload: fingerprint is not a text");
    payload.Fingerprint = it->get<std::string>();
  }
  return payload;
}

Status insertMessageRow(Database& db, const std::string& id, const LocalMessageSendRequest& req,
                        const LocalMessageRecipient& recipient, const std::string& bodyFormat,
                        const std::string& refsJSON, const std::string& createdAt) {
  // The source, kind and retention bucket are fixed in the SQL. The cached statement is reused for
  // each recipient of a send.
  Result<CachedStatement> stmt = db.PrepareCached(
      "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, "
      "body_format, body_content, refs_json, created_at, retention_bucket) "
      "VALUES (?, 'local', 'message', ?, ?, ?, ?, ?, ?, ?, ?, 'default')");
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, id); !s) return s;
  // The thread id is optional and is bound through the nullable helper.
  if (Status s = bindNullableString(*stmt, 2, req.ThreadID); !s) return s;
  // Senders are stored as "@" plus the profile, so alice becomes "@alice", the form the sent list
  // matches.
  const std::string sender = "@" + req.SenderProfile;
  // The seven texts fill parameters 3 to 9 in the insert's column order, so adding a column means
  // changing both the array and the count.
  const std::string* texts[] = {&sender,       &recipient.Profile, &recipient.BotName, &bodyFormat,
                                &req.BodyContent, &refsJSON,       &createdAt};
  for (int i = 0; i < 7; ++i) {
    if (Status s = stmt->BindText(i + 3, *texts[i]); !s) return s;
  }
  return stmt->StepAll();
}

Status insertRecipientRow(Database& db, const std::string& id, const std::string& profile) {
  Result<CachedStatement> stmt = db.PrepareCached(
      "INSERT INTO message_recipients (message_id, profile, handle, delivery_state) "
      "VALUES (?, ?, ?, 'unclaimed')");
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, id); !s) return s;
  if (Status s = stmt->BindText(2, profile); !s) return s;
  // Both profile and handle take the recipient's profile, and every new recipient starts
  // unclaimed.
  if (Status s = stmt->BindText(3, profile); !s) return s;
  return stmt->StepAll();
}

Status insertOutboxRow(Database& db, const LocalMessageSendRequest& req,
                       const OutboxPayload& payload, const std::string& createdAt) {
  // The recipient_profiles_json column holds the whole payload, recipients, message ids and
  // fingerprint, which replayOutbox decodes.
  Result<CachedStatement> stmt = db.PrepareCached(
      "INSERT INTO outbox (idempotency_key, sender_profile, recipient_profiles_json, state, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
  if (!stmt) return Fail(stmt.error());
  const std::string payloadJSON = encodeOutboxPayload(payload);
  // Written as done, since the row commits in the same transaction as the messages it lists.
  const std::string state(kOutboxStateDone);
  // created_at and updated_at both take the send time.
  const std::string* texts[] = {&req.IdempotencyKey, &req.SenderProfile, &payloadJSON,
                                &state,              &createdAt,         &createdAt};
  for (int i = 0; i < 6; ++i) {
    if (Status s = stmt->BindText(i + 1, *texts[i]); !s) return s;
  }
  return stmt->StepAll();
}

// The sender view of the message insertMessageRow and insertRecipientRow
// just stored for recipient: what reading it back would give.
MessageEnvelope insertedLocalEnvelope(const std::string& id, const LocalMessageSendRequest& req,
                                      const LocalMessageRecipient& recipient,
                                      const SortedJSON& refs, const std::string& createdAt) {
  MessageEnvelope env;
  env.ID = id;
  env.Version = 1;
  env.Kind = "message";
  env.Source = std::string(kSourceLocal);
  env.Profile = recipient.Profile;
  env.BotName = recipient.BotName;
  env.From = "@" + req.SenderProfile;
  env.To = {"@" + recipient.Profile};
  env.ThreadID = nullableString(req.ThreadID);
  env.CreatedAt = createdAt;
  // This is the request's format after InsertLocalMessages has applied the default.
  env.Body.Format = req.BodyFormat;
  env.Body.Content = req.BodyContent;
  env.Refs = refs;
  // Passing through senderVisibleEnvelope, as the replay path does, shapes a first send and its
  // replay alike.
  return senderVisibleEnvelope(env);
}

}  // namespace

// Keeps request order and repeats, matching the order of the message ids in the same payload.
std::vector<std::string> recipientProfiles(const std::vector<LocalMessageRecipient>& recipients) {
  std::vector<std::string> out;
  out.reserve(recipients.size());
  for (const LocalMessageRecipient& r : recipients) out.push_back(r.Profile);
  return out;
}

std::vector<std::string> messageIDs(const std::vector<MessageEnvelope>& envelopes) {
  std::vector<std::string> out;
  out.reserve(envelopes.size());
  for (const MessageEnvelope& e : envelopes) out.push_back(e.ID);
  return out;
}

// Refs are checked here as well, so the fingerprint fails on refs that are not an object.
Result<std::string> localSendFingerprint(const LocalMessageSendRequest& req) {
  Result<SortedJSON> refs = refsOf(req);
  if (!refs) return Fail(refs.error());
  // Sorted by profile; the bot name only orders repeated profiles, so that the
  // fingerprint never depends on the request's order.
  std::vector<LocalMessageRecipient> sorted = req.Recipients;
  std::sort(sorted.begin(), sorted.end(),
            [](const LocalMessageRecipient& a, const LocalMessageRecipient& b) {
              if (a.Profile != b.Profile) return a.Profile < b.Profile;
              return a.BotName < b.BotName;
            });
  OrderedJSON recipients = OrderedJSON::array();
  for (const LocalMessageRecipient& r : sorted) {
    OrderedJSON item = OrderedJSON::object();
    item["Profile"] = r.Profile;
    item["BotName"] = r.BotName;
    recipients.push_back(std::move(item));
  }
  // The format after its default, so an empty format and "markdown" give one fingerprint. Neither
  // the creation time nor the key enters the digest, so a later retry with the same content
  // matches.
  OrderedJSON body = OrderedJSON::object();
  body["format"] = bodyFormatOf(req);
  body["content"] = req.BodyContent;

  OrderedJSON input = OrderedJSON::object();
  input["sender_profile"] = req.SenderProfile;
  input["recipients"] = std::move(recipients);
  input["body"] = std::move(body);
  input["refs"] = OrderedJSON(*refs);  // a map: keys sorted at every level
  // A missing thread id is hashed as null, distinct from any text.
  input["thread_id"] = req.ThreadID ? OrderedJSON(*req.ThreadID) : OrderedJSON(nullptr);
  // The digest is stored with the send and compared at a replay: its bytes
  // must not change with how output escapes controls.
  return Sha256Hex(EncodeJSONKeepingDELAndC1(input));
}

Result<std::optional<std::vector<MessageEnvelope>>> replayOutbox(Database& db,
                                                                 std::string_view idempotencyKey,
                                                                 std::string_view senderProfile,
                                                                 std::string_view fingerprint) {
  // The key alone finds the row, so the same key from another sender is a conflict, not a new
  // send.
  Result<CachedStatement> stmt = db.PrepareCached(
      "SELECT sender_profile, recipient_profiles_json FROM outbox WHERE idempotency_key = ?");
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, idempotencyKey); !s) return Fail(s.error());
  Result<bool> row = stmt->Step();
  if (!row) return Fail(row.error());
  // No row means no earlier send: the empty optional tells the caller to insert.
  if (!*row) return std::optional<std::vector<MessageEnvelope>>();
  // NULL columns read as empty texts.
  const std::string storedSender = stmt->ColumnText(0).value_or(std::string());
  const std::string payloadJSON = stmt->ColumnText(1).value_or(std::string());
  if (storedSender != senderProfile) return Fail(errMessageConflict());
  Result<OutboxPayload> payload = decodeOutboxPayload(payloadJSON);
  if (!payload) return Fail(payload.error());
  if (payload->Fingerprint != fingerprint) return Fail(errMessageConflict());
  std::vector<MessageEnvelope> envelopes;
  envelopes.reserve(payload->MessageIDs.size());
  // Messages are read again by id from any profile, in the order the first send stored them. A
  // missing one fails the whole replay.
  for (const std::string& id : payload->MessageIDs) {
    Result<MessageEnvelope> env = queryMessageEnvelopeAnyProfile(db, id);
    if (!env) return Fail(env.error());
    envelopes.push_back(senderVisibleEnvelope(*env));
  }
  return std::optional<std::vector<MessageEnvelope>>(std::move(envelopes));
}

Result<LocalMessageSendResult> InsertLocalMessages(Store& store,
                                                   const LocalMessageSendRequest& request) {
  // Works on a copy, so defaults can be filled in without touching the caller's request.
  LocalMessageSendRequest req = request;
  // A zero time means unset and takes the clock's current time.
  if (req.CreatedAt == Time{}) req.CreatedAt = SystemClock().Now();
  req.BodyFormat = bodyFormatOf(req);
  // Null refs are stored as an empty object.
  if (req.Refs.is_null()) req.Refs = SortedJSON::object();
  // An empty recipient list fails with the not-found error before any other work.
  if (req.Recipients.empty()) return Fail(errMessageNotFound());

  // Refs that are not an object are refused before anything is opened.
  if (Result<SortedJSON> refs = refsOf(req); !refs) return Fail(refs.error());
  // The fingerprint only serves the replay check and the outbox row.
  std::string fingerprint;
  if (!req.IdempotencyKey.empty()) {
    Result<std::string> computed = localSendFingerprint(req);
    if (!computed) return Fail(computed.error());
    fingerprint = std::move(*computed);
  }

  Database& db = store.db();
  // The outbox lookup and the writes it decides on run in this one transaction.
  Result<Transaction> tx = Transaction::Begin(db);
  if (!tx) return Fail(tx.error());

  if (!req.IdempotencyKey.empty()) {
    auto replayed = replayOutbox(db, req.IdempotencyKey, req.SenderProfile, fingerprint);
    if (!replayed) return Fail(replayed.error());
    if (replayed->has_value()) {
      // A replay writes nothing but still commits the transaction it opened, then returns the
      // stored messages marked as replayed, with the key as outbox id.
      if (Status s = tx->Commit(); !s) return Fail(s.error());
      LocalMessageSendResult result;
      result.OutboxID = req.IdempotencyKey;
      result.Messages = std::move(**replayed);
      result.Replayed = true;
      return result;
    }
  }

  // Every recipient shares one creation time, so a multi-recipient send's messages tie on
  // created_at and list by id.
  const std::string createdAt = busTime(req.CreatedAt);
  const std::string refsJSON = EncodeJSON(req.Refs);
  // The messages are answered as stored without reading them back: the refs
  // as a read decodes the stored JSON, the rest as written.
  Result<SortedJSON> storedRefs = decodeMessageRefs(refsJSON);
  if (!storedRefs) return Fail(storedRefs.error());
  LocalMessageSendResult result;
  result.OutboxID = req.IdempotencyKey;
  for (const LocalMessageRecipient& recipient : req.Recipients) {
    // Each recipient gets its own generated id, so a send to two profiles stores two messages.
    Result<std::string> id = GenerateLocalID("msg", 0);
    if (!id) return Fail(id.error());
    if (Status s = insertMessageRow(db, *id, req, recipient, req.BodyFormat, refsJSON, createdAt);
        !s) {
      return Fail(s.error());
    }
    if (Status s = insertRecipientRow(db, *id, recipient.Profile); !s) return Fail(s.error());
    // The audit event records id, profile, source and kind, and is timed at the send time.
    SortedJSON data = {{"message_id", *id},
                       {"profile", recipient.Profile},
                       {"source", std::string(kSourceLocal)},
                       {"kind", "message"}};
    if (Status s = appendMessageEvent(db, *id, recipient.Profile, kEventMessageSent, data,
                                      req.CreatedAt);
        !s) {
      return Fail(s.error());
    }
    result.Messages.push_back(
        insertedLocalEnvelope(*id, req, recipient, *storedRefs, createdAt));
  }

  // The outbox row comes after all messages, so its id list is complete and in request order.
  if (!req.IdempotencyKey.empty()) {
    OutboxPayload payload{recipientProfiles(req.Recipients), messageIDs(result.Messages),
                          fingerprint};
    if (Status s = insertOutboxRow(db, req, payload, createdAt); !s) return Fail(s.error());
  }
  if (Status s = tx->Commit(); !s) return Fail(s.error());
  return result;
}

}  // namespace vantle::bus
