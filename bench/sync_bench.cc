// Measures a full library sync pass when nothing changed at the service, for
// libraries of 100, 1,000 and (by hand) 10,000 documents that the in-process
// fake service generates, all of one body size. On a fresh home and root one
// pass fills the mirror; then the no-change pass is timed (repeated at the
// small sizes). Per size it prints the wall time and CPU time of one pass,
// the fake's request count, the bytes of the files the pass wrote under the
// root and under sync/, and the cost per document; then how the cost grows
// from 100 to 1,000 and from 1,000 to 10,000 beside the tenfold size.
//
// Beside them two floors measured in the same run: as many projection GETs
// through the same client, decoded but not written, and the SHA-256 of the
// mirrored bytes. A no-change pass fetches and rewrites every projection
// (no conditional request), so its cost should grow linearly, set by one GET
// per document.
//
// The fake runs in this process: the process CPU time includes its serving;
// the pass's own thread CPU time is printed beside it. It prints its figures
// and checks nothing.
//
// Usage: vantle_sync_bench [documents...]   (default 100 1000; add 10000 by hand)
// Homes and roots live under VANTLE_BENCH_TMPDIR, else the build tree.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "bench/bench_util.h"
#include "home/paths.h"
#include "net/http_client.h"
#include "sync/full_pass.h"
#include "sync/library_requests.h"
#include "sync/sync_config.h"
#include "sync/sync_files.h"
#include "sync/sync_http.h"
#include "testing/fake_library_sync.h"

using vantle::bench::makeBenchDir;

namespace {

namespace fs = std::filesystem;
namespace vs = vantle::sync;
using SteadyClock = std::chrono::steady_clock;

constexpr char kBenchKey[] = "vsk.bench";
// The body size of every generated document.
constexpr size_t kBodyBytes = 2048;

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// A body of exactly kBodyBytes for document i.
std::string benchBody(int i) {
  std::string body = "# Document " + std::to_string(i) + "\n\n";
  const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  while (body.size() + line.size() <= kBodyBytes) body += line;
  body.append(kBodyBytes - body.size(), '.');
  return body;
}

// The bytes of the regular files below dir modified at or after since
// (nanoseconds of the file system clock), and their number.
struct writtenBytes {
  std::uintmax_t bytes = 0;
  std::uintmax_t files = 0;
};
writtenBytes bytesWrittenSince(const std::string& dir, const timespec& since) {
  writtenBytes out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool after = st.st_mtim.tv_sec > since.tv_sec ||
                       (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec);
    if (!after) continue;
    out.bytes += static_cast<std::uintmax_t>(st.st_size);
    ++out.files;
  }
  return out;
}

timespec fileClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// The figures of one size.
struct sizeFigures {
  int documents = 0;
  int repeats = 0;
  double fillSeconds = 0;
  double wallSeconds = 0;        // one no-change pass, mean
  double threadCPUSeconds = 0;   // the pass's own thread
  double processCPUSeconds = 0;  // the process, fake included
  double requests = 0;           // fake requests per pass
  writtenBytes root;             // files written under the root by the last pass
  writtenBytes state;            // files written under sync/ by the last pass
  double getFloorSeconds = 0;    // as many bare projection GETs
  double hashFloorSeconds = 0;   // SHA-256 over the mirrored bytes
  std::uintmax_t mirroredBytes = 0;
};

