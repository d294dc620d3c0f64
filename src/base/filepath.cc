/*
 * Implements lexical Unix path operations on strings. SplitElements splits a path on slashes and
 * drops empty elements, CleanPath rebuilds a path from the elements it keeps, and JoinPath,
 * DirName and RelPath all normalise through CleanPath. SplitSlash keeps empty elements instead.
 */
#include "base/filepath.h"

#include <vector>

namespace vantle {
namespace {

// Repeated, leading and trailing slashes yield no element: "/a//b/" gives "a" and "b".
std::vector<std::string_view> SplitElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> kept;
  size_t leading_dotdots = 0;  // ".." elements that stay at the front of a relative path
  for (std::string_view elem : SplitElements(path)) {
    if (elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the last kept element only when that element is not itself a kept "..": in
      // "a/b/../../../c" the first two remove b and a, the third is kept, and the result is
      // "../c".
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A relative path whose elements all cancel, such as "a/..", gives ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty sides give "", not the "." that CleanPath would return.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept, so a child of the root such as "/a" yields "/" rather than "".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A lone "/" survives the trimming and is returned as it is.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::optional<std::string> RelPath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (b == t) return std::string(".");
  // A base of "." becomes empty, so it splits into no elements and counts as relative.
  if (b == ".") b.clear();
  if (IsAbsPath(b) != IsAbsPath(t)) return std::nullopt;
  std::vector<std::string_view> be = SplitElements(b);
  std::vector<std::string_view> te = SplitElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A ".." left in base past the common part would need knowledge of the
  // working directory.
  for (size_t i = common; i < be.size(); ++i) {
    // For base "../a" and target "b", no path can be given without the working directory, so the
    // result is nullopt.
    if (be[i] == "..") return std::nullopt;
  }
  std::string out;
  // One ".." is written for each base element past the common prefix, then the target's remaining
  // elements: base "/h/a" with target "/h" gives "..".
  for (size_t i = common; i < be.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? std::string(".") : out;
}

std::vector<std::string> SplitSlash(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    // Unlike SplitElements, empty text between slashes is kept, and "" gives one empty element.
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace vantle
