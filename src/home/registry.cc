/*
 * Loads the bot registry kept as registry.json in a Kestrune home, checking the file itself and
 * then each bot entry before a bot is accepted. LoadKestruneRegistry drives the path.
 * ReadRegistryFile checks the file by path, opens it without following a link and checks the
 * descriptor again. DecodeKestruneRegistry turns the bytes into entries. Each entry then passes
 * validateRegistryBotShape, duplicate checks on lower-cased name and handle, and a match of its
 * resolved credential path against the loaded profiles. Problems are collected as errors rather
 * than stopping the load, and the ToJSON overloads write entries back, leaving out default
 * optional fields.
 */
#include "home/registry.h"

#include <date/tz.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/secret.h"
#include "base/trusted_path.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"
#include "home/bot_name.h"
#include "home/paths.h"

namespace vantle::bus {

namespace {

// Counted in characters by CharCount, not bytes, so a display name within the limit may take more
// than 100 bytes.
constexpr size_t kMaxDisplayNameChars = 100;
// Measured in bytes with size(), unlike the display-name limit.
constexpr size_t kMaxAgentIDBytes = 128;

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; the literal alone would end at the NUL and
  // match only "\r\n".
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ---- UTF-8 text helpers (white space as Unicode defines it) ----

// The length of the UTF-8 character at text[i]; 1 for an invalid byte.
size_t CharLen(std::string_view text, size_t i) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  // The lead byte picks the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
  // gives 4. Anything else, such as a stray continuation byte, gives 1; e.g. 0xE2 >> 4 == 0xE
  // gives 3.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of text counts as one invalid byte, so callers always advance by
  // at least one.
  if (i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    // Every following byte must be a continuation byte 10xxxxxx; otherwise only the lead byte is
    // consumed and the next byte is read on its own.
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The byte length of the white-space character at text[i], or 0.
size_t SpaceLen(std::string_view text, size_t i) {
  size_t width = 1;
  // Returns the decoded width only when the character is white space; 0 tells Fields the byte
  // starts or continues a field.
  return IsUnicodeSpace(DecodeRune(text.substr(i), width)) ? width : 0;
}

// The runs of non-white-space characters of text.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  // start is npos between fields and the byte index of the current field's first character inside
  // one.
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    // White space closes any open field, so "  a  b " gives just "a" and "b", never empty fields.
    if (size_t sp = SpaceLen(text, i); sp > 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += sp;
    } else {
      if (start == std::string_view::npos) start = i;
      // Non-space characters advance by CharLen so a multi-byte character is never split.
      i += CharLen(text, i);
    }
  }
  // Closes a field that runs to the end of text.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool IsBlank(std::string_view text) { return TrimUnicodeSpace(text).empty(); }

// Characters (code points; an invalid byte counts as one).
size_t CharCount(std::string_view text) {
  size_t n = 0;
  // "é" is two bytes but counts as 1; a lone 0xFF byte also counts as 1.
  for (size_t i = 0; i < text.size(); i += CharLen(text, i)) ++n;
  return n;
}

// Empty pieces are kept: "a//b" gives "a", "", "b" and "" gives one empty piece, so callers can
// reject empty segments.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// ---- decoding: null counts as absent, any other wrong type fails ----

// A JSON integer that fits a long long; booleans, fractions and larger
// numbers fail.
bool DecodeInt64(const OrderedJSON& obj, const char* key, long long* out) {
  auto it = obj.find(key);
  // An absent or null key succeeds and leaves *out untouched, keeping the field's default.
  if (it == obj.end() || it->is_null()) return true;
  // An unsigned value above the long long maximum, such as 2^63, fails rather than wrapping to a
  // negative number.
  if (it->is_number_unsigned()) {
    auto u = it->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
    *out = static_cast<long long>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->get<long long>();
  return true;
}

// Fields are read in order and the first that fails to decode fails the whole reference.
bool DecodeBrainRef(const OrderedJSON& j, BotBrainRef* out) {
  if (!j.is_object()) return false;
  return ReadJSONField(j, "workspace_id", out->WorkspaceID) &&
         ReadJSONField(j, "owner_agent_id", out->OwnerAgentID) &&
         ReadJSONField(j, "bot_agent_id", out->BotAgentID) &&
         ReadJSONField(j, "container_id", out->ContainerID) &&
         ReadJSONField(j, "root_folder_id", out->RootFolderID) &&
         ReadJSONField(j, "relative_path", out->RelativePath) &&
         DecodeInt64(j, "setup_generation", &out->SetupGeneration);
}

bool DecodeManagedSession(const OrderedJSON& j, ManagedSessionSetting* out) {
  if (!j.is_object()) return false;
  return ReadJSONField(j, "enabled", out->Enabled) && ReadJSONField(j, "runtime", out->Runtime) &&
         ReadJSONField(j, "timezone", out->Timezone);
}

bool DecodeEntry(const OrderedJSON& j, BotRegistryEntry* out) {
  // A null array element decodes to a default entry instead of failing the document.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (!ReadJSONField(j, "name", out->Name) || !ReadJSONField(j, "display_name", out->DisplayName) ||
      !ReadJSONField(j, "handle", out->Handle) ||
      !ReadJSONField(j, "credential_profile", out->CredentialProfile)) {
    return false;
  }
  // A null brain_ref leaves BrainRef unset, which ToJSON then leaves out on writing.
  if (auto it = j.find("brain_ref"); it != j.end() && !it->is_null()) {
    BotBrainRef ref;
    if (!DecodeBrainRef(*it, &ref)) return false;
    out->BrainRef = std::move(ref);
  }
  // Decoded in place, so an absent or null managed_session keeps the defaults (disabled, empty
  // runtime).
  if (auto it = j.find("managed_session"); it != j.end() && !it->is_null()) {
    if (!DecodeManagedSession(*it, &out->ManagedSession)) return false;
  }
  return true;
}

// The trust rules of registry.json shared by the check by path and the check
// of the opened file.
Status RegistryStatTrust(const struct stat& st) {
  // Only a stat taken with lstat can show a link; for the fstat of the opened descriptor this
  // check never fires.
  if (S_ISLNK(st.st_mode)) return Fail("kestrune registry must not be a symlink");
  if (!S_ISREG(st.st_mode)) return Fail("kestrune registry is not a regular file");
  if (Status s = validateCurrentUserOwner(st, "kestrune registry"); !s) return s;
  // Any bit of kAnyWritable set in the mode rejects the file.
  if ((st.st_mode & kAnyWritable) != 0) {
    return Fail("kestrune registry must not be group- or world-writable");
  }
  return Ok();
}

// How reading registry.json ended when it did not give bytes.
enum class RegistryRead { kAbsent, kUntrusted, kFailed };

// text holds the message for kUntrusted only; the other kinds leave it empty and
// LoadKestruneRegistry supplies their text.
struct RegistryReadFailure {
  RegistryRead kind;
  std::string text;
};

// Checks registry.json by path, then opens it once without following a link
// or blocking and checks the descriptor again, so a file swapped in between
// is never read.
std::expected<std::string, RegistryReadFailure> ReadRegistryFile(const std::string& path) {
  // ENOENT from the path check means no registry, which is not an error; any other failure keeps
  // its trust message.
  if (Status s = validateRegistryFileTrust(path); !s) {
    if (s.error().IsErrno(ENOENT))
      return std::unexpected(RegistryReadFailure{RegistryRead::kAbsent, ""});
    return std::unexpected(RegistryReadFailure{RegistryRead::kUntrusted, s.error().message()});
  }
  int raw;
  do {
    // O_NOFOLLOW makes open fail with ELOOP if a link was put in place after the path check, and
    // O_NONBLOCK keeps a special file from blocking the open.
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) {
    switch (errno) {
      case ENOENT:
        return std::unexpected(RegistryReadFailure{RegistryRead::kAbsent, ""});
      case ELOOP:
        return std::unexpected(RegistryReadFailure{RegistryRead::kUntrusted,
                                                   "kestrune registry must not be a symlink"});
      // ENXIO and ENODEV come from opening a special file such as a socket or device node.
      case ENXIO:
      case ENODEV:
        return std::unexpected(RegistryReadFailure{RegistryRead::kUntrusted,
                                                   "kestrune registry is not a regular file"});
      default:
        return std::unexpected(RegistryReadFailure{RegistryRead::kFailed, ""});
    }
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        RegistryReadFailure{RegistryRead::kUntrusted, "could not inspect kestrune registry"});
  }
  // The same trust rules run on the opened descriptor, so the bytes read come from the file that
  // passed, not one swapped in by path.
  if (Status s = RegistryStatTrust(st); !s) {
    return std::unexpected(RegistryReadFailure{RegistryRead::kUntrusted, s.error().message()});
  }
  Result<std::string> data = ReadAll(fd.get());
  if (!data) return std::unexpected(RegistryReadFailure{RegistryRead::kFailed, ""});
  return std::move(*data);
}

// An empty ID is blank and so fails; an ID must also fit 128 bytes, stay on one line and hold
// nothing containsSecretValue flags.
bool IsAgentIDValid(std::string_view id) {
  return !IsBlank(id) && id.size() <= kMaxAgentIDBytes && !HasLineBreakOrNul(id) &&
         !containsSecretValue(id);
}

}  // namespace

