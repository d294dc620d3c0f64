// Environment changes that last for one scope of a test: a variable, the
// proxy variables, the working directory.
#ifndef VANTLE_TESTING_SCOPED_ENV_H_
#define VANTLE_TESTING_SCOPED_ENV_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

// Enters dir for one scope and comes back through a descriptor of the
// directory left, so a name too long for chdir is never needed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir)
      : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(back_, 0);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() {
    EXPECT_EQ(::fchdir(back_), 0);
    ::close(back_);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  int back_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SCOPED_ENV_H_
