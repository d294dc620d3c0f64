// The projection file: a Markdown document mirrored under the sync root,
// opened by a hidden header comment (what the file is, where the document
// lives, its revision and hash) and followed by the canonical body exactly as
// received. Rendering, parsing, and the part of a file a dirty check hashes.
#ifndef VANTLE_SYNC_PROJECTION_FILE_H_
#define VANTLE_SYNC_PROJECTION_FILE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sync/library_requests.h"

namespace vantle::sync {

// The header format version written.
inline constexpr int kProjectionFormatVersion = 1;
// The first line of every projection file (followed by a line feed).
inline constexpr std::string_view kProjectionStartMarker = "<!-- vantle:projection";
// The text that closes the header comment.
inline constexpr std::string_view kProjectionEndMarker = "vantle:projection:end -->";
// How far into a file the end marker is looked for.
inline constexpr size_t kProjectionHeaderWindow = 8192;

// A header value fit for one line: CR and LF become blanks, then white space
// is trimmed from both ends.
std::string cleanProjectionHeaderValue(std::string_view value);

// The canonical URL written in the header: the projection's canonical_url
// trimmed, else base_url without trailing "/" + "/docs/" + slug; a text that
// reads as a URL is written out again without its query and fragment
// (WriteURLWithoutQuery: its path escaped as a URL writer does, a blank as
// "%20", ">" as "%3E"), one that does not (a control byte, a bad escape, ...)
// stays whole; cleaned.
std::string projectionCanonicalURL(std::string_view base_url, const projectionResponse& p);

// The header's content-sha256, which is also the hash a dirty check expects
// of the body: the projection's content_hash, cleaned, when it is 64
// lower-case hex digits; otherwise (empty, upper-case, another form) the
// SHA-256 of the Markdown, so that an untouched file always reads back as
// untouched.
std::string projectionContentSHA256(const projectionResponse& p);

// The optional header lines of row, cleaned: "section" when it is set, then
// for a "kestrune-brains" row each non-blank identity value, in their fixed
// order.
std::vector<std::string> projectionMetadataHeaderLines(const snapshotRow& row);

// The whole projection file for p and its snapshot row. No header value can
// stop the file from reading back as this projection: the end marker text
// inside a value is written with its ">" as "%3E"; and when the values would
// push the end marker past the 8192-byte window, the values longer than a
// common limit (the largest under which the header fits) are cut to it at a
// character boundary and end in "...". A header that fits is written with
// its values whole, byte for byte as cleaned.
std::string renderProjectionFile(std::string_view base_url, const projectionResponse& p,
                                 const snapshotRow& row);

// What parseProjectionFile found. Unrecognised: header empty, body the whole
// input.
struct parsedProjection {
  std::map<std::string, std::string> header;
  std::string body;
  bool recognised = false;
};

// Reads a projection file: the start marker and a line feed first, the end
// marker wholly inside the first 8192 bytes, and a valid header.
parsedProjection parseProjectionFile(std::string_view data);

// format-version "1", a slug, a decimal int64 revision (optional sign) and a
// content-sha256 of 64 lower-case hex digits.
bool isValidProjectionHeader(const std::map<std::string, std::string>& header);

// The bytes a dirty check hashes: a recognised file's body; else, when
// expected_hash is given and the file's framing is intact, the bytes after
// the end marker if they hash to it; else the whole file.
std::string projectionBodyForDirtyCheckWithExpectedHash(std::string_view data,
                                                        std::string_view expected_hash);
// The same without an expected hash: a recognised file's body, else the whole
// file.
std::string projectionBodyForDirtyCheck(std::string_view data);

// How many leading bytes of a file decide where its dirty check's bytes may
// start: the header window and the longest line break after the end marker.
inline constexpr size_t kProjectionDirtyCheckHeadBytes = kProjectionHeaderWindow + 4;

// Where the bytes a dirty check hashes may start, told by a file's first
// kProjectionDirtyCheckHeadBytes bytes (all of a shorter file), for a reader
// that hashes the file a piece at a time. recognised: a valid header, only the
// bytes from bodyStart count; framed: the end marker without a valid header,
// the bytes from bodyStart count when they hash to the expected hash, else
// the whole file; neither: the whole file (bodyStart 0). The same choice as
// projectionBodyForDirtyCheckWithExpectedHash.
struct projectionDirtyCheckStart {
  size_t bodyStart = 0;
  bool recognised = false;
  bool framed = false;
};
projectionDirtyCheckStart findProjectionDirtyCheckStart(std::string_view head);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_PROJECTION_FILE_H_
