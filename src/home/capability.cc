/*
 * Keeps the owner capability token in owner.cap: "cap_" followed by 32 random bytes in URL-safe
 * Base64. EnsureOwnerCapability opens the file through the private open. It keeps a well-formed
 * token and tightens the file's mode; otherwise it writes a fresh token atomically.
 */
#include "home/capability.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/base64.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/unique_fd.h"

namespace vantle::bus {

Result<std::string> generateCapabilityToken() {
  Result<std::string> bytes = RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return "cap_" + Base64URLEncode(*bytes);
}

Result<OwnerCapabilityFile> EnsureOwnerCapability(const Paths& paths) {
  if (Status s = EnsureBaseDirs(paths); !s) return Fail(s.error());
  const std::string& path = paths.OwnerCapability;

  Result<UniqueFd> opened = OpenPrivateFile(paths.Home, path, kOwnerCapabilityLabel);
  if (!opened) {
    // Only a missing file is (re)created; every refusal leaves the file alone.
    if (!opened.error().IsErrno(ENOENT)) return Fail(opened.error());
  } else {
    UniqueFd fd = std::move(*opened);
    Result<std::string> text = ReadCapabilityFromReader(fd.get());
    if (text && MatchesWhole(Patterns().capabilityTokenPattern, *text)) {
      if (::fchmod(fd.get(), 0600) != 0) return Fail(Error::Errno(errno, "chmod", path));
      if (Status s = fd.Close(path); !s) return Fail(s.error());
      return OwnerCapabilityFile{path, false};
    }
    fd.reset();
    // A file that reads but fails the token pattern, or one the reader finds too large, is
    // replaced. Any other read error is returned, and the file stays as it is.
    if (!text && !text.error().Is(ErrCapabilityFileTooLarge())) return Fail(text.error());
  }

  Result<std::string> token = generateCapabilityToken();
  if (!token) return Fail(token.error());
  if (Status s = WritePrivateFileAtomic(path, *token + "\n", 0600); !s) return Fail(s.error());
  return OwnerCapabilityFile{path, true};
}

}  // namespace vantle::bus
