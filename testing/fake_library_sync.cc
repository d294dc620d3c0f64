/*
 * Runs an in-process HTTP or HTTPS server whose handler feeds every request through handle, which
 * records and optionally logs the request, then picks a reply under mu_ and writes it after any
 * delay. Test-facing setters change the shared snapshot, document, device-code and reply state
 * under the same mutex, so they may be called while requests are in flight. answerLocked picks a
 * reply in a fixed order: one-shot replies, fixed replies, public documents, device-code start and
 * polls, then the bearer-key check, and then activation, revocation, snapshot pages and
 * projections. Stop marks the fake stopped, releases gates and delayed handlers, and then stops
 * the server.
 */
#include "testing/fake_library_sync.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/sha256.h"
#include "net/http_client.h"
#include "testing/test_certificate.h"

namespace vantle::testing {
namespace {

// libcurl is initialised before any test starts a thread, as the program's
// entry does it.
const bool kSyncHTTPLibraryReady = (InitHTTPClientLibrary(), true);

// kSnapshot is matched exactly for the first page and used as a prefix for the paths of later
// pages.
constexpr std::string_view kSnapshot = "/auth/library-sync/snapshot";
constexpr std::string_view kDeviceCodes = "/auth/library-sync/device-codes";
constexpr std::string_view kCurrentDevice = "/auth/library-sync/current-device";

// Folds only ASCII A-Z, so stored header names are lowercase and other bytes stay as received.
std::string lowerName(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

FakeReply jsonAnswer(int status, const SortedJSON& body) {
  FakeReply r;
  r.Status = status;
  r.Body = EncodeJSON(body);
  return r;
}

FakeReply textAnswer(int status, std::string body) {
  FakeReply r;
  r.Status = status;
  r.Body = std::move(body);
  r.ContentType = "text/plain";
  return r;
}

// The query part of a target as received, "" without one.
std::string queryText(const httplib::Request& req) {
  std::string query;
  for (const auto& [name, value] : req.params) {
    query += query.empty() ? "?" : "&";
    query += name + "=" + value;
  }
  return query;
}

// The count is Count when set, otherwise the number of rows whose "section" equals the section's
// ID. For example, with Count unset and rows in sections A, A and B, section A gets 2; callers
// pass all rows, not just the served page.
SortedJSON sectionJSON(const FakeSection& s, const std::vector<SortedJSON>& rows) {
  std::int64_t count = 0;
  if (s.Count) {
    count = *s.Count;
  } else {
    for (const SortedJSON& row : rows) {
      if (row.value("section", "") == s.ID) ++count;
    }
  }
  SortedJSON out = {{"id", s.ID},
                    {"label", s.Label},
                    {"covered", s.Covered},
                    {"authoritative", s.Authoritative},
                    {"count", count}};
  if (s.Reason) out["reason"] = *s.Reason;
  return out;
}

}  // namespace

FakeLibrarySync::FakeLibrarySync(Options options) : options_(std::move(options)) {
  (void)kSyncHTTPLibraryReady;
  activate_ = jsonAnswer(200, {{"ok", true}});
  revoke_ = jsonAnswer(200, {{"ok", true}});
  std::string certFile, keyFile;
  if (options_.TLS) {
    TestCertificateFiles files =
        MakeTestCertificate(options_.CertDir, {"localhost", "127.0.0.1", options_.OtherName});
    caFile_ = files.CAFile;
    certFile = files.CertFile;
    keyFile = files.KeyFile;
  }
  // The handler captures this, so server threads reach handle and every member that handle uses.
  http_ = std::make_unique<LoopbackHTTPServer>(
      "fake library sync", certFile, keyFile,
      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // The port is read once here and reused by BaseURLFor.
  port_ = http_->port();
}

// Stop must run here because mu_ and the state handlers touch are declared after http_, so they
// are destroyed before it.
FakeLibrarySync::~FakeLibrarySync() { Stop(); }

std::string FakeLibrarySync::BaseURL() const {
  // In TLS mode the host is localhost, one of the certificate's names; otherwise the loopback
  // address is used.
  return BaseURLFor(options_.TLS ? "localhost" : "127.0.0.1");
}

std::string FakeLibrarySync::BaseURLFor(const std::string& host) const {
  return (options_.TLS ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

NetworkSettings FakeLibrarySync::ClientSettings() const {
  NetworkSettings settings;
  // Every environment variable reads as empty for clients built from these settings.
  settings.Environment = [](std::string_view) { return std::string(); };
  settings.Resolver = SystemHostResolver();
  settings.TLS.CAFile = caFile_;
  return settings;
}

// The row always has kind "document" and a null parent; an empty contentHash leaves the key out
// rather than serving "".
SortedJSON FakeLibrarySync::DocumentRow(const std::string& visibleID, const std::string& section,
                                        const std::string& name, const std::string& slug,
                                        std::int64_t revision, const std::string& contentHash) {
  SortedJSON row = {{"visibleInstanceId", visibleID},
                    {"section", section},
                    {"kind", "document"},
                    {"name", name},
                    {"parentVisibleInstanceId", nullptr},
                    {"docSlug", slug},
                    {"revision", revision}};
  if (!contentHash.empty()) row["contentHash"] = contentHash;
  return row;
}

void FakeLibrarySync::SetSnapshotID(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  snapshotID_ = std::move(id);
}

void FakeLibrarySync::SetScopeLabel(std::string label) {
  std::lock_guard<std::mutex> lock(mu_);
  scopeLabel_ = std::move(label);
}

void FakeLibrarySync::SetSections(std::vector<FakeSection> covered,
                                  std::vector<FakeSection> unsupported) {
  std::lock_guard<std::mutex> lock(mu_);
  covered_ = std::move(covered);
  unsupported_ = std::move(unsupported);
}

void FakeLibrarySync::SetSnapshotComplete(bool complete) {
  std::lock_guard<std::mutex> lock(mu_);
  complete_ = complete;
}

void FakeLibrarySync::SetRows(std::vector<SortedJSON> rows) {
  std::lock_guard<std::mutex> lock(mu_);
  rows_ = std::move(rows);
}

void FakeLibrarySync::AddRow(SortedJSON row) {
  std::lock_guard<std::mutex> lock(mu_);
  rows_.push_back(std::move(row));
}

void FakeLibrarySync::SetPageSize(size_t rows) {
  std::lock_guard<std::mutex> lock(mu_);
  pageSize_ = rows;
}

void FakeLibrarySync::PutDocument(FakeDocument document) {
  std::lock_guard<std::mutex> lock(mu_);
  // The slug is copied out first because the document is moved into the map.
  std::string slug = document.Slug;
  documents_[slug] = std::move(document);
}

void FakeLibrarySync::ChangeDocument(const std::string& slug, const std::string& markdown) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates the document when the slug is unknown, so an unknown slug starts at
  // revision 1 and becomes 2.
  FakeDocument& doc = documents_[slug];
  doc.Slug = slug;
  doc.Markdown = markdown;
  doc.Revision += 1;
  // Clearing both fields makes the projection serve the SHA-256 of the new markdown and a tag
  // derived from the new revision, for example "\"a-r2\"".
  doc.ContentHash.clear();
  doc.ETag.clear();
  for (SortedJSON& row : rows_) {
    if (row.value("docSlug", "") != slug) continue;
    row["revision"] = doc.Revision;
    // Rows get the same hash the projection will now serve, so rows and projection agree.
    row["contentHash"] = Sha256Hex(markdown);
  }
}

void FakeLibrarySync::RemoveDocument(const std::string& slug) {
  std::lock_guard<std::mutex> lock(mu_);
  documents_.erase(slug);
  // Removes every row whose docSlug matches, not just the first one.
  std::erase_if(rows_, [&](const SortedJSON& row) { return row.value("docSlug", "") == slug; });
}

// For prefix "doc" and i = 2, this makes slug "doc-2", row id "vi_doc-2" and title "Document 2" at
// revision 1. A count of zero or less makes nothing.
std::vector<std::string> FakeLibrarySync::GenerateDocuments(const std::string& section, int count,
                                                            const std::string& prefix) {
  std::vector<std::string> slugs;
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 1; i <= count; ++i) {
    const std::string slug = prefix + "-" + std::to_string(i);
    FakeDocument doc;
    doc.Slug = slug;
    doc.Title = "Document " + std::to_string(i);
    doc.Markdown = "# Document " + std::to_string(i) + "\n\nBody of " + slug + ".\n";
    rows_.push_back(
        DocumentRow("vi_" + slug, section, doc.Title, slug, doc.Revision, Sha256Hex(doc.Markdown)));
    documents_[slug] = std::move(doc);
    slugs.push_back(slug);
  }
  return slugs;
}

std::optional<FakeDocument> FakeLibrarySync::Document(const std::string& slug) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = documents_.find(slug);
  if (it == documents_.end()) return std::nullopt;
  return it->second;
}

std::string FakeLibrarySync::CurrentETag(const std::string& slug) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = documents_.find(slug);
  return it == documents_.end() ? std::string() : etagLocked(it->second);
}

// An explicit ETag wins. Otherwise the tag is quoted, for example slug "a" at revision 3 gives
// "\"a-r3\"".
std::string FakeLibrarySync::etagLocked(const FakeDocument& doc) const {
  if (!doc.ETag.empty()) return doc.ETag;
  return "\"" + doc.Slug + "-r" + std::to_string(doc.Revision) + "\"";
}

void FakeLibrarySync::SetDeviceCode(FakeDeviceCode code) {
  std::lock_guard<std::mutex> lock(mu_);
  deviceCode_ = std::move(code);
}

// pollLocked consumes these first in, first out, but only for polls whose codes match.
void FakeLibrarySync::QueuePollReply(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  polls_.push_back(std::move(reply));
}

FakeReply FakeLibrarySync::PollPending() { return jsonAnswer(200, {{"status", "pending"}}); }

FakeReply FakeLibrarySync::PollSlowDown(std::int64_t interval) {
  return jsonAnswer(429, {{"status", "slow_down"}, {"interval", interval}});
}

FakeReply FakeLibrarySync::PollApproved(const std::string& apiKey) {
  return jsonAnswer(200, {{"status", "approved"}, {"api_key", apiKey}});
}

FakeReply FakeLibrarySync::PollExpired() { return jsonAnswer(410, {{"status", "expired"}}); }

// Replaces the JSON default with a text/plain body.
void FakeLibrarySync::SetActivateReply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  activate_ = textAnswer(status, std::move(body));
}

