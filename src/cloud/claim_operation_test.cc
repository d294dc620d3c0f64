/*
 * Tests the file-backed journal of cloud notification claim operations (ack, renew and release)
 * under a temporary home's pending and done directories. A begin either writes a pending record,
 * resumes a matching pending one, or reports an earlier completion. Attempts and failures rewrite
 * the pending record in place. Complete moves the record to done, and abandon drops it. The tests
 * pin several things: the exact file form and permissions, how begins match by op id, selector and
 * holder, the checks on leases and reasons, how listings treat names the journal does not own, and
 * how stray hard links are refused and swept. They also cover the pure rules for terminal
 * operations and claim holders.
 */
#include "cloud/claim_operation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "testing/home_paths_test.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace claim_operation_test {

using namespace std::chrono_literals;
using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::WriteFileOrDie;

// Fixed ids shared by the selector and by direct calls, so a record that one call writes matches
// what another looks for.
const std::string kClaim = "clm_abc";
const std::string kNotification = "ntf_abc";
const std::string kMessage = "msg_aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kHolder = "owner:acme.worker";

class ClaimOperationJournalTest : public ::vantle::testing::HomePathsTest {
 protected:
  // Builds a selector for the fixed profile, message, claim and notification. Only the operation,
  // the lease and the release reason vary between tests.
  static ClaimOperationSelector Selector(const std::string& operation, Duration lease = 0ms,
                                         const std::string& reason = "") {
    ClaimOperationSelector s;
    s.Operation = operation;
    s.Profile = "acme.worker";
    s.LocalMessageID = kMessage;
    s.ClaimID = kClaim;
    s.NotificationID = kNotification;
    s.LeaseTTL = lease;
    s.ReleaseReason = reason;
    return s;
  }

  // Begins as the given holder under the given op id; an empty op id means the journal picks one.
  // A failure is reported and turned into an empty begin so that the test can go on.
  ClaimOperationBegin Begin(const ClaimOperationSelector& s, const std::string& opID = "",
                            const std::string& holder = "") {
    Result<ClaimOperationBegin> begun =
        BeginCloudNotificationClaimOperationForHolder(paths_, s, holder, opID, now_);
    EXPECT_TRUE(begun) << begun.error().message();
    return begun ? *begun : ClaimOperationBegin{};
  }

  // Returns the begin's error message, or an empty string when the begin succeeds, so that tables
  // of cases can compare outcomes directly.
  std::string BeginError(const ClaimOperationSelector& s, const std::string& opID = "",
                         const std::string& holder = "") {
    Result<ClaimOperationBegin> begun =
        BeginCloudNotificationClaimOperationForHolder(paths_, s, holder, opID, now_);
    return begun ? "" : begun.error().message();
  }

  std::vector<std::string> PendingNames() {
    std::vector<std::string> names;
    // A pending directory that was never created lists as empty rather than as an error.
    if (!std::filesystem::exists(paths_.OpsPending)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.OpsPending)) {
      names.push_back(entry.path().filename().string());
    }
    // Sorted, because directory order is unspecified and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string PendingPath(const std::string& opID) { return paths_.OpsPending + "/" + opID + ".json"; }
  std::string DonePath(const std::string& opID) { return paths_.OpsDone + "/" + opID + ".json"; }

  // Fractional seconds make the nanosecond timestamp form visible in the stored record.
  Time now_ = *ParseRFC3339("2026-03-01T09:15:00.25Z");
};

