// Lexical path operations with the semantics of slash-separated Unix paths:
// nothing here touches the file system or resolves symbolic links.
#ifndef VANTLE_BASE_FILEPATH_H_
#define VANTLE_BASE_FILEPATH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// The shortest path equivalent to path by purely lexical processing: repeated
// slashes become one, "." elements go, ".." removes the element before it (and
// is dropped right after the root), a trailing slash is dropped. "" gives ".".
std::string CleanPath(std::string_view path);
// Joins a and b with one slash and cleans the result; an empty side is ignored.
std::string JoinPath(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("/a/b" -> "/a", "a" -> ".", "/" -> "/").
std::string DirName(std::string_view path);
// The last element after trailing slashes are removed ("" -> ".", "/" -> "/").
std::string BaseName(std::string_view path);
// A relative path that lexically joined to base gives target; nullopt when it
// cannot be made (one absolute and the other relative, or base reaches above
// target through "..").
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// The elements of text between its slashes, empty ones included: "a//b/"
// gives "a", "", "b", "".
std::vector<std::string> SplitSlash(std::string_view text);
inline bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace vantle

#endif  // VANTLE_BASE_FILEPATH_H_
