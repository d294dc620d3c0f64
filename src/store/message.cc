/*
 * Turns stored message rows into MessageEnvelope values, and envelopes into their JSON output.
 * Reads go from the scan and query functions to readEnvelopeRow, which maps the columns of
 * messageEnvelopeSelectSQL by position and decodes refs_json through decodeRefs. Output goes
 * through messageEnvelopeJSON, which builds an OrderedJSON with a fixed key order and nests body,
 * delivery and session scope inside it. The file also holds the shared errors that callers match
 * with Is, builders for claim-holder strings, a count of active session claims, helpers for
 * nullable strings, and checks for refs, kinds and delivery states.
 */
#include "store/message.h"

#include <utility>

#include "base/patterns.h"
#include "base/secret.h"
#include "store/bus_time.h"

namespace vantle::bus {
namespace {

// The number of columns of messageEnvelopeSelectSQL.
constexpr int kEnvelopeColumns = 19;

// Stored refs nest no deeper than this; a deeper value reads as damaged rather
// than being copied and encoded recursively.
constexpr int kMaxRefsDepth = 1000;

// Thrown from the parse callback to stop parsing. Only decodeRefs catches it, which lets it tell
// too much nesting apart from bad syntax.
struct TooDeep {};

// An absent value becomes JSON null; a present one, even empty, becomes a string.
OrderedJSON nullableJSON(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Decodes a stored refs_json: an object, or null which reads as an empty object.
Result<SortedJSON> decodeRefs(const std::string& text) {
  // depth is the current nesting level, and opening an object or array makes it depth + 1. So
  // anything nested past 1000 levels throws before it is built. Returning true keeps every
  // element.
  auto callback = [](int depth, nlohmann::detail::parse_event_t event, SortedJSON&) {
    using Event = nlohmann::detail::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) &&
        depth + 1 > kMaxRefsDepth) {
      throw TooDeep{};
    }
    return true;
  };
  // Refs hold numbers as doubles; a stored -0 keeps its sign.
  std::string negativeZeros;
  // source points at the rewritten copy only when the helper reports a change, and at text
  // otherwise. negativeZeros must live as long as source is parsed.
  const std::string_view source =
      SpellNegativeZerosAsFractions(text, &negativeZeros) ? std::string_view(negativeZeros) : text;
  SortedJSON value;
  try {
    value = ParseJSON(source, callback);
  } catch (const TooDeep&) {
    return Fail("decode message refs: nested too deeply");
  } catch (const std::exception&) {
    // Every other parse exception is turned into a discarded value, so all syntax failures reach
    // the single "invalid JSON" error below.
    value = SortedJSON(SortedJSON::value_t::discarded);
  }
  if (value.is_discarded()) return Fail("decode message refs: invalid JSON");
  if (value.is_null()) return SortedJSON::object();
  // A stored "[1]", for example, fails with "cannot decode array into an object".
  if (!value.is_object()) {
    return Fail(std::string("decode message refs: cannot decode ") + value.type_name() +
                " into an object");
  }
  return value;
}

// Reads the current row of an envelope select.
Result<MessageEnvelope> readEnvelopeRow(const Statement& stmt) {
  if (stmt.ColumnCount() != kEnvelopeColumns) {
    return Fail("scan message envelope: expected " + std::to_string(kEnvelopeColumns) +
                " columns, got " + std::to_string(stmt.ColumnCount()));
  }
  // A NULL column reads as "" here. The nullable columns use stringPtrFromNull instead, so NULL
  // stays nullopt.
  auto text = [&stmt](int index) { return stmt.ColumnText(index).value_or(std::string()); };
  MessageEnvelope env;
  env.ID = text(0);
  // The version is not stored; every envelope read reports 1.
  env.Version = 1;
  env.Source = text(1);
  env.Kind = text(2);
  env.ThreadID = stringPtrFromNull(stmt, 3);
  env.From = text(4);
  env.Profile = text(5);
  env.BotName = text(6);
  env.Body.Format = text(7);
  env.Body.Content = text(8);
  const std::string refsJSON = text(9);
  env.CreatedAt = text(10);
  env.Delivery.State = text(11);
  env.Delivery.ClaimHolder = stringPtrFromNull(stmt, 12);
  env.Delivery.LeaseExpiresAt = stringPtrFromNull(stmt, 13);
  env.Delivery.SessionID = stringPtrFromNull(stmt, 14);
  env.Delivery.SessionScope.Type = stringPtrFromNull(stmt, 15);
  env.Delivery.SessionScope.ID = stringPtrFromNull(stmt, 16);
  env.Delivery.SessionGeneration = stringPtrFromNull(stmt, 17);
  env.Delivery.ReadAt = stringPtrFromNull(stmt, 18);
  // To is derived, not stored: profile "bob" gives {"@bob"}.
  env.To = {"@" + env.Profile};
  Result<SortedJSON> refs = decodeRefs(refsJSON);
  // Refs that fail to decode fail the whole row, not just that field.
  if (!refs) return Fail(refs.error());
  env.Refs = std::move(*refs);
  return env;
}

}  // namespace

