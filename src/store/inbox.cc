#include "store/inbox.h"

#include <string>
#include <utility>

#include "store/bus_time.h"

namespace vantle::bus {
namespace {

constexpr std::string_view kOrderByCreated = " ORDER BY m.created_at ASC, m.id ASC";

// The condition that keeps the rows after the cursor message, looked up by id
// alone; a cursor that names no message compares as NULL and keeps nothing.
constexpr std::string_view kCursorCondition =
    "(m.created_at, m.id) > (SELECT created_at, id FROM messages WHERE id = ?)";

// A row is ready when it is an unclaimed cloud message under a live cloud
// lease, or a local message that is unclaimed or whose claim has run out. The
// leading IN only restates what the two branches imply; it lets the query seek
// the profile's few open rows by index instead of walking its history.
constexpr std::string_view kReadyCondition =
    "(r.delivery_state IN ('unclaimed', 'claimed') AND "
    "((m.source = 'vantle' AND r.delivery_state = 'unclaimed' "
    "AND r.lease_expires_at IS NOT NULL AND r.lease_expires_at > ?) OR "
    "(m.source != 'vantle' AND (r.delivery_state = 'unclaimed' OR "
    "(r.delivery_state = 'claimed' AND r.lease_expires_at IS NOT NULL "
    "AND r.lease_expires_at <= ?)))))";

// The envelope select driven from the recipient rows: the same columns and
// join as messageEnvelopeSelectSQL, but the CROSS JOIN keeps SQLite from
// walking a profile's whole history in creation order to find the few open
// rows of a ready queue; it seeks them by (profile, delivery_state) instead.
const std::string& recipientDrivenSelectSQL() {
  static const std::string sql = [] {
    std::string_view full = messageEnvelopeSelectSQL;
    std::string out(full.substr(0, full.find("FROM ")));
    out +=
        "FROM message_recipients r CROSS JOIN messages m "
        "ON r.message_id = m.id AND r.profile = m.profile ";
    return out;
  }();
  return sql;
}

// A state with fewer recipient rows of a profile than this is listed from
// those rows (by the (profile, delivery_state) index, then sorted). One with
// more, in practice the acked history, is listed by walking the profile's
// messages in page order, where its rows are dense and the walk ends with the
// page; the count that decides stops at this bound, so it stays cheap.
constexpr int64_t kStateRowsListedByHistory = 1000;

// Whether profile has fewer than kStateRowsListedByHistory recipient rows in
// state.
Result<bool> fewStateRows(Database& db, const std::string& profile, const std::string& state) {
  static const std::string sql =
      "SELECT count(*) FROM (SELECT 1 FROM message_recipients "
      "WHERE profile = ? AND delivery_state = ? LIMIT " +
      std::to_string(kStateRowsListedByHistory) + ")";
  Result<CachedStatement> stmt = db.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  if (Status s = stmt->BindText(1, profile); !s) return Fail(s.error());
  if (Status s = stmt->BindText(2, state); !s) return Fail(s.error());
  Result<bool> row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail("count recipient rows by state: no result row");
  return stmt->ColumnInt64(0) < kStateRowsListedByHistory;
}

// Prepares sql and binds texts in order, then limit (when given) after them.
Result<CachedStatement> prepareBound(Database& db, const std::string& sql,
                               const std::vector<std::string>& texts,
                               std::optional<int64_t> limit) {
  Result<CachedStatement> stmt = db.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  int index = 1;
  for (const std::string& text : texts) {
    if (Status s = stmt->BindText(index++, text); !s) return Fail(s.error());
  }
  if (limit) {
    if (Status s = stmt->BindInt64(index, *limit); !s) return Fail(s.error());
  }
  return stmt;
}

Time resolveNow(Time now) { return now == Time{} ? SystemClock().Now() : now; }

}  // namespace

int64_t normalizeMessageListLimit(int64_t limit) {
  if (limit < 1 || limit > kMaxMessageListLimit) return kDefaultMessageListLimit;
  return limit;
}

void MessageListFilter::normalize() { Limit = normalizeMessageListLimit(Limit); }

OrderedJSON messageWaitSummaryJSON(const MessageWaitSummary& summary) {
  OrderedJSON out = OrderedJSON::object();
  out["message_id"] = summary.MessageID;
  out["profile"] = summary.Profile;
  out["bot_name"] = summary.BotName;
  out["kind"] = summary.Kind;
  out["source"] = summary.Source;
  out["created_at"] = summary.CreatedAt;
  if (summary.Refs.is_object() && !summary.Refs.empty()) out["refs"] = OrderedJSON(summary.Refs);
  if (summary.LeaseExpiresAt) out["lease_expires_at"] = *summary.LeaseExpiresAt;
  return out;
}

MessageWaitSummary messageWaitSummaryFromEnvelope(const MessageEnvelope& envelope) {
  MessageWaitSummary summary;
  summary.MessageID = envelope.ID;
  summary.Profile = envelope.Profile;
  summary.BotName = envelope.BotName;
  summary.Kind = envelope.Kind;
  summary.Source = envelope.Source;
  summary.CreatedAt = envelope.CreatedAt;
  summary.Refs = envelope.Refs.is_object() ? envelope.Refs : SortedJSON::object();
  if (envelope.Source != kSourceVantle) summary.LeaseExpiresAt = envelope.Delivery.LeaseExpiresAt;
  return summary;
}

Result<MessageEnvelope> GetInboxMessage(Store& store, std::string_view profile,
                                        std::string_view messageID) {
  return queryMessageEnvelope(store.db(), messageID, profile);
}

Result<std::vector<MessageEnvelope>> listInboxMessages(Database& db, bool readyOnly,
                                                       const MessageListFilter& filter, Time now) {
  std::vector<std::string> conditions;
  std::vector<std::string> args;
  conditions.emplace_back("r.profile = ?");
  args.push_back(filter.Profile);
  if (!filter.BotName.empty()) {
    conditions.emplace_back("m.bot_name = ?");
    args.push_back(filter.BotName);
  }
  if (!filter.State.empty()) {
    conditions.emplace_back("r.delivery_state = ?");
    args.push_back(filter.State);
  }
  if (!filter.Kinds.empty()) {
    std::string in = "m.kind IN (";
    for (size_t i = 0; i < filter.Kinds.size(); ++i) {
      if (i > 0) in += ",";
      in += "?";
      args.push_back(filter.Kinds[i]);
    }
    in += ")";
    conditions.push_back(std::move(in));
  }
  if (!filter.Cursor.empty()) {
    conditions.emplace_back(kCursorCondition);
    args.push_back(filter.Cursor);
  }
  if (!filter.ClaimHolder.empty()) {
    conditions.emplace_back("r.claim_holder = ?");
    args.push_back(filter.ClaimHolder);
  }
  const std::string nowText = busTime(resolveNow(now));
  if (filter.ActiveLeaseOnly) {
    conditions.emplace_back("r.lease_expires_at IS NOT NULL AND r.lease_expires_at > ?");
    args.push_back(nowText);
  }
  if (readyOnly) {
    conditions.emplace_back(kReadyCondition);
    args.push_back(nowText);
    args.push_back(nowText);
  }
  // The ready predicate (open states only), or a state with few rows for the
  // profile, is read from the recipient rows of that state: the query then
  // costs what the matching rows cost, not what the profile's history does.
  bool fromRecipientRows = readyOnly;
  if (!readyOnly && !filter.State.empty()) {
    Result<bool> few = fewStateRows(db, filter.Profile, filter.State);
    if (!few) return Fail(few.error());
    fromRecipientRows = *few;
  }
  std::string sql =
      fromRecipientRows ? recipientDrivenSelectSQL() : std::string(messageEnvelopeSelectSQL);
  sql += "WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += conditions[i];
  }
  sql += kOrderByCreated;
  sql += " LIMIT ?";
  Result<CachedStatement> stmt = prepareBound(db, sql, args, filter.Limit);
  if (!stmt) return Fail(stmt.error());
  return scanMessageEnvelopes(*stmt);
}

