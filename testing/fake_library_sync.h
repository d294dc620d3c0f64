// A fake of the service's library sync endpoints for tests, in-process: an
// HTTP (or HTTPS, with a test authority) server on 127.0.0.1 at a free port
// that records every request (and, when asked, writes each as a JSON line
// with its headers and raw body), and serves what a test sets up:
//   - the snapshot: sections (covered, authoritative, reasons), rows split
//     into pages, snapshotComplete; a wrong key gets 401 or 403;
//   - projections apart from rows (revision, hash, ETag; 304 only when
//     If-None-Match equals the current tag; content_hash or etag left out; a
//     status per slug), and documents removed, changed or generated;
//   - device codes and polls (a relative or absolute verificationUri, scripted
//     poll answers: 429 with an interval, approved, 410);
//   - activation and revocation statuses;
//   - the public /llms.txt and /llms/*.txt documents (404 unless set).
// Replies may be delayed or held at a gate (FakeReply). The events WebSocket
// is not served.
#ifndef VANTLE_TESTING_FAKE_LIBRARY_SYNC_H_
#define VANTLE_TESTING_FAKE_LIBRARY_SYNC_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/network_settings.h"
#include "testing/fake_notification_api.h"

namespace vantle::testing {

// One request as the fake received it.
struct RecordedSyncRequest : RecordedHTTPRequest {
  std::string Target;  // the path and query as sent
  int RemotePort = 0;  // the client's port: requests of one connection share it
  // "METHOD TARGET", e.g. "GET /auth/library-sync/snapshot?v=2".
  std::string Line() const { return Method + " " + Target; }
};

// One section of the snapshot.
struct FakeSection {
  std::string ID;
  std::string Label;
  bool Covered = true;
  bool Authoritative = true;
  std::optional<std::string> Reason;  // left out when unset
  // The "count" served; unset: the number of rows in the section.
  std::optional<std::int64_t> Count;
};

// One document's projection, served apart from the snapshot rows.
struct FakeDocument {
  std::string Slug;
  std::string Title;
  std::string Markdown;
  std::int64_t Revision = 1;
  std::string CanonicalURL;
  // "" serves the SHA-256 of Markdown; the ETag "" serves "\"SLUG-rREVISION\"".
  std::string ContentHash;
  std::string ETag;
  bool OmitContentHash = false;  // leave "content_hash" out of the body
  bool OmitETag = false;         // leave "etag" out of the body (the header stays)
  // Any status but 200 answers with ErrorBody instead (after the key check).
  int Status = 200;
  std::string ErrorBody;
};

// The answer to a device-login start.
struct FakeDeviceCode {
  std::string UserCode = "ABCD-EFGH";
  std::string DeviceCode = "dc_fake_device_code";
  // Served as given: a path ("/settings/devices?code=...") or an absolute URL.
  std::string VerificationURI = "/settings/library-sync/devices";
  std::string ExpiresAt = "2030-01-01T00:00:00Z";
  std::int64_t Interval = 0;
  std::string ScopeLabel = "My Files, Shared With Me, Team Wiki, and Kestrune brains";
  int Status = 201;  // any other status answers with Body instead
  std::string Body;
};

class FakeLibrarySync {
 public:
  struct Options {
    std::string APIKey;      // the bearer key of keyed endpoints
    int RejectStatus = 401;  // the answer to another key: 401 or 403
    std::string RejectBody = "unauthorized";
    bool TLS = false;                            // serve HTTPS with a certificate made in CertDir
    std::string CertDir;                         // an existing directory (TLS only)
    std::string OtherName = "sync.vantle.test";  // a second name of the certificate
    std::string RequestLog;  // a file to append one JSON line per request to; "" for none
  };

