// Measures a full library sync pass against the in-process fake service, for
// libraries of 1,000 and 10,000 documents (of one body size) that it
// generates: on a fresh home and root one pass fills the mirror; then a pass
// with nothing changed at the service, and a pass after 1% of the documents
// changed, are each timed several times.
//
// Each figure is printed beside its floor, measured in the same run right
// after each timed pass, doing only the work such a pass cannot avoid:
//   - no change: fetching (and decoding) the snapshot, plus one lstat of
//     every projection file;
//   - 1% changed: the same, plus a GET (decoded) of each changed document,
//     all over one kept connection, as the pass sends them.
// The aim is a pass within 3x of its floor. Beside it, the same floor with
// every projection file read and hashed instead of looked at: a pass cannot
// find a file unchanged with less. Per size it also prints the
// pass's CPU time (its own thread, and the process with the fake's serving),
// the fake's request count and what the pass wrote under the root and under
// sync/.
//
// It prints its figures and checks nothing.
//
// Usage: vantle_sync_bench [documents...]   (default 1000 10000)
// Homes and roots live under VANTLE_BENCH_TMPDIR, else the build tree.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
using vantle::bench::percentile;

namespace {

namespace fs = std::filesystem;
namespace vs = vantle::sync;
using SteadyClock = std::chrono::steady_clock;

constexpr char kBenchKey[] = "vsk.bench";
// The body size of every generated document.
constexpr size_t kBodyBytes = 2048;
// One document in this many changes before a changed pass.
constexpr int kChangedEvery = 100;
// Uncounted passes (each with its floor) before the timed ones.
constexpr int kWarmUps = 3;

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

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A body of exactly kBodyBytes for document i in its version-th form.
std::string benchBody(int i, int version = 1) {
  std::string body =
      "# Document " + std::to_string(i) + " (version " + std::to_string(version) + ")\n\n";
  const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  while (body.size() + line.size() <= kBodyBytes) body += line;
  body.append(kBodyBytes - body.size(), '.');
  return body;
}

// The bytes of the regular files below dir modified at or after since, and
// their number.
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

// The figures of one kind of pass at one size: medians over the repeats.
struct passFigures {
  double wall = 0;
  double threadCPU = 0;
  double processCPU = 0;
  double requests = 0;
  double floor = 0;          // the whole floor
  double floorSnapshot = 0;  // its snapshot fetch
  double floorLstat = 0;     // its lstats
  double floorGets = 0;      // its GETs of changed documents
  double readHash = 0;       // reading and hashing every projection file instead
  writtenBytes root;         // written under the root by the last pass
  writtenBytes state;        // written under sync/ by the last pass
};

// One size's library, home and client.
struct benchLibrary {
  int documents = 0;
  std::string dir, home, root;
  std::unique_ptr<vantle::testing::FakeLibrarySync> api;
  std::shared_ptr<const vs::SyncHTTPClient> client;
  vs::SyncOptions options;
  std::vector<std::string> slugs;
  std::vector<std::string> projectionFiles;  // every .md under the root after the fill
  std::vector<int> versions;                 // of each document's body
};

bool setUp(int documents, benchLibrary& lib) {
  lib.documents = documents;
  lib.dir = makeBenchDir("sync-bench");
  if (lib.dir.empty()) return false;
  lib.home = lib.dir + "/home";
  lib.root = lib.dir + "/root";
  lib.api = std::make_unique<vantle::testing::FakeLibrarySync>(
      vantle::testing::FakeLibrarySync::Options{.APIKey = kBenchKey});
  lib.api->SetSections({{.ID = "my-files", .Label = "My Files"}});
  std::vector<vantle::SortedJSON> rows;
  rows.reserve(static_cast<size_t>(documents));
  for (int i = 1; i <= documents; ++i) {
    const std::string slug = "doc-" + std::to_string(i);
    const std::string body = benchBody(i);
    lib.api->PutDocument(
        {.Slug = slug, .Title = "Document " + std::to_string(i), .Markdown = body});
    rows.push_back(vantle::testing::FakeLibrarySync::DocumentRow("vi_" + slug, "my-files",
                                                                 "Document " + std::to_string(i),
                                                                 slug, 1, vantle::Sha256Hex(body)));
    lib.slugs.push_back(slug);
    lib.versions.push_back(1);
  }
  lib.api->SetRows(std::move(rows));

  const vantle::bus::Paths paths = *vantle::bus::ResolvePaths(lib.home);
  vs::Config config{.Version = 1,
                    .BaseURL = lib.api->BaseURL(),
                    .Root = lib.root,
                    .Scope = std::string(vs::kLibrarySyncScope),
                    .ConfigGeneration = 1,
                    .ConfiguredAt = *vantle::ParseRFC3339("2026-01-01T00:00:00Z")};
  if (!vs::writeJSON0600(vs::configPath(paths), vs::configJSON(config)) ||
      !vs::writeJSON0600(vs::credentialsPath(paths),
                         vs::credentialsJSON({.Version = 1, .APIKey = kBenchKey}))) {
    std::fprintf(stderr, "cannot write the sync configuration under %s\n", lib.home.c_str());
    return false;
  }
  lib.client = std::make_shared<const vs::SyncHTTPClient>(
      std::make_shared<const vantle::HTTPClient>(lib.api->ClientSettings()),
      vs::kSyncPassRequestLimit);
  lib.options.Home = lib.home;
  lib.options.HTTPClient = lib.client;
  return true;
}

// The floor of a pass: the snapshot fetched and decoded, one lstat per
// projection file, and a GET of each of changed over one kept connection.
bool measureFloor(const benchLibrary& lib, const std::vector<std::string>& changed,
                  passFigures& sample) {
  const vantle::Context ctx = vantle::Context::Background();
  const std::string base = lib.api->BaseURL();
  auto start = SteadyClock::now();
  vantle::Result<vs::snapshotResponse> snapshot =
      vs::fetchSnapshot(ctx, *lib.client, base, kBenchKey);
  sample.floorSnapshot = secondsSince(start);
  if (!snapshot || snapshot->Rows.size() != static_cast<size_t>(lib.documents)) {
    std::fprintf(stderr, "the floor's snapshot fetch failed\n");
    return false;
  }
  start = SteadyClock::now();
  size_t present = 0;
  for (const std::string& file : lib.projectionFiles) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) ++present;
  }
  sample.floorLstat = secondsSince(start);
  if (present != lib.projectionFiles.size()) {
    std::fprintf(stderr, "the floor's lstat missed %zu files\n",
                 lib.projectionFiles.size() - present);
    return false;
  }
  start = SteadyClock::now();
  const vs::SyncHTTPClient kept = lib.client->withConnectionReuse();
  for (const std::string& slug : changed) {
    if (!vs::fetchProjection(ctx, kept, base, kBenchKey, slug)) {
      std::fprintf(stderr, "the floor's GET of %s failed\n", slug.c_str());
      return false;
    }
  }
  sample.floorGets = secondsSince(start);
  sample.floor = sample.floorSnapshot + sample.floorLstat + sample.floorGets;

  // What finding every file unchanged takes beyond a look at it: its bytes
  // read and hashed.
  start = SteadyClock::now();
  std::uintmax_t sink = 0;
  for (const std::string& file : lib.projectionFiles) {
    vantle::Result<std::string> data = vantle::ReadWholeFile(file);
    if (data) sink += vantle::Sha256(*data)[0];
  }
  sample.readHash = secondsSince(start);
  if (sink == 1) std::fprintf(stderr, " ");  // keeps the hashing from being optimised away
  return true;
}

