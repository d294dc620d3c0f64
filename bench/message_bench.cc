// Measures the local message path through the daemon's socket: cycles of
// send (acme.sender to acme.worker), receive and ack, each request over its own
// connection as the owner, with one client and with 16 concurrent clients, on
// an empty history and on a history of 100,000 acked messages. Beside each
// figure it prints the floor: the same store transactions (insert, claim, ack)
// run directly on an open store of its own, without the daemon.
//
// The history is filled by SQL: one real message is sent, claimed and acked
// through the store, then its message, recipient, event and outbox rows are
// copied under new ids in a few large transactions. The fill goes on top of
// whatever the earlier (empty-history) runs left behind.
//
// The daemon runs inside this process. It prints its figures and checks nothing.
//
// Usage: vantle_message_bench [cycles]   (default 2000 per run)
// The temporary homes live under VANTLE_BENCH_TMPDIR, else the build tree.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/secret.h"
#include "base/sqlite.h"
#include "bench/bench_util.h"
#include "store/claims.h"
#include "daemon/daemon_start.h"
#include "store/ids.h"
#include "store/local_insert.h"
#include "store/message.h"
#include "home/paths.h"
#include "store/store.h"
#include "proto/socket_client.h"

using vantle::bench::makeBenchDir;
using vantle::bench::percentile;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using vantle::Result;
using vantle::SortedJSON;
using vantle::Status;
namespace bus = vantle::bus;

constexpr int kConcurrentClients = 16;
constexpr int kHistoryMessages = 100000;
constexpr int kFillBatch = 25000;
const char* const kSender = "acme.sender";
const char* const kWorker = "acme.worker";
const char* const kWorkerBot = "worker";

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
      "  %-24s %8.0f msg/s   median send %7.1f us  receive %7.1f us  ack %7.1f us"
      "   failures %d\n",
      name, f.wallSeconds > 0 ? f.cycles / f.wallSeconds : 0.0, percentile(f.send, 0.5),
      percentile(f.receive, 0.5), percentile(f.ack, 0.5), f.failures);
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
  std::printf("  %-24s send %.2fx  receive %.2fx  ack %.2fx  %s\n", name, s, rc, a,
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
class SocketSteps {
 public:
  SocketSteps(bus::Paths paths, std::string owner)
      : paths_(std::move(paths)), owner_(std::move(owner)) {}

  Steps steps() {
    return Steps{
        [this](std::string& id) {
          SortedJSON params = {
              {"to", {kWorker}},
              {"body", {{"format", "markdown"}, {"content", "please look at the report"}}}};
          std::optional<bus::SocketResponse> r = call("messages.send", std::move(params), kSender);
          if (!r) return false;
          const vantle::OrderedJSON& messages = (*r->Result)["messages"];
          if (!messages.is_array() || messages.empty() || !messages[0]["id"].is_string())
            return false;
          id = messages[0]["id"].get<std::string>();
          return true;
        },
        [this](const std::string& id) {
          return call("messages.receive", SortedJSON{{"message_id", id}}, kWorker).has_value();
        },
        [this](const std::string& id) {
          return call("messages.ack", SortedJSON{{"message_id", id}}, kWorker).has_value();
        },
    };
  }

 private:
  // The successful response with a result object, or nullopt.
  std::optional<bus::SocketResponse> call(const char* op, SortedJSON params, const char* profile) {
    bus::SocketRequest request;
    request.ID = "req_benchmessagebench000000000";
    request.Op = op;
    bus::SocketAuth auth;
    auth.Mode = "owner";
    auth.Capability = owner_;
    auth.Profile = profile;
    request.Auth = auth;
    request.authPresent = true;
    request.Params = std::move(params);
    Result<bus::SocketResponse> response =
        vantle::cmd::CallSocket(vantle::Context::Background(), paths_, request, 10s);
    if (!response) {
      reportOnce(std::string(op) + ": " + response.error().message());
      return std::nullopt;
    }
    if (!response->OK || !response->Result || !response->Result->is_object()) {
      reportOnce(std::string(op) + ": " +
                 (response->Error ? response->Error->Code + " " + response->Error->Message
                                  : std::string("no result")));
      return std::nullopt;
    }
    return std::move(*response);
  }

  void reportOnce(const std::string& text) {
    if (!reported_.exchange(true)) std::fprintf(stderr, "first failure: %s\n", text.c_str());
  }

  bus::Paths paths_;
  std::string owner_;
  std::atomic<bool> reported_{false};
};

// The same store transactions on an open store, serialised by a lock of
// their own as the daemon's bus lock does.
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
          req.BodyContent = "please look at the report";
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

// Writes one agent profile into home/agents (0600).
bool writeProfile(const std::string& home, const std::string& handle) {
  std::string path = home + "/agents/" + handle + ".json";
  std::ofstream out(path);
  out << R"({"handle":")" << handle << R"(","agent_secret":")"
      << vantle::BuildSecretPrefixes().agent_secret << R"(Zq3xP0aLk9Vb2Nm5Rt8Wy1Cd",)"
      << R"("base_url":"https://api.vantle.dev"})";
  out.close();
  return out && ::chmod(path.c_str(), 0600) == 0;
}

