/*
 * Builds a gzipped tar bundle for diagnosing the daemon and writes it to disk. buildDiagnoseBundle
 * lists the entries in a fixed order: the three daemon logs, the history database if asked for,
 * any attachments, then a system.json made by collectSystemInfo. materializeEntries then reads
 * every file-backed entry into memory and drops optional entries whose file is missing. writeTarGz
 * packs the result in memory. writeDiagnoseBundle writes the archive to the given path or to a
 * time-stamped file under the home's diagnostics directory, always with mode 0600.
 */
#include "service/diagnose_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/build_settings.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "base/workdir.h"
#include "home/profiles.h"
#include "service/build_platform.h"

namespace vantle::service {
namespace {

// Applied after sanitizing; the name is cut to this many bytes and trimmed again.
constexpr size_t kMaxAttachmentNameBytes = 80;
// What system.json says in place of a profile's base URL that holds a
// credential-like value (or the profile's own secret).
constexpr char kRedactedBaseURL[] = "[redacted]";

// Only ASCII letters, digits, '-', '.' and '_' are kept; every other byte or rune becomes '-'.
bool isAttachmentNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Trimming leading dots and dashes keeps a name from being hidden or looking like an option;
// trailing ones are removed as well.
std::string_view trimDotsAndDashes(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == '-')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == '-')) s.remove_suffix(1);
  return s;
}

// The profile's base URL as system.json reports it: without its user
// information (a password, or a token given as the user), and redacted whole
// when it holds a credential-like value or the profile's own secret.
std::string profileBaseURLForReport(const bus::AgentProfile& profile) {
  // The check against an empty AgentSecret is skipped because finding an empty string always
  // succeeds at position 0, which would redact every URL.
  if (containsSecretValue(profile.BaseURL) ||
      (!profile.AgentSecret.empty() &&
       profile.BaseURL.find(profile.AgentSecret) != std::string::npos)) {
    return kRedactedBaseURL;
  }
  return URLWithoutUserinfo(profile.BaseURL);
}

// gmtime_r gives UTC fields, so the default file name does not depend on the local time zone.
std::tm utcParts(Time t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return parts;
}

// libarchive's sink: appends every block to the string behind data.
la_ssize_t appendToString(struct archive*, void* data, const void* buffer, size_t length) {
  // Returning the full length tells libarchive the whole block was taken; the string grows with
  // each block.
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Freeing the archive also releases an archive that was never closed, so the early returns in
// writeTarGz do not leak.
struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

Error archiveError(struct archive* a, std::string_view what) {
  // archive_error_string can return null when no error text was set.
  const char* text = archive_error_string(a);
  return Error("write bundle archive: " + std::string(what) + ": " +
               (text != nullptr ? text : "unknown error"));
}

// The path of a bundle written now without --output:
// <home>/diagnostics/vantle-diagnose-YYYYMMDD-HHMMSS.tar.gz in UTC.
std::string defaultDiagnoseBundlePath(const bus::Paths& paths, Time now) {
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; the fixed-width fields
  // give a 38-byte name, well inside the 64-byte buffer.
  const std::tm t = utcParts(now);
  char name[64];
  std::snprintf(name, sizeof name, "vantle-diagnose-%04d%02d%02d-%02d%02d%02d.tar.gz",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return JoinPath(JoinPath(paths.Home, "diagnostics"), name);
}

}  // namespace

std::string sanitizeDiagnoseAttachmentName(std::string_view base) {
  // Whitespace-only input, ".", and "/" give "", for which the caller substitutes attachment.txt.
  std::string_view trimmed = TrimUnicodeSpace(base);
  if (trimmed.empty() || trimmed == "." || trimmed == "/") return "";
  std::string out;
  while (!trimmed.empty()) {
    size_t width = 1;
    // width starts at 1; a rune whose decoded width is more than one byte is replaced by a single
    // '-' and skipped whole.
    DecodeRune(trimmed, width);
    if (width == 1 && isAttachmentNameByte(trimmed[0])) {
      out += trimmed[0];
    } else {
      // For example, "my report (1).txt" becomes "my-report--1-.txt", and ".." becomes "" after
      // trimming.
      out += '-';
    }
    trimmed.remove_prefix(width);
  }
  std::string cut(trimDotsAndDashes(out));
  if (cut.size() > kMaxAttachmentNameBytes) {
    // Trimming again keeps a cut that ends in '.' or '-' from leaving that character at the end.
    cut = std::string(trimDotsAndDashes(std::string_view(cut).substr(0, kMaxAttachmentNameBytes)));
  }
  return cut;
}

Result<bundleEntry> diagnoseAttachmentEntry(std::string_view path, size_t index) {
  // The attachment is resolved to an absolute path so its source stays valid whatever the working
  // directory is when the file is read.
  Result<std::string> abs = AbsolutePath(path);
  if (!abs) return Fail(Error::Wrap("resolve include-file", abs.error()));
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    return Fail(Error::Wrap("read include-file", Error::Errno(errno, "stat", *abs)));
  }
  // stat follows symbolic links, so a link to a directory is refused as well; other kinds of file
  // pass here and fail or succeed only when read.
  if (S_ISDIR(st.st_mode)) return Fail("include-file must be a file, not a directory");
  std::string name = sanitizeDiagnoseAttachmentName(BaseName(*abs));
  if (name.empty()) name = "attachment.txt";
  // The first attachment keeps its plain name and later ones get a number starting at 02, so two
  // files named a.txt become a.txt and 02-a.txt.
  if (index >= 1) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%02zu-", index + 1);
    name = prefix + name;
  }
  // Not optional, so an attachment that vanishes before it is read fails the whole bundle.
  return bundleEntry{"attachments/" + name, *abs, std::nullopt, false};
}

