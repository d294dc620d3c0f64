/*
 * Tests the library sync requests against an in-process fake service that records every request it
 * receives. The tests cover snapshot paging and projection fetches, the escaping of service-given
 * text into single path segments, the error texts and the key-rejected sentinel, and type checks
 * on decoded bodies. They also cover the client's transport rules: plain http only to loopback,
 * proxies, TLS verification, time limits and cancellation. Most tests share one fixture whose fake
 * accepts only kKey and answers any other key with 403 "denied". Each test queues its replies,
 * calls the fetch functions, and checks both the results and the request lines the fake recorded.
 */
#include "sync/library_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "net/loopback_resolve.h"
#include "testing/fake_connect_proxy.h"
#include "testing/fake_library_sync.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace library_requests_test {

using testing::FakeLibrarySync;

// The one key the fixture's fake accepts; any other key gets the fixture's RejectStatus 403 and
// RejectBody "denied".
const std::string kKey = "vsk.agent_1.key_9.s3cret";
// The fixed tail of the key-rejected message. The expected texts below put it right after the
// service's trimmed error body.
const std::string kRejected =
    ". The key may be expired, revoked, or copied from an old setup command; copy a fresh "
    "setup command or run vantle sync login again";

// Network settings that inherit nothing from the process: no proxy unless
// env names one, resolver as given.
NetworkSettings Settings(std::map<std::string, std::string> env = {},
                         HostResolver resolver = SystemHostResolver(), std::string caFile = {}) {
  // Each test builds its own settings, so a proxy or CA file reaches the client only when the test
  // passes one in.
  NetworkSettings s;
  // The lookup reads env and nothing else. A name not in env reads as empty, so proxy variables of
  // the running process never affect these tests.
  s.Environment = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  s.Resolver = std::move(resolver);
  s.TLS.CAFile = std::move(caFile);
  return s;
}

// Without arguments the client gets kSyncPassRequestLimit, which EveryRequestHasTheClientsLimit
// shows is 60 seconds.
std::shared_ptr<const SyncHTTPClient> Client(
    NetworkSettings settings = Settings(), std::chrono::nanoseconds limit = kSyncPassRequestLimit) {
  return newSyncHTTPClient(limit, std::move(settings));
}

// A resolver that answers every host name with the same fixed addresses. This lets a made-up host
// point at loopback or elsewhere without DNS.
HostResolver Answering(std::vector<std::string> addrs) {
  return [addrs](const std::string&) -> Result<std::vector<std::string>> { return addrs; };
}

// Collapses a result to "ok" or its error message, so a table can list expected successes and
// failures as one string.
template <typename T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

class SyncRequestsTest : public ::testing::Test {
 protected:
  // The 403 and "denied" here are what RefusalsAndTheirTexts expects for a wrong key. The JSONL
  // request log is read back at the end of the first test.
  SyncRequestsTest()
      : api_({.APIKey = kKey,
              .RejectStatus = 403,
              .RejectBody = "denied",
              .RequestLog = tmp_.Join("requests.jsonl")}) {}

  // tmp_ is declared before api_ and so is constructed first. That ordering is what makes the
  // tmp_.Join call in the constructor's initializer list valid.
  testing::TempDir tmp_;
  FakeLibrarySync api_;
  std::shared_ptr<const SyncHTTPClient> client_ = Client();
  Context ctx_ = Context::Background();
};

