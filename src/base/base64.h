// Base64 encodings: standard (padded) and URL-safe without padding.
#ifndef VANTLE_BASE_BASE64_H_
#define VANTLE_BASE_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace vantle {

std::string Base64StdEncode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_") without "=" padding.
std::string Base64URLEncode(std::string_view bytes);
// Decodes standard padded base64; nullopt on malformed input.
std::optional<std::string> Base64StdDecode(std::string_view text);

}  // namespace vantle

#endif  // VANTLE_BASE_BASE64_H_
