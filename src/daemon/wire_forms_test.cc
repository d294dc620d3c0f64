// What a careful client sees on the wire: numbers keep their JSON form,
// unpaired surrogate escapes read as U+FFFD, invalid UTF-8 is replaced byte by
// byte, health never waits for the bus lock, and a send waits out another
// writer instead of failing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/sqlite.h"
#include "store/store.h"
#include "testing/local_bus_daemon.h"

namespace vantle::testing {
namespace wire_forms_test {

using WireFormsTest = LocalBusDaemonTest;

// The text of key's value in the first object of line holding it: the bytes
// as the daemon wrote them.
std::string RawValue(const std::string& line, const std::string& key) {
  // The search takes the first place where the quoted key is directly followed by a colon, so a
  // space before the colon means no match. No match returns an empty string.
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  // depth counts brackets opened inside the value. The value ends at the first comma, closing
  // brace or closing bracket met at depth 0. For {"refs":{"a":1},"x":2} the inner } brings depth
  // back to 0, and the following comma returns {"a":1}.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      if (c == '\\') {
        // The escaped character is skipped, so a \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return line.substr(start, i - start);
      --depth;
    }
    if (c == ',' && depth == 0) return line.substr(start, i - start);
  }
  // A value still open at the end of the line gives an empty string, as does a missing key.
  return "";
}

