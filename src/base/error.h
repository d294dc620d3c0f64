// The one error type of the program, and the Result types every operation returns.
#ifndef VANTLE_BASE_ERROR_H_
#define VANTLE_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <typeindex>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// An error: a message, the causes it wraps (tested by identity through every
// level of wrapping), and optionally an errno or a short code. Copies share the
// same identity; two errors made by separate calls never compare equal by Is.
class Error {
 public:
  // A new error with its own identity: a fixed text such as "empty path".
  explicit Error(std::string text);

  // "text: cause": a new error that wraps cause.
  static Error Wrap(std::string text, const Error& cause);
  // An error with text alone that still wraps cause: Is(cause) holds, but the
  // cause's text is not shown (an error of its own kind that unwraps to a
  // sentinel).
  static Error WithCause(std::string text, const Error& cause);
  // "sentinel: detail": wraps sentinel, so Is(sentinel) holds on the result.
  static Error WithDetail(const Error& sentinel, std::string_view detail);
  // "first: second": wraps both, so Is holds for either.
  static Error Pair(const Error& first, const Error& second);
  // Several errors as one, their texts joined by newlines; Is holds for each.
  // Callers pass at least one error.
  static Error Join(const std::vector<Error>& errors);
  // A failed system call: "op path: strerror(err)" (or "op: ..." when path is
  // empty), carrying err for inspection.
  static Error Errno(int err, std::string_view op, std::string_view path = {});
  // An error carrying a short machine-readable code beside its text.
  static Error Coded(std::string code, std::string text);
  // An error carrying a typed value (an HTTP status record, say) that callers
  // find with As<T>() through every level of wrapping.
  template <typename T>
  static Error WithPayload(std::string text, T payload) {
    auto rep = std::make_shared<Rep>(std::move(text));
    rep->payload_type = std::type_index(typeid(T));
    rep->payload = std::make_shared<const T>(std::move(payload));
    return Error(std::move(rep));
  }

  const std::string& message() const { return rep_->text; }
  // True when this error is target, or wraps target at any depth.
  bool Is(const Error& target) const;
  // The first errno found in this error or its causes; 0 when there is none.
  int errno_value() const;
  // True when the error carries errno err anywhere in its chain.
  bool IsErrno(int err) const { return errno_value() == err; }
  // The first code found in this error or its causes; empty when none.
  const std::string& code() const;
  // The first payload of type T in this error or its causes; nullptr when none.
  template <typename T>
  const T* As() const {
    if (rep_->payload && rep_->payload_type == std::type_index(typeid(T))) {
      return static_cast<const T*>(rep_->payload.get());
    }
    for (const Error& cause : rep_->causes) {
      if (const T* p = cause.template As<T>()) return p;
    }
    return nullptr;
  }

 private:
  struct Rep {
    explicit Rep(std::string t, std::vector<Error> c = {}, int e = 0, std::string k = {})
        : text(std::move(t)), causes(std::move(c)), err(e), code(std::move(k)) {}
    std::string text;
    std::vector<Error> causes;
    int err = 0;
    std::string code;
    std::type_index payload_type = std::type_index(typeid(void));
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
// The result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline Status Ok() { return {}; }

}  // namespace vantle

#endif  // VANTLE_BASE_ERROR_H_
