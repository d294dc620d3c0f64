// What the benchmarks share: their scratch directory and the percentiles of
// their timings. Header-only.
#ifndef VANTLE_BENCH_BENCH_UTIL_H_
#define VANTLE_BENCH_BENCH_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The build tree's scratch root, set by the build.
#ifndef VANTLE_BENCH_TMPDIR
#define VANTLE_BENCH_TMPDIR "bench-tmp"
#endif

namespace vantle::bench {

// A new private (0700) directory named prefix.XXXXXX under $VANTLE_BENCH_TMPDIR,
// else under the build tree's bench-tmp, as an absolute path; "" (with the
// reason on stderr) when it cannot be made.
inline std::string makeBenchDir(const char* prefix) {
  const char* base = std::getenv("VANTLE_BENCH_TMPDIR");
  std::string root = base != nullptr && *base != '\0' ? base : VANTLE_BENCH_TMPDIR;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::string dir = std::filesystem::absolute(root).string() + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return "";
  }
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The p-th percentile (0 to 1) of v by nearest rank; 0 for no values.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace vantle::bench

#endif  // VANTLE_BENCH_BENCH_UTIL_H_
