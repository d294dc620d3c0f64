/*
 * Loads local agent credential profiles from a home's agents directory and prepares that directory
 * before a profile is written. LoadAgentProfiles starts by checking the directory itself. It then
 * lists and sorts the names and passes each *.json to readAgentProfileFile. That function opens
 * the file once, checks the open descriptor against the file trust rules, reads and decodes the
 * JSON, and applies the handle, secret and base URL rules. A failure in one file becomes one coded
 * ProfileReloadError, and the load goes on with the other files, so good profiles still load
 * beside bad ones. On the write side, ensureTrustedPrivateDir is called for the home first and
 * then for the agents directory, because each call checks its directory's parent.
 */
#include "home/profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/read_file.h"
#include "base/secret.h"
#include "base/trusted_path.h"
#include "base/unique_fd.h"
#include "base/workdir.h"

namespace vantle::bus {

namespace {

// Any group or other permission bit on a profile file. For example, 0640 & 0077 = 040, which is
// refused, while 0600 & 0077 = 0, which passes. Directories are tested against kAnyWritable
// instead, so a 0755 home is accepted.
constexpr mode_t kGroupOrOther = 0077;

std::string TrimOneSlash(std::string_view text) {
  if (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Opens a profile file with one open that follows no link and cannot block on
// a FIFO, so what is checked afterwards is what is read. Errors are the fixed
// texts of the profile file checks.
Result<UniqueFd> OpenProfileFile(const std::string& path) {
  int fd;
  // Retries only when a signal interrupts the open. O_NONBLOCK lets a FIFO open without waiting
  // for a writer, and O_NOFOLLOW makes a final-component link fail with ELOOP, even when the link
  // dangles.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(fd);
  switch (errno) {
    // The name existed when the directory was listed but is gone by the time of this open.
    case ENOENT:
      return Fail("could not inspect profile");
    case ELOOP:
      return Fail("profile file must not be a symlink");
    case ENXIO:  // a socket, or a device without a driver
    case ENODEV:
      return Fail("profile path is not a regular file");
    default: {
      // A refused open (another owner's private file, say): the trust checks
      // on the path itself name the cause when there is one.
      struct stat st;
      // The path is only examined, not opened, so a file the caller may not read can still be
      // judged. A root-owned private file read by another user gets the owner message. A file that
      // passes every rule, such as the reader's own mode-0000 file, falls through to "could not
      // read profile".
      if (::lstat(path.c_str(), &st) == 0) {
        if (Status s = validateAgentProfileFileTrust(st); !s) return Fail(s.error());
      }
      return Fail("could not read profile");
    }
  }
}

// The decoded profile file. A null value counts as an absent key; a value of
// any other wrong type makes the file invalid.
struct ProfileFile {
  // Left empty when the key is absent or null. readAgentProfileFile accepts an empty handle as "no
  // claim".
  std::string handle;
  std::string agent_secret;
  std::string base_url;
};

bool DecodeProfileFile(const std::string& data, ProfileFile* out) {
  OrderedJSON doc = ParseOrderedJSON(data);
  if (doc.is_discarded()) return false;
  // A document that is just null decodes to all-empty fields. The file then fails later with
  // "missing agent secret" rather than "invalid profile json".
  if (doc.is_null()) return true;  // a null document is an object without keys
  if (!doc.is_object()) return false;
  // The && stops at the first field that is present with a non-string type, and the whole decode
  // then fails.
  return ReadJSONField(doc, "handle", out->handle) &&
         ReadJSONField(doc, "agent_secret", out->agent_secret) &&
         ReadJSONField(doc, "base_url", out->base_url);
}

// The names in dir other than directories, in no particular order; a link is
// listed whatever it points at. Any failure is returned with its errno.
Result<std::vector<std::string>> ListNonDirectories(const std::string& dir) {
  return ReadDirectoryNames(
      dir,
      {.skipFolders = true, .noFollow = true, .words = {.stream = "fdopendir", .read = "readdir"}});
}

}  // namespace

bool isAgentProfileEntryError(const ProfileReloadError& error) {
  return error.Code == kInvalidAgentProfileCode || error.Code == kDuplicateAgentProfileCode;
}

// Returns true at the first code that is not INVALID_AGENT_PROFILE or DUPLICATE_AGENT_PROFILE. An
// empty list gives false.
bool HasFatalProfileReloadError(const std::vector<ProfileReloadError>& errors) {
  for (const ProfileReloadError& err : errors) {
    if (!isAgentProfileEntryError(err)) return true;
  }
  return false;
}

OrderedJSON ToJSON(const ProfileReloadError& error) {
  OrderedJSON out = OrderedJSON::object();
  out["code"] = error.Code;
  out["message"] = error.Message;
  if (!error.Profile.empty()) out["profile"] = error.Profile;
  if (!error.Bot.empty()) out["bot"] = error.Bot;
  return out;
}

std::string FormatProfileReloadErrors(const std::vector<ProfileReloadError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    const ProfileReloadError& e = errors[i];
    if (i > 0) out += ' ';
    out += "{Code:" + e.Code + " Message:" + e.Message + " Profile:" + e.Profile +
           " Bot:" + e.Bot + "}";
  }
  return out + "]";
}

bool isProfileHandle(std::string_view handle) {
  return MatchesWhole(Patterns().profileHandlePattern, handle);
}

ProfileReloadError agentProfileLoadError(std::string_view code, std::string_view message,
                                         std::string_view handle) {
  ProfileReloadError e;
  e.Code = code;
  e.Message = message;
  // A file name such as "Bad_Name" or an empty stem is never echoed into Profile, so an error
  // carries only names that have the handle form.
  if (isProfileHandle(handle)) e.Profile = handle;
  return e;
}

std::string resolveDefaultBaseURL(std::string_view base_url) {
  std::string value(base_url);
  // The environment is consulted only when the argument is empty. Trimming happens afterwards:
  // with VANTLE_BASE_URL set, an argument of "/" stays non-empty here, trims to "", and yields
  // kDefaultBaseURL, not the environment value.
  if (value.empty()) {
    if (const char* env = std::getenv("VANTLE_BASE_URL"); env != nullptr) value = env;
  }
  value = TrimOneSlash(value);
  if (value.empty()) value = kDefaultBaseURL;
  return value;
}

std::string AgentProfilesDir(const Paths& paths) { return JoinPath(paths.Home, "agents"); }

Status validateAgentDirectoryTrust(std::string_view dir) {
  std::string path(dir);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT is kept as an errno error so that LoadAgentProfiles can treat an absent directory as
    // "no profiles". Every other lstat failure becomes a fixed text.
    if (errno == ENOENT) return Fail(Error::Errno(ENOENT, "lstat", path));
    return Fail("could not inspect agent profiles directory");
  }
  if (S_ISLNK(st.st_mode)) return Fail("agent profiles directory must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return Fail("agent profiles path is not a directory");
  if (Status s = validateCurrentUserOwner(st, "agent profiles directory"); !s) return s;
  if ((st.st_mode & kAnyWritable) != 0) {
    return Fail("agent profiles directory must not be group- or world-writable");
  }
  return Ok();
}

// st comes from fstat in readAgentProfileFile and from lstat in OpenProfileFile's fallback; only
// the latter can show a link. The checks run in order, and the first failure names the message: a
// group-readable file that also has two links reports "must be private".
Status validateAgentProfileFileTrust(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Fail("profile file must not be a symlink");
  if (!S_ISREG(st.st_mode)) return Fail("profile path is not a regular file");
  if (Status s = validateCurrentUserOwner(st, "profile file"); !s) return s;
  if ((st.st_mode & kGroupOrOther) != 0) return Fail("profile file must be private");
  // A credential file with a second name could be read or replaced through a
  // path that none of these checks looked at.
  if (st.st_nlink != 1) return Fail("profile file must not be hard-linked");
  return Ok();
}

Result<AgentProfile> readAgentProfileFile(std::string_view path_arg, std::string_view handle,
                                          std::string_view default_base_url) {
  // A bad name is rejected before any file is opened.
  if (!isProfileHandle(handle)) return Fail("invalid profile handle");
  std::string path(path_arg);

  Result<UniqueFd> fd = OpenProfileFile(path);
  if (!fd) return Fail(fd.error());
  struct stat st;
  // Every check runs on the descriptor already open, so the file checked is the file read, even if
  // the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return Fail("could not inspect profile");
  if (Status s = validateAgentProfileFileTrust(st); !s) return Fail(s.error());

  // Content is read only after the trust rules pass, and the descriptor is closed before decoding.
  Result<std::string> data = ReadAll(fd->get());
  if (!data) return Fail("could not read profile");
  fd->reset();

  ProfileFile file;
  if (!DecodeProfileFile(*data, &file)) return Fail("invalid profile json");
  // The handle key is optional. When present, it must equal the file-name handle exactly.
  if (!file.handle.empty() && file.handle != handle) return Fail("profile handle mismatch");
  // An absent or null secret decodes to "", which fails this prefix test too. That is why "no
  // secret" and "secret without prefix" share one message.
  if (!file.agent_secret.starts_with(BuildSecretPrefixes().agent_secret)) {
    return Fail("missing agent secret");
  }

  std::string base_url = TrimOneSlash(file.base_url);
  if (base_url.empty()) base_url = default_base_url;
  if (base_url.empty()) base_url = kDefaultBaseURL;

  Result<std::string> abs = AbsolutePath(path);
  if (!abs) return Fail("invalid profile path");

  AgentProfile profile;
  profile.Handle = handle;
  profile.AgentSecret = std::move(file.agent_secret);
  profile.BaseURL = std::move(base_url);
  profile.Path = std::move(*abs);
  return profile;
}

AgentProfileLoad LoadAgentProfiles(std::string_view default_base_url, const Paths& paths) {
  AgentProfileLoad out;
  const std::string dir = AgentProfilesDir(paths);
  if (Status s = validateAgentDirectoryTrust(dir); !s) {
    // An absent agents directory is not an error: the load is simply empty.
    if (s.error().IsErrno(ENOENT)) return out;
    out.Errors.push_back(agentProfileLoadError(kUntrustedAgentsDirCode, s.error().message(), ""));
    return out;
  }

  Result<std::vector<std::string>> names = ListNonDirectories(dir);
  if (!names) {
    // The directory can vanish between the trust check and the listing; that case is treated like
    // an absent directory.
    if (names.error().IsErrno(ENOENT)) return out;
    out.Errors.push_back(
        agentProfileLoadError(kReadAgentsDirFailedCode, "could not read agent profiles", ""));
    return out;
  }
  // Sorting fixes the order of the reported errors and decides which of two names that fold to the
  // same handle is kept.
  std::sort(names->begin(), names->end());

  std::set<std::string> seen;
  for (const std::string& name : *names) {
    // Names not ending in ".json" are skipped without an error. ".json" itself gives an empty
    // handle, which readAgentProfileFile rejects.
    if (!name.ends_with(".json")) continue;
    // 5 is the length of ".json".
    std::string handle = name.substr(0, name.size() - 5);
    Result<AgentProfile> profile =
        readAgentProfileFile(JoinPath(dir, name), handle, default_base_url);
    if (!profile) {
      out.Errors.push_back(
          agentProfileLoadError(kInvalidAgentProfileCode, profile.error().message(), handle));
      continue;
    }
    // Duplicates are judged case-insensitively, and only after a successful read, so a broken file
    // never claims a handle. The first name in sorted order keeps the handle; each later match
    // gets DUPLICATE_AGENT_PROFILE.
    if (!seen.insert(ASCIILower(handle)).second) {
      out.Errors.push_back(
          agentProfileLoadError(kDuplicateAgentProfileCode, "duplicate agent profile", handle));
      continue;
    }
    out.Profiles.emplace(handle, std::move(*profile));
  }
  return out;
}

Status ensureTrustedPrivateDir(std::string_view dir_arg, std::string_view label_arg) {
  const std::string dir = CleanPath(dir_arg);
  const std::string label(label_arg);
  // The parent is checked before anything is created, so no directory is made under an untrusted
  // parent.
  if (Status s = validateTrustedSearchPathDir(DirName(dir), label + " parent"); !s) return s;

  struct stat st;
  int rc = ::lstat(dir.c_str(), &st);
  // Only a missing directory is created. An existing one keeps its mode and is only checked, so a
  // 0755 home stays 0755.
  if (rc != 0 && errno == ENOENT) {
    int made;
    do {
      made = ::mkdir(dir.c_str(), 0700);
    } while (made != 0 && errno == EINTR);
    if (made == 0) {
      // Set the mode through a descriptor of the directory just made, so that
      // nothing swapped in under its name meanwhile has its mode changed.
      UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return Fail(Error::Errno(errno, "open", dir));
      if (::fchmod(fd.get(), 0700) != 0) return Fail(Error::Errno(errno, "chmod", dir));
    } else if (errno != EEXIST) {
      return Fail(Error::Errno(errno, "mkdir", dir));
    }
    rc = ::lstat(dir.c_str(), &st);
  }
  // This also covers the case where the directory was made but the re-lstat still fails.
  if (rc != 0) return Fail("could not inspect " + label);
  if (S_ISLNK(st.st_mode)) return Fail(label + " must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return Fail(label + " is not a directory");
  if (Status s = validateCurrentUserOwner(st, label); !s) return s;
  if ((st.st_mode & kAnyWritable) != 0)
    return Fail(label + " must not be group- or world-writable");
  return Ok();
}

// The home goes first because the agents directory's parent check examines the home. Only the
// directories are made; the profile file itself is neither created nor checked.
Result<std::string> ValidateAgentProfileWriteTarget(std::string_view handle, const Paths& paths) {
  if (!isProfileHandle(handle)) return Fail("invalid profile handle");
  const std::string home = CleanPath(paths.Home);
  if (Status s = ensureTrustedPrivateDir(home, "vantle home"); !s) return Fail(s.error());
  const std::string agents = JoinPath(home, "agents");
  if (Status s = ensureTrustedPrivateDir(agents, "agent profiles directory"); !s) {
    return Fail(s.error());
  }
  return JoinPath(agents, std::string(handle) + ".json");
}

}  // namespace vantle::bus
