// Measures the local message path through the daemon's socket, each figure
// beside its floor measured in the same run:
//
// - Cycles of send (acme.sender to acme.worker), receive and ack, each request
//   over its own connection as the owner, with 1 client and with 8 concurrent
//   clients, on an almost empty store and on a history of 100,000 acked
//   messages. Floor: the same SQL statements on one SQLite connection, each
//   prepared once. They are recorded from the daemon's own store connection
//   while one cycle goes through the socket (sqlite3_trace_v2, see
//   bench/sql_replay.h), then replayed on a store of the bench's own with
//   fresh ids per cycle and a lock per step as the bus lock serialises the
//   daemon. Before timing, the recorded cycle is replayed once unchanged and
//   checked: every statement's expanded text and row count, and the rows
//   changed, must match the daemon's. The floor also does the file work the
//   daemon does per cycle, under the same lock: the send places a file of the
//   size of the message's spool file in a folder of the floor's own (a new
//   file written whole and renamed into place, no sync) and the receive
//   removes it. Also printed: the store's own functions on that store (they
//   compile their SQL on every call, and touch no file).
//   Aims: 1 client >= 1,000 cycles/s and 8 clients >= 2,000 cycles/s, each
//   within 3x of the floor's cycles/s.
// - messages.list filtered by state ("unclaimed": ten pending messages of the
//   worker) through the socket, median of many requests, at 100,000 messages
//   of history beside the same on the almost empty store. Aim: within 2x.
//   A list of the "acked" state (the first page) is printed beside it.
// - A long run of sends through the socket, one after another (enough to
//   pass many WAL checkpoints; the messages stay pending), with p50, p99 and
//   max, and the same for the floor's send statements. Checkpoints are counted from the WAL header's checkpoint
//   sequence number, read after each send. Aim: p99 free of checkpoint spikes,
//   printed as met when p99 is within 3x p50.
//
// The history is filled by SQL: one real message is sent, claimed and acked
// through the store, then its message, recipient, event and outbox rows are
// copied under new ids in a few large transactions, in the daemon's store and
// in the floor's.
//
// The daemon runs inside this process. It prints its figures and checks nothing.
//
// Usage: vantle_message_bench [cycles] [sends]   (default 2000 cycles per run,
// 5000 sends in the long run). The temporary homes live under
// VANTLE_BENCH_TMPDIR, else the build tree.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sqlite.h"
#include "bench/bench_daemon.h"
#include "bench/bench_util.h"
#include "bench/sql_replay.h"
#include "daemon/daemon_start.h"
#include "home/paths.h"
#include "store/claims.h"
#include "store/ids.h"
#include "store/local_insert.h"
#include "store/message.h"
#include "store/store.h"

using vantle::bench::makeBenchDir;
using vantle::bench::OwnerClient;
using vantle::bench::percentile;

