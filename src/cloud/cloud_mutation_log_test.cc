/*
 * Checks the mutation log helpers against a capturing diagnostics part. It covers error-kind
 * classification, the merge of request and operation fields, the level choice of remote_end by
 * error and duration, and the start, local_complete and failed writers. The fixture supplies a
 * fixed operation whose lease TTL each test picks, plus a request from
 * testing::LoggedOwnerRequest. Each event test calls one writer and then reads the result back
 * with OnlyLine before making the next call.
 */
#include "cloud/cloud_mutation_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/notification_client.h"
#include "testing/captured_diagnostics.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace cloud_mutation_log_test {

// A diagnostics part whose log goes to a capturing writer.
class CloudMutationLogTest : public ::testing::Test {
 protected:
  // Every field is fixed except the TTL. Tests pass 0 to keep lease_ttl_ms out of the data and a
  // positive value to see it included.
  static CloudNotificationClaimOperation Op(long long ttl) {
    CloudNotificationClaimOperation op;
    op.OpID = "op_1";
    op.Operation = "release";
    op.Profile = "acme.reviewer";
    op.LocalMessageID = "msg_1";
    op.Attempts = 2;
    op.LeaseTTLMs = ttl;
    return op;
  }

  // The tests rely on this request's log data carrying request_id "req_1" and op
  // "messages.release".
  static SocketRequest Request() { return testing::LoggedOwnerRequest(); }


  testing::TempDir tmp_;
  // tmp_ is declared before log_, so the temporary directory exists before the diagnostics paths
  // are resolved under it.
  testing::CapturedDiagnostics log_{*ResolvePaths(tmp_.Join("vantle"))};
};

// This is a plain TEST without the fixture, since classification writes no log line.
TEST(CloudMutationLogDataTest, CloudMutationErrorKind) {
  const Error uncertain = errNotificationMutationResponseUncertain();
  const Error ended = errNotificationMutationEndedBeforeResponse();
  EXPECT_EQ(cloudMutationErrorKind(std::optional<Error>()), "");
  EXPECT_EQ(cloudMutationErrorKind(Error::Wrap("release", ended)), "deadline");
  EXPECT_EQ(cloudMutationErrorKind(Error::WithDetail(uncertain, "connection reset")), "ambiguous");
  // Each status, when paired with the uncertain sentinel, still yields "ambiguous", because the
  // sentinel check comes first.
  for (int status : {408, 425, 429, 500, 503}) {
    EXPECT_EQ(cloudMutationErrorKind(Error::Pair(uncertain, notificationHTTPError(status))), "ambiguous");
  }
  EXPECT_EQ(cloudMutationErrorKind(notificationHTTPError(409)), "http_409");
  // Wrapping keeps the HTTP error reachable through As, so the status still shows up in the kind.
  EXPECT_EQ(cloudMutationErrorKind(Error::Wrap("release notification", notificationHTTPError(404))), "http_404");
  EXPECT_EQ(cloudMutationErrorKind(Error("disk full")), "error");
}

TEST_F(CloudMutationLogTest, OperationFieldsReplaceRequestFields) {
  // A TTL of 0 is used so that the absence of lease_ttl_ms can be checked. The positive case is
  // covered at the end of the test.
  SortedJSON data = cloudClaimOperationLogData(Request(), Op(0));
  EXPECT_EQ(data["request_id"], "req_1");
  EXPECT_EQ(data["op"], "messages.release");
  EXPECT_EQ(data["profile"], "acme.reviewer");  // the operation's, not the auth's
  EXPECT_EQ(data["operation"], "release");
  EXPECT_EQ(data["op_id"], "op_1");
  EXPECT_EQ(data["message_id"], "msg_1");
  EXPECT_EQ(data["attempt"], 2);
  EXPECT_FALSE(data.contains("lease_ttl_ms"));
  // Checks that this string appears nowhere in the encoded field set.
  EXPECT_EQ(EncodeJSON(data).find("secret-capability"), std::string::npos);
  EXPECT_EQ(cloudClaimOperationLogData(Request(), Op(30000))["lease_ttl_ms"], 30000);
}

TEST_F(CloudMutationLogTest, RemoteEndLevelFollowsErrorAndDuration) {
  struct Case {
    Duration duration;
    std::optional<Error> err;
    std::string level;
  };
  // The cases straddle the 1 s bound (999 ms info, exactly 1 s warn) and show that a fast call
  // with an error still warns.
  const Case cases[] = {
      {std::chrono::milliseconds(999), std::nullopt, "info"},
      {std::chrono::seconds(1), std::nullopt, "warn"},
      {std::chrono::milliseconds(12), notificationHTTPError(409), "warn"},
  };
  for (const Case& c : cases) {
    logCloudMutationRemoteEnd(log_.diagnostics, Request(), Op(0), c.duration, c.err);
    SortedJSON line = log_.OnlyLine();
    EXPECT_EQ(line["msg"], "notification.cloud_mutation.remote_end");
    EXPECT_EQ(line["level"], c.level);
    const SortedJSON& data = line["data"];
    // duration_cast truncates, matching what the writer logs.
    EXPECT_EQ(data["duration_ms"], std::chrono::duration_cast<std::chrono::milliseconds>(c.duration).count());
    EXPECT_EQ(data["ok"], !c.err);
    if (c.err) {
      EXPECT_EQ(data["error_kind"], "http_409");
    } else {
      EXPECT_FALSE(data.contains("error_kind"));
    }
  }
  // 1999 µs sits just under 2 ms and is expected as 1, which shows truncation rather than
  // rounding.
  logCloudMutationRemoteEnd(log_.diagnostics, Request(), Op(0), std::chrono::microseconds(1999), std::nullopt);
  EXPECT_EQ(log_.OnlyLine()["data"]["duration_ms"], 1);  // truncated
}

TEST_F(CloudMutationLogTest, CloudMutationEvents) {
  logCloudMutationStart(log_.diagnostics, Request(), Op(5));
  SortedJSON start = log_.OnlyLine();
  EXPECT_EQ(start["msg"], "notification.cloud_mutation.start");
  EXPECT_EQ(start["level"], "info");
  // The start event adds nothing beyond the shared field set, so its data equals that set exactly.
  EXPECT_EQ(start["data"], cloudClaimOperationLogData(Request(), Op(5)));

  logCloudMutationLocalComplete(log_.diagnostics, Request(), Op(0), std::chrono::milliseconds(7));
  SortedJSON complete = log_.OnlyLine();
  EXPECT_EQ(complete["msg"], "notification.cloud_mutation.local_complete");
  EXPECT_EQ(complete["level"], "info");
  EXPECT_EQ(complete["data"]["duration_ms"], 7);

  // An uncertain sentinel paired with a 503 classifies as "ambiguous" here too, the same as in
  // remote_end.
  logCloudMutationFailed(log_.diagnostics, Request(), Op(0),
                         Error::Pair(errNotificationMutationResponseUncertain(), notificationHTTPError(503)));
  SortedJSON failed = log_.OnlyLine();
  EXPECT_EQ(failed["msg"], "notification.cloud_mutation.failed");
  EXPECT_EQ(failed["level"], "warn");
  EXPECT_EQ(failed["data"]["error_kind"], "ambiguous");
}

}  // namespace cloud_mutation_log_test
}  // namespace vantle::bus