std::string readOwnerToken(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string token = buf.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (cycles < kConcurrentClients) cycles = kConcurrentClients;

  std::string dir = makeBenchDir("m");
  if (dir.empty()) return 1;
  const std::string home = dir + "/h";
  const std::string floorHome = dir + "/f";
  auto fail = [&](const char* what, const vantle::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::filesystem::remove_all(dir);
    return 1;
  };

  // The daemon's home, with both profiles in place before start-up.
  if (::mkdir(home.c_str(), 0700) != 0 || ::mkdir((home + "/agents").c_str(), 0700) != 0 ||
      !writeProfile(home, kSender) || !writeProfile(home, kWorker)) {
    std::perror("profiles");
    std::filesystem::remove_all(dir);
    return 1;
  }
  Result<bus::Paths> paths = bus::ResolvePaths(home);
  if (!paths) return fail("paths", paths.error());
  bus::DaemonOptions options;
  options.Paths = *paths;
  options.Version = "bench";
  options.KestruneHome = dir + "/kestrune";
  auto [run, cancel] = vantle::WithCancel(vantle::Context::Background());
  Result<std::shared_ptr<bus::Daemon>> daemon = bus::StartDaemon(run, options);
  if (!daemon) return fail("start", daemon.error());
  SocketSteps socketSteps(*paths, readOwnerToken(paths->OwnerCapability));

  // The floor's own store, on a home the daemon never sees.
  if (::mkdir(floorHome.c_str(), 0700) != 0) {
    std::perror("floor home");
    return 1;
  }
  Result<bus::Paths> floorPaths = bus::ResolvePaths(floorHome);
  if (!floorPaths) return fail("floor paths", floorPaths.error());
  Result<std::unique_ptr<bus::Store>> floorStore = bus::OpenStore(*floorPaths);
  if (!floorStore) return fail("floor store", floorStore.error());
  StoreSteps storeSteps(**floorStore);

  // One cycle each so that lazily built state is in place.
  (void)measure(socketSteps.steps(), 1, 1);
  (void)measure(storeSteps.steps(), 1, 1);

  struct Run {
    Figures daemonSeq, floorSeq, daemonPar, floorPar;
  };
  auto runAll = [&] {
    Run r;
    r.daemonSeq = measure(socketSteps.steps(), cycles, 1);
    r.floorSeq = measure(storeSteps.steps(), cycles, 1);
    r.daemonPar = measure(socketSteps.steps(), cycles, kConcurrentClients);
    r.floorPar = measure(storeSteps.steps(), cycles, kConcurrentClients);
    return r;
  };

  Run empty = runAll();

  auto fillStart = SteadyClock::now();
  long long daemonHistory = 0, floorHistory = 0;
  {
    std::lock_guard<std::mutex> lock((*daemon)->messages.mu());
    if (Status s = fillHistory(*(*daemon)->messages.store(), kHistoryMessages); !s)
      return fail("fill", s.error());
    daemonHistory = messageCount(*(*daemon)->messages.store());
  }
  if (Status s = fillHistory(**floorStore, kHistoryMessages); !s)
    return fail("floor fill", s.error());
  floorHistory = messageCount(**floorStore);
  double fillSeconds = std::chrono::duration<double>(SteadyClock::now() - fillStart).count();
  Run full = runAll();

  std::printf(
      "vantle message cycle (send -> receive -> ack): %d cycles per run, "
      "one connection per request, owner auth\n",
      cycles);
  std::printf(
      "(msg/s counts whole cycles; medians are per step; floor = the same store "
      "transactions on an open store, no daemon)\n");
  std::printf(
      "(history filled by SQL copies of one acked message: %d messages added to each "
      "store in %.1f s)\n",
      kHistoryMessages, fillSeconds);
  auto section = [&](const char* title, const Run& r) {
    std::printf("\n%s\n", title);
    std::printf(" 1 client\n");
    report("daemon", r.daemonSeq);
    report("floor: store only", r.floorSeq);
    std::printf(" %d concurrent clients\n", kConcurrentClients);
    report("daemon", r.daemonPar);
    report("floor: store only", r.floorPar);
  };
  section("empty history", empty);
  char title[160];
  std::snprintf(title, sizeof title,
                "history of %lld messages (daemon store; floor store %lld), the empty runs' "
                "messages included",
                daemonHistory, floorHistory);
  section(title, full);

  std::printf(
      "\ngrowth of the step medians from the empty to the full history "
      "(aim: the cost of a step does not grow with the history; met when within 1.5x)\n");
  growth("daemon, 1 client", empty.daemonSeq, full.daemonSeq);
  growth("daemon, 16 clients", empty.daemonPar, full.daemonPar);
  growth("floor, 1 client", empty.floorSeq, full.floorSeq);
  growth("floor, 16 clients", empty.floorPar, full.floorPar);

  Status closed = bus::Close(**daemon);
  cancel();
  if (!closed) std::fprintf(stderr, "close: %s\n", closed.error().message().c_str());
  if (Status s = (*floorStore)->Close(); !s)
    std::fprintf(stderr, "floor close: %s\n", s.error().message().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