namespace {

using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using vantle::Result;
using vantle::SortedJSON;
using vantle::Status;
namespace bus = vantle::bus;

constexpr int kConcurrentClients = 8;
constexpr int kHistoryMessages = 100000;
constexpr int kFillBatch = 25000;
constexpr int kPendingMessages = 10;
constexpr int kListRequests = 300;
constexpr std::chrono::seconds kListSeconds(3);
const char* const kSender = "acme.sender";
const char* const kWorker = "acme.worker";
const char* const kWorkerBot = "worker";
const char* const kBody = "please look at the report";

// The phases of one cycle, as the recorder marks them.
enum Phase { kSendPhase = 0, kReceivePhase = 1, kAckPhase = 2 };

// The three steps of one cycle. send stores the new message id in id; receive
// and ack act on it. Each returns false on failure.
struct Steps {
  std::function<bool(std::string& id)> send;
  std::function<bool(const std::string& id)> receive;
  std::function<bool(const std::string& id)> ack;
};

struct Figures {
  std::vector<double> send, receive, ack;  // microseconds, successful steps only
  int cycles = 0;                          // whole cycles completed
  int failures = 0;
  double wallSeconds = 0;
  double rate() const { return wallSeconds > 0 ? cycles / wallSeconds : 0.0; }
};

// cycles send-receive-ack cycles spread over clients threads, each step timed.
Figures measure(const Steps& steps, int cycles, int clients) {
  struct PerClient {
    std::vector<double> send, receive, ack;
    int cycles = 0, failures = 0;
  };
  std::vector<PerClient> per(static_cast<size_t>(clients));
  std::atomic<int> next{0};
  auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      PerClient& mine = per[static_cast<size_t>(c)];
      while (next.fetch_add(1) < cycles) {
        std::string id;
        auto t0 = SteadyClock::now();
        if (!steps.send(id)) {
          ++mine.failures;
          continue;
        }
        auto t1 = SteadyClock::now();
        mine.send.push_back(Micros(t1 - t0).count());
        if (!steps.receive(id)) {
          ++mine.failures;
          continue;
        }
        auto t2 = SteadyClock::now();
        mine.receive.push_back(Micros(t2 - t1).count());
        if (!steps.ack(id)) {
          ++mine.failures;
          continue;
        }
        mine.ack.push_back(Micros(SteadyClock::now() - t2).count());
        ++mine.cycles;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Figures out;
  out.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (PerClient& p : per) {
    out.send.insert(out.send.end(), p.send.begin(), p.send.end());
    out.receive.insert(out.receive.end(), p.receive.begin(), p.receive.end());
    out.ack.insert(out.ack.end(), p.ack.begin(), p.ack.end());
    out.cycles += p.cycles;
    out.failures += p.failures;
  }
  return out;
}

void report(const char* name, const Figures& f) {
  std::printf(
      "  %-30s %8.0f cycles/s   median send %7.1f us  receive %7.1f us  ack %7.1f us"
      "   failures %d\n",
      name, f.rate(), percentile(f.send, 0.5), percentile(f.receive, 0.5),
      percentile(f.ack, 0.5), f.failures);
}

// The daemon's rate against its absolute aim and against the floor (within 3x).
void aim(const char* name, const Figures& daemon, const Figures& floor, double minimum) {
  double r = daemon.rate() > 0 ? floor.rate() / daemon.rate() : 0;
  bool rateMet = daemon.rate() >= minimum;
  bool floorMet = daemon.rate() > 0 && r <= 3.0;
  std::printf("  %-30s %8.0f cycles/s (aim: >= %.0f) %s; the floor is %.2fx faster "
              "(aim: within 3x) %s\n",
              name, daemon.rate(), minimum, rateMet ? "- met" : "- NOT met", r,
              floorMet ? "- met" : "- NOT met");
}

// The growth of each step's median from the empty history to the full one.
void growth(const char* name, const Figures& empty, const Figures& full) {
  auto r = [](const std::vector<double>& a, const std::vector<double>& b) {
    double base = percentile(a, 0.5);
    return base > 0 ? percentile(b, 0.5) / base : 0.0;
  };
  double s = r(empty.send, full.send), rc = r(empty.receive, full.receive),
         a = r(empty.ack, full.ack);
  bool met = s <= 1.5 && rc <= 1.5 && a <= 1.5;
  std::printf("  %-30s send %.2fx  receive %.2fx  ack %.2fx  %s\n", name, s, rc, a,
              met ? "- met" : "- NOT met");
}

// Fills store with count acked messages from kSender to kWorker: one real
// send, claim and ack, then its rows copied under new ids by SQL in batches.
// The caller holds whatever lock guards store.
Status fillHistory(bus::Store& store, int count) {
  bus::LocalMessageSendRequest req;
  req.SenderProfile = kSender;
  req.SenderBot = "sender";
  req.Recipients = {{kWorker, kWorkerBot}};
  req.BodyFormat = "markdown";
  req.BodyContent = "history message with a body of ordinary length for a note between agents";
  req.Refs = SortedJSON::object();
  req.IdempotencyKey = "op_benchhistorytemplate000000000";
  Result<bus::LocalMessageSendResult> sent = bus::InsertLocalMessages(store, req);
  if (!sent) return vantle::Fail(sent.error());
  const std::string id = sent->Messages.at(0).ID;
  const std::string holder = bus::ownerClaimHolder(kWorker);
  if (auto c = bus::ClaimMessage(store, kWorker, id, holder, nullptr, std::nullopt, std::nullopt,
                                 std::nullopt, bus::kDefaultClaimLease, vantle::Time{});
      !c) {
    return vantle::Fail(c.error());
  }
  if (auto a = bus::AckMessage(store, kWorker, id, holder, vantle::Time{}); !a) {
    return vantle::Fail(a.error());
  }

  // ?1..?2 the copy numbers, ?3 the template message id, ?4 the template key.
  const char* const copies[] = {
      "WITH RECURSIVE seq(n) AS (SELECT ?1 UNION ALL SELECT n + 1 FROM seq WHERE n < ?2) "
      "INSERT INTO messages SELECT m.id || printf('_h%07d', seq.n), m.source, m.kind, "
      "m.thread_id, m.sender, m.profile, m.bot_name, m.body_format, m.body_content, "
      "m.refs_json, m.created_at, m.retention_bucket FROM messages m, seq WHERE m.id = ?3",
      "WITH RECURSIVE seq(n) AS (SELECT ?1 UNION ALL SELECT n + 1 FROM seq WHERE n < ?2) "
      "INSERT INTO message_recipients SELECT r.message_id || printf('_h%07d', seq.n), r.profile, "
      "r.handle, r.delivery_state, r.claim_holder, r.lease_expires_at, r.session_id, "
      "r.session_scope_type, r.session_scope_id, r.session_generation, r.read_at "
      "FROM message_recipients r, seq WHERE r.message_id = ?3",
      "WITH RECURSIVE seq(n) AS (SELECT ?1 UNION ALL SELECT n + 1 FROM seq WHERE n < ?2) "
      "INSERT INTO events SELECT e.id || printf('_h%07d', seq.n), "
      "e.message_id || printf('_h%07d', seq.n), e.profile, e.event_type, e.redacted_json, "
      "e.created_at FROM events e, seq WHERE e.message_id = ?3",
      "WITH RECURSIVE seq(n) AS (SELECT ?1 UNION ALL SELECT n + 1 FROM seq WHERE n < ?2) "
      "INSERT INTO outbox SELECT o.idempotency_key || printf('_h%07d', seq.n), "
      "o.sender_profile, o.recipient_profiles_json, o.state, o.created_at, o.updated_at "
      "FROM outbox o, seq WHERE o.idempotency_key = ?4",
  };
  vantle::Database& db = store.db();
  for (int first = 1; first < count; first += kFillBatch) {
    int last = std::min(count - 1, first + kFillBatch - 1);
    Result<vantle::Transaction> tx = vantle::Transaction::Begin(db);
    if (!tx) return vantle::Fail(tx.error());
    for (const char* sql : copies) {
      Result<vantle::Statement> st = db.Prepare(sql);
      if (!st) return vantle::Fail(st.error());
      if (Status s = st->BindInt64(1, first); !s) return s;
      if (Status s = st->BindInt64(2, last); !s) return s;
      if (Status s = st->BindText(3, id); !s) return s;
      if (std::string_view(sql).find("?4") != std::string_view::npos) {
        if (Status s = st->BindText(4, req.IdempotencyKey); !s) return s;
      }
      if (Status s = st->StepAll(); !s) return s;
    }
    if (Status s = tx->Commit(); !s) return s;
  }
  return vantle::Ok();
}

// The number of messages in store.
long long messageCount(bus::Store& store) {
  Result<vantle::Statement> st = store.db().Prepare("SELECT COUNT(*) FROM messages");
  if (!st) return -1;
  Result<bool> row = st->Step();
  return row && *row ? st->ColumnInt64(0) : -1;
}

// The steps through the daemon's socket, as the owner.
Steps socketSteps(OwnerClient& client) {
  return Steps{
      [&client](std::string& id) {
        SortedJSON params = {{"to", {kWorker}}, {"body", {{"format", "markdown"}, {"content", kBody}}}};
        std::optional<bus::SocketResponse> r = client.call("messages.send", std::move(params), kSender);
        if (!r) return false;
        id = OwnerClient::sentID(*r);
        return !id.empty();
      },
      [&client](const std::string& id) {
        return client.call("messages.receive", SortedJSON{{"message_id", id}}, kWorker).has_value();
      },
      [&client](const std::string& id) {
        return client.call("messages.ack", SortedJSON{{"message_id", id}}, kWorker).has_value();
      },
  };
}

// The recorded statements replayed on the floor's connection, one phase per
// step under a lock of their own (as the bus lock serialises the daemon),
// with the spool file work of the step: the send writes spoolBytes to a new
// file in spoolDir through a temporary name and a rename, the receive removes
// it. The id passed between the steps is the cycle's number.
class ReplaySteps {
 public:
  ReplaySteps(vantle::bench::StatementReplay& replay, std::string spoolDir, std::string spoolBytes)
      : replay_(replay), spoolDir_(std::move(spoolDir)), spoolBytes_(std::move(spoolBytes)) {}

  Steps steps() {
    return Steps{
        [this](std::string& id) {
          long long n = next_.fetch_add(1);
          id = std::to_string(n);
          return run(kSendPhase, n);
        },
        [this](const std::string& id) { return run(kReceivePhase, std::stoll(id)); },
        [this](const std::string& id) { return run(kAckPhase, std::stoll(id)); },
    };
  }

  // Runs phase for cycle n under the lock.
  bool run(int phase, long long n) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string error;
    if (!replay_.run(phase, n, false, nullptr, &error)) return failed(error);
    if (phase == kSendPhase && !placeSpoolFile(n, error)) return failed(error);
    if (phase == kReceivePhase && ::unlink(spoolPath(n).c_str()) != 0) {
      return failed("unlink " + spoolPath(n) + ": " + std::strerror(errno));
    }
    return true;
  }
  // A new cycle number.
  long long nextCycle() { return next_.fetch_add(1); }

 private:
  std::string spoolPath(long long n) const {
    return spoolDir_ + "/msg_" + std::to_string(n) + ".json";
  }

  // Writes the spool bytes of cycle n whole under a temporary name and
  // renames the file into place.
  bool placeSpoolFile(long long n, std::string& error) {
    const std::string target = spoolPath(n);
    const std::string tmp = spoolDir_ + "/.msg_" + std::to_string(n) + ".json.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "open " + tmp + ": " + std::strerror(errno);
      return false;
    }
    bool whole = ::write(fd, spoolBytes_.data(), spoolBytes_.size()) ==
                 static_cast<ssize_t>(spoolBytes_.size());
    whole = ::close(fd) == 0 && whole;
    if (!whole || ::rename(tmp.c_str(), target.c_str()) != 0) {
      error = "write " + target + ": " + std::strerror(errno);
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  }

  bool failed(const std::string& error) {
    if (!reported_) std::fprintf(stderr, "first floor failure: %s\n", error.c_str());
    reported_ = true;
    return false;
  }

  vantle::bench::StatementReplay& replay_;
  const std::string spoolDir_;
  const std::string spoolBytes_;
  std::atomic<long long> next_{0};
  std::mutex mu_;
  bool reported_ = false;
};

// The store's own functions on an open store, serialised by a lock of their
// own as the daemon's bus lock does. They compile their SQL on every call.
class StoreSteps {
 public:
  explicit StoreSteps(bus::Store& store) : store_(store), holder_(bus::ownerClaimHolder(kWorker)) {}

