// The two requests through which library sync reads the service's library:
// the snapshot (every row the key may see, page by page) and the projection
// of one document (its canonical Markdown with revision and hashes), with
// their wire records and the error that marks a key the service refused.
#ifndef VANTLE_SYNC_LIBRARY_REQUESTS_H_
#define VANTLE_SYNC_LIBRARY_REQUESTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "sync/sync_http.h"

namespace vantle::sync {

// One section of a snapshot. Absent keys leave the zero value.
struct snapshotSection {
  std::string ID;              // "id": compared with the section of rows and placements
  std::string Label;           // "label": shown in messages and the unsupported list
  bool Covered = false;        // "covered"
  bool Authoritative = false;  // "authoritative": a placement missing from its rows may go
  std::int64_t Count = 0;      // "count": not used by library sync
  std::string Reason;          // "reason", may be absent
};

// One row of a snapshot (identity keys of Kestrune brains are camelCase here).
struct snapshotRow {
  std::string VisibleInstanceID;  // "visibleInstanceId": the key of placements
  std::string Section;            // "section"
  std::string Kind;               // "kind": "document", "folder" or another word
  std::string Name;               // "name"
  std::optional<std::string>
      ParentVisibleInstanceID;             // "parentVisibleInstanceId": null or absent: none
  std::string DocSlug;                     // "docSlug"
  std::optional<std::string> SourceLabel;  // "sourceLabel": absent (or null) is not empty
  std::optional<std::int64_t> Revision;    // "revision": null or absent: none (no check)
  std::string ContentHash;                 // "contentHash"
  std::string LastContentModifiedAt;       // "lastContentModifiedAt": not used
  std::string KestruneOwnerHandle;         // "kestruneOwnerHandle"
  std::string KestruneBotSlug;             // "kestruneBotSlug"
  std::string KestruneBotLocalName;        // "kestruneBotLocalName"
  std::string KestruneBotHandle;           // "kestruneBotHandle"
  std::string KestruneBotAgentID;          // "kestruneBotAgentId"
  std::string KestruneBrainContainerID;    // "kestruneBrainContainerId"
  std::string KestruneBrainRootFolderID;   // "kestruneBrainRootFolderId"
  std::string KestruneBrainNodeID;         // "kestruneBrainNodeId"
};

// "pageInfo" of a snapshot page.
struct snapshotPageInfo {
  std::optional<std::string> NextCursor;  // "nextCursor": null or absent on the last page
  bool Partial = false;                   // "partial": read, nothing depends on it
};

// One snapshot page. Keys not listed are ignored; absent keys leave zero values.
struct snapshotResponse {
  std::string SnapshotID;  // "snapshotId": names the later pages and the run record
  std::string ScopeLabel;  // "scopeLabel"
  std::vector<snapshotSection> CoveredSections;      // "coveredSections"
  std::vector<snapshotSection> UnsupportedSections;  // "unsupportedSections"
  bool SnapshotComplete = false;  // "snapshotComplete" (only the first page's counts)
  std::vector<snapshotRow> Rows;  // "rows": this page's rows in the service's order
  snapshotPageInfo PageInfo;      // "pageInfo"
};

// One document's projection; its keys are snake_case.
struct projectionResponse {
  std::string Slug;                  // "slug"
  std::optional<std::string> Title;  // "title": text or null, not used
  std::string Markdown;              // "markdown": the canonical body
  std::int64_t Revision = 0;         // "revision"
  std::string ContentHash;           // "content_hash": lower-case hex SHA-256 of the body
  std::string ETag;                  // "etag": stored in the placement
  std::string CanonicalURL;          // "canonical_url": may be empty
};

// Decoders of a 200 body: one JSON value of the record, every read key
// type-checked (integers as whole numbers); a failure is
// "decode snapshot response: ..." or "decode projection response: ...".
Result<snapshotResponse> decodeSnapshotResponse(std::string_view body);
Result<projectionResponse> decodeProjectionResponse(std::string_view body);

// "library sync key rejected": the sentinel a refused key unwraps to. Callers
// test for it through any wrapping (Error::Is), never by text.
const Error& ErrLibrarySyncKeyRejected();
// A librarySyncKeyRejectedError: message as its text, unwrapping to
// ErrLibrarySyncKeyRejected().
Error librarySyncKeyRejectedError(std::string message);

// The snapshot paths below the base URL.
inline constexpr std::string_view kSnapshotPath = "/auth/library-sync/snapshot?v=2";
// "/auth/library-sync/snapshot/" + id + "/pages/" + cursor + "?v=2", id and
// cursor each escaped as one path segment (PathSegmentEscape), so that no
// text of the service turns into a query, a fragment or another path.
std::string snapshotPagePath(std::string_view snapshotID, std::string_view cursor);
// "/docs/" + slug escaped as one path segment + "?projection=library-sync":
// the path of a document's projection; an ordinary slug goes in unchanged.
std::string projectionPath(std::string_view slug);

// One GET of base_url (trailing "/" removed) + path with the one header
// "Authorization: Bearer KEY". 200: the body decoded; 401 or 403: a
// librarySyncKeyRejectedError "library sync key was rejected (HTTP %d): %s.
// The key may be expired, ..." with the error body text; any other status:
// "library sync snapshot failed: HTTP %d %s". A transport failure or
// cancellation is the client's error unchanged.
Result<snapshotResponse> fetchSnapshotPath(const Context& ctx, const SyncHTTPClient& client,
                                           std::string_view base_url, std::string_view key,
                                           std::string_view path);
// fetchSnapshotPath with kSnapshotPath: the first page.
Result<snapshotResponse> fetchSnapshot(const Context& ctx, const SyncHTTPClient& client,
                                       std::string_view base_url, std::string_view key);
// fetchSnapshotPath with snapshotPagePath(snapshotID, cursor).
Result<snapshotResponse> fetchSnapshotPage(const Context& ctx, const SyncHTTPClient& client,
                                           std::string_view base_url, std::string_view key,
                                           std::string_view snapshotID, std::string_view cursor);

// One GET of base_url (trailing "/" removed) + projectionPath(slug) with the
// same one header. 200: the body decoded, an empty content_hash filled with
// the SHA-256 of markdown; any other status (401 and 403 included):
// "projection fetch for %s failed: HTTP %d %s". A transport failure is the
// client's error unchanged.
Result<projectionResponse> fetchProjection(const Context& ctx, const SyncHTTPClient& client,
                                           std::string_view base_url, std::string_view key,
                                           std::string_view slug);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_LIBRARY_REQUESTS_H_