// Empty agent IDs and a zero SetupGeneration are left out; DecodeBrainRef reads their absence back
// as the same defaults.
OrderedJSON ToJSON(const BotBrainRef& ref) {
  OrderedJSON out = OrderedJSON::object();
  out["workspace_id"] = ref.WorkspaceID;
  if (!ref.OwnerAgentID.empty()) out["owner_agent_id"] = ref.OwnerAgentID;
  if (!ref.BotAgentID.empty()) out["bot_agent_id"] = ref.BotAgentID;
  out["container_id"] = ref.ContainerID;
  out["root_folder_id"] = ref.RootFolderID;
  out["relative_path"] = ref.RelativePath;
  if (ref.SetupGeneration != 0) out["setup_generation"] = ref.SetupGeneration;
  return out;
}

OrderedJSON ToJSON(const ManagedSessionSetting& setting) {
  OrderedJSON out = OrderedJSON::object();
  out["enabled"] = setting.Enabled;
  out["runtime"] = setting.Runtime;
  if (!setting.Timezone.empty()) out["timezone"] = setting.Timezone;
  return out;
}

OrderedJSON ToJSON(const BotRegistryEntry& entry) {
  OrderedJSON out = OrderedJSON::object();
  out["name"] = entry.Name;
  if (!entry.DisplayName.empty()) out["display_name"] = entry.DisplayName;
  out["handle"] = entry.Handle;
  out["credential_profile"] = entry.CredentialProfile;
  if (entry.BrainRef) out["brain_ref"] = ToJSON(*entry.BrainRef);
  // managed_session is always written, even when disabled.
  out["managed_session"] = ToJSON(entry.ManagedSession);
  return out;
}

