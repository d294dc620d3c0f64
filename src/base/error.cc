/*
 * Builds Error values around an immutable shared Rep, so a copy of an Error keeps its identity and
 * Is can compare Rep pointers. The factory functions differ only in the text they compose and in
 * the causes, errno or code they store. Is, errno_value and code walk the cause tree depth first,
 * checking an error before its causes in order, and return the first match.
 */
#include "base/error.h"

#include <cstring>

namespace vantle {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(std::move(text))) {}

Error Error::Wrap(std::string text, const Error& cause) {
  // The cause's whole message is embedded: wrapping "b: c" in "a" gives "a: b: c".
  return Error(std::make_shared<Rep>(text + ": " + cause.message(), std::vector<Error>{cause}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<Rep>(std::move(text), std::vector<Error>{cause}));
}

Error Error::WithDetail(const Error& sentinel, std::string_view detail) {
  return Error(std::make_shared<Rep>(sentinel.message() + ": " + std::string(detail), std::vector<Error>{sentinel}));
}

Error Error::Pair(const Error& first, const Error& second) {
  return Error(std::make_shared<Rep>(first.message() + ": " + second.message(), std::vector<Error>{first, second}));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "\n";
    text += errors[i].message();
  }
  // An empty list gives an empty text and no causes.
  return Error(std::make_shared<Rep>(std::move(text), errors));
}

Error Error::Errno(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error(std::make_shared<Rep>(std::move(text), std::vector<Error>{}, err));
}

Error Error::Coded(std::string code, std::string text) {
  return Error(std::make_shared<Rep>(std::move(text), std::vector<Error>{}, 0, std::move(code)));
}

bool Error::Is(const Error& target) const {
  // Identity is the shared Rep pointer, so two errors with equal text made by separate calls never
  // match.
  if (rep_ == target.rep_) return true;
  for (const Error& cause : rep_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

int Error::errno_value() const {
  if (rep_->err != 0) return rep_->err;
  for (const Error& cause : rep_->causes) {
    if (int e = cause.errno_value(); e != 0) return e;
  }
  return 0;
}

const std::string& Error::code() const {
  static const std::string kEmpty;
  // The returned reference points into a Rep or to a static empty string, never to a temporary.
  if (!rep_->code.empty()) return rep_->code;
  for (const Error& cause : rep_->causes) {
    if (const std::string& c = cause.code(); !c.empty()) return c;
  }
  return kEmpty;
}

}  // namespace vantle