  Steps steps() {
    return Steps{
        [this](std::string& id) {
          bus::LocalMessageSendRequest req;
          req.SenderProfile = kSender;
          req.SenderBot = "sender";
          req.Recipients = {{kWorker, kWorkerBot}};
          req.BodyFormat = "markdown";
          req.BodyContent = kBody;
          req.Refs = SortedJSON::object();
          Result<std::string> key = bus::GenerateLocalID("op", 0);
          if (!key) return false;
          req.IdempotencyKey = *key;
          std::lock_guard<std::mutex> lock(mu_);
          Result<bus::LocalMessageSendResult> sent = bus::InsertLocalMessages(store_, req);
          if (!sent || sent->Messages.empty()) return false;
          id = sent->Messages[0].ID;
          return true;
        },
        [this](const std::string& id) {
          std::lock_guard<std::mutex> lock(mu_);
          return bus::ClaimMessage(store_, kWorker, id, holder_, nullptr, std::nullopt,
                                   std::nullopt, std::nullopt, bus::kDefaultClaimLease,
                                   vantle::Time{})
              .has_value();
        },
        [this](const std::string& id) {
          std::lock_guard<std::mutex> lock(mu_);
          return bus::AckMessage(store_, kWorker, id, holder_, vantle::Time{}).has_value();
        },
    };
  }

