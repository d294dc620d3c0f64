// Library sync logout: the device revoked at the service, the credentials and
// configuration deleted, and on request the mirror purged (clean projections
// deleted, edited ones saved as recoveries and left in place, the placement
// state cleared, generated root files and empty folders removed).
#ifndef VANTLE_SYNC_LOGOUT_H_
#define VANTLE_SYNC_LOGOUT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"
#include "sync/state_home.h"
#include "sync/sync_http.h"

namespace vantle::sync {

// The journal kind of a projection deleted by the purge.
inline constexpr std::string_view kOpPurgeProjection = "purge_projection";

// What a logout did; JSON keys in this order.
struct LogoutResult {
  bool Removed = false;        // "removed": credentials or configuration deleted
  bool ServerRevoked = false;  // "serverRevoked": the service confirmed the revocation
  bool PurgedLocal = false;    // "purgedLocal", left out when false
  std::int64_t ProjectionsRemoved = 0;   // "projectionsRemoved", left out when 0
  std::int64_t RecoveriesPreserved = 0;  // "recoveriesPreserved", left out when 0
};

// The result as JSON with its keys in the order above and the omissions
// noted there.
OrderedJSON logoutResultJSON(const LogoutResult& result);

// Logs out the state home of options (Home, PurgeLocal and HTTPClient used;
// none: a client with a 30 s limit), holding the sync lock for the whole
// run. The root, base URL and key come from the stored configuration and
// credentials. A purge of an unconfigured home fails with "cannot purge local
// projections because library sync is not configured" before anything is
// removed. With readable credentials the device is revoked, a failure
// ignored; with PurgeLocal the projections are purged (an error ends the
// logout); then credentials.json and config.json are deleted. result is
// filled as the steps succeed, so after an error it holds what was done until
// then.
Status Logout(const Context& ctx, const SyncOptions& options, LogoutResult& result);

// DELETE /auth/library-sync/current-device with the key as bearer and no
// body. 200 succeeds; another status fails with "library sync logout revoke
// failed: HTTP %d %s"; a transport error unchanged.
Status revokeCurrentDevice(const Context& ctx, const SyncHTTPClient& client,
                           std::string_view base_url, std::string_view key);

// The counts of a purge.
struct purgeCounts {
  std::int64_t removed = 0;
  std::int64_t recoveries = 0;
};

// Purges the projections of root: a missing root only resets the placement
// state; otherwise each placement's file is deleted when it matches its
// recorded hash (under a "purge_projection" journal entry) or saved as a
// "local_dirty_before_purge" recovery and left in place; then the placement
// state, sync/metadata/placements, sync/ops, last-sync-at and
// unsupported-sections.json go, the generated root files are removed and the
// empty top folders pruned. The caller holds the sync lock.
Result<purgeCounts> purgeLocalProjections(const Context& ctx, std::string_view root,
                                          const bus::Paths& paths);

// Deletes the root's README.md when it is a generated guide and its marker
// when managed by vantle sync, then removeGeneratedLocalAgentDocs. A marker
// that does not parse fails with its error.
Status removeGeneratedRootFiles(std::string_view root);
// Deletes the generated files of "_Vantle Docs" when its manifest marks the
// folder as generated local agent docs, then the folder when empty.
Status removeGeneratedLocalAgentDocs(std::string_view root);
// removeEmptyDirTree for "My Files", "Shared With Me", "Team Wiki" and
// "Kestrune" below root.
void removeEmptySyncDirs(std::string_view root);
// Removes the empty folders of dir bottom-up, dir included, never following a
// link and never removing root itself; a folder holding a file stays with its
// ancestors. Errors are ignored.
void removeEmptyDirTree(std::string_view dir, std::string_view root);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_LOGOUT_H_
