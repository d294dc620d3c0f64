// An owning file descriptor: closes on destruction, moves but never copies.
#ifndef VANTLE_BASE_UNIQUE_FD_H_
#define VANTLE_BASE_UNIQUE_FD_H_

#include <string_view>

#include "base/error.h"

namespace vantle {

class UniqueFd {
 public:
  // An empty holder (get() is -1).
  UniqueFd() = default;
  // Takes ownership of fd (-1 for none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  // Closes the descriptor it still owns.
  ~UniqueFd() { reset(); }

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // Takes the descriptor of other, which is left empty.
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  // Closes the current descriptor, then takes the one of other.
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  // The descriptor, still owned; -1 when empty.
  int get() const { return fd_; }
  // True when a descriptor is held.
  bool valid() const { return fd_ >= 0; }
  // Same as valid().
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing; the holder becomes empty.
  int release();
  // Closes the current descriptor (ignoring errors) and takes fd.
  void reset(int fd = -1);
  // Closes the descriptor now and reports a failure as "close PATH: ..."; the
  // holder is empty afterwards whatever the result. Nothing to close is Ok.
  Status Close(std::string_view path = {});

 private:
  int fd_ = -1;
};

}  // namespace vantle

#endif  // VANTLE_BASE_UNIQUE_FD_H_
