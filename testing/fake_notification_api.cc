/*
 * Runs a loopback HTTP fake of the notification endpoints. handle records each request under mu_,
 * checks the bearer secret, then answers with the reply the test set for that path or with the
 * built-in answer, reshaped by the next queued shape if there is one. Built-in answers hand out
 * queued leases, replay the stored body for a repeated idempotency key, and answer ack, release,
 * renew and handling activity for any claim. Leased items map their claim ids to notification ids.
 * Delays wait on cv_ so that Stop can end them, and gates are collected so that Stop can abandon
 * them before stopping the server.
 */
#include "testing/fake_notification_api.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>

#include "base/timefmt.h"
#include "net/http_client.h"

namespace vantle::testing {
namespace {

// libcurl is initialised before any test starts a thread, as the program's
// entry does it.
const bool kHTTPLibraryReady = (InitHTTPClientLibrary(), true);

// Lowercases only ASCII letters. Header names are stored through it and looked up through it, so a
// lookup ignores case.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

FakeReply jsonReply(int status, const SortedJSON& body) {
  FakeReply r;
  r.Status = status;
  r.Body = EncodeJSON(body);
  return r;
}

constexpr std::string_view kNotifications = "/agents/me/notifications";

}  // namespace

// The name is lowercased like the stored keys, so "Idempotency-Key" and "idempotency-key" find the
// same value.
std::string RecordedHTTPRequest::Header(const std::string& name) const {
  auto it = Headers.find(lower(name));
  return it == Headers.end() ? std::string() : it->second;
}

FakeNotificationAPI::FakeNotificationAPI(Options options) : options_(std::move(options)) {
  (void)kHTTPLibraryReady;
  // Without TLS, empty cert and key paths are passed. The handler captures this, so the server has
  // to stop before the fake is destroyed, which the destructor's Stop does.
  http_ = std::make_unique<LoopbackHTTPServer>(
      "fake notification api", options_.TLS ? options_.CertFile : "",
      options_.TLS ? options_.KeyFile : "",
      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  port_ = http_->port();
}

FakeNotificationAPI::~FakeNotificationAPI() { Stop(); }

std::string FakeNotificationAPI::BaseURL() const {
  return (options_.TLS ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeNotificationAPI::SetReply(const std::string& path, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier reply for path. A set reply wins over the built-in answer, so shapes
  // queued for that path are left unused.
  replies_[path] = std::move(reply);
}

void FakeNotificationAPI::ShapeBuiltInReply(const std::string& path, FakeReply shape) {
  std::lock_guard<std::mutex> lock(mu_);
  // Shapes are appended and handle takes them front first, one per built-in answer.
  shapes_[path].push_back(std::move(shape));
}

void FakeNotificationAPI::QueueLease(SortedJSON lease) {
  std::lock_guard<std::mutex> lock(mu_);
  leases_.push_back(std::move(lease));
}

std::vector<RecordedHTTPRequest> FakeNotificationAPI::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeNotificationAPI::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeNotificationAPI::Stop() {
  std::vector<std::shared_ptr<FakeGate>> gates;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second Stop returns at once, so an explicit Stop followed by the destructor's call does
    // nothing the second time.
    if (stopped_) return;
    stopped_ = true;
    gates = gates_;
    for (const auto& [path, reply] : replies_) {
      // Gates of set replies are collected too, even if no request has reached them yet.
      if (reply.Gate) gates.push_back(reply.Gate);
    }
  }
  // Wakes delayed answers, whose wait ends when stopped_ is set, and any WaitForRequests callers.
  cv_.notify_all();
  // A held answer would keep the server from stopping.
  for (const std::shared_ptr<FakeGate>& gate : gates) gate->Abandon();
  http_->Stop();
}

FakeReply FakeNotificationAPI::builtInReplyLocked(const RecordedHTTPRequest& request) {
  const std::string& path = request.Path;
  SortedJSON body = ParseJSON(request.Body);
  // A body that is not a JSON object is treated as {}, so the body.find calls below always work on
  // an object.
  if (body.is_discarded() || !body.is_object()) body = SortedJSON::object();
  // A request without the header gets "", so all key-less requests share one remembered lease
  // reply.
  const std::string key = request.Header("Idempotency-Key");

  if (path == std::string(kNotifications) + "/lease") {
    // A repeated key gets the very body its first request got, and no lease is taken from the
    // queue.
    if (auto it = leaseByKey_.find(key); it != leaseByKey_.end()) {
      FakeReply r;
      r.Body = it->second;
      return r;
    }
    SortedJSON reply = {{"ok", true}, {"lease", nullptr}};
    if (!leases_.empty()) {
      reply["lease"] = leases_.front();
      leases_.pop_front();
      const SortedJSON& lease = reply["lease"];
      // The claim is remembered only when both ids are strings; otherwise later claim calls report
      // ntf_fakeunknown.
      if (lease.is_object() && lease.contains("claim_id") && lease["claim_id"].is_string() &&
          lease.contains("notification_id") && lease["notification_id"].is_string()) {
        claimNotification_[lease["claim_id"].get<std::string>()] =
            lease["notification_id"].get<std::string>();
      }
    }
    FakeReply r = jsonReply(200, reply);
    // Stored even when the lease was null, so a repeated key keeps getting null after leases are
    // queued.
    leaseByKey_[key] = r.Body;
    return r;
  }

  const std::string claimPrefix = std::string(kNotifications) + "/claim/";
  // For "/agents/me/notifications/claim/c1/activity/handling", rest is "c1/activity/handling", the
  // slash is at index 2, claim is "c1" and op is "activity/handling".
  if (path.starts_with(claimPrefix)) {
    std::string rest = path.substr(claimPrefix.size());
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      const std::string claim = rest.substr(0, slash);
      const std::string op = rest.substr(slash + 1);
      auto known = claimNotification_.find(claim);
      const std::string notification =
          known == claimNotification_.end() ? "ntf_fakeunknown" : known->second;
      if (op == "ack" || op == "release") {
        SortedJSON reply = {{"ok", true}, {"claim_id", claim}, {"notification_id", notification}};
        // The first use of a key has no idempotent field; any later ack or release with the same
        // key adds "idempotent":true, since both ops share mutationKeys_.
        if (mutationKeys_.contains(key)) reply["idempotent"] = true;
        mutationKeys_[key] = true;
        return jsonReply(200, reply);
      }
      if (op == "renew") {
        // 600000 ms is used when the body has no integer lease_ttl_ms. Renew accepts any claim id
        // and takes no idempotency key into account.
        long long ttl = 600000;
        if (auto it = body.find("lease_ttl_ms"); it != body.end() && it->is_number_integer()) {
          ttl = it->get<long long>();
        }
        // claimed_at is the time of this renew, not the time of the original lease.
        Time now = SystemClock().Now();
        return jsonReply(200, {{"claim_id", claim},
                               {"notification_id", notification},
                               {"claimed_at", FormatRFC3339Trimmed(now)},
                               {"lease_expires_at",
                                FormatRFC3339Trimmed(now + std::chrono::milliseconds(ttl))}});
      }
      if (op == "activity/handling") {
        SortedJSON activity = {{"claim_id", claim}};
        // The action is copied as given, whatever its JSON type.
        if (auto it = body.find("action"); it != body.end()) activity["action"] = *it;
        return jsonReply(200, {{"ok", true}, {"activity", activity}});
      }
    }
  }
  // Unknown paths, and claim paths with no slash after the claim id, get 404.
  return jsonReply(404, {{"code", "not_found"}});
}

void FakeNotificationAPI::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedHTTPRequest request;
  request.Method = req.method;
  request.Path = req.path;
  for (const auto& [name, value] : req.params) request.Params[name] = value;
  for (const auto& [name, value] : req.headers) request.Headers[lower(name)] = value;
  request.Body = req.body;

  FakeReply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the bearer check, so refused requests also count for Requests and
    // WaitForRequests.
    requests_.push_back(request);
    if (request.Header("Authorization") != "Bearer " + options_.AgentSecret) {
      reply = jsonReply(401, {{"code", "unauthorized"}});
    } else if (auto it = replies_.find(request.Path); it != replies_.end()) {
      // Each request gets its own copy of the set reply, but all copies share the same Gate.
      reply = it->second;
    } else {
      reply = builtInReplyLocked(request);
      // Only Delay, Gate and Drop come from the shape; status, body and headers stay those of the
      // built-in answer.
      if (auto it = shapes_.find(request.Path); it != shapes_.end() && !it->second.empty()) {
        const FakeReply& shape = it->second.front();
        reply.Delay = shape.Delay;
        reply.Gate = shape.Gate;
        reply.Drop = shape.Drop;
        it->second.pop_front();
      }
    }
    // Registered under the lock that Stop reads it with: Stop abandons every
    // gate a request may wait at.
    if (reply.Gate) {
      gates_.push_back(reply.Gate);
      // A request arriving after Stop has its gate abandoned at once, so it is cut off instead of
      // held forever.
      if (stopped_) reply.Gate->Abandon();
    }
  }
  // Wakes WaitForRequests callers now that the request is recorded.
  cv_.notify_all();

  if (reply.Delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // The delay runs after the bookkeeping lock is released, and it ends early once Stop sets
    // stopped_. Any gate hold comes after it, inside WriteFakeReply.
    cv_.wait_for(lock, reply.Delay, [&] { return stopped_; });
  }
  WriteFakeReply(std::move(reply), res);
}

}  // namespace vantle::testing
