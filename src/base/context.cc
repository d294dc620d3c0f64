/*
 * Implements cancellable scopes as a tree of shared State nodes. Each child holds its parent and
 * registers a weak reference with it, so a cancel flows down the tree and never up. Deadlines are
 * never timed: they are compared with the steady clock whenever Err, Done or WaitFor asks. A child
 * takes the earlier of its own deadline and its parent's, and starts already ended when its parent
 * has ended.
 */
#include "base/context.h"

#include <algorithm>
#include <thread>

namespace vantle {

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const Error& ErrContextCanceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

// Built the same way as ErrContextCanceled, so the reference outlives static destruction.
const Error& ErrContextDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

// The cancellation state of one scope. Children register themselves with their
// parent so that a cancel reaches them; the deadline is checked when asked.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  // Example: at 32 children with 10 of them still alive, pruning leaves 10 and sets the next
  // threshold to max(32, 20) = 32; with 40 alive it becomes 80. This keeps pruning amortised
  // rather than run on every add.
  size_t prune_at = 32;  // children size at which ended children are dropped

  // Registers a child; the caller holds mu.
  void AddChildLocked(std::weak_ptr<State> child) {
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      prune_at = std::max<size_t>(32, 2 * children.size());
    }
    children.push_back(std::move(child));
  }

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A second cancel keeps the first error and reaches no children again, which is what makes
      // the cancel function idempotent.
      if (err) return;
      err = why;
      // The child list is taken out under the lock, then walked after unlocking, so no two scopes'
      // mutexes are ever held at once.
      kids.swap(children);
    }
    // Wakes WaitFor callers blocked on this scope, which then see err set.
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }

  // The error in force, checking the deadline; the caller does not hold mu.
  std::optional<Error> Current() {
    std::lock_guard<std::mutex> lock(mu);
    if (err) return err;
    // This is the only place, with WaitFor, where a passed deadline turns into an error; err
    // itself stays unset.
    if (deadline && Clock::now() >= *deadline) return ErrContextDeadlineExceeded();
    return std::nullopt;
  }
};

Context Context::Background() { return Context(nullptr, nullptr); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  return state_->Current();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

// With no state (Background) it just sleeps the full duration and reports not done.
bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    if (state_->err) return true;
    auto limit = until;
    // The wait ends at the earlier of the caller's limit and the deadline; Cancel's notify_all can
    // end it sooner.
    if (state_->deadline) limit = std::min(limit, *state_->deadline);
    if (Clock::now() >= limit) break;
    // A wakeup, spurious or not, goes back round the loop, which checks err and the time again.
    state_->cv.wait_until(lock, limit);
  }
  if (state_->err) return true;
  // Reached when the time limit passed: true only when the deadline, not merely the caller's
  // limit, has passed.
  return state_->deadline && Clock::now() >= *state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // A background context never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    // The predicate is never true, so this blocks forever.
    cv.wait(lock, [] { return false; });
    return;
  }
  // Waits in one-day slices; WaitFor returns true only once the context is done.
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

std::pair<Context, CancelFunc> Context::Child(const Context& parent,
                                              std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  if (parent.state_) {
    // The shared parent pointer keeps every ancestor alive for as long as a descendant lives.
    state->parent = parent.state_;
    std::optional<Error> parent_err;
    {
      std::lock_guard<std::mutex> lock(parent.state_->mu);
      if (parent.state_->deadline) {
        // Example: a child asking for now+1h under a parent ending at now+20ms gets now+20ms.
        state->deadline = state->deadline ? std::min(*state->deadline, *parent.state_->deadline)
                                          : *parent.state_->deadline;
      }
      parent_err = parent.state_->err;
      // A child of an ended parent is not registered, since no later cancel would reach it;
      // instead it copies the parent's error below.
      if (!parent_err) parent.state_->AddChildLocked(state);
    }
    if (parent_err) state->err = parent_err;
  }
  // The cancel function holds only a weak reference, so it never keeps the scope alive, and once
  // the scope is gone calling it does nothing.
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrContextCanceled());
  };
  // The child shares its parent's value chain unchanged.
  return {Context(std::move(state), parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return Context::Child(parent, deadline);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::Child(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent,
                      Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(d));
}

}  // namespace vantle
