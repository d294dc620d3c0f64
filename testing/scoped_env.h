// Environment changes that last for one scope of a test.
#ifndef VANTLE_TESTING_SCOPED_ENV_H_
#define VANTLE_TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace vantle::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Unsets every proxy variable for one scope, so that no proxy of the test's
// environment stands between a client and a fake service.
struct ScopedNoProxyEnv {
  ScopedEnv http{"HTTP_PROXY", std::nullopt};
  ScopedEnv https{"HTTPS_PROXY", std::nullopt};
  ScopedEnv lowerHTTP{"http_proxy", std::nullopt};
  ScopedEnv lowerHTTPS{"https_proxy", std::nullopt};
  ScopedEnv all{"ALL_PROXY", std::nullopt};
  ScopedEnv lowerAll{"all_proxy", std::nullopt};
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SCOPED_ENV_H_