TEST_F(SyncRequestsTest, SnapshotPagesAndProjectionCarryTheKey) {
  // Two covered sections and one unsupported section. The second covered section carries a Reason
  // and is explicitly not authoritative, and the checks below look at both.
  api_.SetSections(
      {{.ID = "team-wiki", .Label = "Team Wiki"},
       {.ID = "kestrune-brains", .Label = "Kestrune", .Authoritative = false, .Reason = "syncing"}},
      {{.ID = "calendar",
        .Label = "Calendar",
        .Covered = false,
        .Authoritative = false,
        .Reason = "not exportable"}});
  // This row sets sourceLabel to an empty string, so decoding must keep "" apart from an absent
  // key.
  SortedJSON shared = FakeLibrarySync::DocumentRow("vi_2", "shared-with-me", "Shared", "shared");
  shared["sourceLabel"] = "";
  shared["parentVisibleInstanceId"] = "vi_folder";
  // With three rows at two per page, this row is the only one on the second page. Its sourceLabel
  // is set to JSON null.
  SortedJSON brain = FakeLibrarySync::DocumentRow("vi_3", "kestrune-brains", "AGENTS", "agents", 4);
  brain["kestruneBotHandle"] = "acme.reviewer";
  brain["kestruneBrainNodeId"] = "node_1";
  brain["sourceLabel"] = nullptr;
  api_.SetRows(
      {FakeLibrarySync::DocumentRow("vi_1", "team-wiki", "Plan", "plan", 3, "abc"), shared, brain});
  // Page size 2 over three rows: the first page holds vi_1 and vi_2 plus a cursor, and the second
  // holds vi_3 with no cursor.
  api_.SetPageSize(2);
  // OmitContentHash leaves content_hash out of the body. The hash the test later reads must
  // therefore be the SHA-256 that fetchProjection fills in from the markdown.
  api_.PutDocument({.Slug = "plan",
                    .Title = "Plan",
                    .Markdown = "# Plan\n",
                    .Revision = 3,
                    .CanonicalURL = "https://x.test/docs/plan",
                    .OmitContentHash = true});

  // The base URL has "//" appended. The first recorded request line shows both slashes are dropped
  // rather than doubled into the path.
  Result<snapshotResponse> first = fetchSnapshot(ctx_, *client_, api_.BaseURL() + "//", kKey);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->SnapshotID, "snap_1");
  EXPECT_EQ(first->ScopeLabel, "My Files, Shared With Me, Team Wiki, and Kestrune brains");
  EXPECT_TRUE(first->SnapshotComplete);
  ASSERT_EQ(first->CoveredSections.size(), 2u);
  EXPECT_EQ(first->CoveredSections[0].ID, "team-wiki");
  EXPECT_TRUE(first->CoveredSections[0].Authoritative);
  EXPECT_EQ(first->CoveredSections[0].Count, 1);
  EXPECT_EQ(first->CoveredSections[1].Reason, "syncing");
  EXPECT_FALSE(first->CoveredSections[1].Authoritative);
  ASSERT_EQ(first->UnsupportedSections.size(), 1u);
  EXPECT_EQ(first->UnsupportedSections[0].Label, "Calendar");
  EXPECT_FALSE(first->UnsupportedSections[0].Covered);
  ASSERT_EQ(first->Rows.size(), 2u);
  EXPECT_EQ(first->Rows[0].DocSlug, "plan");
  EXPECT_EQ(first->Rows[0].Revision, 3);
  EXPECT_EQ(first->Rows[0].ContentHash, "abc");
  // Row 0 is built without sourceLabel and has a null parent. Absent and null both decode to
  // nullopt.
  EXPECT_EQ(first->Rows[0].SourceLabel, std::nullopt) << "absent";
  EXPECT_EQ(first->Rows[0].ParentVisibleInstanceID, std::nullopt) << "null";
  // Row 1 shows the opposite case: an empty string stays a present, empty value.
  EXPECT_EQ(first->Rows[1].SourceLabel, std::optional<std::string>("")) << "empty, not absent";
  EXPECT_EQ(first->Rows[1].ParentVisibleInstanceID, std::optional<std::string>("vi_folder"));
  ASSERT_TRUE(first->PageInfo.NextCursor);
  EXPECT_EQ(*first->PageInfo.NextCursor, "cursor-2");

  // The second page is named by the first page's snapshot id and cursor. This time the base URL
  // has a single trailing "/".
  Result<snapshotResponse> second = fetchSnapshotPage(
      ctx_, *client_, api_.BaseURL() + "/", kKey, first->SnapshotID, *first->PageInfo.NextCursor);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->Rows.size(), 1u);
  EXPECT_EQ(second->Rows[0].KestruneBotHandle, "acme.reviewer");
  EXPECT_EQ(second->Rows[0].KestruneBrainNodeID, "node_1");
  EXPECT_EQ(second->Rows[0].SourceLabel, std::nullopt) << "null";
  EXPECT_EQ(second->PageInfo.NextCursor, std::nullopt);

  Result<projectionResponse> plan = fetchProjection(ctx_, *client_, api_.BaseURL(), kKey, "plan");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Slug, "plan");
  EXPECT_EQ(plan->Markdown, "# Plan\n");
  EXPECT_EQ(plan->Revision, 3);
  // This matches only because the body carried no content_hash; AProjectionsOwnHashIsKept covers
  // the body that does.
  EXPECT_EQ(plan->ContentHash, Sha256Hex("# Plan\n")) << "filled from the markdown";
  EXPECT_EQ(plan->ETag, api_.CurrentETag("plan"));
  EXPECT_EQ(plan->CanonicalURL, "https://x.test/docs/plan");

  // Exactly three requests reached the fake, in call order. None of the targets keeps the trailing
  // slashes of the base URLs.
  EXPECT_EQ(api_.RequestLines(),
            (std::vector<std::string>{"GET /auth/library-sync/snapshot?v=2",
                                      "GET /auth/library-sync/snapshot/snap_1/pages/cursor-2?v=2",
                                      "GET /docs/plan?projection=library-sync"}));
  // Every GET carries only the bearer key, with no Content-Type header and no body.
  for (const testing::RecordedSyncRequest& r : api_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + kKey) << r.Line();
    EXPECT_EQ(r.Header("Content-Type"), "") << r.Line();
    EXPECT_EQ(r.Body, "") << r.Line();
  }
  // The fake's request log has one JSON line per request, headers included.
  std::istringstream log(testing::ReadFileOrEmpty(tmp_.Join("requests.jsonl")));
  // The method and target rebuilt from the log must equal the fake's own request lines. The log's
  // header names are lower-case.
  std::vector<std::string> targets;
  for (std::string line; std::getline(log, line);) {
    SortedJSON entry = ParseJSON(line);
    ASSERT_TRUE(entry.is_object()) << line;
    targets.push_back(entry["method"].get<std::string>() + " " +
                      entry["target"].get<std::string>());
    EXPECT_EQ(entry["headers"]["authorization"], "Bearer " + kKey);
  }
  EXPECT_EQ(targets, api_.RequestLines());
}

