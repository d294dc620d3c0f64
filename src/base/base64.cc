/*
 * Wraps OpenSSL's EVP block routines: the URL-safe form is the standard output with padding
 * dropped and two characters swapped, and decoding first requires whole 4-character groups.
 */
#include "base/base64.h"

#include <openssl/evp.h>

namespace vantle {

std::string Base64StdEncode(std::string_view bytes) {
  // Four characters per 3-byte group rounded up, plus one for the terminating NUL EVP_EncodeBlock
  // writes; 5 bytes give 8 + 1, then trimmed to n.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64StdEncode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Each 4-character group decodes to at most 3 bytes.
  std::string out(3 * (text.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes; take them back off.
  if (!text.empty() && text.back() == '=') --len;
  // For "QQ==" n is 3 and both checks apply, leaving 1 byte.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace vantle
