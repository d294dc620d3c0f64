/*
 * Exercises the daemon's operation dispatch and the JSON result builders it uses. The fixture
 * builds a daemon record over a scratch home with an open message store. `Request` and `Dispatch`
 * turn an op, an auth mode and params into the encoded wire line, so most checks compare whole
 * strings built by `Refused`. The tests cover auth gating per operation, which handler each op
 * reaches, repair and reload results, the health map, limit and cursor parsing, and result field
 * order. They also check that encoding a moved message page yields the same escaped,
 * UTF-8-repaired line as a reference built by copying.
 */
#include "daemon/dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "session/managed_sessions.h"
#include "store/store.h"
#include "runtime/transient_runtimes.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace dispatch_test {

// A daemon over a scratch home with an open store; nothing else is started.
class OperationDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `ResolvePaths` is dereferenced unchecked; every store and daemon path then lives under the
    // temporary "home" folder.
    paths_ = *ResolvePaths(tmp_.Join("home"));
    // `KestruneHome` must name a folder that exists; it is created empty with owner-only
    // permissions.
    ASSERT_EQ(::mkdir(tmp_.Join("kestrune").c_str(), 0700), 0);
    DaemonOptions options;
    options.Paths = paths_;
    options.KestruneHome = tmp_.Join("kestrune");
    d_ = newDaemonRecord(std::move(options));
    // The store is opened only after the daemon record exists and is then handed to its message
    // service; a fatal failure here skips the test body.
    auto store = OpenStore(paths_);
    ASSERT_TRUE(store) << store.error().message();
    d_->messages.setStore(std::move(*store));
  }

  // An empty mode sends no `Auth` object at all, while any other mode attaches that mode with a
  // fixed capability, so "session" and "owner" differ only in `Mode`.
  static SocketRequest Request(std::string op, std::string mode, SortedJSON params) {
    SocketRequest request;
    request.ID = "req_dispatch";
    request.Op = std::move(op);
    if (!mode.empty()) {
      SocketAuth auth;
      auth.Mode = std::move(mode);
      auth.Capability = "cap_0123456789abcdefghijklmnop";
      request.Auth = auth;
    }
    request.Params = std::move(params);
    return request;
  }

  // The response as its wire line.
  std::string Dispatch(const SocketRequest& request) {
    return EncodeSocketResponse(dispatch(*d_, request));
  }

  // Builds the expected error line by plain concatenation in the encoder's key order (id, ok,
  // error with code, message, retryable); nothing is escaped, so messages must contain no quotes
  // or backslashes.
  static std::string Refused(std::string_view code, std::string_view message, bool retryable) {
    return R"({"id":"req_dispatch","ok":false,"error":{"code":")" + std::string(code) +
           R"(","message":")" + std::string(message) + R"(","retryable":)" +
           (retryable ? "true" : "false") + "}}";
  }

  // Returns keys in the object's own iteration order, so comparing the vector checks field order,
  // not just field presence.
  static std::vector<std::string> Keys(const OrderedJSON& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }

  // Every helper message is in the "claimed" delivery state, which the result-shape checks read
  // back as "state".
  static MessageEnvelope Message(std::string id) {
    MessageEnvelope message;
    message.ID = std::move(id);
    message.Delivery.State = "claimed";
    return message;
  }

  vantle::testing::TempDir tmp_;
  Paths paths_;
  std::shared_ptr<Daemon> d_;
};

// Auth is checked before anything else: each owner-only op under session auth is refused as
// FORBIDDEN, not retryable, with the op name in the message.
TEST_F(OperationDispatchTest, OwnerOnlyOperationsWithoutOwnerAuth) {
  for (const char* op :
       {"runtime.start", "runtime.stop", "runtime.status", "runtime.list", "sessions.start"}) {
    EXPECT_EQ(Dispatch(Request(op, "session", SortedJSON::object())),
              Refused("FORBIDDEN", std::string(op) + " requires owner auth", false));
  }
  EXPECT_EQ(Dispatch(Request("sessions.register", "session", SortedJSON::object())),
            Refused("FORBIDDEN", "sessions.register requires owner auth", false));
  // With owner auth, `sessions.register` gets past the auth check and is then refused as a
  // CONFLICT pointing to `sessions.start`.
  EXPECT_EQ(Dispatch(Request("sessions.register", "owner", SortedJSON::object())),
            Refused("CONFLICT",
                    "sessions.register is not available for managed sessions; use sessions.start",
                    false));
}

