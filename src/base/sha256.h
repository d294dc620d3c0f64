// SHA-256 digests, for names and fingerprints derived from content.
#ifndef VANTLE_BASE_SHA256_H_
#define VANTLE_BASE_SHA256_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantle {

// The SHA-256 digest of bytes.
std::array<std::uint8_t, 32> Sha256(std::string_view bytes);
// The same digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vantle

#endif  // VANTLE_BASE_SHA256_H_
