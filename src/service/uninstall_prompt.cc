#include "service/uninstall_prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/unicode_space.h"

namespace vantle::service {
namespace {

// The longest answer line read, its line feed included (64 KiB).
constexpr size_t kUninstallConfirmLineLimit = 64 * 1024;

}  // namespace

bool stdinIsCharacterDevice() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool confirmUninstall(std::istream& in, std::ostream& err, std::string_view home,
                      std::string_view kestruneHome) {
  err << "This will remove Vantle and Kestrune local state:\n  " << home << "\n  " << kestruneHome
      << "\nType 'uninstall' to continue: ";
  err.flush();
  std::string line;
  bool ended = false;  // a line feed was read
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(static_cast<char>(c));
    // No room left for the line feed: the answer is too long to be one.
    if (line.size() >= kUninstallConfirmLineLimit) return false;
  }
  if (!ended && (in.bad() || line.empty())) return false;
  return TrimUnicodeSpace(line) == "uninstall";
}

}  // namespace vantle::service
