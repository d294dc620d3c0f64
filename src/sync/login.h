// Library sync login: a scoped key checked for its form, proved against the
// service, written into the sync configuration and credentials, placement
// state of another root or account cleared, and this device activated.
#ifndef VANTLE_SYNC_LOGIN_H_
#define VANTLE_SYNC_LOGIN_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "home/paths.h"
#include "sync/state_home.h"
#include "sync/sync_config.h"
#include "sync/sync_http.h"

namespace vantle::sync {

// The agent id and key id of a scoped key.
struct scopedKeyParts {
  std::string AgentID;
  std::string KeyID;
};

// base_url with every trailing "/" removed; the default service base URL
// when that leaves nothing. VANTLE_BASE_URL is not read.
std::string librarySyncBaseURL(std::string_view base_url);

// Splits a key (trimmed of white space) of exactly four "."-separated
// non-empty parts whose first is the scheme tag. Anything else fails with
// "library sync API key must be TAG.<agentId>.<keyId>.<secret>".
Result<scopedKeyParts> parseScopedKey(std::string_view key);

// The key check: the first snapshot page fetched with key as bearer. A
// refused key fails with "library sync login rejected the API key: %w";
// another request error with "library sync login could not validate the API
// key: %w"; an incomplete snapshot, or the first covered section that is not
// authoritative, with its own rejection text.
Status validateLibrarySyncAPIKey(const Context& ctx, const SyncHTTPClient& client,
                                 std::string_view base_url, std::string_view key);

// POST /auth/library-sync/current-device/activate with the key as bearer and
// no body. 200 succeeds; 401 or 403 fail with a librarySyncKeyRejectedError
// naming the status and body; another status with "library sync login could
// not activate the persisted API key: HTTP %d %s"; a transport error
// unchanged.
Status activateLibrarySyncAPIKey(const Context& ctx, const SyncHTTPClient& client,
                                 std::string_view base_url, std::string_view key);

// Whether the placement state must be cleared before a login to root as
// agent_id: with a readable previous configuration (previous_err empty) when
// its cleaned root differs from the cleaned new root or its human_id differs
// from agent_id; with none (previous_err a not-exist error) when
// projectionStateEscapesRoot says so; any other previous_err is returned.
Result<bool> projectionStateNeedsReset(const Context& ctx, std::string_view root,
                                       std::string_view agent_id,
                                       const std::optional<Error>& previous_err,
                                       const bus::Paths& paths, const Config& previous);

// True at the first placement row, unfinished sync operation or parsable
// placement metadata file whose non-empty path is not within root. Opens the
// state database and closes it on every way out; its errors are returned.
Result<bool> projectionStateEscapesRoot(const Context& ctx, std::string_view root,
                                        const bus::Paths& paths);

// Clears the placement state of the database, then removes
// sync/metadata/placements and sync/ops with their contents and creates each
// again empty at 0700. The first failing step's error is returned. The
// caller holds the sync lock.
Status resetProjectionState(const Context& ctx, const bus::Paths& paths);

// Logs in with options.APIKey: Home, Root, BaseURL, APIKey, HTTPClient
// (none: a client with a 30 s limit) and Verify are used. The form checks
// come first; with Verify the key check runs before the sync lock is taken;
// under the lock the private folders and the root are made safe, the previous
// configuration read, the root marker checked against the new configuration,
// the placement state reset when needed, config.json and then
// credentials.json written, and with Verify the device activated (its error
// returned with both files staying). Returns the written configuration. The
// times written come from clock (null: the system clock).
Result<Config> Login(const Context& ctx, const SyncOptions& options,
                     const Clock* clock = nullptr);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_LOGIN_H_
