// The diagnostics bundle of `vantle diagnose`: the daemon's logs, a summary of
// the installation (system.json), on request the message store and files of
// the user's choosing, packed in memory into one gzip-compressed tar archive
// and written under the Vantle home.
#ifndef VANTLE_SERVICE_DIAGNOSE_BUNDLE_H_
#define VANTLE_SERVICE_DIAGNOSE_BUNDLE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"

namespace vantle::service {

// One file of the bundle.
struct bundleEntry {
  std::string name;                 // its path inside the archive
  std::string source;               // the file that supplies it; "" when generated
  std::optional<std::string> body;  // its content, once read or generated
  bool optional = false;            // left out without error when source is missing
};

// A packed bundle: the compressed archive and the entries it holds, in order.
struct DiagnoseBundle {
  std::string archive;
  std::vector<bundleEntry> entries;
};

// The name of a file inside a bundle's attachments: white space trimmed, then
// every character but ASCII letters, digits, "-", "." and "_" (a byte of no
// valid UTF-8 counting as one) turned into "-", "." and "-" removed at both
// ends, cut to 80 bytes and trimmed of "." and "-" again. "" for a name that
// leaves nothing, or that is "." or "/".
std::string sanitizeDiagnoseAttachmentName(std::string_view base);

// The entry for the include-file at path, the index-th (from 0) of the list:
// "attachments/<name>", prefixed "NN-" from the second on; the source is the
// absolute path, read later. Fails with "resolve include-file: ...", "read
// include-file: ..." (it cannot be examined, links followed) or
// "include-file must be a file, not a directory".
Result<bundleEntry> diagnoseAttachmentEntry(std::string_view path, size_t index);

// system.json: a JSON object with sorted keys, indented by two blanks, with no
// trailing newline: collection time (UTC, whole seconds), versions, the build's
// os and arch, the home, whether the message store file exists, the profiles
// (handle and base_url, sorted by handle; no secret, and no URL's user
// information) and their load errors.
// The compiler that built the program is under "toolchain_version".
Result<std::string> collectSystemInfo(bool includeHistory, const bus::Paths& paths, Time now);

// The entries with every body read from its source, in order: an entry that
// has a body or no source is kept as it is; an optional entry whose source does
// not exist is left out; any other read failure fails "read <name>: <cause>".
Result<std::vector<bundleEntry>> materializeEntries(std::vector<bundleEntry> entries);

// The entries as a gzip-compressed (default level) POSIX ustar archive: each
// a regular file of mode 0600 with owner and group 0 and no owner or group
// names, modified at packedAt. Every entry must have a body.
Result<std::string> writeTarGz(const std::vector<bundleEntry>& entries, Time packedAt);

// Lists the logs, the message store (with includeHistory), the include-files
// in order and system.json, reads them and packs them with one time from
// clock. Nothing is written to disk.
Result<DiagnoseBundle> buildDiagnoseBundle(bool includeHistory,
                                           const std::vector<std::string>& includeFiles,
                                           const bus::Paths& paths, const Clock& clock);

// Writes the bundle to output when non-empty (no directory made), else to
// <home>/diagnostics/vantle-diagnose-YYYYMMDD-HHMMSS.tar.gz (now, in UTC)
// after creating the diagnostics directory (with parents) and setting it to
// 0700 ("create diagnostics dir: ..."). The file is created with mode 0600, or
// an existing regular file of the user truncated and set to 0600. Returns the
// path written.
Result<std::string> writeDiagnoseBundle(std::string_view output, std::string_view bundle,
                                        const bus::Paths& paths, Time now);

}  // namespace vantle::service

#endif  // VANTLE_SERVICE_DIAGNOSE_BUNDLE_H_
