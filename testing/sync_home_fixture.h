// Library sync test homes: a Vantle home and a sync root beside it, logged in
// against the in-process fake service and, when asked, mirrored by a first
// pass; with the small file and clock helpers the sync tests share.
#ifndef VANTLE_TESTING_SYNC_HOME_FIXTURE_H_
#define VANTLE_TESTING_SYNC_HOME_FIXTURE_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "home/paths.h"
#include "sync/full_pass.h"
#include "sync/state_home.h"
#include "sync/sync_config.h"
#include "sync/sync_http.h"
#include "testing/cli_process.h"
#include "testing/fake_library_sync.h"
#include "testing/temp_dir.h"

namespace vantle::testing {

// The permission bits of path itself (lstat); 0 when it cannot be read.
mode_t ModeOf(const std::string& path);

// "ok", or the error's message.
inline std::string OutcomeOf(const Status& s) { return s ? "ok" : s.error().message(); }
template <typename T>
std::string OutcomeOf(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// A clock that starts at 2026-03-04T05:06:07Z and is one second further on at
// every reading, so journal ids, recovery names and the times of two passes
// of one test never collide. Safe for concurrent use.
class TickingClock : public Clock {
 public:
  Time Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::seconds(1);
    return now_;
  }
  // Moves the clock d further on at once.
  void Advance(std::chrono::seconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  mutable Time now_ = Start();
  static Time Start();
};

// The Markdown of "Plan", the document of the one-document library.
inline constexpr char kPlanBody[] = "# Plan\n\nFirst draft.\n";

// Has api serve the one-document library: "Plan" (vis_001, slug plan,
// revision 3, ETag "e3", body kPlanBody) in My Files and, with
// twoPlacements, again as vis_002 in Shared With Me.
void ServePlanLibrary(FakeLibrarySync& api, bool twoPlacements = false);

// A Vantle home at base/home and a sync root beside it at base/rootName, for
// the fake api (which must outlive it). Nothing is written until asked.
struct SyncHome {
  SyncHome(const std::string& base, FakeLibrarySync& fake, const std::string& rootName = "root",
           std::chrono::seconds requestLimit = sync::kSyncPassRequestLimit);

  // The configuration a login against the fake writes, without scope or
  // owner: version 1, the fake's base URL, root, generation 1, configured at
  // 2026-01-01T00:00:00Z.
  sync::Config BaseConfig() const;
  // BaseConfig with the library sync scope.
  sync::Config ScopedConfig() const;
  // Write the configuration and the credentials files (mode 0600); a failed
  // write fails the test (ASSERT: callers wrap in ASSERT_NO_FATAL_FAILURE
  // where the rest cannot go on).
  void WriteConfig(const sync::Config& config) const;
  void WriteCredentials(const sync::Credentials& credentials) const;
  // Both files: config, and credentials of version 1 holding key.
  void LogIn(const std::string& key, const sync::Config& config) const;

  // The options of a call on this home: Home and the HTTP client.
  sync::SyncOptions Options() const;
  // One full pass on the ticking clock.
  Result<sync::OnceResult> Pass() const;

  // The first column of the first row sql reads from the sync state, as text:
  // "<none>" without a row, "<null>" for NULL.
  std::string Query(const std::string& sql) const;

  // Remembers how many requests the fake has seen so far.
  void Mark() { seen = api.Requests().size(); }
  // The request lines since Mark, each with its If-None-Match in brackets
  // when it has one: "GET /docs/plan?projection=library-sync [\"e3\"]".
  std::vector<std::string> NewRequests() const;

  FakeLibrarySync& api;
  std::string home;
  std::string root;
  bus::Paths paths;
  std::shared_ptr<const sync::SyncHTTPClient> client;
  std::shared_ptr<TickingClock> clock = std::make_shared<TickingClock>();
  size_t seen = 0;
};

// A scratch folder and a fake that accepts apiKey, owned by a test home.
struct SyncHomeScratch {
  explicit SyncHomeScratch(const std::string& apiKey) : fake({.APIKey = apiKey}) {}
  TempDir tmp;
  FakeLibrarySync fake;
};

// A SyncHome in a scratch folder of its own, its fake serving the
// one-document library (ServePlanLibrary), logged in with the library sync
// scope and key, and mirrored by one full pass (a failed pass fails the
// test); Mark is set after the pass.
struct MirroredPlanHome : SyncHomeScratch, SyncHome {
  explicit MirroredPlanHome(const std::string& apiKey, bool twoPlacements = false);
  // The projection of "Plan" in My Files.
  std::string Plan() const { return root + "/My Files/Plan.md"; }
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_SYNC_HOME_FIXTURE_H_