Result<std::string> collectSystemInfo(bool includeHistory, const bus::Paths& paths, Time now) {
  // A profile without its own base URL reports VANTLE_BASE_URL, else the
  // built-in endpoint.
  bus::AgentProfileLoad load = bus::LoadAgentProfiles(bus::resolveDefaultBaseURL(""), paths);
  // Only the handle and the reported base URL of each profile go into the report.
  SortedJSON profiles = SortedJSON::array();
  for (const auto& [handle, profile] : load.Profiles) {
    profiles.push_back({{"handle", handle}, {"base_url", profileBaseURLForReport(profile)}});
  }
  SortedJSON errors = SortedJSON::array();
  for (const bus::ProfileReloadError& error : load.Errors) {
    errors.push_back({{"code", error.Code}, {"message", error.Message}});
  }
  struct stat st;
  // Only a missing history file counts as uninitialized; any other stat error still reports true.
  const bool storeInitialized = !(::stat(paths.History.c_str(), &st) != 0 && errno == ENOENT);

  // SortedJSON writes the keys in sorted order and EncodeJSON indents by two spaces, so the file's
  // layout does not depend on the order of these assignments.
  SortedJSON info = SortedJSON::object();
  info["collected_at"] = FormatRFC3339Seconds(now);
  info["cli_version"] = std::string(kProgramVersion);
  info["protocol_version"] = 1;
  info["toolchain_version"] = ToolchainVersion();
  info["os"] = std::string(BuildOS());
  info["arch"] = std::string(BuildArch());
  info["home"] = paths.Home;
  info["store_initialized"] = storeInitialized;
  info["include_history"] = includeHistory;
  info["profiles"] = std::move(profiles);
  info["profile_errors"] = std::move(errors);
  return EncodeJSON(info, 2);
}

// Order is kept. Entries that already have a body, or that have no source, pass through unread.
Result<std::vector<bundleEntry>> materializeEntries(std::vector<bundleEntry> entries) {
  std::vector<bundleEntry> out;
  out.reserve(entries.size());
  for (bundleEntry& entry : entries) {
    if (entry.body || entry.source.empty()) {
      out.push_back(std::move(entry));
      continue;
    }
    Result<std::string> body = ReadWholeFile(entry.source);
    if (!body) {
      // Only a missing optional file is skipped; any other read error, or a missing required file,
      // fails with "read <entry name>".
      if (entry.optional && body.error().IsErrno(ENOENT)) continue;
      return Fail(Error::Wrap("read " + entry.name, body.error()));
    }
    entry.body = std::move(*body);
    out.push_back(std::move(entry));
  }
  return out;
}