Result<std::vector<BotRegistryEntry>> DecodeKestruneRegistry(std::string_view data) {
  constexpr const char* kInvalid = "invalid kestrune registry json";
  constexpr const char* kNotArray = "kestrune registry bots must be an array";
  OrderedJSON doc = ParseOrderedJSON(data);
  // is_discarded marks text that failed to parse.
  if (doc.is_discarded()) return Fail(kInvalid);
  // A null document, or a missing or null "bots", gets the array message; any other wrong type
  // gets the generic one.
  if (doc.is_null()) return Fail(kNotArray);  // a null document has no bots
  if (!doc.is_object()) return Fail(kInvalid);
  auto bots = doc.find("bots");
  if (bots == doc.end() || bots->is_null()) return Fail(kNotArray);
  if (!bots->is_array()) return Fail(kInvalid);
  std::vector<BotRegistryEntry> entries;
  entries.reserve(bots->size());
  for (const OrderedJSON& item : *bots) {
    BotRegistryEntry entry;
    // One bad element fails the whole document, not just that entry.
    if (!DecodeEntry(item, &entry)) return Fail(kInvalid);
    entries.push_back(std::move(entry));
  }
  return entries;
}

ProfileReloadError registryProfileLoadError(std::string_view code, std::string_view message,
                                            std::string_view name, std::string_view handle) {
  ProfileReloadError e = agentProfileLoadError(code, message, handle);
  // The handle is passed on to agentProfileLoadError; the name is attached only when it passes
  // isBotName.
  if (isBotName(name)) e.Bot = name;
  return e;
}