TEST_F(ClaimOperationJournalTest, BeginWritesOneRecordInItsFileForm) {
  ClaimOperationBegin first = Begin(Selector("release", 0ms, "lease_expired"), "", kHolder);
  // The same selector and holder resume the pending record instead of writing a second one, so the
  // op id repeats and only one file exists.
  ClaimOperationBegin second = Begin(Selector("release", 0ms, "lease_expired"), "", kHolder);
  // A generated op id is 31 characters long: a 3-character prefix plus 28 more.
  EXPECT_EQ(first.Operation.OpID.size(), 3u + 28u);
  EXPECT_EQ(second.Operation.OpID, first.Operation.OpID);
  EXPECT_FALSE(second.AlreadyDone);
  EXPECT_EQ(PendingNames(), std::vector<std::string>{first.Operation.OpID + ".json"});

  const std::string path = PendingPath(first.Operation.OpID);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The record file is readable by its owner only, and the pending directory is likewise kept
  // private.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(paths_.OpsPending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string id = first.Operation.OpID;
  // The op id doubles as the idempotency key, and the private metadata reference is derived from
  // the profile and the message id. Both timestamps equal the begin time, and attempts start at
  // zero.
  EXPECT_EQ(ReadFileOrEmpty(path),
            "{\n"
            "  \"op_id\": \"" + id + "\",\n"
            "  \"idempotency_key\": \"" + id + "\",\n"
            "  \"operation\": \"release\",\n"
            "  \"profile\": \"acme.worker\",\n"
            "  \"local_message_id\": \"" + kMessage + "\",\n"
            "  \"private_metadata_ref\": \"private/acme.worker/" + kMessage + ".json\",\n"
            "  \"claim_id\": \"clm_abc\",\n"
            "  \"notification_id\": \"ntf_abc\",\n"
            "  \"claim_holder\": \"owner:acme.worker\",\n"
            "  \"release_reason\": \"lease_expired\",\n"
            "  \"created_at\": \"2026-03-01T09:15:00.250000000Z\",\n"
            "  \"updated_at\": \"2026-03-01T09:15:00.250000000Z\",\n"
            "  \"state\": \"pending\",\n"
            "  \"attempts\": 0\n"
            "}\n");

  // A plain begin (no holder) finds the pending release of another holder.
  EXPECT_EQ(BeginError(Selector("release", 0ms, "lease_expired")),
            "notification claim operation mismatch");
}

// A given op id is taken as it is; the later begins probe matching by op id.
TEST_F(ClaimOperationJournalTest, BeginOutcomesByOpIDAndSelector) {
  const std::string opID = "op_given_aaaaaaaaaaaaaaaaaaa";
  ClaimOperationBegin begun = Begin(Selector("ack"), opID);
  EXPECT_EQ(begun.Operation.OpID, opID);
  // Another pending operation of the same selector under another op id does
  // not stop a begin under a new given op id.
  const std::string other = "op_other_aaaaaaaaaaaaaaaaaaa";
  EXPECT_EQ(Begin(Selector("ack"), other).Operation.OpID, other);
  // A pending record of the op id with another selector.
  EXPECT_EQ(BeginError(Selector("release"), opID), "notification claim operation mismatch");
  EXPECT_EQ(BeginError(Selector("ack"), opID, kHolder), "notification claim operation mismatch");

  // Completion moves the record to done; a begin under the same op id then reports AlreadyDone
  // with the done record instead of starting over.
  ASSERT_TRUE(CompleteCloudNotificationClaimOperation(paths_, begun.Operation, now_ + 1s));
  ClaimOperationBegin again = Begin(Selector("ack"), opID);
  EXPECT_TRUE(again.AlreadyDone);
  EXPECT_EQ(again.Operation.State, "done");
  // Even after completion, a holder mismatch on the op id is still refused.
  EXPECT_EQ(BeginError(Selector("ack"), opID, kHolder), "notification claim operation mismatch");
  EXPECT_FALSE(std::filesystem::exists(PendingPath(opID)));
}

// Rules shown by the cases: a renew lease must lie between 1000 ms and 3600000 ms inclusive, and
// no other operation may carry a lease. A release reason may be at most 512 characters with no
// line break, and only a release may have one. The declined-duplicate reason is rejected through
// this begin.
TEST_F(ClaimOperationJournalTest, ReasonsAndLeasesAreChecked) {
  struct Case {
    ClaimOperationSelector selector;
    std::string error;  // empty: begins
  };
  const std::string invalid = "invalid notification claim operation";
  const std::vector<Case> cases = {
      {Selector("renew", 999ms), invalid},
      {Selector("renew", 3600001ms), invalid},
      {Selector("renew", 1000ms), ""},
      {Selector("renew", 3600000ms), ""},
      {Selector("renew", -5ms), invalid},
      {Selector("ack", 5ms), invalid},
      {Selector("release", 0ms, std::string(513, 'r')), invalid},
      {Selector("release", 0ms, "two\nlines"), invalid},
      {Selector("release", 0ms, "x"), ""},
      {Selector("ack", 0ms, "x"), invalid},
      {Selector("release", 0ms, "duplicate_notification_declined"), invalid},
  };
  for (const Case& c : cases) {
    // Pending records are cleared before each case so that no case resumes the record of an
    // earlier one.
    std::filesystem::remove_all(paths_.OpsPending);
    EXPECT_EQ(BeginError(c.selector), c.error)
        << c.selector.Operation << " " << c.selector.LeaseTTL.count() << " " << c.selector.ReleaseReason;
  }
  std::filesystem::remove_all(paths_.OpsPending);
  // A 1500900 µs lease is stored as 1500 ms, because the remainder below a whole millisecond is
  // dropped.
  EXPECT_EQ(Begin(Selector("renew", 1500900us)).Operation.LeaseTTLMs, 1500);
}

