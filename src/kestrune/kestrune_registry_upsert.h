// The registry write of Kestrune setup: one bot's entry put into
// registry.json of the Kestrune home under the registry lock, checked before
// the write and reloaded after it.
#ifndef VANTLE_KESTRUNE_KESTRUNE_REGISTRY_UPSERT_H_
#define VANTLE_KESTRUNE_KESTRUNE_REGISTRY_UPSERT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "home/paths.h"
#include "home/registry.h"

namespace vantle::bus {

// Opens (creating with mode 0600 when missing) the lock file at path for
// reading and writing, close-on-exec, refusing a symbolic link at the name
// itself: "open PATH: ..." carrying the errno (ELOOP for a link).
Result<UniqueFd> openKestruneRegistryLock(const std::string& path);
// Takes the exclusive whole-file lock (flock) on an open lock file, waiting
// as long as another holder keeps it. Each upsert opens the file afresh, so a
// second upsert of this process waits like one of another process would.
Status lockKestruneRegistryFile(int fd, const std::string& path);
// Releases the lock taken by lockKestruneRegistryFile.
Status unlockKestruneRegistryFile(int fd, const std::string& path);

// registry.json's content: {"bots":[...]} indented by two spaces, with one
// trailing newline; keys the entry records do not know are not written.
std::string kestruneRegistryContent(const std::vector<BotRegistryEntry>& bots);

// Puts entry into the registry of kestruneHome ("" for the default home):
// the home is checked (ValidateKestruneRegistryWriteTarget), made with mode
// 0700 and checked twice more; the lock file is opened, set to 0600 and
// locked; the home is checked a fourth time; registry.json is read (missing:
// no entries), decoded, given the entry, and written atomically with mode
// 0600; then, still under the lock, the profile state is loaded afresh.
// Fails with "Kestrune registry validation failed: " followed by
// FormatProfileReloadErrors of one problem of the new entry (nothing written)
// or of every load problem when one is more than a bad agent profile file,
// and with "Kestrune registry validation failed: bot was not loaded" when the
// entry did not load; in those two cases the registry stays written. Other
// errors (checks, "mkdir PATH: ...", the lock file's open, mode and lock, the
// read and decoding of the registry, the write) come back unchanged. Every
// return after the lock unlocks and then closes the lock file.
Status upsertKestruneRegistry(std::string_view kestruneHome, const Paths& paths,
                              const BotRegistryEntry& entry);

}  // namespace vantle::bus

#endif  // VANTLE_KESTRUNE_KESTRUNE_REGISTRY_UPSERT_H_