// A content_hash present in the body is kept as sent, not replaced by the markdown's hash. With
// OmitETag set, the etag is empty.
TEST_F(SyncRequestsTest, AProjectionsOwnHashIsKept) {
  api_.PutDocument(
      {.Slug = "plan", .Markdown = "body", .Revision = 9, .ContentHash = "feed", .OmitETag = true});
  Result<projectionResponse> plan = fetchProjection(ctx_, *client_, api_.BaseURL(), kKey, "plan");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->ContentHash, "feed");
  EXPECT_EQ(plan->ETag, "") << "the body's etag only; the header is the refresh's business";
  EXPECT_EQ(plan->Title, std::optional<std::string>(""));
}

TEST_F(SyncRequestsTest, EachTextOfAPathIsOneEscapedSegment) {
  // An ordinary slug goes in byte for byte; any other text stays one segment
  // of its own: no blank or line feed for the transport to refuse, no "?" or
  // "#" starting a query or fragment, no ".." climbing to another path.
  const struct {
    std::string slug;
    std::string target;
  } slugs[] = {
      {"plan", "/docs/plan?projection=library-sync"},
      {"Team-notes_v2.1~x", "/docs/Team-notes_v2.1~x?projection=library-sync"},
      {"a b", "/docs/a%20b?projection=library-sync"},
      {"new\nline", "/docs/new%0Aline?projection=library-sync"},
      {"what?projection=other", "/docs/what%3Fprojection%3Dother?projection=library-sync"},
      {"frag#ment", "/docs/frag%23ment?projection=library-sync"},
      {"../../x", "/docs/..%2F..%2Fx?projection=library-sync"},
      {"..", "/docs/%2E%2E?projection=library-sync"},
      {".", "/docs/%2E?projection=library-sync"},
  };
  // Each case stores a document under the raw slug and expects one new request. Its raw target
  // must be the escaped form, and its decoded Path must be the raw slug again.
  for (const auto& c : slugs) {
    api_.PutDocument({.Slug = c.slug, .Markdown = "body of " + c.slug, .ETag = "\"e1\""});
    // The count is taken per case, so the check for a single new request does not depend on the
    // earlier cases.
    const size_t before = api_.Requests().size();
    Result<projectionResponse> got = fetchProjection(ctx_, *client_, api_.BaseURL(), kKey, c.slug);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.slug) << ": " << got.error().message();
    EXPECT_EQ(got->Markdown, "body of " + c.slug);
    const std::vector<testing::RecordedSyncRequest> requests = api_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Target, c.target);
    EXPECT_EQ(requests.back().Path, "/docs/" + c.slug) << "what the service decodes";
  }

  // The snapshot id and the cursor alike.
  api_.SetSnapshotID("snap ?#/../1");
  api_.SetRows({FakeLibrarySync::DocumentRow("vi_1", "team-wiki", "One", "one"),
                FakeLibrarySync::DocumentRow("vi_2", "team-wiki", "Two", "two")});
  // Two rows at one per page give a first page whose cursor is "cursor-2".
  api_.SetPageSize(1);
  Result<snapshotResponse> first = fetchSnapshot(ctx_, *client_, api_.BaseURL(), kKey);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->SnapshotID, "snap ?#/../1");
  ASSERT_EQ(first->PageInfo.NextCursor, std::optional<std::string>("cursor-2"));
  Result<snapshotResponse> second =
      fetchSnapshotPage(ctx_, *client_, api_.BaseURL(), kKey, first->SnapshotID, "cursor-2");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->Rows.size(), 1u);
  EXPECT_EQ(second->Rows[0].VisibleInstanceID, "vi_2");
  // Inside the id, "/" becomes %2F while ".." stays literal, because it is only part of a segment.
  // A segment that is wholly ".." is escaped to %2E%2E, as the "..", cursor case below shows.
  EXPECT_EQ(api_.Requests().back().Target,
            "/auth/library-sync/snapshot/snap%20%3F%23%2F..%2F1/pages/cursor-2?v=2");

  // This cursor is never issued by the fake, so replies for it are queued by hand. Each queue key
  // is the decoded path, without the query.
  const std::string oddCursor = "c 2?v=1#x/../..";
  testing::FakeReply last;
  // An empty last page: no rows and a null nextCursor.
  last.Body = R"({"rows": [], "pageInfo": {"nextCursor": null}})";
  api_.QueueReplyOnce("GET", "/auth/library-sync/snapshot/snap ?#/../1/pages/" + oddCursor, last);
  api_.QueueReplyOnce("GET", "/auth/library-sync/snapshot/snap ?#/../1/pages/..", last);
  // Each call must land on its queued reply. The target checks the escaping, and the null cursor
  // shows the queued body is the one that came back.
  for (const auto& [cursor, target] :
       {std::pair<std::string, std::string>{
            oddCursor,
            "/auth/library-sync/snapshot/snap%20%3F%23%2F..%2F1/pages/"
            "c%202%3Fv%3D1%23x%2F..%2F..?v=2"},
        {"..", "/auth/library-sync/snapshot/snap%20%3F%23%2F..%2F1/pages/%2E%2E?v=2"}}) {
    Result<snapshotResponse> page =
        fetchSnapshotPage(ctx_, *client_, api_.BaseURL(), kKey, first->SnapshotID, cursor);
    ASSERT_TRUE(page) << cursor << ": " << page.error().message();
    EXPECT_EQ(page->PageInfo.NextCursor, std::nullopt);
    EXPECT_EQ(api_.Requests().back().Target, target);
  }
}

