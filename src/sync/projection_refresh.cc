/*
 * Refreshes the local projections of one document named by a live event.
 * RefreshProjectionWithClock opens a locked sync run and hands its state, config, credentials,
 * client and paths to refreshLocked. refreshLocked checks the root and replays unfinished writes,
 * then keeps only the placements of the event's slug. For each placement it makes a conditional
 * fetch, checks the answer against the event, and writes the projection. All of this happens
 * before the run is closed.
 */
#include "sync/projection_refresh.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/read_file.h"
#include "base/sha256.h"
#include "sync/locked_sync_run.h"
#include "sync/projection_writer.h"
#include "sync/root_safety.h"
#include "sync/sync_config.h"
#include "sync/sync_lock.h"

namespace vantle::sync {
namespace {

// The row a refresh writes with: the placement's identity, the event's slug,
// nothing the snapshot would have added.
snapshotRow refreshRowFor(const placementMeta& placement, const std::string& slug) {
  // Only the placement's identity fields and the event's slug are set; every other snapshot field
  // keeps its default, so the rendered header carries just these.
  snapshotRow row;
  row.VisibleInstanceID = placement.VisibleInstanceID;
  row.Section = placement.Section;
  row.DocSlug = slug;
  row.KestruneOwnerHandle = placement.KestruneOwnerHandle;
  row.KestruneBotSlug = placement.KestruneBotSlug;
  row.KestruneBotLocalName = placement.KestruneBotLocalName;
  row.KestruneBotHandle = placement.KestruneBotHandle;
  row.KestruneBotAgentID = placement.KestruneBotAgentID;
  row.KestruneBrainContainerID = placement.KestruneBrainContainerID;
  row.KestruneBrainRootFolderID = placement.KestruneBrainRootFolderID;
  row.KestruneBrainNodeID = placement.KestruneBrainNodeID;
  return row;
}

// A projection must be at least as new as the event, and, when not newer,
// carry the event's hash.
Status checkRefreshAgainstEvent(const LiveEvent& event, const projectionResponse& projection) {
  // An event revision of 0 or below turns this check off. For example, an event at revision 5
  // rejects a projection at revision 4.
  if (event.Revision > 0 && projection.Revision < event.Revision) {
    return Fail("projection fetch for " + event.Slug + " returned stale revision " +
                std::to_string(projection.Revision) + ", expected at least " +
                std::to_string(event.Revision));
  }
  // The hash must match only when the projection is not newer. With an event at revision 5, a
  // projection at 5 with another hash fails, while one at 6 passes with any hash.
  if (!event.ContentHash.empty() && projection.Revision <= event.Revision &&
      projection.ContentHash != event.ContentHash) {
    return Fail("projection fetch for " + event.Slug + " returned content hash " +
                projection.ContentHash + ", expected event hash " + event.ContentHash);
  }
  return Ok();
}

// True for the refusals that ask for a full pass rather than fail.
bool refreshAsksFullPass(const Error& err) {
  // Only a refused fetch carries this payload, so a transport error yields nullptr and is returned
  // as a failure.
  const projectionFetchError* fetch = err.As<projectionFetchError>();
  return fetch != nullptr && (fetch->Status == 403 || fetch->Status == 404);
}

// The refresh once the lock is held and the database is open.
Result<RefreshResult> refreshLocked(const Context& ctx, syncState& state, const Config& config,
                                    const Credentials& credentials, const SyncHTTPClient& client,
                                    const bus::Paths& paths, const LiveEvent& event) {
  const std::string& root = config.Root;
  // Root checks and replay run before placements are listed, so the listing reflects any replayed
  // writes.
  if (Status ready = checkRootAndReplay(state, config, paths); !ready) return Fail(ready.error());
  Result<std::vector<placementMeta>> all = state.listPlacements();
  if (!all) return Fail(all.error());
  std::vector<placementMeta> kept;
  // Matching placements are moved out of `all`, which is not read again.
  for (placementMeta& placement : *all) {
    if (placement.Slug == event.Slug) kept.push_back(std::move(placement));
  }
  RefreshResult result;
  // A slug with no local placement is settled by a full pass; nothing is fetched.
  if (kept.empty()) {
    result.FullPassNeeded = true;
    return result;
  }
  const std::string snapshotID = event.Cursor.empty() ? "live" : "live:" + event.Cursor;
  for (const placementMeta& placement : kept) {
    Result<conditionalProjection> fetched = fetchProjectionConditional(
        ctx, client, config.BaseURL, credentials.APIKey, event.Slug, placement.ETag);
    if (!fetched) {
      // A 403 or 404 on one placement sets the flag but lets the remaining placements still
      // refresh and be counted.
      if (refreshAsksFullPass(fetched.error())) {
        result.FullPassNeeded = true;
        continue;
      }
      return Fail(fetched.error());
    }
    // A 304 proves only the service copy is unchanged, so the local file is checked before
    // counting it as not modified.
    if (fetched->NotModified) {
      Result<bool> repair = placementNeedsLocalRepair(root, placement);
      if (!repair) return Fail(repair.error());
      if (!*repair) {
        ++result.NotModified;
        continue;
      }
      // No entity tag is sent, so the service must send the full body. Here a 403 or 404 is
      // returned as a failure rather than asking for a full pass.
      fetched = fetchProjectionConditional(ctx, client, config.BaseURL, credentials.APIKey,
                                           event.Slug, "");
      if (!fetched) return Fail(fetched.error());
    }
    // This check covers both the first fetch and the refetch after a repair.
    if (Status matches = checkRefreshAgainstEvent(event, fetched->Projection); !matches) {
      return Fail(matches.error());
    }
    // The write prefers CanonicalPath, while placementNeedsLocalRepair reads Path first.
    const std::string& target =
        placement.CanonicalPath.empty() ? placement.Path : placement.CanonicalPath;
    Result<bool> written =
        writeProjection(state, root, config.BaseURL, target, paths,
                        refreshRowFor(placement, event.Slug), fetched->Projection, snapshotID);
    // A write failure aborts the refresh; placements already rewritten stay on disk but their
    // counts are lost.
    if (!written) return Fail(written.error());
    ++result.Rewritten;
  }
  return result;
}

}  // namespace

Error projectionFetchFailure(projectionFetchError fetch) {
  std::string message = "projection fetch for " + fetch.Slug + " failed: HTTP " +
                        std::to_string(fetch.Status) + " " + errorBodyText(fetch.Body);
  return Error::WithPayload(std::move(message), std::move(fetch));
}

Result<conditionalProjection> fetchProjectionConditional(
    const Context& ctx, const SyncHTTPClient& client, std::string_view base_url,
    std::string_view key, std::string_view slug, std::string_view etag) {
  HTTPRequest request;
  request.Method = "GET";
  request.URL = trimBaseURL(base_url) + projectionPath(slug);
  request.Headers = {{"Authorization", "Bearer " + std::string(key)}};
  if (!etag.empty()) request.Headers.emplace_back("If-None-Match", std::string(etag));
  request.MaxBodyBytes = kMaxSyncResponseBytes;
  Result<HTTPResponse> response = client.Do(ctx, request);
  if (!response) return Fail(response.error());
  conditionalProjection out;
  // A 304 is handled before any status or body-error check, so it never reaches the decoder.
  if (response->Status == 304) {
    out.NotModified = true;
    return out;
  }
  // Only the first kMaxSyncErrorBodyBytes of an error body go into the payload.
  if (response->Status != 200) {
    return Fail(projectionFetchFailure({.Slug = std::string(slug),
                                        .Status = response->Status,
                                        .Body = response->Body.substr(0, kMaxSyncErrorBodyBytes)}));
  }
  // A body read error is only checked once the status is 200.
  if (response->BodyError) return Fail(*response->BodyError);
  Result<projectionResponse> projection = decodeProjectionResponse(response->Body);
  if (!projection) return Fail(projection.error());
  // A missing hash is filled from the Markdown, so checkRefreshAgainstEvent compares against a
  // real value.
  if (projection->ContentHash.empty()) projection->ContentHash = Sha256Hex(projection->Markdown);
  if (projection->ETag.empty()) projection->ETag = response->ETag;
  out.Projection = std::move(*projection);
  return out;
}

Result<bool> placementNeedsLocalRepair(std::string_view root, const placementMeta& placement) {
  // Path is preferred here, CanonicalPath only as fallback.
  const std::string& file = placement.Path.empty() ? placement.CanonicalPath : placement.Path;
  if (file.empty()) return true;
  if (Status managed = validateManagedPath(root, file); !managed) return Fail(managed.error());
  Result<std::string> data = ReadWholeFile(file);
  if (!data) {
    if (data.error().IsErrno(ENOENT)) return true;
    return Fail(data.error());
  }
  // A whole-file mismatch with the recorded rendered hash means the file differs from what was
  // last written.
  if (!placement.RenderedProjectionHash.empty() &&
      Sha256Hex(*data) != placement.RenderedProjectionHash) {
    return true;
  }
  struct stat info;
  if (::lstat(file.c_str(), &info) != 0) return Fail(Error::Errno(errno, "lstat", file));
  // The mask keeps the setuid, setgid and sticky bits, so only exactly 0444 passes; a file at 0644
  // needs repair.
  if ((info.st_mode & 07777) != 0444) return true;
  const std::string expected = placementBodyContentHash(placement);
  if (expected.empty()) return true;
  return !localProjectionMatchesHash(*data, expected);
}

Result<RefreshResult> RefreshProjection(const Context& ctx, const SyncOptions& options,
                                        const LiveEvent& event) {
  return RefreshProjectionWithClock(ctx, options, event, nullptr);
}

Result<RefreshResult> RefreshProjectionWithClock(const Context& ctx, const SyncOptions& options,
                                                 const LiveEvent& event,
                                                 std::shared_ptr<const Clock> clock) {
  // An event without a slug asks for a full pass before any lock is taken.
  if (event.Slug.empty()) return RefreshResult{.FullPassNeeded = true};
  Result<lockedSyncRun> run = openLockedSyncRun(options, std::move(clock), false);
  if (!run) return Fail(run.error());
  Result<RefreshResult> result = refreshLocked(ctx, run->state, run->config, run->credentials,
                                               *run->client, run->paths, event);
  // The run is closed whether or not the refresh failed, and only then is the result returned.
  run->close();
  return result;
}

}  // namespace vantle::sync
