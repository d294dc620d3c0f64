/*
 * Derives a per-home service label. The home path is canonicalized with realpath, falling back to
 * the nearest resolvable ancestor for paths not yet created. The result is hashed with SHA-256,
 * and twelve hex digits are kept after the build's prefix.
 */
#include "service/service_label.h"

#include <stdlib.h>

#include <memory>
#include <optional>

#include "base/build_settings.h"
#include "base/filepath.h"
#include "base/sha256.h"

namespace vantle::service {
namespace {

// The hex digits of the home's digest that the label keeps.
constexpr size_t kLabelDigestDigits = 12;

// path with every link resolved; nothing when some element cannot be.
std::optional<std::string> resolveLinks(const std::string& path) {
  // realpath allocates the result, which is owned here and released with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return CleanPath(resolved.get());
}

}  // namespace

std::string canonicalLaunchdHome(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  if (std::optional<std::string> resolved = resolveLinks(cleaned)) return *resolved;
  std::string ancestor = cleaned;
  while (true) {
    std::string parent = DirName(ancestor);
    // The root was reached with nothing resolved, so the cleaned path stands as it is.
    if (parent == ancestor) return cleaned;
    ancestor = std::move(parent);
    std::optional<std::string> resolved = resolveLinks(ancestor);
    if (!resolved) continue;
    // For cleaned /t/link/new/home where /t/link resolves to /r/real, rest is new/home and the
    // result is /r/real/new/home.
    std::optional<std::string> rest = RelPath(ancestor, cleaned);
    if (!rest || *rest == ".") return *resolved;
    return JoinPath(*resolved, *rest);
  }
}

std::string launchdLabelForHome(std::string_view home) {
  return std::string(kServiceLabelPrefix) + "." +
         Sha256Hex(canonicalLaunchdHome(home)).substr(0, kLabelDigestDigits);
}

}  // namespace vantle::service