TEST_F(SyncRequestsTest, RefusalsAndTheirTexts) {
  // The body is 4090 "a", then 10 blanks, then 900 "b", 5000 bytes in all. The expected texts keep
  // only the "a" run, so the error text is shortened and its trailing blanks are trimmed.
  const std::string longBody =
      std::string(4090, 'a') + std::string(10, ' ') + std::string(900, 'b');
  // A document whose fetch answers 500 with the long body.
  api_.PutDocument({.Slug = "broken", .Status = 500, .ErrorBody = longBody});
  api_.PutDocument({.Slug = "plan", .Markdown = "x"});
  const std::string base = api_.BaseURL();
  struct Case {
    std::string label;
    std::function<Result<bool>()> call;
    std::string message;
    bool rejected;  // tests true for the sentinel
  };
  // Each builder returns a call that captures the key (and slug) by value and everything else by
  // reference. Both fetch kinds become Result<bool>, so they fit one table.
  auto snapshot = [&](std::string key) {
    return [&, key]() -> Result<bool> {
      Result<snapshotResponse> r = fetchSnapshot(ctx_, *client_, base, key);
      if (!r) return Fail(r.error());
      return true;
    };
  };
  auto projection = [&](std::string key, std::string slug) {
    return [&, key, slug]() -> Result<bool> {
      Result<projectionResponse> r = fetchProjection(ctx_, *client_, base, key, slug);
      if (!r) return Fail(r.error());
      return true;
    };
  };
  // Only the snapshot turns the fake's 403 into the sentinel. The projection with the same wrong
  // key gets the plain failure text, with rejected false.
  const std::vector<Case> cases = {
      {"snapshot, wrong key", snapshot("vsk.other.key.x"),
       "library sync key was rejected (HTTP 403): denied" + kRejected, true},
      {"projection, wrong key", projection("vsk.other.key.x", "plan"),
       "projection fetch for plan failed: HTTP 403 denied", false},
      {"projection, gone", projection(kKey, "gone"),
       R"(projection fetch for gone failed: HTTP 404 {"error":"document not found"})", false},
      {"projection, long error body", projection(kKey, "broken"),
       "projection fetch for broken failed: HTTP 500 " + std::string(4090, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<bool> r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().Is(ErrLibrarySyncKeyRejected()), c.rejected);
    // Wrapping under another message must still find the sentinel when it is there, and must not
    // find one when it is not.
    EXPECT_EQ(Error::Wrap("library sync login rejected the API key", r.error())
                  .Is(ErrLibrarySyncKeyRejected()),
              c.rejected)
        << "found through wrapping";
  }

  struct Reply {
    int status;
    std::string body;
    std::string message;
    bool rejected;
  };
  // Replies on the snapshot path itself. 401 also counts as rejected, and bodies lose surrounding
  // blanks, tabs and line breaks ("  expired key\n" becomes "expired key"). An empty body leaves
  // "HTTP 404 " with its trailing blank, and a 302 is an error that carries its body.
  for (const Reply& s : std::vector<Reply>{
           {401, "  expired key\n",
            "library sync key was rejected (HTTP 401): expired key" + kRejected, true},
           {500, "\n\tboom \n", "library sync snapshot failed: HTTP 500 boom", false},
           {500, longBody, "library sync snapshot failed: HTTP 500 " + std::string(4090, 'a'),
            false},
           {404, "", "library sync snapshot failed: HTTP 404 ", false},
           {302, "moved", "library sync snapshot failed: HTTP 302 moved", false},
       }) {
    SCOPED_TRACE(s.status);
    testing::FakeReply reply{.Status = s.status, .Body = s.body, .ContentType = "text/plain"};
    // The Location points at the same fake, so a followed redirect would show up as "GET
    // /elsewhere" in the request lines.
    if (s.status == 302) reply.Headers = {{"Location", base + "/elsewhere"}};
    // The reply is keyed by path without the "?v=2" query, and it stays in place for every later
    // snapshot fetch.
    api_.SetReply("GET", "/auth/library-sync/snapshot", reply);
    Result<snapshotResponse> r = fetchSnapshot(ctx_, *client_, base, kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), s.message);
    EXPECT_EQ(r.error().Is(ErrLibrarySyncKeyRejected()), s.rejected);
  }
  // The redirect was not followed.
  for (const std::string& line : api_.RequestLines()) EXPECT_NE(line, "GET /elsewhere");
}