void FakeLibrarySync::SetRevokeReply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  revoke_ = textAnswer(status, std::move(body));
}

void FakeLibrarySync::SetPublicDoc(const std::string& path, std::string body, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  publicDocs_[path] = textAnswer(status, std::move(body));
}

// The key is "METHOD PATH", matched against the path without its query; a later call for the same
// key replaces the earlier reply.
void FakeLibrarySync::SetReply(const std::string& method, const std::string& path,
                               FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[method + " " + path] = std::move(reply);
}

// An empty queue for a key falls through to the fixed and built-in answers.
void FakeLibrarySync::QueueReplyOnce(const std::string& method, const std::string& path,
                                     FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  onceReplies_[method + " " + path].push_back(std::move(reply));
}

std::vector<RecordedSyncRequest> FakeLibrarySync::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FakeLibrarySync::RequestLines() const {
  std::vector<std::string> lines;
  // The requests are copied under the lock by Requests, so formatting happens without holding mu_.
  for (const RecordedSyncRequest& r : Requests()) lines.push_back(r.Line());
  return lines;
}

bool FakeLibrarySync::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // handle notifies cv_ after each recorded request. The predicate only counts requests, so after
  // Stop this still waits for the timeout unless n is reached.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeLibrarySync::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second Stop, including the destructor's call after an explicit Stop, returns here.
    if (stopped_) return;
    stopped_ = true;
    // Gates are abandoned under the lock, so handle cannot register a new gate and miss the
    // abandonment.
    for (const std::shared_ptr<FakeGate>& gate : gates_) gate->Abandon();
  }
  // Wakes handlers waiting out a reply's Delay, whose wait ends once stopped_ is true.
  cv_.notify_all();
  // This runs after mu_ is released, so handlers that still need the lock can take it and finish.
  http_->Stop();
}

