// File helpers of library sync: JSON read and private JSON write, atomic
// replacement of a file (or none when its bytes would not change), file
// counts of a folder, short stable hashes and the JSON string escape used to
// build request bodies.
#ifndef VANTLE_SYNC_SYNC_FILES_H_
#define VANTLE_SYNC_SYNC_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/unique_fd.h"

namespace vantle::sync {

// Reads the whole file at path (links followed) and decodes it as one JSON
// value. A read error is returned unchanged (a missing file answers
// IsErrno(ENOENT)); text that is not one JSON document fails with
// "decode PATH: invalid JSON".
Result<SortedJSON> readJSON(const std::string& path);
// readJSON, then a value that is not an object fails with
// "decode PATH: not a JSON object".
Result<SortedJSON> readJSONObject(const std::string& path);
// The same read keeping the document's key order, for fixed records.
Result<OrderedJSON> readOrderedJSONObject(const std::string& path);

// Writes value privately: the parent folders are created (0700), the value is
// encoded indented by two spaces with one newline after it, and written with
// atomicWriteFile at mode 0600. An OrderedJSON keeps its key order (fixed
// records); a SortedJSON comes out with its keys ascending (tables such as the
// root marker and the docs manifest).
Status writeJSON0600(const std::string& path, const OrderedJSON& value);
Status writeJSON0600(const std::string& path, const SortedJSON& value);
// writeJSON0600, unless path already holds exactly those bytes
// (keepIfUnchanged with mode 0600).
Status writeJSON0600IfChanged(const std::string& path, const OrderedJSON& value);
Status writeJSON0600IfChanged(const std::string& path, const SortedJSON& value);

// Replaces the file at path with data: creates the parent folders (0700);
// creates ".<name>.<random decimal>.tmp" beside it exclusively (0600); writes
// the data, sets its mode to mode and closes it; renames it over path; then
// sets path's mode to mode once more and returns that result. A failure while
// writing or renaming removes the temporary file. Nothing is flushed to
// stable storage, and the old file is never written into.
Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);

// A file of the user read whole: the open descriptor, its status and bytes.
struct ownFileContent {
  UniqueFd fd;
  struct stat info {};
  std::string data;
};
// The file at path, opened without following a link and without blocking
// (a FIFO in its place cannot hang the reader), when it is a regular file of
// the effective user with one link and of expectedSize bytes, read whole;
// nullopt otherwise (missing, a link, not a regular file, another owner's, a
// second link, unreadable, or of another size, found by the opened file's
// status before anything is read, or while it is read). At most expectedSize
// + 1 bytes are ever read.
std::optional<ownFileContent> readOwnFile(const std::string& path, size_t expectedSize);
// readOwnFile for a file whose exact size is not known in advance: any size
// up to maxSize is read; a larger file is nullopt, unread.
std::optional<ownFileContent> readOwnFileUpTo(const std::string& path, size_t maxSize);

// Whether path already holds exactly data as readOwnFile finds it; when it
// does, its mode is set to mode if it has another (a failure of that is
// returned). Anything else is false: the caller writes the file.
Result<bool> keepIfUnchanged(const std::string& path, std::string_view data, mode_t mode);
// atomicWriteFile, unless keepIfUnchanged finds data already there: a file
// whose bytes would not change is left in place (same inode and times).
Status atomicWriteFileIfChanged(const std::string& path, std::string_view data, mode_t mode);

// Writes data into the file at path in place (no temporary file): created
// with mode 0600 when missing, else truncated and rewritten keeping its mode.
// For small status files that readers take whole.
Status writeFileInPlace(const std::string& path, std::string_view data);

// The number of entries of dir that are not folders (a link counts as what it
// is, not what it points to) and whose names end in ".json", respectively
// ".md" (case-sensitive); 0 when dir cannot be read.
int countMetadataFiles(const std::string& dir);
int countMarkdownFiles(const std::string& dir);

// The first 8 lower-case hex digits of the SHA-256 of text.
std::string shortStableSuffix(std::string_view text);

// The extension of path: from the last "." of its last element to the end;
// empty when that element has no ".". ("a/b.c/d" has none; "a/.md" is ".md".)
std::string_view pathExtension(std::string_view path);

// text encoded as a JSON string without the enclosing quotes, with the
// escaping of the program's JSON writer (EncodeJSON): "<", ">", "&", U+2028
// and U+2029 escaped, each invalid UTF-8 byte replaced by U+FFFD.
std::string jsonEscape(std::string_view text);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_SYNC_FILES_H_