TEST_F(SyncRequestsTest, BodiesAreTypeChecked) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A wrong type inside a row or section fails under the list's key: a string "3", a non-whole
  // 3.5, a bare 7 and an object in place of the array all name "rows". A nested key names its full
  // path, as "pageInfo.nextCursor" does. 600 nested arrays fail on depth even under an unread key.
  // Null rows, null pageInfo and unknown keys are accepted.
  const std::vector<Case> snapshots = {
      {R"({"snapshotId":"s","rows":[{"revision":"3"}]})",
       R"(decode snapshot response: invalid "rows")"},
      {R"({"rows":[{"revision":3.5}]})", R"(decode snapshot response: invalid "rows")"},
      {R"({"rows":[7]})", R"(decode snapshot response: invalid "rows")"},
      {R"({"rows":{}})", R"(decode snapshot response: invalid "rows")"},
      {R"({"snapshotComplete":"yes"})", R"(decode snapshot response: invalid "snapshotComplete")"},
      {R"({"coveredSections":[{"covered":1}]})",
       R"(decode snapshot response: invalid "coveredSections")"},
      {R"({"pageInfo":{"nextCursor":5}})",
       R"(decode snapshot response: invalid "pageInfo.nextCursor")"},
      {R"({"pageInfo":"last"})", R"(decode snapshot response: invalid "pageInfo")"},
      {"<html>", "decode snapshot response: invalid JSON"},
      {R"({"other":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "decode snapshot response: json nested too deeply"},
      {"[]", "decode snapshot response: not a JSON object"},
      {R"({"rows":null,"pageInfo":null,"other":[1,{}]})", "ok"},
  };
  for (const Case& c : snapshots) {
    api_.SetReply("GET", "/auth/library-sync/snapshot", {.Body = c.body});
    EXPECT_EQ(Outcome(fetchSnapshot(ctx_, *client_, api_.BaseURL(), kKey)), c.message) << c.body;
  }
  // A row's revision keeps its presence: absent and null are not 0.
  api_.SetReply("GET", "/auth/library-sync/snapshot",
                {.Body = R"({"rows":[{"revision":0},{"revision":null},{}]})"});
  // Row 0 has revision 0, row 1 has null, and row 2 omits the key. Only row 0 may come back with a
  // value.
  Result<snapshotResponse> revisions = fetchSnapshot(ctx_, *client_, api_.BaseURL(), kKey);
  ASSERT_TRUE(revisions) << revisions.error().message();
  ASSERT_EQ(revisions->Rows.size(), 3u);
  EXPECT_EQ(revisions->Rows[0].Revision, std::optional<std::int64_t>(0));
  EXPECT_EQ(revisions->Rows[1].Revision, std::nullopt);
  EXPECT_EQ(revisions->Rows[2].Revision, std::nullopt);
  // Null markdown and null title are accepted, while a numeric title or a boolean etag fails under
  // its own key.
  const std::vector<Case> projections = {
      {R"({"slug":"plan","revision":1.5})", R"(decode projection response: invalid "revision")"},
      {R"({"markdown":null,"title":null})", "ok"},
      {R"({"title":3})", R"(decode projection response: invalid "title")"},
      {R"({"etag":false})", R"(decode projection response: invalid "etag")"},
  };
  for (const Case& c : projections) {
    // The reply is keyed by the document path without its projection query.
    api_.SetReply("GET", "/docs/plan", {.Body = c.body});
    EXPECT_EQ(Outcome(fetchProjection(ctx_, *client_, api_.BaseURL(), kKey, "plan")), c.message)
        << c.body;
  }
}

