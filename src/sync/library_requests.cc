/*
 * Sends authenticated GET requests to the library sync service and decodes their JSON bodies into
 * snapshot and projection records. The fetch functions go through getWithKey, map the HTTP status
 * to a result or an error, and hand a 200 body to the decoders. Each decoder parses the body with
 * wireDocument and then reads fields through wireFields, which keeps only the first key whose
 * value has the wrong type. After that, reads do nothing, and the resulting error names that key,
 * prefixed with "pageInfo." for nested page fields. Snapshot 401 and 403 replies carry
 * ErrLibrarySyncKeyRejected as their cause.
 */
#include "sync/library_requests.h"

#include <utility>

#include "base/json.h"
#include "base/sha256.h"
#include "base/url.h"

namespace vantle::sync {
namespace {

// Reads the fields of one JSON object of a wire record, remembering the first
// key whose value has the wrong type.
class wireFields {
 public:
  explicit wireFields(const SortedJSON& object) : object_(object) {}
  template <typename T>
  wireFields& take(const char* key, T& out) {
    // Once a key has gone bad, later reads are skipped, so the reported key is always the first
    // failure in call order.
    if (bad_.empty() && !ReadJSONField(object_, key, out)) bad_ = key;
    return *this;
  }
  // An integer whose absence (or null) is kept apart from 0.
  wireFields& take(const char* key, std::optional<std::int64_t>& out) {
    auto it = object_.find(key);
    // Absence and null both leave out unset, so a caller can tell "not sent" apart from an
    // explicit 0.
    if (it == object_.end() || it->is_null()) return *this;
    std::int64_t value = 0;
    take(key, value);
    // out is set only if this read succeeded and no earlier key had failed.
    if (bad_.empty()) out = value;
    return *this;
  }
  // A nested value that must be absent, null or of the expected JSON kind.
  const SortedJSON* nested(const char* key, bool array) {
    // A null return means absent, null, or an earlier failure. Only a wrong kind (an array where
    // an object is expected, or the reverse) records the key.
    if (!bad_.empty()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    if (array ? !it->is_array() : !it->is_object()) {
      bad_ = key;
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string key) {
    // Only the first failure is kept; later calls cannot overwrite it.
    if (bad_.empty()) bad_ = std::move(key);
  }
  const std::string& bad() const { return bad_; }

 private:
  const SortedJSON& object_;
  std::string bad_;
};

Error wireDecodeError(std::string_view record, std::string_view detail) {
  return Error("decode " + std::string(record) + ": " + std::string(detail));
}

Error wireFieldError(std::string_view record, const std::string& key) {
  return wireDecodeError(record, "invalid \"" + key + "\"");
}

// Decodes body as one JSON value that is an object (or null: the zero record);
// a body nested deeper than kMaxJSONDepth is refused with ErrJSONTooDeep().
Result<SortedJSON> wireDocument(std::string_view record, std::string_view body) {
  SortedJSON doc = ParseJSON(body);
  if (doc.is_discarded()) {
    // The depth is measured only after parsing fails, so callers can tell a too-deep body from
    // malformed JSON by its wrapped cause.
    if (JSONNestsDeeperThan(body, kMaxJSONDepth)) {
      return Fail(Error::Wrap("decode " + std::string(record), ErrJSONTooDeep()));
    }
    return Fail(wireDecodeError(record, "invalid JSON"));
  }
  // A body of literal null decodes as an empty object, so every field keeps its default.
  if (doc.is_null()) return SortedJSON::object();
  if (!doc.is_object()) return Fail(wireDecodeError(record, "not a JSON object"));
  return doc;
}

bool decodeSection(const SortedJSON& value, snapshotSection& out) {
  // A null list element counts as a valid default record and is still appended by decodeList.
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  wireFields f(value);
  f.take("id", out.ID).take("label", out.Label).take("covered", out.Covered);
  f.take("authoritative", out.Authoritative).take("count", out.Count).take("reason", out.Reason);
  return f.bad().empty();
}

bool decodeRow(const SortedJSON& value, snapshotRow& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  wireFields f(value);
  f.take("visibleInstanceId", out.VisibleInstanceID).take("section", out.Section);
  f.take("kind", out.Kind).take("name", out.Name);
  f.take("parentVisibleInstanceId", out.ParentVisibleInstanceID).take("docSlug", out.DocSlug);
  f.take("sourceLabel", out.SourceLabel).take("revision", out.Revision);
  f.take("contentHash", out.ContentHash);
  f.take("lastContentModifiedAt", out.LastContentModifiedAt);
  f.take("kestruneOwnerHandle", out.KestruneOwnerHandle);
  f.take("kestruneBotSlug", out.KestruneBotSlug);
  f.take("kestruneBotLocalName", out.KestruneBotLocalName);
  f.take("kestruneBotHandle", out.KestruneBotHandle);
  f.take("kestruneBotAgentId", out.KestruneBotAgentID);
  f.take("kestruneBrainContainerId", out.KestruneBrainContainerID);
  f.take("kestruneBrainRootFolderId", out.KestruneBrainRootFolderID);
  f.take("kestruneBrainNodeId", out.KestruneBrainNodeID);
  return f.bad().empty();
}

// Decodes a list of records with decode; the first bad element names the key.
template <typename T, typename Decode>
void decodeList(wireFields& f, const char* key, std::vector<T>& out, Decode decode) {
  const SortedJSON* list = f.nested(key, true);
  if (list == nullptr) return;
  // The list is cleared only when a list is actually present; an absent or null key leaves out as
  // it was.
  out.clear();
  for (const SortedJSON& value : *list) {
    T item;
    // On the first bad element the list key is recorded, not the element's inner key, and the
    // elements decoded so far stay in out.
    if (!decode(value, item)) {
      f.fail(key);
      return;
    }
    out.push_back(std::move(item));
  }
}

Result<HTTPResponse> getWithKey(const Context& ctx, const SyncHTTPClient& client,
                                std::string_view base_url, std::string_view key,
                                std::string_view path) {
  HTTPRequest request;
  request.Method = "GET";
  request.URL = trimBaseURL(base_url) + std::string(path);
  // The key travels as a bearer token on every request.
  request.Headers = {{"Authorization", "Bearer " + std::string(key)}};
  // The response body is capped at kMaxSyncResponseBytes; BodyError is checked only after a 200.
  request.MaxBodyBytes = kMaxSyncResponseBytes;
  return client.Do(ctx, request);
}

}  // namespace

Result<snapshotResponse> decodeSnapshotResponse(std::string_view body) {
  constexpr std::string_view kRecord = "snapshot response";
  Result<SortedJSON> doc = wireDocument(kRecord, body);
  if (!doc) return Fail(doc.error());
  snapshotResponse out;
  wireFields f(*doc);
  f.take("snapshotId", out.SnapshotID).take("scopeLabel", out.ScopeLabel);
  decodeList(f, "coveredSections", out.CoveredSections, decodeSection);
  decodeList(f, "unsupportedSections", out.UnsupportedSections, decodeSection);
  f.take("snapshotComplete", out.SnapshotComplete);
  decodeList(f, "rows", out.Rows, decodeRow);
  if (const SortedJSON* page = f.nested("pageInfo", false)) {
    wireFields p(*page);
    p.take("nextCursor", out.PageInfo.NextCursor).take("partial", out.PageInfo.Partial);
    // A bad page field is reported under its full path, for example "pageInfo.partial".
    if (!p.bad().empty()) f.fail("pageInfo." + p.bad());
  }
  if (!f.bad().empty()) return Fail(wireFieldError(kRecord, f.bad()));
  return out;
}

Result<projectionResponse> decodeProjectionResponse(std::string_view body) {
  constexpr std::string_view kRecord = "projection response";
  Result<SortedJSON> doc = wireDocument(kRecord, body);
  if (!doc) return Fail(doc.error());
  projectionResponse out;
  wireFields f(*doc);
  f.take("slug", out.Slug).take("title", out.Title).take("markdown", out.Markdown);
  f.take("revision", out.Revision).take("content_hash", out.ContentHash).take("etag", out.ETag);
  f.take("canonical_url", out.CanonicalURL);
  if (!f.bad().empty()) return Fail(wireFieldError(kRecord, f.bad()));
  return out;
}

const Error& ErrLibrarySyncKeyRejected() {
  // The error is allocated once and never freed, so callers can compare by identity through the
  // cause that librarySyncKeyRejectedError attaches.
  static const Error* err = new Error("library sync key rejected");
  return *err;
}

Error librarySyncKeyRejectedError(std::string message) {
  return Error::WithCause(std::move(message), ErrLibrarySyncKeyRejected());
}

std::string snapshotPagePath(std::string_view snapshotID, std::string_view cursor) {
  // Both ids pass through PathSegmentEscape before being joined, and the page request always asks
  // for version 2.
  return "/auth/library-sync/snapshot/" + PathSegmentEscape(snapshotID) + "/pages/" +
         PathSegmentEscape(cursor) + "?v=2";
}

std::string projectionPath(std::string_view slug) {
  return "/docs/" + PathSegmentEscape(slug) + "?projection=library-sync";
}

Result<snapshotResponse> fetchSnapshotPath(const Context& ctx, const SyncHTTPClient& client,
                                           std::string_view base_url, std::string_view key,
                                           std::string_view path) {
  Result<HTTPResponse> response = getWithKey(ctx, client, base_url, key, path);
  if (!response) return Fail(response.error());
  const int status = response->Status;
  if (status == 200) {
    // A body error is reported only for a 200 reply; error statuses use errorBodyText on whatever
    // body arrived.
    if (response->BodyError) return Fail(*response->BodyError);
    return decodeSnapshotResponse(response->Body);
  }
  const std::string body = errorBodyText(response->Body);
  // Only 401 and 403 are marked as key rejections, so callers can ask the user for a fresh key
  // instead of retrying. Every other status falls through to a generic failure.
  if (status == 401 || status == 403) {
    return Fail(librarySyncKeyRejectedError(
        "library sync key was rejected (HTTP " + std::to_string(status) + "): " + body +
        ". The key may be expired, revoked, or copied from an old setup command; copy a fresh "
        "setup command or run vantle sync login again"));
  }
  return Fail("library sync snapshot failed: HTTP " + std::to_string(status) + " " + body);
}

Result<snapshotResponse> fetchSnapshot(const Context& ctx, const SyncHTTPClient& client,
                                       std::string_view base_url, std::string_view key) {
  // The first page is fetched from kSnapshotPath; later pages go through fetchSnapshotPage with
  // the snapshot id and cursor.
  return fetchSnapshotPath(ctx, client, base_url, key, kSnapshotPath);
}

Result<snapshotResponse> fetchSnapshotPage(const Context& ctx, const SyncHTTPClient& client,
                                           std::string_view base_url, std::string_view key,
                                           std::string_view snapshotID, std::string_view cursor) {
  return fetchSnapshotPath(ctx, client, base_url, key, snapshotPagePath(snapshotID, cursor));
}

Result<projectionResponse> fetchProjection(const Context& ctx, const SyncHTTPClient& client,
                                           std::string_view base_url, std::string_view key,
                                           std::string_view slug) {
  Result<HTTPResponse> response = getWithKey(ctx, client, base_url, key, projectionPath(slug));
  if (!response) return Fail(response.error());
  // Unlike snapshot fetches, every non-200 status here, 401 included, gives the same generic
  // failure.
  if (response->Status != 200) {
    return Fail("projection fetch for " + std::string(slug) + " failed: HTTP " +
                std::to_string(response->Status) + " " + errorBodyText(response->Body));
  }
  if (response->BodyError) return Fail(*response->BodyError);
  Result<projectionResponse> projection = decodeProjectionResponse(response->Body);
  if (!projection) return Fail(projection.error());
  // When the server sends no hash, one is computed from the Markdown, so ContentHash is never
  // empty on success.
  if (projection->ContentHash.empty()) projection->ContentHash = Sha256Hex(projection->Markdown);
  return projection;
}

}  // namespace vantle::sync