TEST_F(WireFormsTest, RefsNumbersComeBackInTheirJSONForm) {
  const std::string sent =
      R"({"a":1,"b":1.5,"c":0.000001,"d":1e-7,"e":1e21,"f":100000000000000000000,"g":-0,)"
      R"("h":12345678901234567890})";
  // The expected text is the numbers as the daemon writes them back. 1e21 gains an explicit "+" in
  // its exponent. h keeps only its first 17 significant digits, padded with zeros. a to g
  // otherwise keep their spelling, -0 included.
  const std::string shown =
      R"({"a":1,"b":1.5,"c":0.000001,"d":1e-7,"e":1e+21,"f":100000000000000000000,"g":-0,)"
      R"("h":12345678901234567000})";
  // Sends one messages.send from acme.sender to acme.worker with the given refs and idempotency
  // key, and returns the raw response line.
  auto send = [&](const std::string& refs, const std::string& key) {
    return RawCall(R"({"id":"req_send","op":"messages.send","auth":)" +
                   OwnerAuthJSON("acme.sender") +
                   R"(,"params":{"to":["acme.worker"],"body":{"format":"markdown","content":"n"},)"
                   R"("refs":)" + refs + R"(,"idempotency_key":")" + key + R"("}})" + "\n");
  };
  const std::string answer = send(sent, "op_numbers_spelled_apart_01");
  ASSERT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  // The refs are compared as raw text because parsing them would hide how the numbers are spelled.
  EXPECT_EQ(RawValue(answer, "refs"), shown);

  // The stored spelling must also survive listing and receiving the message, not only the send
  // answer.
  const std::string list =
      RawCall(R"({"id":"req_list","op":"messages.list","auth":)" + OwnerAuthJSON() +
              R"(,"params":{}})" + "\n");
  EXPECT_EQ(RawValue(list, "refs"), shown) << list;
  const std::string id = nlohmann::json::parse(answer)["result"]["messages"][0]["id"];
  const std::string received =
      RawCall(R"({"id":"req_recv","op":"messages.receive","auth":)" + OwnerAuthJSON() +
              R"(,"params":{"message_id":")" + id + R"("}})" + "\n");
  EXPECT_EQ(RawValue(received, "refs"), shown) << received;

  // Another spelling of the same numbers is the same send: its key replays.
  const std::string respelled =
      send(R"({"h":1.2345678901234567e19,"g":-0.0,"f":1e20,"e":1E+21,"d":0.0000001,)"
           R"("c":1e-6,"b":15e-1,"a":1.0})",
           "op_numbers_spelled_apart_01");
  ASSERT_NE(respelled.find(R"("ok":true)"), std::string::npos) << respelled;
  // Each respelled number equals its first form (15e-1 is 1.5, -0.0 is -0, 1e20 is f). So the
  // replay returns the first message's id, and the table still holds exactly one row.
  EXPECT_EQ(nlohmann::json::parse(respelled)["result"]["messages"][0]["id"], id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(WireFormsTest, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  // The unknown top-level field "x" holds a lone high surrogate escape. Health must still answer
  // with the request's id.
  const std::string health =
      RawCall(R"({"id":"req_a","op":"health","params":{},"x":"\ud800"})" "\n");
  OrderedJSON decoded = ParseOrderedJSON(health);
  ASSERT_TRUE(decoded.is_object()) << health;
  EXPECT_EQ(decoded["id"], "req_a");
  EXPECT_EQ(decoded["ok"], true) << health;

  const std::string answer =
      RawCall(R"({"id":"req_b","op":"messages.send","auth":)" + OwnerAuthJSON("acme.sender") +
              R"(,"params":{"to":["acme.worker"],"body":{"format":"markdown","content":"hi \ud83d"}}})"
              "\n");
  decoded = ParseOrderedJSON(answer);
  ASSERT_EQ(decoded["ok"], true) << answer;
  EXPECT_EQ(decoded["id"], "req_b");
  // "\xEF\xBF\xBD" is the UTF-8 form of U+FFFD, and char(65533) in the SQL is the same code point.
  // Both the answer and the stored body carry the replacement.
  EXPECT_EQ(decoded["result"]["messages"][0]["body"]["content"], "hi \xEF\xBF\xBD");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE body_content = 'hi ' || char(65533)"), 1);
}

TEST_F(WireFormsTest, HealthDoesNotWaitForTheBusLock) {
  // The messages mutex is held for the whole test, so any answer at all shows health did not take
  // it.
  MutexLock bus(daemon_->messages.mu());
  const std::string health = RawCall(R"({"id":"req_h","op":"health","params":{}})" "\n");
  OrderedJSON decoded = ParseOrderedJSON(health);
  ASSERT_TRUE(decoded.is_object()) << "no answer while the bus lock was held";
  EXPECT_EQ(decoded["result"]["schema_version"], ::vantle::bus::kSupportedSchemaVersion);
}

TEST_F(WireFormsTest, SendWaitsForAnotherWriterInsteadOfFailing) {
  // A second read-write connection to the history database opens an immediate transaction, which
  // takes the write lock before the daemon's send starts.
  Result<Database> other = Database::Open(paths_.History, Database::OpenMode::kReadWrite);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));

  // The send runs on its own thread so the test can watch it block instead of blocking itself.
  std::future<std::string> sent = std::async(std::launch::async, [&] { return SendToWorker("later"); });
  // While the other connection holds the write lock the send cannot finish;
  // a send that gave up at once would be ready here.
  EXPECT_EQ(sent.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  // Committing frees the lock. The pending send must then finish with a non-empty answer and store
  // exactly one message.
  ASSERT_TRUE(other->Exec("COMMIT"));
  EXPECT_FALSE(sent.get().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
}

TEST(WireFormsHomeTest, InvalidUTF8InAPathIsReplacedByteByByte) {
  TempDir tmp;
  // The home name holds a three-byte UTF-8 lead byte and one continuation byte, cut short by "b".
  // The reported socket path shows each of those two bytes replaced by its own U+FFFD.
  const std::string home = tmp.Join("a\xE2\x80" "b");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  Result<Paths> paths = ResolvePaths(home);
  ASSERT_TRUE(paths) << paths.error().message();
  DaemonOptions options;
  options.Paths = *paths;
  options.KestruneHome = tmp.Join("kestrune");
  Result<std::shared_ptr<Daemon>> daemon = StartDaemon(Context::Background(), options);
  ASSERT_TRUE(daemon) << daemon.error().message();
  SocketRequest request;
  request.ID = "req_path";
  request.Op = "health";
  // Health goes through the client socket call with a ten-second limit, not RawCall, since this
  // test starts its own daemon.
  Result<SocketResponse> response =
      bus::CallSocket(Context::Background(), *paths, request, std::chrono::seconds(10));
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_TRUE(response->Result);
  EXPECT_EQ((*response->Result)["socket_path"],
            tmp.Join("a\xEF\xBF\xBD\xEF\xBF\xBD" "b/daemon.sock"));
  // Closing the daemon must itself succeed.
  EXPECT_TRUE(::vantle::bus::Close(**daemon));
}

}  // namespace wire_forms_test
}  // namespace vantle::testing
