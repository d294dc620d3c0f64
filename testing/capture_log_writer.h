// A log writer that keeps every line it is handed, for tests of what the
// daemon logs.
#ifndef VANTLE_TESTING_CAPTURE_LOG_WRITER_H_
#define VANTLE_TESTING_CAPTURE_LOG_WRITER_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "home/log.h"

namespace vantle::testing {

// Safe for concurrent writers; each Write is one whole line with its newline.
class CaptureLogWriter : public bus::LogWriter {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(bytes);
  }
  // Every write so far, as handed over.
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Every write so far, joined.
  std::string Text() {
    std::string text;
    for (const std::string& w : writes()) text += w;
    return text;
  }
  // Every line so far, decoded.
  std::vector<SortedJSON> Lines() {
    std::vector<SortedJSON> out;
    for (const std::string& w : writes()) out.push_back(SortedJSON::parse(w));
    return out;
  }
  // The decoded lines whose msg is event.
  std::vector<SortedJSON> Events(std::string_view event) {
    std::vector<SortedJSON> out;
    for (SortedJSON& line : Lines()) {
      if (line["msg"] == event) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_CAPTURE_LOG_WRITER_H_
