// A private scratch directory for one test, removed when the test ends.
#ifndef VANTLE_TESTING_TEMP_DIR_H_
#define VANTLE_TESTING_TEMP_DIR_H_

#include <string>

namespace vantle::testing {

// Creates a fresh directory of mode 0700 under $VANTLE_TEST_TMPDIR (the build
// tree; never /tmp, whose world-writable bit the trust checks look at).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to path with the given mode, replacing any file; aborts the test
// binary on failure (a broken fixture, not a finding).
void WriteFileOrDie(const std::string& path, const std::string& bytes, int mode = 0600);
// Reads a whole file; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_TEMP_DIR_H_