Result<SortedJSON> decodeMessageRefs(const std::string& refsJSON) { return decodeRefs(refsJSON); }

const Error& errMessageNotFound() {
  // A function-local static: one Error object for the whole process, returned by reference, so
  // callers can match it with Is.
  static const Error err("message not found");
  return err;
}

const Error& errMessageConflict() {
  static const Error err("message conflict");
  return err;
}

OrderedJSON messageBodyJSON(const MessageBody& body) {
  // OrderedJSON keeps insertion order, so the output key order is the order of assignment below.
  OrderedJSON out = OrderedJSON::object();
  out["format"] = body.Format;
  out["content"] = body.Content;
  return out;
}

OrderedJSON messageSessionScopeJSON(const MessageSessionScope& scope) {
  OrderedJSON out = OrderedJSON::object();
  out["type"] = nullableJSON(scope.Type);
  out["id"] = nullableJSON(scope.ID);
  return out;
}

// The key order is state, claim_holder, session_id, session_scope, session_generation, read_at,
// lease_expires_at; local_insert_test pins it exactly.
OrderedJSON messageDeliveryJSON(const MessageDelivery& delivery) {
  OrderedJSON out = OrderedJSON::object();
  out["state"] = delivery.State;
  out["claim_holder"] = nullableJSON(delivery.ClaimHolder);
  out["session_id"] = nullableJSON(delivery.SessionID);
  out["session_scope"] = messageSessionScopeJSON(delivery.SessionScope);
  out["session_generation"] = nullableJSON(delivery.SessionGeneration);
  out["read_at"] = nullableJSON(delivery.ReadAt);
  out["lease_expires_at"] = nullableJSON(delivery.LeaseExpiresAt);
  return out;
}

OrderedJSON messageEnvelopeJSON(const MessageEnvelope& envelope) {
  OrderedJSON out = OrderedJSON::object();
  // version is written as a number, and thread_id as null when there is no thread.
  out["id"] = envelope.ID;
  out["version"] = envelope.Version;
  out["kind"] = envelope.Kind;
  out["source"] = envelope.Source;
  out["profile"] = envelope.Profile;
  out["bot_name"] = envelope.BotName;
  out["from"] = envelope.From;
  OrderedJSON to = OrderedJSON::array();
  for (const std::string& t : envelope.To) to.push_back(t);
  out["to"] = std::move(to);
  out["thread_id"] = nullableJSON(envelope.ThreadID);
  out["created_at"] = envelope.CreatedAt;
  out["body"] = messageBodyJSON(envelope.Body);
  // Refs is a map: its keys come out sorted. A null value still reads as {}.
  out["refs"] = envelope.Refs.is_object() ? OrderedJSON(envelope.Refs) : OrderedJSON::object();
  out["delivery"] = messageDeliveryJSON(envelope.Delivery);
  return out;
}

OrderedJSON messageEnvelopesJSON(const std::vector<MessageEnvelope>& envelopes) {
  OrderedJSON out = OrderedJSON::array();
  for (const MessageEnvelope& e : envelopes) out.push_back(messageEnvelopeJSON(e));
  return out;
}

MessageEnvelope senderVisibleEnvelope(const MessageEnvelope& envelope) {
  // Every delivery field is reset to its default before the state is set to kDeliverySent, so the
  // sender never sees a recipient's claim, lease, session or read details.
  MessageEnvelope out = envelope;
  out.Delivery = MessageDelivery{};
  out.Delivery.State = std::string(kDeliverySent);
  return out;
}

std::string sessionClaimHolder(std::string_view sessionID, std::string_view generation) {
  // ("s1", "3") gives "session:s1:3".
  std::string out = "session:";
  out += sessionID;
  out += ":";
  out += generation;
  return out;
}

std::string ownerClaimHolder(std::string_view profile) {
  return "owner:" + std::string(profile);
}

// Only the "owner:" prefix is checked; the rest of the holder is not.
bool isOwnerClaimHolder(std::string_view holder) { return holder.starts_with("owner:"); }

Result<MessageEnvelope> scanMessageEnvelope(Statement& stmt) {
  // Reads a single row: no row means errMessageNotFound, and any further rows are ignored.
  Result<bool> row = stmt.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(errMessageNotFound());
  return readEnvelopeRow(stmt);
}

Result<std::vector<MessageEnvelope>> scanMessageEnvelopes(Statement& stmt) {
  std::vector<MessageEnvelope> out;
  // The first step or row error discards the envelopes collected so far.
  for (;;) {
    Result<bool> row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    Result<MessageEnvelope> env = readEnvelopeRow(stmt);
    if (!env) return Fail(env.error());
    out.push_back(std::move(*env));
  }
  return out;
}

Result<MessageEnvelope> queryMessageEnvelope(Database& db, std::string_view messageID,
                                             std::string_view profile) {
  // Built once per process. PrepareCached reuses the prepared statement across calls.
  static const std::string sql =
      std::string(messageEnvelopeSelectSQL) + "WHERE m.id = ? AND r.profile = ?";
  Result<CachedStatement> stmt = db.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, messageID); !s) return Fail(s.error());
  if (Status s = stmt->BindText(2, profile); !s) return Fail(s.error());
  return scanMessageEnvelope(*stmt);
}

