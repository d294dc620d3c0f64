// The scripted answers of the HTTP fakes: what to answer, and a gate the
// test opens to let held answers go.
#ifndef VANTLE_TESTING_FAKE_REPLY_H_
#define VANTLE_TESTING_FAKE_REPLY_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Response;
}  // namespace httplib

namespace vantle::testing {

// A hold on scripted answers that the test lifts: every request answered by
// a reply carrying the gate waits until Open. When the fake stops first, it
// abandons the gate: held and later requests are cut off in the middle of
// their body, as a service going away would leave them. Shared between the
// test and the fake.
class FakeGate {
 public:
  // Lets every held and later request have its answer.
  void Open();
  // Waits until at least n requests have come to the gate (true) or timeout
  // passes.
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout) const;
  // Called by the fake for each request it holds: waits until the gate opens
  // (true) or is abandoned (false), whichever comes first.
  bool Hold();
  // Called by the fake's Stop: ends every hold; an opened gate stays open.
  void Abandon();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  bool abandoned_ = false;
  size_t held_ = 0;
};

// A scripted answer of one endpoint.
struct FakeReply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
  // Held this long before answering; the fake's Stop ends the wait early.
  std::chrono::milliseconds Delay{0};
  // Held, after Delay, until this gate opens; none: not held.
  std::shared_ptr<FakeGate> Gate;
  // Announce the whole body's length but send half of it, then close.
  bool Drop = false;
};

// Writes reply into res once its gate, if any, lets it go (the caller has
// waited its Delay). A Drop reply, or one whose gate was abandoned, announces
// its whole body and sends half of it, then the connection closes (a body
// under two bytes is first replaced by {"ok":true}, so that there is a half
// to cut). A 304 is sent without a body.
void WriteFakeReply(FakeReply reply, httplib::Response& res);

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_FAKE_REPLY_H_
