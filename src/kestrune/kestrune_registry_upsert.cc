#include "kestrune/kestrune_registry_upsert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_lock.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/read_file.h"
#include "home/profile_state.h"
#include "home/profiles.h"

namespace vantle::bus {
namespace {

// The name of the registry lock file in the Kestrune home. It is never
// written to and stays after every upsert.
constexpr char kKestruneRegistryLockName[] = ".registry.lock";

constexpr char kValidationFailed[] = "Kestrune registry validation failed: ";

// The registry's entries; a missing file has none. The name itself is opened
// without following a link.
Result<std::vector<BotRegistryEntry>> readKestruneRegistryEntries(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) {
    if (errno == ENOENT) return std::vector<BotRegistryEntry>{};
    return Fail(Error::Errno(errno, "open", path));
  }
  Result<std::string> data = ReadAll(fd.get(), path);
  if (!data) return Fail(data.error());
  return DecodeKestruneRegistry(*data);
}

// The home made private: created with mode 0700 unless it exists.
Status makeKestruneHome(const std::string& home) {
  int made;
  do {
    made = ::mkdir(home.c_str(), 0700);
  } while (made != 0 && errno == EINTR);
  if (made != 0 && errno != EEXIST) return Fail(Error::Errno(errno, "mkdir", home));
  return Ok();
}

// Holds the registry lock: unlocks and then closes on every return.
class heldRegistryLock {
 public:
  heldRegistryLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~heldRegistryLock() {
    (void)unlockKestruneRegistryFile(fd_.get(), path_);
    fd_.reset();
  }
  heldRegistryLock(const heldRegistryLock&) = delete;
  heldRegistryLock& operator=(const heldRegistryLock&) = delete;

 private:
  UniqueFd fd_;
  std::string path_;
};

// The registry as written: the entries kept in file order whose name and
// handle both differ from entry's, then entry, sorted by name in byte order.
std::vector<BotRegistryEntry> kestruneRegistryWithEntry(std::vector<BotRegistryEntry> existing,
                                                        const BotRegistryEntry& entry) {
  std::vector<BotRegistryEntry> bots;
  bots.reserve(existing.size() + 1);
  for (BotRegistryEntry& bot : existing) {
    if (bot.Name != entry.Name && bot.Handle != entry.Handle) bots.push_back(std::move(bot));
  }
  bots.push_back(entry);
  // std::string compares byte by byte; a stable sort keeps file order among equal names.
  std::stable_sort(
      bots.begin(), bots.end(),
      [](const BotRegistryEntry& a, const BotRegistryEntry& b) { return a.Name < b.Name; });
  return bots;
}

// The checks a registry load makes of one entry, made of the new entry alone
// before it is written, so that a bad new entry never leaves a registry that
// fails every later load: its shape (INVALID_BOT), its credential profile
// path against kestruneHome (INVALID_CREDENTIAL_PROFILE), a profile file there
// in the agents directory of paths that loads (MISSING_CREDENTIAL_PROFILE,
// with the profile's own problem after ": ") and holds the entry's handle
// (HANDLE_MISMATCH). Returns the first problem, or nothing.
std::optional<ProfileReloadError> checkNewKestruneRegistryEntry(std::string_view kestruneHome,
                                                                const Paths& paths,
                                                                const BotRegistryEntry& entry) {
  auto problem = [&entry](std::string_view code, std::string_view message) {
    return registryProfileLoadError(code, message, entry.Name, entry.Handle);
  };
  if (Status shape = validateRegistryBotShape(entry); !shape) {
    return problem(kInvalidBotCode, shape.error().message());
  }
  Result<std::string> path = resolveRegistryPath(kestruneHome, entry.CredentialProfile);
  if (!path) return problem(kInvalidCredentialProfileCode, "invalid credential profile");

  // The loader reads only agents/<handle>.json of a trusted agents directory.
  constexpr std::string_view kNotLoaded = "credential profile not loaded";
  const std::string dir = CleanPath(AgentProfilesDir(paths));
  const std::string name = BaseName(*path);
  if (DirName(*path) != dir || !name.ends_with(".json"))
    return problem(kMissingCredentialProfileCode, kNotLoaded);
  if (Status trusted = validateAgentDirectoryTrust(dir); !trusted) {
    return problem(kMissingCredentialProfileCode,
                   std::string(kNotLoaded) + ": " + trusted.error().message());
  }
  const std::string fileHandle = name.substr(0, name.size() - 5);
  Result<AgentProfile> profile = readAgentProfileFile(*path, fileHandle, "");
  if (!profile) {
    return problem(kMissingCredentialProfileCode,
                   std::string(kNotLoaded) + ": " + profile.error().message());
  }
  if (profile->Handle != entry.Handle) {
    return problem(kHandleMismatchCode, "credential profile handle mismatch");
  }
  return std::nullopt;
}

}  // namespace