TEST_F(ClaimOperationJournalTest, DeclinedDuplicateReasonIsItsOwn) {
  // The declined-duplicate reason, which a plain begin rejects, is reachable only through its own
  // begin.
  Result<ClaimOperationBegin> declined = BeginDeclinedDuplicateCloudNotificationReleaseOperation(
      paths_, "acme.worker", kMessage, kClaim, kNotification, now_);
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_EQ(declined->Operation.ReleaseReason, "duplicate_notification_declined");
  // A plain release without a reason does not resume it; it starts its own.
  ClaimOperationBegin plain = Begin(Selector("release"));
  EXPECT_NE(plain.Operation.OpID, declined->Operation.OpID);
  // ...and a plain release resumes a pending release of any other reason.
  std::filesystem::remove(PendingPath(plain.Operation.OpID));
  // Removing the plain release's file first leaves only the lease_expired release pending for the
  // next begin to find.
  ClaimOperationBegin expired = Begin(Selector("release", 0ms, "lease_expired"));
  // Without a reason, the begin matches this pending release and returns its op id.
  EXPECT_EQ(Begin(Selector("release")).Operation.OpID, expired.Operation.OpID);
}

TEST_F(ClaimOperationJournalTest, AttemptFailureCompleteAndAbandon) {
  ClaimOperationBegin begun = Begin(Selector("renew", 60s));
  const CloudNotificationClaimOperation op = begun.Operation;
  Result<CloudNotificationClaimOperation> tried =
      RecordCloudNotificationClaimOperationAttempt(paths_, op, now_ + 1s);
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_EQ(tried->Attempts, 1);
  EXPECT_EQ(tried->UpdatedAt, "2026-03-01T09:15:01.250000000Z");

  // Each case pairs the failure cause with the last_error text the record should hold. Any cause
  // longer than 512 characters, containing a line break, containing the operation's notification
  // id, or absent is stored as the generic text.
  struct FailureCase {
    std::optional<Error> cause;
    std::string stored;
  };
  const std::string plain512(512, 'e');
  const std::vector<FailureCase> failures = {
      {Error("upstream timed out"), "upstream timed out"},
      {Error(plain512), plain512},
      {Error(std::string(513, 'e')), "notification operation failed"},
      {Error("line\nfeed"), "notification operation failed"},
      {Error("claim ntf_abc went away"), "notification operation failed"},
      {std::nullopt, "notification operation failed"},
  };
  for (const FailureCase& c : failures) {
    ASSERT_TRUE(RecordCloudNotificationClaimOperationFailure(paths_, op, c.cause, now_));
    Result<ClaimOperationLookup> read = ReadPendingCloudNotificationClaimOperation(paths_, op.OpID);
    ASSERT_TRUE(read && read->Found);
    EXPECT_EQ(read->Operation.LastError, c.stored);
    // Recording a failure changes only last_error; the attempt count stays at the 1 set above.
    EXPECT_EQ(read->Operation.Attempts, 1);
  }

  ASSERT_TRUE(CompleteCloudNotificationClaimOperation(paths_, op, now_ + 2s));
  Result<ClaimOperationLookup> done = ReadDoneCloudNotificationClaimOperation(paths_, op.OpID);
  ASSERT_TRUE(done && done->Found);
  EXPECT_EQ(done->Operation.State, "done");
  EXPECT_EQ(done->Operation.Attempts, 1);
  // The done record keeps the attempt count but does not carry the failure text over.
  EXPECT_EQ(done->Operation.LastError, "");
  EXPECT_EQ(PendingNames(), std::vector<std::string>{});

  // The pending file is gone: attempt and failure refuse, abandon is no error,
  // complete rewrites the done record from the given one.
  Result<CloudNotificationClaimOperation> gone =
      RecordCloudNotificationClaimOperationAttempt(paths_, op, now_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "notification claim operation mismatch");
  // Abandoning an operation that is no longer pending succeeds quietly, unlike recording an
  // attempt on it.
  EXPECT_TRUE(AbandonCloudNotificationClaimOperation(paths_, op));
  ASSERT_TRUE(CompleteCloudNotificationClaimOperation(paths_, op, now_ + 3s));
  done = ReadDoneCloudNotificationClaimOperation(paths_, op.OpID);
  ASSERT_TRUE(done && done->Found);
  // The done record is rewritten from the caller's copy, which still had zero attempts, rather
  // than from the earlier done record.
  EXPECT_EQ(done->Operation.Attempts, 0);
  EXPECT_EQ(done->Operation.CreatedAt, op.CreatedAt);

  // Abandon removes a pending renew; the list form skips other operations.
  ClaimOperationBegin renew = Begin(Selector("renew", 60s));
  ClaimOperationBegin ack = Begin(Selector("ack"));
  // Only renew operations are abandoned; the ack in the same list stays pending.
  ASSERT_TRUE(AbandonPendingCloudNotificationRenewOperations(paths_, {renew.Operation, ack.Operation}));
  EXPECT_EQ(PendingNames(), std::vector<std::string>{ack.Operation.OpID + ".json"});
}