// The archive is built entirely in memory.
Result<std::string> writeTarGz(const std::vector<bundleEntry>& entries, Time packedAt) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return Fail("write bundle archive: out of memory");
  std::string out;
  // ustar headers are limited in path length; the entry names used here are short, and an
  // attachment name is capped at 80 bytes.
  if (archive_write_set_format_ustar(a.get()) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "set format"));
  }
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "add gzip filter"));
  }
  // The compressed stream ends where the data does, not padded to a block.
  if (archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "set last block"));
  }
  if (archive_write_open(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), "open"));
  }
  const std::time_t mtime = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(packedAt));
  for (const bundleEntry& entry : entries) {
    // An entry without a body is written as an empty file.
    const std::string& body = entry.body ? *entry.body : std::string();
    std::unique_ptr<struct archive_entry, EntryDeleter> header(archive_entry_new());
    if (!header) return Fail("write bundle archive: out of memory");
    archive_entry_set_pathname(header.get(), entry.name.c_str());
    archive_entry_set_filetype(header.get(), AE_IFREG);
    // Every entry is written as a private regular file owned by uid and gid 0 with the same mtime,
    // so no owner or mode on the collecting machine goes into the archive.
    archive_entry_set_perm(header.get(), 0600);
    archive_entry_set_size(header.get(), static_cast<la_int64_t>(body.size()));
    archive_entry_set_mtime(header.get(), mtime, 0);
    archive_entry_set_uid(header.get(), 0);
    archive_entry_set_gid(header.get(), 0);
    if (archive_write_header(a.get(), header.get()) != ARCHIVE_OK) {
      return Fail(archiveError(a.get(), entry.name));
    }
    size_t written = 0;
    while (written < body.size()) {
      la_ssize_t n = archive_write_data(a.get(), body.data() + written, body.size() - written);
      // A partial write continues from where it stopped; a zero or negative count fails with the
      // entry's name.
      if (n <= 0) return Fail(archiveError(a.get(), entry.name));
      written += static_cast<size_t>(n);
    }
  }
  // Only after the close has flushed the gzip stream does out hold a complete archive.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(archiveError(a.get(), "close"));
  return out;
}

Result<DiagnoseBundle> buildDiagnoseBundle(bool includeHistory,
                                           const std::vector<std::string>& includeFiles,
                                           const bus::Paths& paths, const Clock& clock) {
  // The logs are optional, so a daemon that never ran still yields a bundle.
  std::vector<bundleEntry> entries = {
      {"logs/vantled.jsonl", JoinPath(paths.Logs, "vantled.jsonl"), std::nullopt, true},
      {"logs/vantled.out.log", JoinPath(paths.Logs, "vantled.out.log"), std::nullopt, true},
      {"logs/vantled.err.log", JoinPath(paths.Logs, "vantled.err.log"), std::nullopt, true},
  };
  if (includeHistory) {
    entries.push_back({"bus/history.sqlite", paths.History, std::nullopt, true});
  }
  // Every attachment is checked before any file is read, so a bad --include-file fails early.
  for (size_t i = 0; i < includeFiles.size(); ++i) {
    Result<bundleEntry> attachment = diagnoseAttachmentEntry(includeFiles[i], i);
    if (!attachment) return Fail(attachment.error());
    entries.push_back(std::move(*attachment));
  }
  Result<std::string> system = collectSystemInfo(includeHistory, paths, clock.Now());
  if (!system) return Fail(system.error());
  // An empty source with a body set makes materializeEntries keep this entry as it is.
  entries.push_back({"system.json", "", std::move(*system), false});

  Result<std::vector<bundleEntry>> packed = materializeEntries(std::move(entries));
  if (!packed) return Fail(packed.error());
  // The clock is read again here, so the archive's mtime can be later than system.json's
  // collected_at.
  Result<std::string> archive = writeTarGz(*packed, clock.Now());
  if (!archive) return Fail(archive.error());
  // The returned entries are the ones packed, with their bodies, minus any skipped optional files.
  return DiagnoseBundle{std::move(*archive), std::move(*packed)};
}

Result<std::string> writeDiagnoseBundle(std::string_view output, std::string_view bundle,
                                        const bus::Paths& paths, Time now) {
  std::string path(output);
  // Only the default location has its directory created; an explicit output path needs an existing
  // parent.
  if (path.empty()) {
    const std::string dir = JoinPath(paths.Home, "diagnostics");
    if (Status made = MkdirAll(dir, 0700); !made) {
      return Fail(Error::Wrap("create diagnostics dir", made.error()));
    }
    // The mode is set even on a directory that already existed, without following a link in its
    // place.
    if (Status mode = SetDirModeNoFollow(dir, 0700); !mode) return Fail(mode.error());
    path = defaultDiagnoseBundlePath(paths, now);
  }
  // O_TRUNC overwrites an existing file; 0600 applies only when the file is created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::Errno(errno, "open", path));
  // A file that already stood there may have been readable by others; the
  // bundle holds logs and perhaps messages, so it is made private too.
  struct stat st;
  // Only a regular file owned by this user is changed; a failed fstat, or another owner's file, is
  // written without changing its mode.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0600) {
    if (::fchmod(fd.get(), 0600) != 0) return Fail(Error::Errno(errno, "chmod", path));
  }
  size_t written = 0;
  while (written < bundle.size()) {
    ssize_t n = ::write(fd.get(), bundle.data() + written, bundle.size() - written);
    // A write cut short by a signal is retried; a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno(errno, "write", path));
    written += static_cast<size_t>(n);
  }
  // The close is checked because a write error can first show there; the path is returned only
  // when it succeeds.
  if (Status closed = fd.Close(path); !closed) return Fail(closed.error());
  return path;
}

}  // namespace vantle::service