// The key travels in clear over plain http, so plain http goes only to
// loopback addresses, directly, whatever the proxy variables say; the refusal
// comes before anything is sent.
TEST_F(SyncRequestsTest, PlainHTTPOnlyToLoopbackAndNeverProxied) {
  // A proxy that records anything sent through it. Both spellings of the http proxy variable and
  // HTTPS_PROXY point at it.
  testing::FakeConnectProxy proxy;
  const std::map<std::string, std::string> proxyEnv = {
      {"HTTP_PROXY", proxy.URL()}, {"http_proxy", proxy.URL()}, {"HTTPS_PROXY", proxy.URL()}};
  api_.PutDocument({.Slug = "plan", .Markdown = "x"});
  // A made-up host on the fake's port. Each case's resolver decides where that name leads.
  const std::string base = "http://sync.example.test:" + std::to_string(api_.port());
  struct Case {
    std::string label;
    HostResolver resolver;
    bool reaches;
  };
  // Every resolved address must be loopback. A single non-loopback address among loopback ones
  // refuses the whole request.
  for (const Case& c : std::vector<Case>{
           {"loopback", Answering({"127.0.0.1"}), true},
           {"elsewhere", Answering({"10.0.0.1"}), false},
           {"partly elsewhere", Answering({"127.0.0.1", "10.0.0.1"}), false},
       }) {
    SCOPED_TRACE(c.label);
    // A fresh client per case, built with that case's resolver and the proxy environment.
    std::shared_ptr<const SyncHTTPClient> client = Client(Settings(proxyEnv, c.resolver));
    const size_t before = api_.Requests().size();
    Result<snapshotResponse> snapshot = fetchSnapshot(ctx_, *client, base, kKey);
    Result<projectionResponse> projection = fetchProjection(ctx_, *client, base, kKey, "plan");
    if (c.reaches) {
      EXPECT_TRUE(snapshot) << snapshot.error().message();
      EXPECT_TRUE(projection) << projection.error().message();
      // Both requests reached the fake, and the empty proxy log at the end shows they went
      // directly.
      EXPECT_EQ(api_.Requests().size(), before + 2);
      continue;
    }
    // Both fetches fail with the ErrNotLoopbackHost sentinel and its fixed text. The unchanged
    // request count shows the refusal came before sending.
    for (const Error& e : {snapshot.error(), projection.error()}) {
      EXPECT_TRUE(e.Is(ErrNotLoopbackHost()));
      EXPECT_EQ(e.message(), "plain http is only allowed to loopback addresses");
    }
    EXPECT_EQ(api_.Requests().size(), before);
  }
  EXPECT_TRUE(proxy.RequestLines().empty());
}

