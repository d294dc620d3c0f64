// Cancellation contexts: a tree of cancellable scopes with optional deadlines
// and typed values, passed by value to work that may be cut short.
#ifndef VANTLE_BASE_CONTEXT_H_
#define VANTLE_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantle {

// "context canceled": the error of a context whose cancel function was called.
const Error& ErrContextCanceled();
// "context deadline exceeded": the error of a context whose deadline passed.
const Error& ErrContextDeadlineExceeded();

class Context;
// Ends a context and every context derived from it; safe to call many times.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and carries no values.
  static Context Background();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // ErrContextCanceled or ErrContextDeadlineExceeded once done, else nullopt.
  std::optional<Error> Err() const;
  // Waits until the context is done or d has passed; true when it is done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Waits until the context is done.
  void Wait() const;
  // The deadline in force, if any.
  std::optional<Clock::time_point> Deadline() const;

  // The value of type T carried by this context or an ancestor; nullptr when none.
  template <typename T>
  const T* Value() const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->type == std::type_index(typeid(T))) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

 private:
  struct State;
  struct ValueNode {
    std::type_index type;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> parent;
  };
  Context(std::shared_ptr<State> state, std::shared_ptr<const ValueNode> values)
      : state_(std::move(state)), values_(std::move(values)) {}
  // A child of parent that ends when cancelled, when parent ends, or at
  // deadline if one is given (the earlier of it and the parent's).
  static std::pair<Context, CancelFunc> Child(const Context& parent,
                                              std::optional<Clock::time_point> deadline);

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline);
  template <typename T>
  friend Context WithValue(const Context& parent, T value);

  std::shared_ptr<State> state_;  // null for Background
  std::shared_ptr<const ValueNode> values_;
};

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at deadline (the earlier of it and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
// A child that also ends after d.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

// Calls its cancel function when it goes out of scope. Non-copyable.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~ScopedCancel() {
    if (cancel_) cancel_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc cancel_;
};

// A child carrying value (the nearest value of a type wins); cancellation unchanged.
template <typename T>
Context WithValue(const Context& parent, T value) {
  auto node = std::make_shared<const Context::ValueNode>(Context::ValueNode{
      std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)), parent.values_});
  return Context(parent.state_, std::move(node));
}

}  // namespace vantle

#endif  // VANTLE_BASE_CONTEXT_H_