FakeReply FakeLibrarySync::snapshotPageLocked(size_t page) {
  // A page size of 0 means one page holding every row; the minimum of 1 avoids dividing by zero
  // when there are no rows.
  const size_t size = pageSize_ == 0 ? std::max<size_t>(rows_.size(), 1) : pageSize_;
  // Pages are rounded up. With 5 rows and size 2 there are 3 pages: page 2 serves rows 2 and 3
  // with nextCursor "cursor-3" and partial true, and page 3 serves row 4 with a null cursor and
  // partial false.
  const size_t pages = rows_.empty() ? 1 : (rows_.size() + size - 1) / size;
  // Page 0 or any page past the last gets 404; an empty snapshot still has page 1.
  if (page < 1 || page > pages) return jsonAnswer(404, {{"error", "unknown cursor"}});
  SortedJSON rows = SortedJSON::array();
  for (size_t i = (page - 1) * size; i < rows_.size() && i < page * size; ++i) {
    rows.push_back(rows_[i]);
  }
  SortedJSON covered = SortedJSON::array();
  for (const FakeSection& s : covered_) covered.push_back(sectionJSON(s, rows_));
  SortedJSON unsupported = SortedJSON::array();
  for (const FakeSection& s : unsupported_) unsupported.push_back(sectionJSON(s, rows_));
  SortedJSON next = page < pages ? SortedJSON("cursor-" + std::to_string(page + 1)) : nullptr;
  return jsonAnswer(200, {{"snapshotId", snapshotID_},
                          {"scopeLabel", scopeLabel_},
                          {"coveredSections", covered},
                          {"unsupportedSections", unsupported},
                          {"snapshotComplete", complete_},
                          {"rows", rows},
                          {"pageInfo", {{"nextCursor", next}, {"partial", page < pages}}}});
}