 private:
  bus::Store& store_;
  std::string holder_;
  std::mutex mu_;
};

// The checkpoint sequence number in the header of the WAL file at path (bytes
// 12 to 15, big-endian), or -1 when it cannot be read.
long long walCheckpointSequence(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char header[16];
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header)) return -1;
  return (static_cast<long long>(header[12]) << 24) | (header[13] << 16) | (header[14] << 8) |
         header[15];
}

struct SendRun {
  std::vector<double> micros;  // per successful send, in order
  std::vector<size_t> beside;  // indexes of sends at which the WAL restarted after a checkpoint
  int failures = 0;
};

// count sends by send, one after another, each timed; the WAL's checkpoint
// sequence is read between sends, outside the timing.
SendRun longSends(const std::function<bool()>& send, int count, const std::string& walPath) {
  SendRun out;
  out.micros.reserve(static_cast<size_t>(count));
  long long seq = walCheckpointSequence(walPath);
  for (int i = 0; i < count; ++i) {
    auto t0 = SteadyClock::now();
    bool ok = send();
    double us = Micros(SteadyClock::now() - t0).count();
    if (!ok) {
      ++out.failures;
      continue;
    }
    out.micros.push_back(us);
    long long now = walCheckpointSequence(walPath);
    if (now != seq) out.beside.push_back(out.micros.size() - 1);
    seq = now;
  }
  return out;
}