Result<std::vector<MessageEnvelope>> ListInboxMessages(Store& store, MessageListFilter filter,
                                                       Time now) {
  filter.normalize();
  return listInboxMessages(store.db(), /*readyOnly=*/false, filter, now);
}

Result<std::optional<MessageWaitSummary>> WaitMessageSummary(Store& store,
                                                             MessageListFilter filter, Time now) {
  filter.normalize();
  Result<std::vector<MessageEnvelope>> rows =
      listInboxMessages(store.db(), /*readyOnly=*/true, filter, now);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<MessageWaitSummary>();
  return std::optional<MessageWaitSummary>(messageWaitSummaryFromEnvelope(rows->front()));
}

Result<std::optional<MessageEnvelope>> WaitCloudNotificationMessage(Store& store,
                                                                    std::string_view profile,
                                                                    std::string_view botName,
                                                                    Time now) {
  std::string sql = recipientDrivenSelectSQL() +
                    "WHERE r.profile = ? AND m.source = 'vantle' AND "
                    "r.delivery_state = 'unclaimed' AND r.lease_expires_at IS NOT NULL AND "
                    "r.lease_expires_at > ?";
  std::vector<std::string> args = {std::string(profile), busTime(resolveNow(now))};
  if (!botName.empty()) {
    sql += " AND m.bot_name = ?";
    args.emplace_back(botName);
  }
  sql += kOrderByCreated;
  sql += " LIMIT 1";
  Result<CachedStatement> stmt = prepareBound(store.db(), sql, args, std::nullopt);
  if (!stmt) return Fail(stmt.error());
  Result<MessageEnvelope> env = scanMessageEnvelope(*stmt);
  if (!env) {
    if (env.error().Is(errMessageNotFound())) return std::optional<MessageEnvelope>();
    return Fail(env.error());
  }
  return std::optional<MessageEnvelope>(std::move(*env));
}

