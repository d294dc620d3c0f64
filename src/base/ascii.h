// ASCII-only text helpers: trimming and case folding that leave every other
// byte, UTF-8 included, as it is.
#ifndef VANTLE_BASE_ASCII_H_
#define VANTLE_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace vantle {

// True for the ASCII white space " \t\n\v\f\r".
inline bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without leading and trailing ASCII white space.
inline std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// text with "A" to "Z" turned to lower case.
inline std::string ASCIILower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vantle

#endif  // VANTLE_BASE_ASCII_H_
