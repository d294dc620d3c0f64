// The state home of library sync (the Vantle home and its private `sync`
// folder), the sync root's default, and the options record every library
// sync entry point takes.
#ifndef VANTLE_SYNC_STATE_HOME_H_
#define VANTLE_SYNC_STATE_HOME_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"
#include "net/proxy_choice.h"
#include "sync/sync_http.h"

namespace vantle::sync {

// The options of every library sync entry point, passed by value; each entry
// point reads only the fields it needs.
struct SyncOptions {
  std::string Home;         // the state home; "" for VANTLE_HOME, else the default home
  std::string Root;         // the sync root to configure at login; "" for the default root
  std::string BaseURL;      // the service base URL to configure at login
  std::string APIKey;       // the scoped library sync key given to login
  bool PurgeLocal = false;  // logout also removes the local projections
  // The client for service requests; none: each entry point makes its own.
  std::shared_ptr<const SyncHTTPClient> HTTPClient;
  bool Verify = false;  // login checks the key first and activates it afterwards
};

// The name of the default sync root in the user's home directory.
inline constexpr std::string_view kDefaultSyncRootName = "Vantle Docs";

// The path set of the state home: home, else VANTLE_HOME (read through env),
// resolved by bus::ResolvePaths ("" there is the default home). Nothing is
// created.
Result<bus::Paths> resolvePaths(std::string_view home,
                                const EnvironmentLookup& env = ProcessEnvironmentLookup());

// The sync root: a non-empty root expanded by bus::expandHome ("~" and "~/..."
// below the user's home, relative paths against the working directory,
// cleaned); "" gives "Vantle Docs" in the user's home directory. Fails when
// the user's home directory cannot be found.
Result<std::string> resolveRoot(std::string_view root);

// Creates sync, sync/metadata, sync/metadata/placements and sync/recovery, in
// this order, each with missing parents at 0700, and sets each to 0700 even
// when it existed (never following a link in its place). The first failure
// is returned; later folders are not attempted.
Status ensurePrivateDirs(const bus::Paths& paths);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_STATE_HOME_H_