Result<MessageEnvelope> queryMessageEnvelopeAnyProfile(Database& db, std::string_view messageID) {
  // Only the first matching row is read, even when several recipients share the message id.
  static const std::string sql = std::string(messageEnvelopeSelectSQL) + "WHERE m.id = ?";
  Result<CachedStatement> stmt = db.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, messageID); !s) return Fail(s.error());
  return scanMessageEnvelope(*stmt);
}

Result<bool> hasActiveSessionClaim(Database& db, std::string_view holder,
                                   std::string_view excludedMessageID, std::string_view botName,
                                   Time now) {
  // Counts rows claimed by holder, other than excludedMessageID, whose lease ends after now. The
  // lease is compared as text, which orders correctly because busTime writes a fixed-width form.
  std::string sql =
      "SELECT COUNT(*) FROM messages m JOIN message_recipients r "
      "ON r.message_id = m.id AND r.profile = m.profile "
      "WHERE r.claim_holder = ? AND r.message_id != ? AND r.delivery_state = 'claimed' "
      "AND r.lease_expires_at IS NOT NULL AND r.lease_expires_at > ?";
  // An empty botName drops the filter, and the fourth bind below is skipped to match, so the SQL
  // text and the bind count always agree.
  if (!botName.empty()) sql += " AND m.bot_name = ?";
  Result<CachedStatement> stmt = db.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, holder); !s) return Fail(s.error());
  if (Status s = stmt->BindText(2, excludedMessageID); !s) return Fail(s.error());
  if (Status s = stmt->BindText(3, busTime(now)); !s) return Fail(s.error());
  if (!botName.empty()) {
    if (Status s = stmt->BindText(4, botName); !s) return Fail(s.error());
  }
  Result<bool> row = stmt->Step();
  if (!row) return Fail(row.error());
  // COUNT(*) normally returns one row, so a missing row is treated as an error rather than as
  // zero.
  if (!*row) return Fail("count active session claims: no result row");
  return stmt->ColumnInt64(0) > 0;
}

std::optional<std::string> nullableString(const std::optional<std::string>& value) {
  // An empty string counts as absent, so "" is bound as NULL by bindNullableString.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Status bindNullableString(Statement& stmt, int index, const std::optional<std::string>& value) {
  std::optional<std::string> v = nullableString(value);
  if (!v) return stmt.BindNull(index);
  return stmt.BindText(index, *v);
}

std::string stringValue(const std::optional<std::string>& value) {
  return value.value_or(std::string());
}

std::optional<std::string> stringPtrFromNull(const Statement& stmt, int index) {
  return stmt.ColumnText(index);
}

// Accepts only an object. Each key must match refKeyPattern in full and must not contain
// secretRefKeyPattern anywhere. Null, boolean and number values pass. String values must be at
// most 1024 bytes, hold no NUL and not count as secret values. Arrays and nested objects are
// rejected, and an empty object passes.
bool isSafeRefs(const SortedJSON& value) {
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (!MatchesWhole(Patterns().refKeyPattern, key) ||
        MatchesAnywhere(Patterns().secretRefKeyPattern, key)) {
      return false;
    }
    const SortedJSON& ref = it.value();
    if (ref.is_null() || ref.is_boolean() || ref.is_number()) continue;
    if (!ref.is_string()) return false;
    const std::string& text = ref.get_ref<const std::string&>();
    if (text.size() > 1024 || text.find('\0') != std::string::npos || containsSecretValue(text)) {
      return false;
    }
  }
  return true;
}

bool isMessageKind(std::string_view kind) {
  // A closed list: any other kind string returns false.
  return kind == "system" || kind == "message" || kind == "doc.mention" ||
         kind == "kestrune.task" || kind == "doc.review_requested";
}

bool isDeliveryState(std::string_view state) {
  return state == "acked" || state == "claimed" || state == "released" || state == "unclaimed";
}

MessageDispatchError messageSpoolDispatchError(std::string_view messageID, std::string_view profile,
                                               std::string_view text) {
  // Every spool dispatch error carries kSpoolErrorCode and is marked retryable.
  return MessageDispatchError{std::string(messageID), std::string(profile),
                              std::string(kSpoolErrorCode), std::string(text), true};
}

OrderedJSON messageDispatchErrorJSON(const MessageDispatchError& err) {
  // Fixed key order: message_id, profile, code, message, retryable.
  OrderedJSON out = OrderedJSON::object();
  out["message_id"] = err.MessageID;
  out["profile"] = err.Profile;
  out["code"] = err.Code;
  out["message"] = err.Message;
  out["retryable"] = err.Retryable;
  return out;
}

OrderedJSON messageDispatchErrorsJSON(const std::vector<MessageDispatchError>& errs) {
  OrderedJSON out = OrderedJSON::array();
  for (const MessageDispatchError& e : errs) out.push_back(messageDispatchErrorJSON(e));
  return out;
}

}  // namespace vantle::bus