  // Starts serving; aborts the test binary when the server cannot start.
  explicit FakeLibrarySync(Options options);
  ~FakeLibrarySync();
  FakeLibrarySync(const FakeLibrarySync&) = delete;
  FakeLibrarySync& operator=(const FakeLibrarySync&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" in TLS mode.
  std::string BaseURL() const;
  // The same scheme and port with host in place of the usual one.
  std::string BaseURLFor(const std::string& host) const;
  // The test authority's certificate (TLS mode); "" otherwise.
  std::string CAFile() const { return caFile_; }
  // Network settings for a client of this fake that inherit nothing from the
  // test's environment: no proxy variables, the system resolver, and in TLS
  // mode the test authority as the only trusted root.
  NetworkSettings ClientSettings() const;

  // A document row of a snapshot, for SetRows and AddRow.
  static SortedJSON DocumentRow(const std::string& visibleID, const std::string& section,
                                const std::string& name, const std::string& slug,
                                std::int64_t revision = 1, const std::string& contentHash = "");

  // The snapshot: its id (default "snap_1"), scope label, sections, whether it
  // is complete (default true), its rows and the rows per page (0, the
  // default: one page). Pages after the first are named by the cursors
  // "cursor-2", "cursor-3" and so on.
  void SetSnapshotID(std::string id);
  void SetScopeLabel(std::string label);
  void SetSections(std::vector<FakeSection> covered, std::vector<FakeSection> unsupported = {});
  void SetSnapshotComplete(bool complete);
  void SetRows(std::vector<SortedJSON> rows);
  void AddRow(SortedJSON row);
  void SetPageSize(size_t rows);

  // Adds or replaces a projection.
  void PutDocument(FakeDocument document);
  // A new body for slug: the revision goes up by one, the hash and tag follow,
  // and the rows of the slug take the new revision and hash.
  void ChangeDocument(const std::string& slug, const std::string& markdown);
  // The projection (then 404) and every row of slug go.
  void RemoveDocument(const std::string& slug);
  // count documents "PREFIX-1".."PREFIX-count" in section, each with a row
  // and a projection; returns their slugs.
  std::vector<std::string> GenerateDocuments(const std::string& section, int count,
                                             const std::string& prefix = "doc");
  // The current projection of slug (after PutDocument or a change).
  std::optional<FakeDocument> Document(const std::string& slug) const;
  // The ETag served for slug ("" when unknown).
  std::string CurrentETag(const std::string& slug) const;

  // Device login: the start answer, and the answers of later polls in order
  // (with none queued a poll gets 200 {"status":"pending"}).
  void SetDeviceCode(FakeDeviceCode code);
  void QueuePollReply(FakeReply reply);
  static FakeReply PollPending();
  static FakeReply PollSlowDown(std::int64_t interval);  // 429 with "interval"
  static FakeReply PollApproved(const std::string& apiKey);
  static FakeReply PollExpired();  // 410

  // The status (and body) of activation and revocation; 200 by default.
  void SetActivateReply(int status, std::string body = "");
  void SetRevokeReply(int status, std::string body = "");

  // A public document at path ("/llms.txt", "/llms/reference.txt"): its body,
  // or with status not 200 that status. Unset paths answer 404.
  void SetPublicDoc(const std::string& path, std::string body, int status = 200);

  // From now on every request of method to path (no query) gets reply,
  // before any key check or built-in answer.
  void SetReply(const std::string& method, const std::string& path, FakeReply reply);
  // The next request of method to path (no query) gets reply, once, before
  // anything else; queued replies of one path are used in order.
  void QueueReplyOnce(const std::string& method, const std::string& path, FakeReply reply);

  // Every request so far, in arrival order.
  std::vector<RecordedSyncRequest> Requests() const;
  // Their Line()s.
  std::vector<std::string> RequestLines() const;
  // Waits until at least n requests have arrived (true) or timeout passes.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving and ends every delayed answer; the destructor calls it.
  void Stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  // The built-in answer (the caller holds mu_).
  FakeReply answerLocked(const RecordedSyncRequest& request);
  FakeReply snapshotPageLocked(size_t page);
  FakeReply projectionLocked(const RecordedSyncRequest& request, const std::string& slug);
  FakeReply pollLocked(const RecordedSyncRequest& request, const std::string& userCode);
  void logLocked(const RecordedSyncRequest& request);
  std::string etagLocked(const FakeDocument& doc) const;

  Options options_;
  std::string caFile_;
  std::unique_ptr<LoopbackHTTPServer> http_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<RecordedSyncRequest> requests_;
  std::map<std::string, FakeReply> replies_;                  // "METHOD PATH" -> reply
  std::map<std::string, std::deque<FakeReply>> onceReplies_;  // "METHOD PATH" -> replies
  std::string snapshotID_ = "snap_1";
  std::string scopeLabel_ = "My Files, Shared With Me, Team Wiki, and Kestrune brains";
  std::vector<FakeSection> covered_;
  std::vector<FakeSection> unsupported_;
  bool complete_ = true;
  std::vector<SortedJSON> rows_;
  size_t pageSize_ = 0;
  std::map<std::string, FakeDocument> documents_;
  FakeDeviceCode deviceCode_;
  std::deque<FakeReply> polls_;
  FakeReply activate_;
  FakeReply revoke_;
  std::map<std::string, FakeReply> publicDocs_;
  std::vector<std::shared_ptr<FakeGate>> gates_;  // every gate a reply carried, for Stop
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_LIBRARY_SYNC_H_
