// The fake library sync service of testing/ answers as the tests of later
// steps expect: device login, activation, revocation, conditional
// projections, changed and removed documents, pages and the public docs.
#include "testing/fake_library_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "net/http_client.h"

namespace vantle::testing {
namespace fake_library_sync_test {

const std::string kKey = "vsk.agent_1.key_9.s3cret";

// Each test gets its own fake, and a client built from that fake's settings.
class FakeLibrarySyncTest : public ::testing::Test {
 protected:
  // Sends to the fake's base URL with an 8 MiB body limit; a failed send fails the test and
  // returns an empty response.
  HTTPResponse Send(const std::string& method, const std::string& target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPRequest request;
    request.Method = method;
    request.URL = api_.BaseURL() + target;
    request.Headers = std::move(headers);
    request.Body = std::move(body);
    request.MaxBodyBytes = 8 << 20;
    Result<HTTPResponse> r = client_.Do(Context::Background(), request);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HTTPResponse{};
  }
  std::vector<std::pair<std::string, std::string>> Auth() {
    return {{"Authorization", "Bearer " + kKey}};
  }

  // api_ is declared before client_, so it is constructed first and client_ can use its settings.
  FakeLibrarySync api_{{.APIKey = kKey}};
  HTTPClient client_{api_.ClientSettings()};
};

TEST_F(FakeLibrarySyncTest, DeviceLoginAndPolls) {
  api_.SetDeviceCode({.VerificationURI = "https://app.test/approve", .Interval = 5});
  HTTPResponse start =
      Send("POST", "/auth/library-sync/device-codes", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(start.Status, 201);
  SortedJSON code = ParseJSON(start.Body);
  EXPECT_EQ(code["verificationUri"], "https://app.test/approve");
  EXPECT_EQ(code["interval"], 5);
  const std::string poll = "/auth/library-sync/device-codes/ABCD-EFGH/poll";
  const std::string body = R"({"deviceCode":"dc_fake_device_code"})";
  // Replies are used in queue order; once the queue is empty the fake answers pending, and an
  // unknown device code gets 404.
  api_.QueuePollReply(FakeLibrarySync::PollSlowDown(10));
  api_.QueuePollReply(FakeLibrarySync::PollApproved(""));
  api_.QueuePollReply(FakeLibrarySync::PollApproved(kKey));
  api_.QueuePollReply(FakeLibrarySync::PollExpired());
  HTTPResponse slow = Send("POST", poll, body);
  EXPECT_EQ(slow.Status, 429);
  EXPECT_EQ(ParseJSON(slow.Body)["interval"], 10);
  EXPECT_EQ(ParseJSON(Send("POST", poll, body).Body)["api_key"], "");
  EXPECT_EQ(ParseJSON(Send("POST", poll, body).Body)["api_key"], kKey);
  EXPECT_EQ(Send("POST", poll, body).Status, 410);
  EXPECT_EQ(ParseJSON(Send("POST", poll, body).Body)["status"], "pending");
  EXPECT_EQ(Send("POST", poll, R"({"deviceCode":"other"})").Status, 404);
  // No device login request carries a key.
  for (const RecordedSyncRequest& r : api_.Requests()) EXPECT_EQ(r.Header("Authorization"), "");
}

TEST_F(FakeLibrarySyncTest, ActivationRevocationAndKeys) {
  EXPECT_EQ(Send("POST", "/auth/library-sync/current-device/activate", "", Auth()).Status, 200);
  EXPECT_EQ(Send("DELETE", "/auth/library-sync/current-device", "", Auth()).Status, 200);
  // Replies set after the first round apply to the later requests.
  api_.SetActivateReply(403, "revoked key");
  api_.SetRevokeReply(500, "later");
  HTTPResponse refused = Send("POST", "/auth/library-sync/current-device/activate", "", Auth());
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "revoked key");
  EXPECT_EQ(Send("DELETE", "/auth/library-sync/current-device", "", Auth()).Status, 500);
  // Without a key the fake answers 401, yet still records the request line.
  EXPECT_EQ(Send("DELETE", "/auth/library-sync/current-device").Status, 401) << "no key";
  EXPECT_EQ(api_.RequestLines().back(), "DELETE /auth/library-sync/current-device");
}

TEST_F(FakeLibrarySyncTest, ConditionalProjectionsFollowChanges) {
  // Three documents with a page size of 2: the first page has two rows and points to "cursor-2".
  api_.GenerateDocuments("team-wiki", 3, "note");
  api_.SetPageSize(2);
  const std::string tag = api_.CurrentETag("note-2");
  HTTPResponse first = Send("GET", "/docs/note-2?projection=library-sync", "", Auth());
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(ParseJSON(first.Body)["etag"], tag);
  EXPECT_EQ(ParseJSON(first.Body)["content_hash"],
            Sha256Hex(ParseJSON(first.Body)["markdown"].get<std::string>()));
  auto conditional = Auth();
  conditional.push_back({"If-None-Match", tag});
  // A matching tag gets 304; a different tag gets the full 200 answer.
  EXPECT_EQ(Send("GET", "/docs/note-2?projection=library-sync", "", conditional).Status, 304);
  auto stale = Auth();
  stale.push_back({"If-None-Match", "\"other\""});
  EXPECT_EQ(Send("GET", "/docs/note-2?projection=library-sync", "", stale).Status, 200);

  api_.ChangeDocument("note-2", "changed\n");
  EXPECT_NE(api_.CurrentETag("note-2"), tag);
  HTTPResponse changed = Send("GET", "/docs/note-2?projection=library-sync", "", conditional);
  EXPECT_EQ(changed.Status, 200);
  // After a change, the old tag no longer matches and the revision is 2.
  EXPECT_EQ(ParseJSON(changed.Body)["revision"], 2);
  SortedJSON page = ParseJSON(Send("GET", "/auth/library-sync/snapshot?v=2", "", Auth()).Body);
  ASSERT_EQ(page["rows"].size(), 2u);
  EXPECT_EQ(page["rows"][1]["contentHash"], Sha256Hex("changed\n"));
  EXPECT_EQ(page["pageInfo"]["nextCursor"], "cursor-2");

  // With one document removed, the two left fit on one page, so there is no next cursor and the
  // old cursor's page is 404.
  api_.RemoveDocument("note-1");
  EXPECT_EQ(Send("GET", "/docs/note-1?projection=library-sync", "", Auth()).Status, 404);
  page = ParseJSON(Send("GET", "/auth/library-sync/snapshot?v=2", "", Auth()).Body);
  EXPECT_EQ(page["rows"].size(), 2u);
  EXPECT_TRUE(page["pageInfo"]["nextCursor"].is_null());
  EXPECT_EQ(Send("GET", "/auth/library-sync/snapshot/snap_1/pages/cursor-2?v=2", "", Auth()).Status,
            404);
  // A snapshot request without v=2 is rejected with 400.
  EXPECT_EQ(Send("GET", "/auth/library-sync/snapshot", "", Auth()).Status, 400) << "no v=2";
}

TEST_F(FakeLibrarySyncTest, PublicDocsNeedNoKey) {
  // A 3 MiB body fits under Send's 8 MiB limit; a doc never set answers 404, the same as one set
  // to 404.
  api_.SetPublicDoc("/llms.txt", std::string(3 << 20, 'x'));
  api_.SetPublicDoc("/llms/reference.txt", "", 404);
  HTTPResponse big = Send("GET", "/llms.txt");
  EXPECT_EQ(big.Status, 200);
  EXPECT_EQ(big.Body.size(), size_t{3} << 20);
  EXPECT_EQ(Send("GET", "/llms/reference.txt").Status, 404);
  EXPECT_EQ(Send("GET", "/llms/messages.txt").Status, 404);
}

}  // namespace fake_library_sync_test
}  // namespace vantle::testing