// Times repeats passes, each after prepare() (which names the documents it
// changed), each followed by its floor; the medians go to out. kWarmUps more
// passes and floors go first and are not counted: they warm the caches and
// the allocator, whose first rounds of large blocks come fresh from the
// kernel (several times slower, for pass and floor alike).
bool timePasses(benchLibrary& lib, int repeats,
                const std::function<std::vector<std::string>()>& prepare, passFigures& out) {
  std::vector<passFigures> samples;
  const vantle::Context ctx = vantle::Context::Background();
  for (int r = 0; r < kWarmUps + repeats; ++r) {
    const std::vector<std::string> changed = prepare();
    passFigures sample;
    const size_t before = lib.api->Requests().size();
    const timespec fileStart = fileClockNow();
    const double t0 = threadCPUSeconds(), p0 = processCPUSeconds();
    const auto start = SteadyClock::now();
    vantle::Result<vs::OnceResult> pass = vs::Once(ctx, lib.options);
    sample.wall = secondsSince(start);
    sample.threadCPU = threadCPUSeconds() - t0;
    sample.processCPU = processCPUSeconds() - p0;
    if (!pass) {
      std::fprintf(stderr, "a timed pass failed: %s\n", pass.error().message().c_str());
      return false;
    }
    if (pass->DocumentsWritten != lib.documents) {
      std::fprintf(stderr, "a timed pass counted %lld documents, not %d\n",
                   static_cast<long long>(pass->DocumentsWritten), lib.documents);
      return false;
    }
    sample.requests = static_cast<double>(lib.api->Requests().size() - before);
    sample.root = bytesWrittenSince(lib.root, fileStart);
    sample.state = bytesWrittenSince(lib.home + "/sync", fileStart);
    if (!measureFloor(lib, changed, sample)) return false;
    if (r >= kWarmUps) samples.push_back(sample);
  }
  auto median = [&samples](double passFigures::*field) {
    std::vector<double> v;
    for (const passFigures& s : samples) v.push_back(s.*field);
    return percentile(v, 0.5);
  };
  out.wall = median(&passFigures::wall);
  out.threadCPU = median(&passFigures::threadCPU);
  out.processCPU = median(&passFigures::processCPU);
  out.requests = median(&passFigures::requests);
  out.floor = median(&passFigures::floor);
  out.floorSnapshot = median(&passFigures::floorSnapshot);
  out.floorLstat = median(&passFigures::floorLstat);
  out.floorGets = median(&passFigures::floorGets);
  out.readHash = median(&passFigures::readHash);
  out.root = samples.back().root;
  out.state = samples.back().state;
  return true;
}