TEST_F(ClaimOperationJournalTest, AttemptsStopAtTheirLimit) {
  CloudNotificationClaimOperation op = Begin(Selector("ack")).Operation;
  CloudNotificationClaimOperation full = op;
  // A count already at this value is written straight into the file, to show that a further
  // attempt is refused and leaves the file as it was.
  full.Attempts = 1000000;
  WriteFileOrDie(PendingPath(op.OpID), EncodeJSON(ToJSON(full), 2) + "\n", 0600);
  Result<CloudNotificationClaimOperation> tried =
      RecordCloudNotificationClaimOperationAttempt(paths_, op, now_);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().message(), "invalid notification claim operation");
  EXPECT_NE(ReadFileOrEmpty(PendingPath(op.OpID)).find("\"attempts\": 1000000"), std::string::npos);
}

TEST_F(ClaimOperationJournalTest, ListingsAndLeftovers) {
  // No directory: nothing, no error.
  Result<std::vector<CloudNotificationClaimOperation>> none =
      ListPendingCloudNotificationClaimOperations(paths_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ClaimOperationBegin ack = Begin(Selector("ack"));
  ClaimOperationBegin renew = Begin(Selector("renew", 60s));
  // Names the journal does not own are ignored.
  WriteFileOrDie(paths_.OpsPending + "/op_short.json", "{}", 0600);
  WriteFileOrDie(paths_.OpsPending + "/notes.txt", "x", 0600);
  ASSERT_EQ(::mkdir((paths_.OpsPending + "/notification-wait").c_str(), 0700), 0);
  Result<std::vector<CloudNotificationClaimOperation>> all =
      ListPendingCloudNotificationClaimOperations(paths_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // The listing is sorted by op id.
  EXPECT_LT((*all)[0].OpID, (*all)[1].OpID);

  // A completed operation whose pending file stayed behind: listed in full,
  // left out of the message's list, not found by the search.
  ASSERT_TRUE(CompleteCloudNotificationClaimOperation(paths_, ack.Operation, now_));
  // Rewriting the pending file after completion leaves the same operation both done and pending.
  WriteFileOrDie(PendingPath(ack.Operation.OpID), EncodeJSON(ToJSON(ack.Operation), 2) + "\n", 0600);
  all = ListPendingCloudNotificationClaimOperations(paths_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // The per-message listing and the selector search skip any pending record that also has a done
  // record, while the full listing still returns it.
  Result<std::vector<CloudNotificationClaimOperation>> mine =
      ListPendingCloudNotificationClaimOperationsForMessage(paths_, "acme.worker", kMessage, kClaim,
                                                            kNotification);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].OpID, renew.Operation.OpID);
  Result<std::vector<CloudNotificationClaimOperation>> otherClaim =
      ListPendingCloudNotificationClaimOperationsForMessage(paths_, "acme.worker", kMessage, "clm_x",
                                                            kNotification);
  ASSERT_TRUE(otherClaim);
  EXPECT_TRUE(otherClaim->empty());
  Result<ClaimOperationLookup> search = findPendingCloudNotificationClaimOperation(paths_, Selector("ack"));
  ASSERT_TRUE(search);
  EXPECT_FALSE(search->Found);
  // ...so a begin without op id starts a new operation.
  EXPECT_NE(Begin(Selector("ack")).Operation.OpID, ack.Operation.OpID);

  // A file whose op id differs from its name fails every listing.
  CloudNotificationClaimOperation moved = renew.Operation;
  const std::string wrongName = "op_wrongname_aaaaaaaaaaaaaa";
  // The file's name and the op id inside it disagree, and the whole listing fails instead of
  // skipping that one file.
  WriteFileOrDie(PendingPath(wrongName), EncodeJSON(ToJSON(moved), 2) + "\n", 0600);
  all = ListPendingCloudNotificationClaimOperations(paths_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "notification claim operation mismatch");
}

TEST_F(ClaimOperationJournalTest, SecondHardLinkIsRetriedThenRefused) {
  CloudNotificationClaimOperation op = Begin(Selector("ack")).Operation;
  const std::string link = paths_.OpsPending + "/.extra-link";
  // A second hard link to the record makes the file's link count two, and the reads treat that as
  // unsafe.
  ASSERT_EQ(::link(PendingPath(op.OpID).c_str(), link.c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  Result<ClaimOperationLookup> read = ReadPendingCloudNotificationClaimOperationWithRetry(paths_, op.OpID);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("capability file unsafe"), std::string::npos)
      << read.error().message();
  // The retrying read waits between tries before it gives up; that is why the test measures at
  // least 150 ms.
  EXPECT_GE(took, 150ms);
  // The done read never retries.
  Result<ClaimOperationLookup> plain = ReadPendingCloudNotificationClaimOperation(paths_, op.OpID);
  ASSERT_FALSE(plain);
  // Once the extra link is removed, the same retrying read succeeds.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_TRUE(ReadPendingCloudNotificationClaimOperationWithRetry(paths_, op.OpID));
}

TEST_F(ClaimOperationJournalTest, SweepRemovesOnlyTheLeftoverSecondLink) {
  CloudNotificationClaimOperation op = Begin(Selector("ack")).Operation;
  CloudNotificationClaimOperation other =
      Begin(Selector("release", 0ms, "session_stale")).Operation;
  // The crash's leftover: the temporary name still linked to its op file.
  const std::string leftover = paths_.OpsPending + "/." + op.OpID + ".json.1234.tmp";
  // Linked rather than copied, so that the leftover shares the op file's inode the way a
  // half-finished rename would.
  ASSERT_EQ(::link(PendingPath(op.OpID).c_str(), leftover.c_str()), 0);
  // Look-alikes that must stay: another file's inode, a name of no op file,
  // a temporary name of another form, and the lease-wait folder.
  const std::string foreign = paths_.OpsPending + "/." + other.OpID + ".json.77.tmp";
  WriteFileOrDie(foreign, "{}", 0600);
  const std::string orphan = paths_.OpsPending + "/.op_orphan_aaaaaaaaaaaaaaaaaaaa.json.5.tmp";
  WriteFileOrDie(orphan, "{}", 0600);
  const std::string odd = paths_.OpsPending + "/." + other.OpID + ".json.x1.tmp";
  ASSERT_EQ(::link(PendingPath(other.OpID).c_str(), odd.c_str()), 0);
  ASSERT_EQ(::mkdir((paths_.OpsPending + "/notification-wait").c_str(), 0700), 0);
  // Stray links make the listing fail before the sweep runs.
  ASSERT_FALSE(ListPendingCloudNotificationClaimOperations(paths_));

  // The sweep removes a dotted name only when it has the op file's name, a numeric suffix and a
  // ".tmp" ending, and also shares that op file's inode. Every look-alike stays, as the expected
  // names below show.
  ASSERT_TRUE(SweepPendingCloudNotificationClaimOperationLinks(paths_));
  std::vector<std::string> want = {"." + other.OpID + ".json.77.tmp",
                                   "." + other.OpID + ".json.x1.tmp",
                                   ".op_orphan_aaaaaaaaaaaaaaaaaaaa.json.5.tmp",
                                   "notification-wait",
                                   op.OpID + ".json",
                                   other.OpID + ".json"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(PendingNames(), want);
  struct stat st {};
  ASSERT_EQ(::stat(PendingPath(op.OpID).c_str(), &st), 0);
  // Removing the leftover brings the op file back to a single link, so reads accept it again.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_TRUE(ReadPendingCloudNotificationClaimOperation(paths_, op.OpID));
  // The non-numeric link survived the sweep, so the listing fails until the test unlinks it.
  ASSERT_EQ(::unlink(odd.c_str()), 0);
  Result<std::vector<CloudNotificationClaimOperation>> all =
      ListPendingCloudNotificationClaimOperations(paths_);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 2u);

  // A home whose journal was never made is no error.
  std::filesystem::remove_all(paths_.OpsPending);
  // Sweeping with no pending directory counts as success.
  EXPECT_TRUE(SweepPendingCloudNotificationClaimOperationLinks(paths_));
}

TEST(ClaimOperationRulesTest, TerminalPendingOperations) {
  auto op = [](std::string operation, std::string reason = "") {
    CloudNotificationClaimOperation o;
    o.Operation = std::move(operation);
    o.ReleaseReason = std::move(reason);
    return o;
  };
  struct Case {
    std::vector<CloudNotificationClaimOperation> ops;
    bool terminal;
  };
  // An empty list is not terminal, and neither is a renew alone or a declined-duplicate release.
  // An ack, or a release of any other reason including none, makes the list terminal even when a
  // renew is present.
  const Case cases[] = {
      {{}, false},
      {{op("renew")}, false},
      {{op("release", std::string(kDeclinedDuplicateReleaseReason))}, false},
      {{op("renew"), op("ack")}, true},
      {{op("release")}, true},
      {{op("release", "lease_expired")}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(HasPendingTerminalCloudNotificationClaimOperation(cases[i].ops), cases[i].terminal)
        << "case " << i;
  }
  // Both the operation and the reason must match: an ack carrying the declined-duplicate reason
  // does not count.
  EXPECT_TRUE(isDeclinedDuplicateReleaseOperation(
      op("release", std::string(kDeclinedDuplicateReleaseReason))));
  EXPECT_FALSE(isDeclinedDuplicateReleaseOperation(
      op("ack", std::string(kDeclinedDuplicateReleaseReason))));
}

TEST(ClaimOperationRulesTest, HoldersAndRefs) {
  struct Case {
    std::string holder;
    bool local;
  };
  // Local holders are an owner with a dotted profile, or a session holder made of exactly a
  // session part and a generation part of the shown lengths. Other prefixes, extra parts, short
  // ids and the empty string are not local.
  const Case cases[] = {
      {"owner:acme.worker", true},
      {"owner:acme", false},
      {"session:sess_aaaaaaaaaaaaaaaaaaaa:gen_aaaaaaaaaaaaaaaa", true},
      {"session:sess_aaaaaaaaaaaaaaaaaaaa:gen_aaaaaaaaaaaaaaaa:x", false},
      {"session:sess_short:gen_aaaaaaaaaaaaaaaa", false},
      {"vantle-bus:acme.worker", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalClaimHolder(c.holder), c.local) << c.holder;
  EXPECT_EQ(privateCloudMessageRef("acme.worker", "msg_x"), "private/acme.worker/msg_x.json");
  EXPECT_EQ(durationMilliseconds(std::chrono::microseconds(1500900)), 1500);
  // Negative durations clamp to zero milliseconds.
  EXPECT_EQ(durationMilliseconds(-std::chrono::seconds(1)), 0);
}

}  // namespace claim_operation_test
}  // namespace vantle::bus
