// The listing of a directory's entries, by path or through an open
// descriptor: names and kinds, "." and ".." left out, every failure of
// opening or reading it returned with its errno.
#ifndef VANTLE_BASE_DIR_LIST_H_
#define VANTLE_BASE_DIR_LIST_H_

#include <dirent.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vantle {

// One entry of a directory as it was read.
struct DirEntry {
  std::string name;
  // The kind as a DT_ value (DT_DIR, DT_REG, DT_LNK, ...), never following a
  // link. Where the directory gives no kind, it is learnt by an fstatat that
  // does not follow links; DT_UNKNOWN only when that failed.
  unsigned char type = DT_UNKNOWN;
  // The errno of that failed fstatat (ENOENT: the entry is gone); 0 otherwise.
  int typeErrno = 0;
};

// The words that begin the listing's errors, "WORD DIR: reason", one for each
// step that can fail.
struct DirListWords {
  std::string_view open = "open";       // opening the directory by its path
  std::string_view duplicate = "open";  // duplicating the descriptor given
  std::string_view stream = "open";     // the directory stream over the descriptor
  std::string_view read = "read";       // reading the entries
};

// How to list a directory.
struct DirListOptions {
  // In byte order of the names; otherwise in the order read.
  bool sorted = false;
  // Leaves out the entries that are directories (a link to one stays).
  bool skipFolders = false;
  // By path: a directory that is itself a link is not opened (ENOTDIR).
  bool noFollow = false;
  // By path: a missing directory lists as empty instead of failing.
  bool missingIsEmpty = false;
  DirListWords words;
};

// The entries of the directory at dir, as options say. A failed open, stream
// or read is an errno error worded by options.words; a read cut short by an
// error returns no entries.
Result<std::vector<DirEntry>> ListDirectory(const std::string& dir,
                                            const DirListOptions& options = {});

// The same for the directory open at dirFd (named dir in errors), read
// through a duplicate of the descriptor, which stays open and owned by the
// caller. noFollow and missingIsEmpty do not apply.
Result<std::vector<DirEntry>> ListDirectoryAt(int dirFd, const std::string& dir,
                                              const DirListOptions& options = {});

// The names alone of ListDirectory(dir, options).
Result<std::vector<std::string>> ReadDirectoryNames(const std::string& dir,
                                                    const DirListOptions& options = {});

// The directory dir, opened without following a link, and the names in it
// (listed at once, in the order read); a missing directory gives no
// descriptor and no names. Errors read "open DIR: ..." or "read DIR: ...".
Result<std::pair<UniqueFd, std::vector<std::string>>> ListDirectoryNoFollow(const std::string& dir);

}  // namespace vantle

#endif  // VANTLE_BASE_DIR_LIST_H_
