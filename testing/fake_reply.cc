/*
 * Implements the gate that holds scripted answers and the writer that turns a FakeReply into an
 * httplib response, cutting the body in half when asked to or when the gate was abandoned.
 */
#include "testing/fake_reply.h"

#include <httplib.h>

namespace vantle::testing {

void FakeGate::Open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool FakeGate::WaitHeld(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

bool FakeGate::Hold() {
  std::unique_lock<std::mutex> lock(mu_);
  ++held_;
  cv_.notify_all();
  // held_ is counted and waiters are woken before blocking, so WaitHeld sees this request. If the
  // gate is both open and abandoned, open_ makes the result true.
  cv_.wait(lock, [&] { return open_ || abandoned_; });
  return open_;
}

void FakeGate::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
}

void WriteFakeReply(FakeReply reply, httplib::Response& res) {
  // An abandoned gate turns the reply into a Drop.
  if (reply.Gate && !reply.Gate->Hold()) reply.Drop = true;
  res.status = reply.Status;
  for (const auto& [name, value] : reply.Headers) res.set_header(name, value);
  if (reply.Drop) {
    if (reply.Body.size() < 2) reply.Body = R"({"ok":true})";
    auto body = std::make_shared<std::string>(reply.Body);
    res.set_content_provider(body->size(), reply.ContentType,
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               // Only the first half is written, e.g. 5 of the 11 bytes of
                               // {"ok":true}. Returning false makes httplib end the connection
                               // short of the announced length.
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;
                             });
    return;
  }
  // A 304 gets status and headers but no body.
  if (reply.Status != 304) res.set_content(reply.Body, reply.ContentType);
}

}  // namespace vantle::testing