TEST_F(OperationDispatchTest, OwnerOperationsReachTheirHandlers) {
  // The runtime handlers: nothing is tracked, and no profile confines the owner.
  EXPECT_EQ(
      Dispatch(Request("runtime.stop", "owner", {{"run_id", "sess_" + std::string(28, 's')}})),
      Refused("NOT_FOUND", "runtime is not active", false));
  for (const char* op : {"runtime.status", "runtime.list"}) {
    // A profile in params is not enough; the owner auth carries no profile scope, so both ops are
    // refused.
    EXPECT_EQ(Dispatch(Request(op, "owner", {{"profile", "yourhandle.reviewer"}})),
              Refused("FORBIDDEN", "operation requires profile-scoped owner auth", false))
        << op;
  }
  // runtime.start reaches its handler, which wants the profile's owner.
  SocketResponse started = dispatch(*d_, Request("runtime.start", "owner", SortedJSON::object()));
  // `runtime.start` is checked field by field on the response rather than as a whole line.
  ASSERT_TRUE(started.Error);
  EXPECT_EQ(started.Error->Code, "FORBIDDEN");
  EXPECT_EQ(started.Error->Message, "operation requires profile-scoped owner auth");
  EXPECT_EQ(Dispatch(Request("sessions.reset-complete", "owner", SortedJSON::object())),
            Refused("FORBIDDEN", "kestrune session reset requires managed session auth", false));
  // An unknown op in a known family is a VALIDATION_ERROR, not FORBIDDEN.
  EXPECT_EQ(Dispatch(Request("messages.nope", "owner", SortedJSON::object())),
            Refused("VALIDATION_ERROR", "operation not implemented yet", false));
}

TEST_F(OperationDispatchTest, RepairAndReload) {
  EXPECT_EQ(Dispatch(Request("messages.repair", "owner", {{"dry_run", true}})),
            R"({"id":"req_dispatch","ok":true,"result":{"actions":[],"dry_run":true}})");
  // dry_run of another type counts as false.
  EXPECT_EQ(Dispatch(Request("messages.repair", "owner", {{"dry_run", "yes"}})),
            R"({"id":"req_dispatch","ok":true,"result":{"actions":[],"dry_run":false}})");

  SocketResponse reload = dispatch(*d_, Request("reload-profiles", "owner", SortedJSON::object()));
  ASSERT_TRUE(reload.OK) << EncodeSocketResponse(reload);
  // The keys come out in insertion order, not sorted, because the result is an `OrderedJSON`.
  EXPECT_EQ(Keys(*reload.Result), (std::vector<std::string>{"added", "removed", "restarted",
                                                            "errors", "profiles_loaded",
                                                            "bots_loaded"}));
}

TEST_F(OperationDispatchTest, HealthShape) {
  // One injected profile error must show both as the count `profile_errors` = 1 and as one entry
  // in `profile_load_errors`.
  d_->profiles.mutableErrors().push_back(
      ProfileReloadError{"INVALID_AGENT_PROFILE", "invalid agent profile", "alice.acme", ""});
  OrderedJSON result = health(*d_);
  EXPECT_EQ(result["version"], "dev");
  EXPECT_EQ(result["schema_version"], kSupportedSchemaVersion);
  EXPECT_EQ(result["profile_errors"], 1);
  ASSERT_EQ(result["profile_load_errors"].size(), 1u);
  // A record inside the map keeps its own field order.
  EXPECT_EQ(Keys(result["profile_load_errors"][0]),
            Keys(ToJSON(d_->profiles.errors()[0])));
  EXPECT_EQ(result["profile_load_errors"][0]["code"], "INVALID_AGENT_PROFILE");

  // A closed store reports version 0.
  ASSERT_TRUE(d_->messages.closeStore());
  // Both a closed store and no store at all report schema version 0 instead of failing.
  EXPECT_EQ(health(*d_)["schema_version"], 0);
  d_->messages.setStore(nullptr);
  EXPECT_EQ(health(*d_)["schema_version"], 0);
}