bool runSize(int documents, sizeFigures& out) {
  out.documents = documents;
  out.repeats = documents <= 100 ? 5 : documents <= 1000 ? 3 : 1;
  const std::string dir = makeBenchDir("sync-bench");
  if (dir.empty()) return false;
  const std::string home = dir + "/home";
  const std::string root = dir + "/root";

  vantle::testing::FakeLibrarySync api({.APIKey = kBenchKey});
  api.SetSections({{.ID = "my-files", .Label = "My Files"}});
  std::vector<vantle::SortedJSON> rows;
  std::vector<std::string> slugs;
  rows.reserve(static_cast<size_t>(documents));
  for (int i = 1; i <= documents; ++i) {
    const std::string slug = "doc-" + std::to_string(i);
    const std::string body = benchBody(i);
    api.PutDocument({.Slug = slug, .Title = "Document " + std::to_string(i), .Markdown = body});
    rows.push_back(vantle::testing::FakeLibrarySync::DocumentRow("vi_" + slug, "my-files",
                                                                 "Document " + std::to_string(i),
                                                                 slug, 1, vantle::Sha256Hex(body)));
    slugs.push_back(slug);
  }
  api.SetRows(std::move(rows));

  const vantle::bus::Paths paths = *vantle::bus::ResolvePaths(home);
  vs::Config config{.Version = 1,
                    .BaseURL = api.BaseURL(),
                    .Root = root,
                    .Scope = std::string(vs::kLibrarySyncScope),
                    .ConfigGeneration = 1,
                    .ConfiguredAt = *vantle::ParseRFC3339("2026-01-01T00:00:00Z")};
  if (!vs::writeJSON0600(vs::configPath(paths), vs::configJSON(config)) ||
      !vs::writeJSON0600(vs::credentialsPath(paths),
                         vs::credentialsJSON({.Version = 1, .APIKey = kBenchKey}))) {
    std::fprintf(stderr, "cannot write the sync configuration under %s\n", home.c_str());
    return false;
  }
  auto client = std::make_shared<const vs::SyncHTTPClient>(
      std::make_shared<const vantle::HTTPClient>(api.ClientSettings()), vs::kSyncPassRequestLimit);
  vs::SyncOptions options;
  options.Home = home;
  options.HTTPClient = client;
  const vantle::Context ctx = vantle::Context::Background();

  const auto fillStart = SteadyClock::now();
  vantle::Result<vs::OnceResult> fill = vs::Once(ctx, options);
  out.fillSeconds = std::chrono::duration<double>(SteadyClock::now() - fillStart).count();
  if (!fill) {
    std::fprintf(stderr, "the first pass failed: %s\n", fill.error().message().c_str());
    return false;
  }

  double wall = 0, threadCPU = 0, processCPU = 0;
  size_t requests = 0;
  for (int r = 0; r < out.repeats; ++r) {
    const size_t before = api.Requests().size();
    const timespec fileStart = fileClockNow();
    const double t0 = threadCPUSeconds(), p0 = processCPUSeconds();
    const auto start = SteadyClock::now();
    vantle::Result<vs::OnceResult> pass = vs::Once(ctx, options);
    wall += std::chrono::duration<double>(SteadyClock::now() - start).count();
    threadCPU += threadCPUSeconds() - t0;
    processCPU += processCPUSeconds() - p0;
    if (!pass) {
      std::fprintf(stderr, "a no-change pass failed: %s\n", pass.error().message().c_str());
      return false;
    }
    requests += api.Requests().size() - before;
    if (r == out.repeats - 1) {
      out.root = bytesWrittenSince(root, fileStart);
      out.state = bytesWrittenSince(home + "/sync", fileStart);
    }
  }
  out.wallSeconds = wall / out.repeats;
  out.threadCPUSeconds = threadCPU / out.repeats;
  out.processCPUSeconds = processCPU / out.repeats;
  out.requests = static_cast<double>(requests) / out.repeats;

  // Floor 1: the same number of projection GETs through the same client,
  // decoded, nothing written.
  const auto getStart = SteadyClock::now();
  for (const std::string& slug : slugs) {
    vantle::Result<vs::projectionResponse> got =
        vs::fetchProjection(ctx, *client, config.BaseURL, kBenchKey, slug);
    if (!got) {
      std::fprintf(stderr, "a bare GET failed: %s\n", got.error().message().c_str());
      return false;
    }
  }
  out.getFloorSeconds = std::chrono::duration<double>(SteadyClock::now() - getStart).count();

  // Floor 2: SHA-256 over every mirrored byte (read first, untimed).
  std::vector<std::string> mirrored;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".md") continue;
    vantle::Result<std::string> data = vantle::ReadWholeFile(it->path().string());
    if (data) mirrored.push_back(std::move(*data));
  }
  const auto hashStart = SteadyClock::now();
  std::uintmax_t sink = 0;
  for (const std::string& data : mirrored) {
    sink += vantle::Sha256(data)[0];
    out.mirroredBytes += data.size();
  }
  out.hashFloorSeconds = std::chrono::duration<double>(SteadyClock::now() - hashStart).count();
  if (sink == 1) std::fprintf(stderr, " ");  // keeps the hashing from being optimised away

  std::error_code removeError;
  fs::remove_all(dir, removeError);
  return true;
}

double ms(double seconds) { return seconds * 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  vantle::InitHTTPClientLibrary();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};

  std::printf("library sync: a full pass with nothing changed at the service\n");
  std::printf("body size: %zu bytes per document (one size for all)\n\n", kBodyBytes);
  std::vector<sizeFigures> all;
  for (int n : sizes) {
    if (n <= 0) continue;
    sizeFigures f;
    if (!runSize(n, f)) return 1;
    all.push_back(f);
    std::printf("%d documents (fill pass %.1f ms; no-change pass timed %d time(s)):\n", f.documents,
                ms(f.fillSeconds), f.repeats);
    std::printf(
        "  no-change pass   wall %9.1f ms   CPU %9.1f ms (pass thread), %9.1f ms "
        "(process, fake included)\n",
        ms(f.wallSeconds), ms(f.threadCPUSeconds), ms(f.processCPUSeconds));
    std::printf("  requests         %9.0f per pass (fake's count)\n", f.requests);
    std::printf(
        "  written          %9ju bytes in %ju files under the root, %ju bytes in %ju "
        "files under sync/\n",
        f.root.bytes, f.root.files, f.state.bytes, f.state.files);
    std::printf("  per document     wall %9.3f ms   CPU %9.3f ms (pass thread)\n",
                ms(f.wallSeconds) / f.documents, ms(f.threadCPUSeconds) / f.documents);
    std::printf("  floor: %d bare projection GETs   %9.1f ms (%.3f ms each)\n", f.documents,
                ms(f.getFloorSeconds), ms(f.getFloorSeconds) / f.documents);
    std::printf("  floor: SHA-256 of %ju mirrored bytes   %9.3f ms\n", f.mirroredBytes,
                ms(f.hashFloorSeconds));
    std::printf("  pass / GET floor %9.2fx\n\n", f.wallSeconds / f.getFloorSeconds);
    std::fflush(stdout);
  }

  std::printf("growth of one no-change pass (wall; tenfold size = 10.0x):\n");
  for (size_t i = 1; i < all.size(); ++i) {
    const sizeFigures& a = all[i - 1];
    const sizeFigures& b = all[i];
    const double size = static_cast<double>(b.documents) / a.documents;
    std::printf("  %d -> %d documents: pass %.2fx, GET floor %.2fx, size %.1fx\n", a.documents,
                b.documents, b.wallSeconds / a.wallSeconds, b.getFloorSeconds / a.getFloorSeconds,
                size);
  }
  std::printf(
      "\nnote: a no-change pass fetches and rewrites every projection without a conditional\n"
      "request, so its cost is expected to grow with the size, set by one GET per document\n"
      "(the path allocation sorts, n log n, aside).\n");
  return 0;
}