TEST_F(SyncRequestsTest, EveryRequestHasTheClientsLimit) {
  // A null client is replaced by a new one with the given limit: 60 s for a sync pass, 30 s for
  // login. A given client comes back unchanged, and its own limit stands.
  EXPECT_EQ(syncHTTPClientOr(nullptr, kSyncPassRequestLimit)->limit(), std::chrono::seconds(60));
  EXPECT_EQ(syncHTTPClientOr(nullptr, kSyncLoginRequestLimit)->limit(), std::chrono::seconds(30));
  EXPECT_EQ(syncHTTPClientOr(client_, kSyncLoginRequestLimit), client_);

  // The reply is held for 60 s while this client allows 200 ms. A transport error well under 30 s
  // shows that the client's limit ended the request.
  api_.SetReply("GET", "/auth/library-sync/snapshot",
                {.Body = "{}", .Delay = std::chrono::seconds(60)});
  std::shared_ptr<const SyncHTTPClient> quick = Client(Settings(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  Result<snapshotResponse> r = fetchSnapshot(ctx_, *quick, api_.BaseURL(), kKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHTTPTransport())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // A cancelled caller's context ends the request the same way.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // The context is cancelled before the call. The fetch fails as a transport error and never gets
  // as far as the 404 the unknown slug "x" would bring.
  cancel();
  Result<projectionResponse> p = fetchProjection(cancelled, *client_, api_.BaseURL(), kKey, "x");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrHTTPTransport()));
}

// https to the fake under another name of its certificate, through the
// environment's proxy, verified against the test authority.
TEST(SyncRequestsTLSTest, HTTPSThroughAProxyIsVerified) {
  testing::TempDir tmp;
  // The fake serves TLS with a certificate issued by a test authority whose files live in tmp.
  FakeLibrarySync api({.APIKey = kKey, .TLS = true, .CertDir = tmp.path()});
  api.PutDocument({.Slug = "plan", .Markdown = "secure"});
  // A direct fetch with the fake's own client settings succeeds.
  Result<projectionResponse> direct = fetchProjection(
      Context::Background(), *Client(api.ClientSettings()), api.BaseURL(), kKey, "plan");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Markdown, "secure");

  // A CONNECT proxy forwarding to the fake's port. The URL names a host that only the tunnel
  // reaches, and that name must be one the certificate covers.
  testing::FakeConnectProxy proxy(api.port());
  Result<snapshotResponse> proxied = fetchSnapshot(
      Context::Background(),
      *Client(Settings({{"HTTPS_PROXY", proxy.URL()}}, SystemHostResolver(), api.CAFile())),
      "https://sync.vantle.test", kKey);
  ASSERT_TRUE(proxied) << proxied.error().message();
  // Exactly one CONNECT was made, to port 443 because the https URL names no port.
  EXPECT_EQ(proxy.RequestLines(),
            std::vector<std::string>{"CONNECT sync.vantle.test:443 HTTP/1.1"});

  // Without the authority the certificate is not trusted.
  Result<projectionResponse> untrusted =
      fetchProjection(Context::Background(), *Client(), api.BaseURL(), kKey, "plan");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Is(ErrHTTPTransport()));
  // Only the direct and proxied requests arrived; the untrusted handshake delivered none.
  EXPECT_EQ(api.Requests().size(), 2u);
}

}  // namespace library_requests_test
}  // namespace vantle::sync
