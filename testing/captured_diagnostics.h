// A diagnostics part whose log goes to a capturing writer, for tests of the
// daemon's event lines.
#ifndef VANTLE_TESTING_CAPTURED_DIAGNOSTICS_H_
#define VANTLE_TESTING_CAPTURED_DIAGNOSTICS_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "base/json.h"
#include "core/diagnostics_part.h"
#include "home/paths.h"
#include "proto/protocol.h"
#include "testing/capture_log_writer.h"

namespace vantle::testing {

// An owner's release request whose capability must never reach a log line,
// naming the profile "acme.other".
inline bus::SocketRequest LoggedOwnerRequest() {
  bus::SocketRequest request;
  request.ID = "req_1";
  request.Op = "messages.release";
  request.Auth = bus::SocketAuth{.Mode = "owner", .Capability = "secret-capability",
                                 .Profile = "acme.other"};
  return request;
}

class CapturedDiagnostics {
 public:
  // The logger writes with no clock; paths only names the home to the logger.
  explicit CapturedDiagnostics(const bus::Paths& paths) {
    auto logger = bus::newStructuredLogger(&writer, nullptr, paths);
    EXPECT_TRUE(logger);
    if (logger) diagnostics.setLogger(std::move(*logger));
  }

  // The only line written since the last call (a failure when there is not
  // exactly one).
  SortedJSON OnlyLine() {
    std::vector<SortedJSON> lines = writer.Lines();
    EXPECT_EQ(lines.size(), seen + 1);
    seen = lines.size();
    return lines.empty() ? SortedJSON() : lines.back();
  }

  CaptureLogWriter writer;
  bus::DiagnosticsPart diagnostics;
  std::size_t seen = 0;  // lines already looked at
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_CAPTURED_DIAGNOSTICS_H_