Result<std::vector<MessageEnvelope>> ListClaimedMessages(Store& store) {
  std::string sql = std::string(messageEnvelopeSelectSQL) + "WHERE r.delivery_state = 'claimed'";
  sql += kOrderByCreated;
  Result<CachedStatement> stmt = prepareBound(store.db(), sql, {}, std::nullopt);
  if (!stmt) return Fail(stmt.error());
  return scanMessageEnvelopes(*stmt);
}

Result<std::vector<MessageEnvelope>> ListSentMessages(Store& store, std::string_view senderProfile,
                                                      int64_t limit, std::string_view cursor) {
  std::string sql = std::string(messageEnvelopeSelectSQL) + "WHERE m.sender = ? AND m.source = 'local'";
  std::string sender = "@";
  sender += senderProfile;
  std::vector<std::string> args = {sender};
  if (!cursor.empty()) {
    sql += " AND ";
    sql += kCursorCondition;
    args.emplace_back(cursor);
  }
  sql += kOrderByCreated;
  sql += " LIMIT ?";
  Result<CachedStatement> stmt = prepareBound(store.db(), sql, args, normalizeMessageListLimit(limit));
  if (!stmt) return Fail(stmt.error());
  Result<std::vector<MessageEnvelope>> rows = scanMessageEnvelopes(*stmt);
  if (!rows) return Fail(rows.error());
  for (MessageEnvelope& env : *rows) {
    // The body stays where it is; only the rest of the envelope is copied.
    MessageBody body = std::move(env.Body);
    env.Body = MessageBody{};
    env = senderVisibleEnvelope(env);
    env.Body = std::move(body);
  }
  return rows;
}

}  // namespace vantle::bus