void reportSends(const char* name, const SendRun& r) {
  // The checkpoint runs in the commit that fills the WAL; the restart shows at
  // the next write. Both sends count as beside the checkpoint.
  std::vector<double> beside;
  for (size_t i : r.beside) {
    beside.push_back(r.micros[i]);
    if (i > 0) beside.push_back(r.micros[i - 1]);
  }
  double p50 = percentile(r.micros, 0.5), p99 = percentile(r.micros, 0.99);
  double max = r.micros.empty() ? 0 : *std::max_element(r.micros.begin(), r.micros.end());
  // The p50 of the first and the last tenth show a drift as the sends pile up.
  size_t tenth = r.micros.size() / 10;
  std::vector<double> first(r.micros.begin(), r.micros.begin() + static_cast<long>(tenth));
  std::vector<double> last(r.micros.end() - static_cast<long>(tenth), r.micros.end());
  std::printf("  %-30s p50 %7.1f us  p99 %7.1f us  max %8.1f us  p99/p50 %.2fx  failures %d\n",
              name, p50, p99, max, p50 > 0 ? p99 / p50 : 0.0, r.failures);
  std::printf("  %-30s checkpoints %zu (sends beside one: median %.1f us); p50 of the first "
              "tenth %.1f us, of the last %.1f us\n",
              "", r.beside.size(), percentile(beside, 0.5), percentile(first, 0.5),
              percentile(last, 0.5));
}

