// Bytes from the cryptographic random source.
#ifndef VANTLE_BASE_RANDOM_H_
#define VANTLE_BASE_RANDOM_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vantle {

// n bytes from OpenSSL's random generator, or its error.
Result<std::string> RandomBytes(size_t n);

}  // namespace vantle

#endif  // VANTLE_BASE_RANDOM_H_
