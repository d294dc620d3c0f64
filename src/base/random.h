// Bytes from the cryptographic random source.
#ifndef VANTLE_BASE_RANDOM_H_
#define VANTLE_BASE_RANDOM_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vantle {

// n bytes from the kernel's random source (getrandom on Linux, getentropy on
// macOS), or its error. Safe from any thread; needs no set-up.
Result<std::string> RandomBytes(size_t n);

}  // namespace vantle

#endif  // VANTLE_BASE_RANDOM_H_
