/*
 * Backs Environment with either the live process environment, read afresh on each call, or a
 * private map filled once by Fixed. restArgs drops the leading command word from an argument list.
 */
#include "cmd/command_env.h"

#include <cstdlib>

extern char** environ;

namespace vantle::cmd {

Environment Environment::Process() { return Environment(); }

Environment Environment::Fixed(std::map<std::string, std::string> vars) {
  Environment env;
  env.process_ = false;
  // The map arrives by value, so each value is moved into vars_ rather than copied a second time.
  for (auto& [name, value] : vars) env.vars_.emplace(name, std::move(value));
  return env;
}

std::string Environment::Get(std::string_view name) const {
  if (process_) {
    // std::getenv needs a NUL-terminated name, so the string_view is copied into a std::string
    // first.
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  }
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  if (process_) {
    // Walks environ up to its null terminator; the check on environ itself stops a process with no
    // environment array from being dereferenced.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
    return entries;
  }
  for (const auto& [name, value] : vars_) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<std::string> restArgs(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return std::vector<std::string>(args.begin() + 1, args.end());
}

}  // namespace vantle::cmd
