/*
 * Creates and removes per-test scratch directories. Also provides whole-file write and read
 * helpers that the other fixtures build on.
 */
#include "testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantle::testing {

TempDir::TempDir() {
  const char* root = std::getenv("VANTLE_TEST_TMPDIR");
  // An unset or empty variable falls back to the build-time default directory.
  std::string base = root != nullptr && *root != '\0' ? std::string(root)
                                                      : std::string(VANTLE_TEST_DEFAULT_TMPDIR);
  std::filesystem::create_directories(base);
  std::string pattern = base + "/t.XXXXXX";
  // mkdtemp replaces the six X's in place, which is why pattern is a mutable string that then
  // becomes the path.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // The chmod sets exactly 0700, whatever mkdtemp and the umask left.
  chmod(pattern.c_str(), 0700);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give every directory an owner write bit back so tests that take it away
  // cannot leave a tree behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Any error ends the fix-up walk early. remove_all still runs, and its failure is ignored too.
    if (ec) break;
    // Symlinked directories are skipped, so chmod never reaches through a link out of the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFileOrDie(const std::string& path, const std::string& bytes, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // The stream is checked after close, so a failed flush also counts. The chmod applies the mode
  // even to a file that already existed.
  if (!out || chmod(path.c_str(), mode) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// An unreadable file leaves the stream unopened, so nothing is copied and the empty string is
// returned.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vantle::testing