// The checks run in order: an unknown slug gets a JSON 404, a non-200 Status gets its text error
// body, and a matching If-None-Match gets 304.
FakeReply FakeLibrarySync::projectionLocked(const RecordedSyncRequest& request,
                                            const std::string& slug) {
  auto it = documents_.find(slug);
  if (it == documents_.end()) return jsonAnswer(404, {{"error", "document not found"}});
  const FakeDocument& doc = it->second;
  if (doc.Status != 200) return textAnswer(doc.Status, doc.ErrorBody);
  const std::string tag = etagLocked(doc);
  const std::string since = request.Header("If-None-Match");
  // The tag must match exactly, quotes included; a list of tags or a weak tag never matches.
  if (!since.empty() && since == tag) {
    // The 304 has an empty body and still carries the ETag header.
    FakeReply r = textAnswer(304, "");
    r.Headers = {{"ETag", tag}};
    return r;
  }
  SortedJSON body = {{"slug", doc.Slug},
                     {"title", doc.Title},
                     {"markdown", doc.Markdown},
                     {"revision", doc.Revision},
                     {"canonical_url", doc.CanonicalURL}};
  if (!doc.OmitContentHash) {
    body["content_hash"] = doc.ContentHash.empty() ? Sha256Hex(doc.Markdown) : doc.ContentHash;
  }
  if (!doc.OmitETag) body["etag"] = tag;
  FakeReply r = jsonAnswer(200, body);
  // The ETag header is sent even when OmitETag leaves "etag" out of the body.
  r.Headers = {{"ETag", tag}};
  return r;
}

FakeReply FakeLibrarySync::pollLocked(const RecordedSyncRequest& request,
                                      const std::string& userCode) {
  SortedJSON body = ParseJSON(request.Body);
  // Both the user code from the path and "deviceCode" in the JSON body must match the configured
  // code. A malformed or non-object body gets 404, and a rejected poll leaves the queued replies
  // untouched.
  if (userCode != deviceCode_.UserCode || body.is_discarded() || !body.is_object() ||
      body.value("deviceCode", "") != deviceCode_.DeviceCode) {
    return jsonAnswer(404, {{"error", "unknown device code"}});
  }
  if (polls_.empty()) return PollPending();
  FakeReply r = polls_.front();
  polls_.pop_front();
  return r;
}

