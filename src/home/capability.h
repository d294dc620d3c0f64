// Capability tokens and the owner capability file.
#ifndef VANTLE_HOME_CAPABILITY_H_
#define VANTLE_HOME_CAPABILITY_H_

#include <string>

#include "base/error.h"
#include "home/paths.h"

namespace vantle::bus {

// The label that names owner.cap in every refusal of the private open.
inline constexpr char kOwnerCapabilityLabel[] = "owner capability file";

// A new capability token: "cap_" and the unpadded URL-safe Base64 of 32 random
// bytes (47 characters); the random source's error when it fails.
Result<std::string> generateCapabilityToken();

// The outcome of EnsureOwnerCapability.
struct OwnerCapabilityFile {
  std::string path;      // paths.OwnerCapability
  bool created = false;  // true when a new token was written
};

// Creates the base directories, then keeps a readable owner.cap that holds a
// token (setting it to 0600) or writes a new token when the file is missing,
// larger than 1,024 bytes or malformed. A file the private open refuses is
// never touched: the refusal is returned.
Result<OwnerCapabilityFile> EnsureOwnerCapability(const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_HOME_CAPABILITY_H_