double ms(double seconds) { return seconds * 1000.0; }

void printPass(const char* title, const char* floorName, const passFigures& f) {
  std::printf("  %s\n", title);
  std::printf(
      "    pass    wall %9.1f ms   CPU %9.1f ms (pass thread), %9.1f ms (process, fake "
      "included)\n",
      ms(f.wall), ms(f.threadCPU), ms(f.processCPU));
  std::printf("    floor   wall %9.1f ms   (%s: snapshot %.1f ms, lstat %.1f ms", ms(f.floor),
              floorName, ms(f.floorSnapshot), ms(f.floorLstat));
  if (f.floorGets > 0) std::printf(", GETs %.1f ms", ms(f.floorGets));
  std::printf(")\n");
  std::printf("    pass / floor %6.2fx   (aim: at most 3x)\n", f.wall / f.floor);
  const double withReads = f.floor - f.floorLstat + f.readHash;
  std::printf(
      "    floor with each file read and hashed instead of lstat (what finding it unchanged "
      "needs): %.1f ms; pass / that %.2fx\n",
      ms(withReads), f.wall / withReads);
  std::printf(
      "    requests %7.0f per pass; written: %ju bytes in %ju files under the root, %ju "
      "bytes in %ju files under sync/\n",
      f.requests, f.root.bytes, f.root.files, f.state.bytes, f.state.files);
}

bool runSize(int documents) {
  benchLibrary lib;
  if (!setUp(documents, lib)) return false;
  const int repeats = documents <= 1000 ? 5 : 3;
  const vantle::Context ctx = vantle::Context::Background();

  const auto fillStart = SteadyClock::now();
  vantle::Result<vs::OnceResult> fill = vs::Once(ctx, lib.options);
  const double fillSeconds = secondsSince(fillStart);
  if (!fill) {
    std::fprintf(stderr, "the first pass failed: %s\n", fill.error().message().c_str());
    return false;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(lib.root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".md") lib.projectionFiles.push_back(it->path().string());
  }

  passFigures unchanged;
  if (!timePasses(
          lib, repeats, [] { return std::vector<std::string>(); }, unchanged)) {
    return false;
  }

  const int changedCount = std::max(1, documents / kChangedEvery);
  passFigures changed;
  auto changeSome = [&lib, changedCount] {
    std::vector<std::string> slugs;
    for (int k = 0; k < changedCount; ++k) {
      const int i = k * kChangedEvery;  // documents 1, 101, 201, ...
      lib.api->ChangeDocument(lib.slugs[i], benchBody(i + 1, ++lib.versions[i]));
      slugs.push_back(lib.slugs[i]);
    }
    return slugs;
  };
  if (!timePasses(lib, repeats, changeSome, changed)) return false;

  std::printf(
      "%d documents (fill pass %.1f ms; each pass timed %d times after %d uncounted, "
      "medians):\n",
      documents, ms(fillSeconds), repeats, kWarmUps);
  printPass("nothing changed", "snapshot + one lstat per file", unchanged);
  char title[96];
  std::snprintf(title, sizeof title, "%d documents (1%%) changed", changedCount);
  printPass(title, "snapshot + one lstat per file + their GETs", changed);
  std::printf("\n");
  std::fflush(stdout);

  lib.api->Stop();
  fs::remove_all(lib.dir, ec);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vantle::InitHTTPClientLibrary();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};

  std::printf("library sync: full passes over a mirrored library, against the in-process fake\n");
  std::printf("body size: %zu bytes per document (one size for all)\n\n", kBodyBytes);
  for (int n : sizes) {
    if (n <= 0) continue;
    if (!runSize(n)) return 1;
  }
  std::printf(
      "note: a pass finds an unchanged document current by its placement row and one read and\n"
      "hash of its file; it fetches and writes only the documents that changed, over one\n"
      "connection. The fake serves from this process, so the process CPU time includes it.\n");
  return 0;
}