Result<UniqueFd> openKestruneRegistryLock(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(Error::Errno(errno, "open", path));
  return UniqueFd(raw);
}

Status lockKestruneRegistryFile(int fd, const std::string& path) {
  return LockFileExclusive(fd, path);
}

Status unlockKestruneRegistryFile(int fd, const std::string& path) { return UnlockFile(fd, path); }

std::string kestruneRegistryContent(const std::vector<BotRegistryEntry>& bots) {
  OrderedJSON list = OrderedJSON::array();
  for (const BotRegistryEntry& bot : bots) list.push_back(ToJSON(bot));
  OrderedJSON doc = OrderedJSON::object();
  doc["bots"] = std::move(list);
  return EncodeJSON(doc, 2) + "\n";
}

Status upsertKestruneRegistry(std::string_view kestruneHome, const Paths& paths,
                              const BotRegistryEntry& entry) {
  Result<std::string> home = ValidateKestruneRegistryWriteTarget(kestruneHome);
  if (!home) return Fail(home.error());
  if (Status made = makeKestruneHome(*home); !made) return made;
  if (Result<std::string> again = ValidateKestruneRegistryWriteTarget(*home); !again) {
    return Fail(again.error());
  }
  if (Status mode = SetDirModeNoFollow(*home, 0700); !mode) return mode;
  if (Result<std::string> again = ValidateKestruneRegistryWriteTarget(*home); !again) {
    return Fail(again.error());
  }

  const std::string lockPath = JoinPath(*home, kKestruneRegistryLockName);
  Result<UniqueFd> lockFile = openKestruneRegistryLock(lockPath);
  if (!lockFile) return Fail(lockFile.error());
  if (::fchmod(lockFile->get(), 0600) != 0) return Fail(Error::Errno(errno, "chmod", lockPath));
  if (Status locked = lockKestruneRegistryFile(lockFile->get(), lockPath); !locked) return locked;
  const heldRegistryLock held(std::move(*lockFile), lockPath);

  if (Result<std::string> again = ValidateKestruneRegistryWriteTarget(*home); !again) {
    return Fail(again.error());
  }
  const std::string registryPath = KestruneRegistryPath(*home);
  Result<std::vector<BotRegistryEntry>> existing = readKestruneRegistryEntries(registryPath);
  if (!existing) return Fail(existing.error());
  const std::vector<BotRegistryEntry> bots = kestruneRegistryWithEntry(std::move(*existing), entry);

  if (std::optional<ProfileReloadError> bad = checkNewKestruneRegistryEntry(*home, paths, entry)) {
    return Fail(kValidationFailed + FormatProfileReloadErrors({*bad}));
  }
  if (Status written = WritePrivateFileAtomic(registryPath, kestruneRegistryContent(bots), 0600);
      !written) {
    return written;
  }

  const ProfileLoadResult loaded =
      LoadProfileState({.Paths = paths, .KestruneHome = *home, .DefaultBaseURL = ""});
  if (HasFatalProfileReloadError(loaded.Errors)) {
    return Fail(kValidationFailed + FormatProfileReloadErrors(loaded.Errors));
  }
  if (!loaded.State.BotRegistry.contains(entry.Name)) {
    return Fail(std::string(kValidationFailed) + "bot was not loaded");
  }
  return Ok();
}

}  // namespace vantle::bus
