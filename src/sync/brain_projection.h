// The checks that prove a Kestrune bot's brain folder on disk is the one its
// registry entry names: a well-formed brain reference, a configured and
// trusted local sync root, a folder at exactly the reference's path reached
// through real directories of the user's own, and a library sync placement of
// a brain document for exactly this bot under exactly this folder. Nothing is
// created, repaired, logged, cached or locked.
#ifndef VANTLE_SYNC_BRAIN_PROJECTION_H_
#define VANTLE_SYNC_BRAIN_PROJECTION_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "home/paths.h"
#include "home/profile_state.h"
#include "home/registry.h"

namespace vantle::bus {

// "brain projection path must exist": a folder on the way is missing. Tested
// by identity.
const Error& ErrBrainProjectionPathMustExist();

// The full check of bot's brain folder; its absolute path, or the first
// failure.
Result<std::string> ValidateKestruneBrainProjection(const Paths& paths,
                                                    const BotRegistryEntry& bot);

// As the full check, but a folder not mirrored yet (placements present, the
// folder missing) still gives the path where it will be.
Result<std::string> ResolveKestruneBrainProjectionHint(const Paths& paths,
                                                       const BotRegistryEntry& bot);

// The brain folder of the first bot (by name in byte order) with exactly this
// handle and a brain reference that passes the full check; nullopt when there
// is none. Failures are not reported.
std::optional<std::string> KestruneBrainRootForProfile(const ProfileState& state,
                                                       std::string_view handle, const Paths& paths);

// The "root" of sync/config.json as stored (possibly blank); "local sync root
// is not configured" when the file cannot be read or decoded.
Result<std::string> readLocalSyncRoot(const Paths& paths);

// Walks brain_folder below sync_root element by element without following
// links: each must exist and be a directory of the user's own that nobody
// else can write. The root itself is not examined.
Status validateKestruneBrainProjectionPath(std::string_view sync_root,
                                           std::string_view brain_folder);

// Requires a private library.sqlite holding a brain placement for exactly
// bot's ids, handle and name under its reference's relative path (taken below
// clean_root, or else below configured_root). Opens its own read-only
// connection and closes it before returning.
Status validateKestruneBrainProjectionPlacement(std::string_view configured_root,
                                                std::string_view clean_root, const Paths& paths,
                                                const BotRegistryEntry& bot);

// The brain folder ("Kestrune/<owner>/<bot>/brain") that a placement path below
// sync_root lies in; "" when it lies in none.
std::string kestruneBrainRelativePathFromPlacement(std::string_view sync_root,
                                                   std::string_view placement_path);

}  // namespace vantle::bus

#endif  // VANTLE_SYNC_BRAIN_PROJECTION_H_