TEST(MessageCursorParamsTest, LimitFromParams) {
  struct Case {
    SortedJSON params;
    long long want;
  };
  // Worked values: missing limit gives 50; numbers truncate toward zero (7.9 to 7, -3.5 to -3);
  // strings, booleans and null give 0; 1e300 clamps to the `long long` maximum.
  const std::vector<Case> cases = {
      {SortedJSON::object(), 50},
      {{{"limit", 2}}, 2},
      {{{"limit", 2.0}}, 2},
      {{{"limit", 7.9}}, 7},
      {{{"limit", -3.5}}, -3},
      {{{"limit", "3"}}, 0},
      {{{"limit", true}}, 0},
      {{{"limit", nullptr}}, 0},
      {{{"limit", 1e300}}, std::numeric_limits<long long>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(limitFromParams(c.params), c.want) << c.params.dump();
}

// A cursor is returned only when the page holds exactly as many messages as the limit, and it is
// the last message's ID.
TEST(MessageCursorParamsTest, NextCursor) {
  std::vector<MessageEnvelope> two(2);
  two[0].ID = "msg_first";
  two[1].ID = "msg_second";
  EXPECT_EQ(nextMessageCursor(two, 2), "msg_second");
  EXPECT_EQ(nextMessageCursor(two, 3), std::nullopt);
  EXPECT_EQ(nextMessageCursor({two[0]}, 2), std::nullopt);
  EXPECT_EQ(nextMessageCursor({}, 0), std::nullopt);
  // Below 1 counts as 50.
  EXPECT_EQ(nextMessageCursor(two, 0), std::nullopt);
  // With limit -1 counting as 50, a full page of fifty yields its last ID.
  std::vector<MessageEnvelope> fifty(50);
  fifty.back().ID = "msg_last";
  EXPECT_EQ(nextMessageCursor(fifty, -1), "msg_last");
}

// The escaping of the program's output, built independently: the compact dump
// of text that is already valid UTF-8, then "<", ">", "&", U+2028 and U+2029
// escaped in the whole text.
std::string ReferenceEncoding(const OrderedJSON& value) {
  // `dump()` throws on invalid UTF-8, so this reference may only be given text whose bad bytes are
  // already replaced.
  const std::string dumped = value.dump();
  std::string out;
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    }
    // U+2028 and U+2029 are the three bytes E2 80 A8 and E2 80 A9; the `i + 2` bound keeps a
    // sequence cut short at the end from being read past.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
        static_cast<unsigned char>(dumped[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(dumped[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes just consumed into the escape.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

TEST_F(OperationDispatchTest, ListPageLineIsTheLineBuiltByCopying) {
  // Bodies with everything the output escapes, placed across the serializer's
  // internal buffer borders, plus quotes, control characters, invalid UTF-8
  // and a U+2028 cut short at the very end.
  // The same page with each invalid byte already replaced by U+FFFD: what the
  // reader must see.
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<MessageEnvelope> page, replaced;
  // Three messages of 400, 437 and 474 segments, so escapes land at different offsets in each
  // body.
  for (int i = 0; i < 3; ++i) {
    MessageEnvelope message = Message("msg_escape_" + std::to_string(i));
    message.Kind = "message";
    message.Source = "local";
    message.Profile = "acme.worker";
    message.From = "@acme.sender";
    message.To = {"@acme.worker"};
    message.CreatedAt = "2026-01-02T03:04:05.000000000Z";
    message.Body.Format = "markdown";
    std::string content, valid;
    for (int j = 0; j < 400 + 37 * i; ++j) {
      content += std::string(static_cast<size_t>(j % 5), 'x');
      valid += std::string(static_cast<size_t>(j % 5), 'x');
      // Each invalid byte becomes one U+FFFD: the truncated E2 80 gives two replacements and the
      // lone FF gives one, matching the `valid` line built below.
      content += j % 3 == 0 ? "<a href=\"x\">&amp;</a>" : "\xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80 \t\n\xFF";
      valid += j % 3 == 0 ? "<a href=\"x\">&amp;</a>"
                          : "\xE2\x80\xA8 \xE2\x80\xA9 " + fffd + fffd + " \t\n" + fffd;
    }
    // A body that ends mid-sequence must still be repaired, giving two replacements rather than
    // being dropped.
    content += "\xE2\x80";
    valid += fffd + fffd;
    message.Refs = SortedJSON{{"doc", "a&b<c>"}};
    message.Body.Content = std::move(valid);
    // `replaced` gets a copy holding the repaired text, and `page` keeps the raw bytes.
    replaced.push_back(message);
    message.Body.Content = std::move(content);
    page.push_back(std::move(message));
  }

  SocketResponse copied;
  copied.ID = "req_dispatch";
  copied.OK = true;
  OrderedJSON oldResult = OrderedJSON::object();
  oldResult["messages"] = messageEnvelopesJSON(page);
  // `next_cursor` is the last ID, as `messagePageResultJSON` produces for three messages at limit
  // 3.
  oldResult["next_cursor"] = page.back().ID;
  copied.Result = oldResult;
  SocketResponse reference = copied;
  OrderedJSON replacedResult = OrderedJSON::object();
  replacedResult["messages"] = messageEnvelopesJSON(replaced);
  replacedResult["next_cursor"] = replaced.back().ID;
  reference.Result = replacedResult;
  // `EncodeSocketResponse` adds no newline, so one is appended to both sides.
  const std::string want = ReferenceEncoding(socketResponseJSON(reference)) + "\n";
  EXPECT_EQ(EncodeSocketResponse(copied) + "\n", want);

  SocketResponse moved;
  moved.ID = "req_dispatch";
  moved.OK = true;
  // The moved path builds the same result through `messagePageResultJSON` and must produce
  // identical bytes.
  moved.Result = messagePageResultJSON(std::move(page), 3);
  const std::string line = EncodeSocketResponseLine(std::move(moved));
  EXPECT_EQ(line.size(), want.size());
  EXPECT_TRUE(line == want) << "the moved line differs from the copied one";
  // The encoded line is sized exactly up front; any reallocation during encoding would leave spare
  // capacity.
  EXPECT_EQ(line.capacity(), line.size()) << "the line grew while it was encoded";
}

TEST_F(OperationDispatchTest, MessageResultShapes) {
  MessageEnvelope claimed = Message("msg_a");
  claimed.Delivery.LeaseExpiresAt = "2026-01-02T03:04:05.000000000Z";

  OrderedJSON renew = renewMessageResultJSON(claimed);
  // The renew keys are alphabetical, with `lease_expires_at` null when the delivery has no lease
  // time.
  EXPECT_EQ(Keys(renew), (std::vector<std::string>{"delivery", "lease_expires_at", "message_id"}));
  EXPECT_EQ(renew["lease_expires_at"], "2026-01-02T03:04:05.000000000Z");
  EXPECT_TRUE(renewMessageResultJSON(Message("msg_b"))["lease_expires_at"].is_null());

  // The `state` field comes from `Delivery.State`, and `ok` is always true here.
  OrderedJSON acked = messageStateResultJSON(claimed);
  EXPECT_EQ(Keys(acked), (std::vector<std::string>{"delivery", "message_id", "ok", "state"}));
  EXPECT_EQ(acked["ok"], true);
  EXPECT_EQ(acked["state"], "claimed");

  OrderedJSON page = messagePageResultJSON({Message("msg_a"), Message("msg_b")}, 2);
  EXPECT_EQ(Keys(page), (std::vector<std::string>{"messages", "next_cursor"}));
  EXPECT_EQ(page["next_cursor"], "msg_b");
  OrderedJSON empty = messagePageResultJSON({}, 2);
  // An empty page encodes `next_cursor` as null and `messages` as an empty array.
  EXPECT_EQ(EncodeJSON(empty), R"({"messages":[],"next_cursor":null})");

  sendMessagesResult sent;
  sent.OutboxID = "idem-1";
  // `dispatch_errors` is left out until at least one error exists.
  EXPECT_EQ(EncodeJSON(sendMessagesResultJSON(sent)), R"({"messages":[],"outbox_id":"idem-1"})");
  sent.DispatchErrors.push_back(MessageDispatchError{"msg_a", "alice.acme", "SPOOL_ERROR", "x", true});
  EXPECT_EQ(Keys(sendMessagesResultJSON(sent)),
            (std::vector<std::string>{"dispatch_errors", "messages", "outbox_id"}));

  EXPECT_EQ(EncodeJSON(waitMessageResultJSON(std::nullopt)), R"({"timeout":true})");
  OrderedJSON summary = {{"message_id", "msg_a"}, {"profile", "alice.acme"}};
  // A found summary is returned unchanged, and a missing one becomes `{"timeout":true}`.
  EXPECT_EQ(waitMessageResultJSON(summary), summary);
}

}  // namespace dispatch_test
}  // namespace vantle::bus
