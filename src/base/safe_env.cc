/*
 * Filters environment entries down to an allow-list for started programs. envKey and envValue
 * split an entry at its first '=', the key and value checks judge each part, and safeProcessEnv
 * applies both, keeping the first accepted entry per key. ProcessEnviron copies this process's own
 * environment as "KEY=value" strings.
 */
#include "base/safe_env.h"

#include <set>

#include "base/secret.h"

extern char** environ;

namespace vantle {

std::string_view envKey(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string_view envValue(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

bool isAllowedProcessEnvKey(std::string_view key) {
  static constexpr std::string_view kAllowed[] = {"HOME",    "LANG",      "TERM",        "USER",
                                                  "LOGNAME", "COLORTERM", "TERM_PROGRAM"};
  for (std::string_view allowed : kAllowed) {
    if (key == allowed) return true;
  }
  // Every key with the LC_ prefix passes, "LC_" alone included.
  return key.starts_with("LC_");
}

bool isSafeProcessEnvValue(std::string_view value) {
  if (value.size() > 4096) return false;
  // The explicit length 3 keeps NUL among the searched bytes; a plain literal would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return !containsSecretValue(value);
}

std::vector<std::string> safeProcessEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  // std::less<> lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> accepted;
  for (const std::string& entry : entries) {
    std::string_view key = envKey(entry);
    // Only accepted keys are recorded, so a refused value leaves its key open for a later entry.
    if (accepted.contains(key)) continue;
    if (!isAllowedProcessEnvKey(key) || !isSafeProcessEnvValue(envValue(entry))) continue;
    accepted.emplace(key);
    // Rebuilding from key and value turns an entry without '=', such as "HOME", into "HOME=".
    out.push_back(std::string(key) + "=" + std::string(envValue(entry)));
  }
  return out;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // The null check on environ covers a process with no environment array at all.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

}  // namespace vantle