FakeReply FakeLibrarySync::answerLocked(const RecordedSyncRequest& request) {
  const std::string& method = request.Method;
  const std::string& path = request.Path;
  if (auto it = onceReplies_.find(method + " " + path);
      it != onceReplies_.end() && !it->second.empty()) {
    // One-shot replies are moved out and used once each, before the fixed replies and before the
    // key check.
    FakeReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  // Fixed replies are copied, so the same reply repeats for every matching request.
  if (auto it = replies_.find(method + " " + path); it != replies_.end()) return it->second;

  // Public documents need no key.
  if (method == "GET" && (path == "/llms.txt" || path.starts_with("/llms/"))) {
    auto it = publicDocs_.find(path);
    return it == publicDocs_.end() ? textAnswer(404, "not found") : it->second;
  }
  if (method == "POST" && path == kDeviceCodes) {
    const FakeDeviceCode& c = deviceCode_;
    if (c.Status != 201) return textAnswer(c.Status, c.Body);
    return jsonAnswer(201, {{"userCode", c.UserCode},
                            {"deviceCode", c.DeviceCode},
                            {"verificationUri", c.VerificationURI},
                            {"expiresAt", c.ExpiresAt},
                            {"interval", c.Interval},
                            {"scopeLabel", c.ScopeLabel}});
  }
  const std::string devicePrefix = std::string(kDeviceCodes) + "/";
  if (method == "POST" && path.starts_with(devicePrefix) && path.ends_with("/poll")) {
    return pollLocked(request,
                      path.substr(devicePrefix.size(), path.size() - devicePrefix.size() - 5));
  }

  // Everything below needs the key.
  if (request.Header("Authorization") != "Bearer " + options_.APIKey) {
    return textAnswer(options_.RejectStatus, options_.RejectBody);
  }
  if (method == "POST" && path == std::string(kCurrentDevice) + "/activate") return activate_;
  if (method == "DELETE" && path == kCurrentDevice) return revoke_;
  if (method == "GET" && path.starts_with(kSnapshot)) {
    // Both the first page and later pages need the query v=2.
    auto v = request.Params.find("v");
    if (v == request.Params.end() || v->second != "2") {
      return jsonAnswer(400, {{"error", "unsupported snapshot version"}});
    }
    if (path == kSnapshot) return snapshotPageLocked(1);
    // Cursor paths include the current snapshot id, so after SetSnapshotID the old page paths get
    // 404.
    const std::string pagesPrefix = std::string(kSnapshot) + "/" + snapshotID_ + "/pages/cursor-";
    if (path.starts_with(pagesPrefix)) {
      const std::string number = path.substr(pagesPrefix.size());
      // Only plain digits shorter than nine characters reach stoul, which keeps it from throwing.
      // "cursor-0" passes this check and then gets 404 from the page range check.
      if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
          number.size() < 9) {
        return snapshotPageLocked(std::stoul(number));
      }
    }
    return jsonAnswer(404, {{"error", "unknown snapshot page"}});
  }
  if (method == "GET" && path.starts_with("/docs/")) {
    auto p = request.Params.find("projection");
    if (p == request.Params.end() || p->second != "library-sync") {
      return jsonAnswer(400, {{"error", "projection=library-sync expected"}});
    }
    // The slug is everything after "/docs/", including any further slashes.
    return projectionLocked(request, path.substr(6));
  }
  return jsonAnswer(404, {{"error", "not found"}});
}

void FakeLibrarySync::logLocked(const RecordedSyncRequest& request) {
  // One JSON line is appended per request. Header names are already lowercase, the body is the raw
  // text, and OrderedJSON keeps the keys in the order written; the caller holds mu_, so lines from
  // concurrent handlers never interleave.
  if (options_.RequestLog.empty()) return;
  SortedJSON headers = SortedJSON::object();
  for (const auto& [name, value] : request.Headers) headers[name] = value;
  OrderedJSON line = {{"method", request.Method},
                      {"target", request.Target},
                      {"path", request.Path},
                      {"headers", headers},
                      {"body", request.Body}};
  std::ofstream out(options_.RequestLog, std::ios::app | std::ios::binary);
  out << EncodeJSON(line) << "\n";
}

void FakeLibrarySync::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedSyncRequest request;
  request.Method = req.method;
  request.Path = req.path;
  // When httplib gives no raw target, the path and the rebuilt query stand in for it.
  request.Target = req.target.empty() ? req.path + queryText(req) : req.target;
  request.RemotePort = req.remote_port;
  for (const auto& [name, value] : req.params) request.Params[name] = value;
  // A header repeated in req.headers keeps the last value in iteration order.
  for (const auto& [name, value] : req.headers) request.Headers[lowerName(name)] = value;
  request.Body = req.body;

  FakeReply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded before its reply is chosen, so Requests and WaitForRequests see it
    // even while its reply is delayed or gated.
    requests_.push_back(request);
    logLocked(request);
    reply = answerLocked(request);
    if (reply.Gate) {
      gates_.push_back(reply.Gate);
      // A gate taken after Stop is abandoned at once, since Stop has already released the gates it
      // knew about.
      if (stopped_) reply.Gate->Abandon();
    }
  }
  cv_.notify_all();

  if (reply.Delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // The lock is released while waiting, so other requests and setters go on. Stop ends the delay
    // early.
    cv_.wait_for(lock, reply.Delay, [&] { return stopped_; });
  }
  WriteFakeReply(std::move(reply), res);
}

}  // namespace vantle::testing
