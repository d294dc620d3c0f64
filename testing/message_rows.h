// Store test set-up: fixed times, and raw message rows (one message and its
// recipient row written as given, past every check of the store, so tests can
// set up any state).
#ifndef VANTLE_TESTING_MESSAGE_ROWS_H_
#define VANTLE_TESTING_MESSAGE_ROWS_H_

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sqlite.h"
#include "base/timefmt.h"

namespace vantle::testing {

// The time of an RFC 3339 text; fails the test (and gives the zero time) when
// it does not parse.
inline Time At(const char* text) {
  Result<Time> t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Time{});
}

// The stored columns of one message and its recipient row. An unset optional
// is stored as NULL, an empty one as "".
struct MessageRow {
  using Text = std::optional<std::string>;
  std::string id;
  std::string source = "local";
  std::string kind = "message";
  Text thread;
  std::string sender = "@acme.boss";
  std::string profile = "acme.worker";  // also the recipient handle
  std::string bot = "worker";
  std::string body = "hello";
  std::string refs = "{}";
  std::string created = "2026-03-01T09:00:00.000000000Z";
  std::string state = "unclaimed";
  Text holder, lease, session, scopeType, scopeID, generation, readAt;
};

// Writes r's messages and message_recipients rows (markdown body, retention
// bucket "default") on db; fails the test on any error. Row is MessageRow or
// a test's own record with the same fields under other defaults.
template <typename Row = MessageRow>
void InsertMessageRow(Database& db, const Row& r) {
  auto bind = [](Statement& st, int index, const MessageRow::Text& value) {
    return value ? st.BindText(index, *value) : st.BindNull(index);
  };
  Result<Statement> m = db.Prepare(
      "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, "
      "body_format, body_content, refs_json, created_at, retention_bucket) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'markdown', ?, ?, ?, 'default')");
  ASSERT_TRUE(m) << m.error().message();
  const MessageRow::Text message[] = {r.id,     r.source, r.kind, r.thread, r.sender,
                                      r.profile, r.bot,   r.body, r.refs,   r.created};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bind(*m, i + 1, message[i]));
  ASSERT_TRUE(m->StepAll());

  Result<Statement> rc = db.Prepare(
      "INSERT INTO message_recipients (message_id, profile, handle, delivery_state, "
      "claim_holder, lease_expires_at, session_id, session_scope_type, session_scope_id, "
      "session_generation, read_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(rc) << rc.error().message();
  const MessageRow::Text recipient[] = {r.id,      r.profile, r.profile, r.state,
                                        r.holder,  r.lease,   r.session, r.scopeType,
                                        r.scopeID, r.generation, r.readAt};
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(bind(*rc, i + 1, recipient[i]));
  ASSERT_TRUE(rc->StepAll());
}

// The reasons of message id's "message.released" events in db, oldest first.
// The caller holds whatever lock guards db.
inline std::vector<std::string> ReleaseReasons(Database& db, const std::string& id) {
  Result<Statement> st = db.Prepare(
      "SELECT json_extract(redacted_json, '$.reason') FROM events WHERE message_id = ? AND "
      "event_type = 'message.released' ORDER BY created_at, id");
  EXPECT_TRUE(st && st->BindText(1, id));
  std::vector<std::string> out;
  if (!st) return out;
  for (Result<bool> row = st->Step(); row && *row; row = st->Step()) {
    out.push_back(st->ColumnText(0).value_or(""));
  }
  return out;
}

// The reason of message id's latest release in db, "" for none.
inline std::string LastReleaseReason(Database& db, const std::string& id) {
  std::vector<std::string> reasons = ReleaseReasons(db, id);
  return reasons.empty() ? std::string() : reasons.back();
}

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_MESSAGE_ROWS_H_