// The median microseconds of messages.list calls with params as the worker:
// up to requests calls, stopping after kListSeconds once 10 are done. The
// number of successful calls is added to done.
double listMedian(OwnerClient& client, const SortedJSON& params, int requests, int& failures,
                  int* done = nullptr) {
  std::vector<double> micros;
  auto deadline = SteadyClock::now() + kListSeconds;
  for (int i = 0; i < requests && (i < 10 || SteadyClock::now() < deadline); ++i) {
    auto t0 = SteadyClock::now();
    bool ok = client.call("messages.list", params, kWorker).has_value();
    double us = Micros(SteadyClock::now() - t0).count();
    if (ok)
      micros.push_back(us);
    else
      ++failures;
  }
  if (done != nullptr) *done += static_cast<int>(micros.size());
  return percentile(micros, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (cycles < kConcurrentClients) cycles = kConcurrentClients;
  int sends = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (sends < 100) sends = 100;

  std::string dir = makeBenchDir("m");
  if (dir.empty()) return 1;
  const std::string home = dir + "/h";
  const std::string floorHome = dir + "/f";
  auto fail = [&](const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  };

  // The daemon's home, with both profiles in place before start-up.
  if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir((home + "/agents").c_str(), 0700) != 0 ||
      !vantle::bench::writeProfile(home, kSender) || !vantle::bench::writeProfile(home, kWorker)) {
    return fail("profiles", "cannot write them");
  }
  Result<bus::Paths> paths = bus::ResolvePaths(home);
  if (!paths) return fail("paths", paths.error().message());
  bus::DaemonOptions options;
  options.Paths = *paths;
  options.Version = "bench";
  options.KestruneHome = dir + "/kestrune";
  auto [run, cancel] = vantle::WithCancel(vantle::Context::Background());
  Result<std::shared_ptr<bus::Daemon>> daemon = bus::StartDaemon(run, options);
  if (!daemon) return fail("start", daemon.error().message());
  bus::MessagePart& part = (*daemon)->messages;
  OwnerClient client(*paths, vantle::bench::readOwnerToken(paths->OwnerCapability));
  Steps daemonSteps = socketSteps(client);

  // The floor's own store, on a home the daemon never sees.
  if (::mkdir(floorHome.c_str(), 0700) != 0) return fail("floor home", "cannot make it");
  Result<bus::Paths> floorPaths = bus::ResolvePaths(floorHome);
  if (!floorPaths) return fail("floor paths", floorPaths.error().message());
  Result<std::unique_ptr<bus::Store>> floorStore = bus::OpenStore(*floorPaths);
  if (!floorStore) return fail("floor store", floorStore.error().message());
  sqlite3* floorDB = (*floorStore)->db().handle();

  // One cycle so that lazily built state is in place, then one recorded.
  (void)measure(daemonSteps, 1, 1);
  std::unique_ptr<vantle::bench::StatementRecorder> recorder;
  long long daemonChanges = 0;
  {
    vantle::MutexLock lock(part.mu());
    sqlite3* db = part.store()->db().handle();
    daemonChanges = sqlite3_total_changes64(db);
    recorder = std::make_unique<vantle::bench::StatementRecorder>(db);
  }
  std::string recordedID;
  recorder->setPhase(kSendPhase);
  bool recordedOK = daemonSteps.send(recordedID);
  recorder->setPhase(kReceivePhase);
  recordedOK = recordedOK && daemonSteps.receive(recordedID);
  recorder->setPhase(kAckPhase);
  recordedOK = recordedOK && daemonSteps.ack(recordedID);
  {
    vantle::MutexLock lock(part.mu());
    recorder->stop();
    daemonChanges = sqlite3_total_changes64(part.store()->db().handle()) - daemonChanges;
  }
  if (!recordedOK) return fail("recorded cycle", "a step failed");
  // The floor's spool files are as large as the one the recorded send wrote
  // (read back by sending once more: the recorded message's file is gone).
  std::string spoolBytes;
  {
    std::string id;
    if (!daemonSteps.send(id)) return fail("spool size", "a send failed");
    std::ifstream in(paths->Spool + "/" + kWorker + "/" + id + ".json", std::ios::binary);
    spoolBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (spoolBytes.empty()) return fail("spool size", "the send left no spool file");
    if (!daemonSteps.receive(id) || !daemonSteps.ack(id)) return fail("spool size", "a step failed");
  }
  const std::string floorSpool = floorPaths->Spool + "/" + kWorker;
  std::error_code madeSpool;
  std::filesystem::create_directories(floorSpool, madeSpool);
  if (madeSpool) return fail("floor spool", madeSpool.message());
  vantle::bench::StatementReplay replay(floorDB, recorder->statements());
  if (!replay.ok()) return fail("replay", replay.error());
  // The recorded cycle once, unchanged, on the floor's store, checked.
  std::string mismatch, replayError;
  long long floorChanges = sqlite3_total_changes64(floorDB);
  for (int phase : {kSendPhase, kReceivePhase, kAckPhase}) {
    if (!replay.run(phase, -1, true, &mismatch, &replayError))
      return fail("replay check", replayError);
  }
  floorChanges = sqlite3_total_changes64(floorDB) - floorChanges;
  ReplaySteps replaySteps(replay, floorSpool, spoolBytes);
  Steps floorSteps = replaySteps.steps();
  StoreSteps storeSteps(**floorStore);
  (void)measure(floorSteps, 1, 1);
  (void)measure(storeSteps.steps(), 1, 1);

  // The worker's pending messages that the state-filtered list finds.
  for (int i = 0; i < kPendingMessages; ++i) {
    std::string id;
    if (!daemonSteps.send(id)) return fail("pending messages", "a send failed");
  }
  const SortedJSON listUnclaimed = {{"state", "unclaimed"}};
  const SortedJSON listAcked = {{"state", "acked"}};
  int listFailures = 0;
  (void)listMedian(client, listUnclaimed, 3, listFailures);
  int emptyListed = 0, fullListed = 0;
  double emptyListUnclaimed =
      listMedian(client, listUnclaimed, kListRequests, listFailures, &emptyListed);
  double emptyListAcked = listMedian(client, listAcked, kListRequests, listFailures);

  struct Run {
    Figures daemonSeq, floorSeq, storeSeq, daemonPar, floorPar, storePar;
  };
  auto runAll = [&] {
    Run r;
    r.daemonSeq = measure(daemonSteps, cycles, 1);
    r.floorSeq = measure(floorSteps, cycles, 1);
    r.storeSeq = measure(storeSteps.steps(), cycles, 1);
    r.daemonPar = measure(daemonSteps, cycles, kConcurrentClients);
    r.floorPar = measure(floorSteps, cycles, kConcurrentClients);
    r.storePar = measure(storeSteps.steps(), cycles, kConcurrentClients);
    return r;
  };

  Run empty = runAll();

  auto fillStart = SteadyClock::now();
  long long daemonHistory = 0, floorHistory = 0;
  {
    vantle::MutexLock lock(part.mu());
    if (Status s = fillHistory(*part.store(), kHistoryMessages); !s)
      return fail("fill", s.error().message());
    daemonHistory = messageCount(*part.store());
  }
  if (Status s = fillHistory(**floorStore, kHistoryMessages); !s)
    return fail("floor fill", s.error().message());
  floorHistory = messageCount(**floorStore);
  double fillSeconds = std::chrono::duration<double>(SteadyClock::now() - fillStart).count();

  double fullListUnclaimed =
      listMedian(client, listUnclaimed, kListRequests, listFailures, &fullListed);
  double fullListAcked = listMedian(client, listAcked, kListRequests, listFailures);
  Run full = runAll();

  // The long run of sends, on the full history.
  SendRun daemonSends = longSends(
      [&] {
        std::string id;
        return daemonSteps.send(id);
      },
      sends, paths->History + "-wal");
  SendRun floorSends = longSends(
      [&] { return replaySteps.run(kSendPhase, replaySteps.nextCycle()); }, sends,
      floorPaths->History + "-wal");

  std::printf(
      "vantle message path through the daemon's socket: one connection per request, owner "
      "auth\n");
  std::printf(
      "floor: the daemon's own SQL for one cycle, recorded from its store connection and "
      "replayed on one\nconnection of the bench's own with each statement prepared once "
      "(%zu statements per cycle: send %zu,\nreceive %zu, ack %zu; %zu distinct; %zu ids "
      "renewed per cycle), and a spool file of %zu bytes placed by the send\nand removed by "
      "the receive\n",
      replay.statementsIn(kSendPhase) + replay.statementsIn(kReceivePhase) +
          replay.statementsIn(kAckPhase),
      replay.statementsIn(kSendPhase), replay.statementsIn(kReceivePhase),
      replay.statementsIn(kAckPhase), replay.distinctStatements(), replay.distinctIDs(),
      spoolBytes.size());
  std::printf("replay check of the recorded cycle: %s; rows changed %lld (daemon %lld)%s\n",
              mismatch.empty() ? "expanded texts and rows returned identical"
                               : ("DIFFERS: " + mismatch).c_str(),
              floorChanges, daemonChanges, floorChanges == daemonChanges ? "" : " - DIFFERS");
  std::printf(
      "(also shown: the store's own functions on the floor's store, compiling SQL per call)\n");
  std::printf(
      "(history filled by SQL copies of one acked message: %d messages added to each "
      "store in %.1f s)\n",
      kHistoryMessages, fillSeconds);

  std::printf("\n1. message cycle (send -> receive -> ack), %d cycles per run\n", cycles);
  auto section = [&](const char* title, const Run& r) {
    std::printf("\n%s\n", title);
    std::printf(" 1 client\n");
    report("daemon", r.daemonSeq);
    report("floor: SQL prepared once", r.floorSeq);
    report("store functions", r.storeSeq);
    std::printf(" %d concurrent clients\n", kConcurrentClients);
    report("daemon", r.daemonPar);
    report("floor: SQL prepared once", r.floorPar);
    report("store functions", r.storePar);
    std::printf(" aims\n");
    aim("daemon, 1 client", r.daemonSeq, r.floorSeq, 1000);
    aim("daemon, 8 clients", r.daemonPar, r.floorPar, 2000);
  };
  section("almost empty store", empty);
  char title[160];
  std::snprintf(title, sizeof title,
                "history of %lld messages (daemon store; floor store %lld), the empty runs' "
                "messages included",
                daemonHistory, floorHistory);
  section(title, full);

  std::printf(
      "\ngrowth of the step medians from the empty to the full history "
      "(aim: within 1.5x)\n");
  growth("daemon, 1 client", empty.daemonSeq, full.daemonSeq);
  growth("daemon, 8 clients", empty.daemonPar, full.daemonPar);
  growth("floor, 1 client", empty.floorSeq, full.floorSeq);
  growth("floor, 8 clients", empty.floorPar, full.floorPar);

  std::printf(
      "\n2. messages.list as the worker, median of up to %d requests each, at most %lld s "
      "(%d unclaimed messages pending; requests %d at the full store, %d at the empty one; "
      "failures %d)\n",
      kListRequests, static_cast<long long>(kListSeconds.count()), kPendingMessages, fullListed,
      emptyListed, listFailures);
  double listRatio = emptyListUnclaimed > 0 ? fullListUnclaimed / emptyListUnclaimed : 0;
  std::printf("  state unclaimed, %lld messages       %8.1f us\n", daemonHistory,
              fullListUnclaimed);
  std::printf("  floor: state unclaimed, empty store  %8.1f us\n", emptyListUnclaimed);
  std::printf("  state unclaimed                      %.2fx the floor (aim: within 2x) %s\n",
              listRatio, listRatio > 0 && listRatio <= 2.0 ? "- met" : "- NOT met");
  std::printf("  (state acked, first page: %.1f us at %lld messages, %.1f us at the empty store)\n",
              fullListAcked, daemonHistory, emptyListAcked);

  std::printf(
      "\n3. long run of sends, one after another, on the full history (%d sends; "
      "checkpoints counted from the WAL header)\n",
      sends);
  reportSends("daemon send", daemonSends);
  reportSends("floor: send statements", floorSends);
  double p50 = percentile(daemonSends.micros, 0.5), p99 = percentile(daemonSends.micros, 0.99);
  std::printf(
      "  daemon send p99 %.2fx its p50 (aim: no checkpoint spikes; met when p99 is within 3x "
      "p50) %s\n",
      p50 > 0 ? p99 / p50 : 0.0, p50 > 0 && p99 <= 3 * p50 ? "- met" : "- NOT met");

  Status closed = bus::Close(**daemon);
  cancel();
  if (!closed) std::fprintf(stderr, "close: %s\n", closed.error().message().c_str());
  if (Status s = (*floorStore)->Close(); !s)
    std::fprintf(stderr, "floor close: %s\n", s.error().message().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
