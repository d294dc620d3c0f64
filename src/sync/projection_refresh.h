// The targeted refresh of one document's projections: a conditional request
// with the stored entity tag, so an unchanged document costs a 304, a check of
// the answer against the event that asked for it, and a rewrite of every
// local placement of the document through the projection writer. When the
// document has no placement, or the service no longer serves it, it asks for
// a full pass instead; it never removes a projection itself.
#ifndef VANTLE_SYNC_PROJECTION_REFRESH_H_
#define VANTLE_SYNC_PROJECTION_REFRESH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sync/library_requests.h"
#include "sync/live_files.h"
#include "sync/state_home.h"
#include "sync/sync_http.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// What a refresh did. A failed refresh returns its error instead: no counts
// and no full-pass flag, even when earlier placements were rewritten.
struct RefreshResult {
  std::int64_t Rewritten = 0;    // placements written anew
  std::int64_t NotModified = 0;  // placements left alone after a 304
  bool FullPassNeeded = false;   // a full pass must settle the document
};

// The event type of the refreshes the dirty scan asks for.
inline constexpr std::string_view kLocalProjectionChangedEvent = "local_projection_changed";

// A refused projection fetch: the payload of its error (Error::As).
struct projectionFetchError {
  std::string Slug;
  int Status = 0;
  std::string Body;  // at most the first 4096 bytes of the body, as read
};
// The error of a refused fetch, carrying fetch as its payload: "projection
// fetch for SLUG failed: HTTP STATUS BODY", the body trimmed of white space.
Error projectionFetchFailure(projectionFetchError fetch);

// The answer of a conditional fetch: NotModified after a 304 (no projection),
// else the decoded projection.
struct conditionalProjection {
  bool NotModified = false;
  projectionResponse Projection;
};

// One GET of base_url (trailing "/" removed) + projectionPath(slug) (the slug
// escaped as one path segment) with "Authorization: Bearer KEY" and, when etag
// is not empty, "If-None-Match: ETAG" as stored. 304: not modified; any other
// status but 200: projectionFetchFailure; 200: the body decoded, an empty
// content_hash filled with the SHA-256 of markdown and an empty etag with the
// response's ETag header. A transport failure is the client's error. Takes no
// lock.
Result<conditionalProjection> fetchProjectionConditional(
    const Context& ctx, const SyncHTTPClient& client, std::string_view base_url,
    std::string_view key, std::string_view slug, std::string_view etag);

// Whether the placement's local file must be rewritten: the file is its Path,
// else its CanonicalPath (neither: true); it must pass validateManagedPath
// (else that error); missing: true; another read failure is returned; a
// whole-file SHA-256 other than a recorded rendered projection hash: true;
// permission bits other than exactly 0444: true; no body or content hash
// recorded: true; otherwise whether the body fails localProjectionMatchesHash.
// Takes no lock.
Result<bool> placementNeedsLocalRepair(std::string_view root, const placementMeta& placement);

// Refreshes every placement of event.Slug for options.Home with
// options.HTTPClient (none: a client with a 60 s limit per request). No slug:
// a full pass asked, nothing touched. Otherwise, under the sync lock for the
// whole refresh: configuration and credentials read, the database opened, the
// root checked, unfinished writes replayed; no placement of the slug asks for
// a full pass. Per placement, by visible id: a conditional fetch with its
// entity tag (403 or 404 asks for a full pass and goes on; another failure
// is returned); after a 304 an intact file counts as not modified, a damaged
// one is fetched again without a tag (every failure returned); an answer
// older than event.Revision, or not newer with another hash than
// event.ContentHash, fails; then the projection is written to the canonical
// path (else the path) under the snapshot id "live:<cursor>" (or "live").
Result<RefreshResult> RefreshProjection(const Context& ctx, const SyncOptions& options,
                                        const LiveEvent& event);
// RefreshProjection with the clock that stamps the database, the journal and
// the recoveries (null: the system clock).
Result<RefreshResult> RefreshProjectionWithClock(const Context& ctx, const SyncOptions& options,
                                                 const LiveEvent& event,
                                                 std::shared_ptr<const Clock> clock);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_PROJECTION_REFRESH_H_