bool isKnownTimeZone(std::string_view name) {
  try {
    // locate_zone throws for an unknown name, and any exception from it counts as unknown.
    date::locate_zone(std::string(name));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Status validateRegistryBotShape(const BotRegistryEntry& entry) {
  // Rules run in order and the first failure's text is returned.
  if (!isBotName(entry.Name)) return Fail("invalid bot name");
  // A blank display name passes; a non-blank one is limited in characters and must be single-line
  // and secret-free.
  if (!IsBlank(entry.DisplayName) &&
      (CharCount(entry.DisplayName) > kMaxDisplayNameChars ||
       HasLineBreakOrNul(entry.DisplayName) || containsSecretValue(entry.DisplayName))) {
    return Fail("invalid bot display name");
  }
  if (!isProfileHandle(entry.Handle)) return Fail("invalid bot handle");
  if (entry.BrainRef) {
    if (Status s = validateBotBrainRef(entry.Handle, entry.Name, *entry.BrainRef); !s) return s;
  }
  const ManagedSessionSetting& session = entry.ManagedSession;
  // A disabled session skips the runtime and timezone rules, so bad values there pass while
  // disabled.
  if (!session.Enabled) return Ok();
  // An empty runtime passes here; LoadKestruneRegistry fills in "claude" for enabled sessions.
  if (!session.Runtime.empty() && session.Runtime != "claude" && session.Runtime != "codex") {
    return Fail("invalid managed session runtime");
  }
  // The zone lookup runs only for single-line text that holds no secret-like value.
  if (!IsBlank(session.Timezone) &&
      (HasLineBreakOrNul(session.Timezone) || containsSecretValue(session.Timezone) ||
       !isKnownTimeZone(session.Timezone))) {
    return Fail("invalid managed session timezone");
  }
  return Ok();
}

Status validateBotBrainRef(std::string_view handle, std::string_view name, const BotBrainRef& ref) {
  // SetupGeneration must be positive, so a present brain_ref whose setup_generation was absent (0)
  // fails.
  if (IsBlank(ref.WorkspaceID) || IsBlank(ref.ContainerID) || IsBlank(ref.RootFolderID) ||
      !IsAgentIDValid(ref.OwnerAgentID) || !IsAgentIDValid(ref.BotAgentID) ||
      ref.SetupGeneration <= 0) {
    return Fail("invalid brain reference");
  }

  // Surrounding white space is trimmed before the checks, so only the trimmed text must be well
  // formed.
  std::string_view rel = TrimUnicodeSpace(ref.RelativePath);
  // rel must already equal its cleaned form; starts_with("..") also rejects a first segment such
  // as "..x".
  if (CleanPath(rel) != rel || rel == "." || IsAbsPath(rel) || rel.starts_with("..") ||
      rel.find("://") != std::string_view::npos || HasLineBreakOrNul(rel)) {
    return Fail("invalid brain reference path");
  }
  std::vector<std::string_view> parts = Split(rel, '/');
  // Exactly four segments: "Kestrune/acme/helper/brain" splits into "Kestrune", "acme", "helper",
  // "brain".
  if (parts.size() != 4 || parts[0] != "Kestrune" || parts[1].empty() || parts[2].empty() ||
      parts[3] != "brain") {
    return Fail("invalid brain reference path");
  }

  size_t dot = handle.find('.');
  // The second segment must equal the handle before its first dot and the third the bot name,
  // exactly. Handle "acme.helper" with name "helper" matches the example above; a handle without a
  // dot fails.
  if (dot == std::string_view::npos || parts[1] != handle.substr(0, dot) || parts[2] != name) {
    return Fail("brain reference path does not match bot identity");
  }
  return Ok();
}

std::string NormalizeBotDisplayNameForRegistry(std::string_view text) {
  std::string out;
  // Runs of white space collapse to one blank: "  Ada\t  Bot\n" gives "Ada Bot". Line breaks are
  // white space and vanish here.
  for (std::string_view field : Fields(text)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  // NUL is not white space and survives Fields, so it is checked here; blank input also yields "",
  // so "" covers both blank and rejected.
  if (out.empty() || CharCount(out) > kMaxDisplayNameChars || out.find('\0') != std::string::npos ||
      containsSecretValue(out)) {
    return "";
  }
  return out;
}

bool isSafeRegistryCredentialPath(std::string_view text) {
  if (!isSafePathString(text) || text.find("://") != std::string_view::npos) return false;
  // Absolute and home-relative forms are accepted without cleaning; resolveRegistryPath cleans
  // them later.
  if (IsAbsPath(text) || text == "~" || text.starts_with("~/")) return true;
  std::string cleaned = CleanPath(text);
  // A relative value must stay inside its base: "a/../b" cleans to "b" and passes, "a/../../b"
  // cleans to "../b" and fails.
  return cleaned != "." && cleaned != ".." && !cleaned.starts_with("../");
}

Result<std::string> resolveRegistryPath(std::string_view kestrune_home, std::string_view value) {
  if (!isSafeRegistryCredentialPath(value)) return Fail("invalid path");
  std::string path;
  if (value == "~" || value.starts_with("~/")) {
    Result<std::string> expanded = expandHome(value);
    if (!expanded) return Fail(expanded.error());
    path = std::move(*expanded);
  } else if (IsAbsPath(value)) {
    path = std::string(value);
  } else {
    // A relative value is cleaned and joined under the home, so "profiles/a.json" lands inside
    // kestrune_home.
    path = JoinPath(kestrune_home, CleanPath(value));
  }
  // Cleaned so the result compares equal to the profile Path keys in LoadKestruneRegistry.
  if (IsAbsPath(path)) return CleanPath(path);
  // Only reached with an empty home: against the working directory.
  return expandHome(path);
}

std::string KestruneRegistryPath(std::string_view kestrune_home) {
  return JoinPath(kestrune_home, "registry.json");
}

Status validateKestruneHomeTrust(std::string_view kestrune_home) {
  std::string home(kestrune_home);
  struct stat st;
  // lstat so a link at the home path is itself rejected instead of followed.
  if (::lstat(home.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail("could not inspect kestrune home");
  }
  if (S_ISLNK(st.st_mode)) return Fail("kestrune home must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return Fail("kestrune home is not a directory");
  if ((st.st_mode & kAnyWritable) != 0) {
    return Fail("kestrune home must not be group- or world-writable");
  }
  return validateCurrentUserOwner(st, "kestrune home");
}

Status validateRegistryFileTrust(std::string_view path_arg) {
  std::string path(path_arg);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOENT is kept as an errno error so callers can tell an absent file from an untrusted one
    // with IsErrno; other lstat failures lose their errno.
    if (errno == ENOENT) return Fail(Error::Errno(ENOENT, "lstat", path));
    return Fail("could not inspect kestrune registry");
  }
  return RegistryStatTrust(st);
}

KestruneRegistryLoad LoadKestruneRegistry(std::string_view kestrune_home,
                                          const std::map<std::string, AgentProfile>& profiles) {
  KestruneRegistryLoad out;
  // Without a home there is no registry to read (and never one relative to
  // the working directory).
  if (kestrune_home.empty()) return out;
  // Document-level errors carry no bot name and no handle.
  auto load_error = [&out](std::string_view code, std::string_view message) {
    out.Errors.push_back(agentProfileLoadError(code, message, ""));
  };

  auto data = ReadRegistryFile(KestruneRegistryPath(kestrune_home));
  if (!data) {
    switch (data.error().kind) {
      // A missing registry adds no error and leaves Bots empty.
      case RegistryRead::kAbsent:
        break;
      case RegistryRead::kUntrusted:
        load_error(kUntrustedKestruneRegistryCode, data.error().text);
        break;
      case RegistryRead::kFailed:
        load_error(kReadKestruneRegistryFailedCode, "could not read kestrune registry");
        break;
    }
    return out;
  }
  Result<std::vector<BotRegistryEntry>> entries = DecodeKestruneRegistry(*data);
  if (!entries) {
    load_error(kInvalidKestruneRegistryCode, entries.error().message());
    return out;
  }

  std::map<std::string, const AgentProfile*> by_path;
  // Profiles are indexed by Path for lookup of resolved credential paths; when two profiles share
  // a Path, emplace keeps the first in handle order.
  for (const auto& [handle, profile] : profiles) by_path.emplace(profile.Path, &profile);

  // Keys are lower-cased with ASCIILower, so "Helper" and "helper" collide; only ASCII letters
  // fold.
  std::set<std::string> names_taken;
  std::set<std::string> handles_taken;
  for (BotRegistryEntry& entry : *entries) {
    auto entry_error = [&](std::string_view code, std::string_view message) {
      out.Errors.push_back(registryProfileLoadError(code, message, entry.Name, entry.Handle));
    };
    if (Status s = validateRegistryBotShape(entry); !s) {
      entry_error(kInvalidBotCode, s.error().message());
      continue;
    }
    std::string name_key = ASCIILower(entry.Name);
    std::string handle_key = ASCIILower(entry.Handle);
    // Only accepted entries mark a name or handle taken, so an entry that failed earlier does not
    // block a later one with the same name.
    if (names_taken.contains(name_key)) {
      entry_error(kDuplicateBotNameCode, "duplicate bot name");
      continue;
    }
    if (handles_taken.contains(handle_key)) {
      entry_error(kDuplicateBotHandleCode, "duplicate bot handle");
      continue;
    }
    Result<std::string> path = resolveRegistryPath(kestrune_home, entry.CredentialProfile);
    if (!path) {
      entry_error(kInvalidCredentialProfileCode, "invalid credential profile");
      continue;
    }
    // Exact match of the cleaned path against profile paths.
    auto profile = by_path.find(*path);
    if (profile == by_path.end()) {
      entry_error(kMissingCredentialProfileCode, "credential profile not loaded");
      continue;
    }
    // Handles are compared exactly here, unlike the case-folded duplicate check.
    if (profile->second->Handle != entry.Handle) {
      entry_error(kHandleMismatchCode, "credential profile handle mismatch");
      continue;
    }
    // An enabled session with no runtime defaults to "claude".
    if (entry.ManagedSession.Enabled && entry.ManagedSession.Runtime.empty()) {
      entry.ManagedSession.Runtime = "claude";
    }
    names_taken.insert(std::move(name_key));
    handles_taken.insert(std::move(handle_key));
    entry.CredentialPath = std::move(*path);
    // The name is copied first because entry is moved into the map in the same call; names_taken
    // ensures the key is not already present.
    std::string name = entry.Name;
    out.Bots.emplace(std::move(name), std::move(entry));
  }
  return out;
}

Result<std::string> ValidateKestruneRegistryWriteTarget(std::string_view kestrune_home) {
  Result<std::string> home = ResolveKestruneHome(kestrune_home);
  if (!home) return Fail(home.error());
  // The home's parent directory must pass the trusted-directory check before the home itself is
  // checked.
  if (Status s = validateTrustedSearchPathDir(DirName(*home), "kestrune home parent"); !s) {
    return Fail(s.error());
  }
  if (Status s = validateKestruneHomeTrust(*home); !s) return Fail(s.error());
  if (Status s = validateRegistryFileTrust(KestruneRegistryPath(*home)); !s) {
    // A missing registry passes; any other trust failure of an existing file stops the write.
    if (!s.error().IsErrno(ENOENT)) return Fail(s.error());
  }
  return std::move(*home);
}

}  // namespace vantle::bus
