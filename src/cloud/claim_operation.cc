/*
 * Keeps a file journal of notification claim operations (renew, ack, release), with one JSON
 * record per op id in a pending directory and a done directory. A begin resumes a matching record
 * or creates one with a no-replace write, and on a lost race it adopts the record that won if it
 * is the same operation. Attempts and failures rewrite the pending record from its stored copy.
 * Completion writes the done record before it removes the pending file, so a pending record with a
 * done twin counts as a leftover that the lookups and lists skip. Every record is validated on
 * each read and each write.
 */
#include "cloud/claim_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/secret.h"
#include "base/temp_file.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "cloud/cloud_metadata.h"
#include "home/profiles.h"
#include "store/bus_time.h"
#include "store/cloud_ids.h"
#include "store/ids.h"

namespace vantle::bus {
namespace {

// Defined below.
bool isCloudNotificationClaimOperation(std::string_view operation);
Status validateCloudOperationReleaseReason(std::string_view operation, std::string_view reason);
Status validateCloudNotificationClaimOperation(const CloudNotificationClaimOperation& op);
Result<CloudNotificationClaimOperation> CloudNotificationClaimOperationFromJSON(
    const SortedJSON& doc);

// Labels that name the journal file in refusals from the private read and in JSON decode errors.
constexpr std::string_view kPendingLabel = "notification claim operation";
constexpr std::string_view kDoneLabel = "done notification claim operation";
// Upper bound for the last error and the release reason kept in a record.
constexpr std::size_t kMaxJournalTextBytes = 512;
// Bounds for a renew's lease: 1000 ms is one second and 3600000 ms is one hour, both inclusive.
constexpr std::int64_t kMinRenewLeaseMs = 1000;
constexpr std::int64_t kMaxRenewLeaseMs = 3600000;
// A record with more attempts than this fails validation, so it can neither be read nor written.
constexpr std::int64_t kMaxAttempts = 1000000;
// Number of reads of a pending record before a refusal as an unsafe capability file is returned.
constexpr int kPendingReadTries = 5;

Error invalidOperation() { return Error("invalid notification claim operation"); }
Error operationMismatch() { return Error("notification claim operation mismatch"); }

// Text the journal may keep: at most 512 bytes, one line, nothing secret-looking.
bool isKeepableJournalText(std::string_view text) {
  // Text passes only if it is at most 512 bytes, has no CR, LF or NUL, and holds nothing
  // containsSecretValue flags.
  return text.size() <= kMaxJournalTextBytes && text.find_first_of("\r\n") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos && !containsSecretValue(text);
}

bool isOpID(std::string_view id) { return MatchesWhole(Patterns().operationIDPattern, id); }

bool isJournalTimeText(std::string_view text) { return ParseRFC3339(text).has_value(); }

// Pending records live at OpsPending/<opID>.json, and done records use the same name under
// OpsDone.
std::string pendingPath(const Paths& paths, std::string_view opID) {
  return JoinPath(paths.OpsPending, std::string(opID) + ".json");
}

std::string donePath(const Paths& paths, std::string_view opID) {
  return JoinPath(paths.OpsDone, std::string(opID) + ".json");
}

Time orNow(Time now) {
  if (now != Time{}) return now;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The lease a renew may ask for, or 0 for ack and release.
bool leaseFitsOperation(std::string_view operation, std::int64_t leaseMs) {
  // A renew needs a lease from 1000 to 3600000 ms; an ack or release needs 0. For example, a 30 s
  // renew gives 30000 and fits, while an ack with 30 s fails.
  if (operation == "renew") return leaseMs >= kMinRenewLeaseMs && leaseMs <= kMaxRenewLeaseMs;
  return leaseMs == 0;
}

// Stored and wanted reasons agree exactly (two empty reasons agree); for renew
// and ack both are empty.
bool releaseReasonMatchesExactly(const CloudNotificationClaimOperation& stored,
                                 std::string_view wanted) {
  // For a release, "x" matches only "x" and "" matches only "". Any other operation must have an
  // empty reason on both sides.
  if (stored.Operation == "release") return stored.ReleaseReason == wanted;
  return stored.ReleaseReason.empty() && wanted.empty();
}

// A search may leave the reason open: an empty wanted reason matches every
// stored release reason but the declined-duplicate one.
bool releaseReasonLookupCompatible(const CloudNotificationClaimOperation& stored,
                                   std::string_view wanted) {
  // For a release with wanted "" and stored "x", this returns true. For a stored
  // declined-duplicate release and wanted "", it returns false, so an open search never resumes
  // that kind of release.
  if (stored.Operation != "release") return stored.ReleaseReason.empty() && wanted.empty();
  if (!wanted.empty()) return stored.ReleaseReason == wanted;
  return stored.ReleaseReason != kDeclinedDuplicateReleaseReason;
}

std::string serialise(const CloudNotificationClaimOperation& op) {
  // Records are written as two-space-indented JSON with a trailing newline.
  return EncodeJSON(ToJSON(op), 2) + "\n";
}

// Reads the journal file of opID in one directory: label names it in the
// private read's refusals, wantState is the state its records must have.
Result<ClaimOperationLookup> readJournalFile(const Paths& paths, const std::string& path,
                                             std::string_view label, const std::string& opID,
                                             std::string_view wantState) {
  // An id not in op-id form fails before any file is read.
  if (!isOpID(opID)) return Fail(invalidOperation());
  Result<std::string> bytes = readPrivateCloudMetadataFile(path, label, paths);
  if (!bytes) {
    // A missing file is a lookup with Found false rather than an error, so callers can fall
    // through to the other directory or to creation.
    if (bytes.error().IsErrno(ENOENT)) return ClaimOperationLookup{};
    return Fail(bytes.error());
  }
  SortedJSON doc = ParseJSON(*bytes);
  if (doc.is_discarded()) return Fail(std::string("decode ") + std::string(label) + ": invalid json");
  Result<CloudNotificationClaimOperation> op = CloudNotificationClaimOperationFromJSON(doc);
  if (!op) return Fail(op.error());
  if (Status s = validateCloudNotificationClaimOperation(*op); !s) return Fail(s.error());
  // A valid record that names another op id, or that has the wrong state for its directory (a
  // "pending" record under OpsDone, say), is a mismatch.
  if (op->OpID != opID || op->State != wantState) return Fail(operationMismatch());
  return ClaimOperationLookup{std::move(*op), true};
}

// The stems of the "op_*.json" entries of dir that are valid op ids, in byte
// order of their names; none for a missing directory.
Result<std::vector<std::string>> journalStems(const std::string& dir) {
  Result<std::vector<std::string>> names =
      ReadDirectoryNames(dir, {.sorted = true, .missingIsEmpty = true});
  if (!names) return Fail(names.error());
  std::vector<std::string> stems;
  for (const std::string& name : *names) {
    // Eight bytes is "op_" plus ".json", the shortest name that can pass. For example,
    // "op_abc.json" gives the stem "op_abc", which is kept only if isOpID accepts it.
    if (name.size() < 8 || !name.starts_with("op_") || !name.ends_with(".json")) continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (isOpID(stem)) stems.push_back(std::move(stem));
  }
  return stems;
}

using JournalReader = Result<ClaimOperationLookup> (*)(const Paths&, const std::string&);

Status validateSelector(const ClaimOperationSelector& s) {
  // The operation, profile, message id and both cloud ids must have their forms, the reason must
  // suit the operation, and the lease must fit it.
  if (!isCloudNotificationClaimOperation(s.Operation) ||
      !isProfileHandle(std::string_view(s.Profile)) ||
      !MatchesWhole(Patterns().messageIDPattern, s.LocalMessageID) ||
      !isSafeCloudID("claim", s.ClaimID) || !isSafeCloudID("notification", s.NotificationID)) {
    return Fail(invalidOperation());
  }
  if (Status r = validateCloudOperationReleaseReason(s.Operation, s.ReleaseReason); !r) return r;
  if (!leaseFitsOperation(s.Operation, durationMilliseconds(s.LeaseTTL))) {
    return Fail(invalidOperation());
  }
  return Ok();
}

// The first record of dir matching the selector (claim holder not compared).
Result<ClaimOperationLookup> findCloudNotificationClaimOperationByMessage(
    const Paths& paths, const std::string& dir, const ClaimOperationSelector& s,
    JournalReader read) {
  if (Status v = validateSelector(s); !v) return Fail(v.error());
  Result<std::vector<std::string>> stems = journalStems(dir);
  if (!stems) return Fail(stems.error());
  // The ref and the lease in ms are computed once and compared against each record.
  const std::string ref = privateCloudMessageRef(s.Profile, s.LocalMessageID);
  const std::int64_t leaseMs = durationMilliseconds(s.LeaseTTL);
  for (const std::string& stem : *stems) {
    Result<ClaimOperationLookup> found = read(paths, stem);
    // Any read error ends the whole search. A stem whose file vanished after listing reads as not
    // found and is skipped.
    if (!found) return Fail(found.error());
    if (!found->Found) continue;
    const CloudNotificationClaimOperation& op = found->Operation;
    if (op.Operation == s.Operation && op.Profile == s.Profile &&
        op.LocalMessageID == s.LocalMessageID && op.PrivateMetadataRef == ref &&
        op.ClaimID == s.ClaimID && op.NotificationID == s.NotificationID &&
        op.LeaseTTLMs == leaseMs && releaseReasonLookupCompatible(op, s.ReleaseReason)) {
      // Returns the first match in byte order of file names; later matches are not considered.
      return found;
    }
  }
  return ClaimOperationLookup{};
}

// Whether a done record of the same operation as op exists.
Result<bool> hasDoneTwin(const Paths& paths, const CloudNotificationClaimOperation& op) {
  Result<ClaimOperationLookup> done = ReadDoneCloudNotificationClaimOperation(paths, op.OpID);
  if (!done) return Fail(done.error());
  // Completion writes the done record before it removes the pending one, so an interruption
  // between the two leaves both. This twin check is what marks such a pending record as stale.
  return done->Found && sameCloudNotificationClaimOperation(done->Operation, op);
}

Status writePendingCloudNotificationClaimOperation(const Paths& paths,
                                                   const CloudNotificationClaimOperation& op) {
  if (Status v = validateCloudNotificationClaimOperation(op); !v) return v;
  // Unlike begin, this replaces the existing pending file atomically, which is how attempts and
  // failures update a record in place.
  return WritePrivateFileAtomic(pendingPath(paths, op.OpID), serialise(op), 0600);
}

// Removes the pending file of opID (a missing one is no error) and syncs the
// pending directory.
Status removePendingFile(const Paths& paths, std::string_view opID) {
  const std::string path = pendingPath(paths, opID);
  if (Status removed = RemoveFileIfPresent(path); !removed) return removed;
  // Syncs the directory so the removal persists along with the done record written before it.
  return syncDir(paths.OpsPending);
}

// The stored pending record of op's op id when it is the same operation.
Result<std::optional<CloudNotificationClaimOperation>> storedSameOperation(
    const Paths& paths, const CloudNotificationClaimOperation& op) {
  // Returns the stored pending record only when its identity fields equal op's; otherwise it
  // returns an empty optional, including when the file is absent.
  Result<ClaimOperationLookup> stored = ReadPendingCloudNotificationClaimOperationWithRetry(paths, op.OpID);
  if (!stored) return Fail(stored.error());
  if (stored->Found && sameCloudNotificationClaimOperation(stored->Operation, op)) {
    return std::optional<CloudNotificationClaimOperation>(std::move(stored->Operation));
  }
  return std::optional<CloudNotificationClaimOperation>();
}

// The one core of the three begins.
Result<ClaimOperationBegin> beginCloudNotificationClaimOperation(
    const Paths& paths, const ClaimOperationSelector& selector, std::string_view claimHolder,
    std::string_view opIDArg, Time nowArg, bool admitDeclinedDuplicate) {
  const Time now = orNow(nowArg);
  if (Status r = validateCloudOperationReleaseReason(selector.Operation, selector.ReleaseReason); !r) {
    return Fail(r.error());
  }
  // Only the declined-duplicate entry point may begin a release with that reason.
  if (selector.ReleaseReason == kDeclinedDuplicateReleaseReason && !admitDeclinedDuplicate) {
    return Fail(invalidOperation());
  }
  std::string opID(opIDArg);
  if (!opID.empty()) {
    Result<ClaimOperationLookup> done = ReadDoneCloudNotificationClaimOperation(paths, opID);
    if (!done) return Fail(done.error());
    if (done->Found) {
      if (!sameCloudNotificationClaimOperationSelector(done->Operation, selector, claimHolder)) {
        return Fail(operationMismatch());
      }
      return ClaimOperationBegin{std::move(done->Operation), true};
    }
    Result<ClaimOperationLookup> pending = ReadPendingCloudNotificationClaimOperationWithRetry(paths, opID);
    if (!pending) return Fail(pending.error());
    if (pending->Found) {
      if (!sameCloudNotificationClaimOperationSelector(pending->Operation, selector, claimHolder)) {
        return Fail(operationMismatch());
      }
      return ClaimOperationBegin{std::move(pending->Operation), false};
    }
  } else {
    Result<ClaimOperationLookup> pending = findPendingCloudNotificationClaimOperation(paths, selector);
    if (!pending) return Fail(pending.error());
    if (pending->Found) {
      // The pending search ignores the holder, so a match held by another holder fails as a
      // mismatch instead of a second record being started alongside it.
      if (pending->Operation.ClaimHolder != claimHolder) return Fail(operationMismatch());
      return ClaimOperationBegin{std::move(pending->Operation), false};
    }
    Result<std::string> generated = GenerateLocalID("op", 0);
    if (!generated) return Fail(generated.error());
    opID = std::move(*generated);
  }

  CloudNotificationClaimOperation op;
  op.OpID = opID;
  // Validation requires the idempotency key to equal the op id.
  op.IdempotencyKey = opID;
  op.Operation = selector.Operation;
  op.Profile = selector.Profile;
  op.LocalMessageID = selector.LocalMessageID;
  op.PrivateMetadataRef = privateCloudMessageRef(selector.Profile, selector.LocalMessageID);
  op.ClaimID = selector.ClaimID;
  op.NotificationID = selector.NotificationID;
  op.ClaimHolder = std::string(claimHolder);
  op.LeaseTTLMs = durationMilliseconds(selector.LeaseTTL);
  op.ReleaseReason = selector.ReleaseReason;
  op.CreatedAt = busTime(now);
  op.UpdatedAt = op.CreatedAt;
  op.State = "pending";
  if (Status v = validateCloudNotificationClaimOperation(op); !v) return Fail(v.error());

  // No-replace, so two begins racing on one id cannot overwrite each other. The loser gets EEXIST,
  // reads back the winner's record and adopts it if it is the same operation; otherwise it fails
  // as a mismatch.
  Status written = WritePrivateFileAtomicNoReplace(pendingPath(paths, opID), serialise(op), 0600);
  if (written) return ClaimOperationBegin{std::move(op), false};
  if (!written.error().IsErrno(EEXIST)) return Fail(written.error());
  Result<std::optional<CloudNotificationClaimOperation>> stored = storedSameOperation(paths, op);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(operationMismatch());
  return ClaimOperationBegin{std::move(**stored), false};
}

}  // namespace

// Writes the claim holder, lease, release reason and last error only when they are non-empty or
// non-zero; the other keys are always written.
OrderedJSON ToJSON(const CloudNotificationClaimOperation& op) {
  OrderedJSON out = OrderedJSON::object();
  out["op_id"] = op.OpID;
  out["idempotency_key"] = op.IdempotencyKey;
  out["operation"] = op.Operation;
  out["profile"] = op.Profile;
  out["local_message_id"] = op.LocalMessageID;
  out["private_metadata_ref"] = op.PrivateMetadataRef;
  out["claim_id"] = op.ClaimID;
  out["notification_id"] = op.NotificationID;
  if (!op.ClaimHolder.empty()) out["claim_holder"] = op.ClaimHolder;
  if (op.LeaseTTLMs != 0) out["lease_ttl_ms"] = op.LeaseTTLMs;
  if (!op.ReleaseReason.empty()) out["release_reason"] = op.ReleaseReason;
  out["created_at"] = op.CreatedAt;
  out["updated_at"] = op.UpdatedAt;
  out["state"] = op.State;
  out["attempts"] = op.Attempts;
  if (!op.LastError.empty()) out["last_error"] = op.LastError;
  return out;
}

namespace {

// The record back from its file's JSON: fails on a key of the wrong type;
// unknown keys are ignored.
Result<CloudNotificationClaimOperation> CloudNotificationClaimOperationFromJSON(const SortedJSON& doc) {
  const Error undecodable("decode notification claim operation: unexpected value");
  CloudNotificationClaimOperation op;
  // A JSON null yields a default record; readJournalFile validates it next.
  if (doc.is_null()) return op;
  if (!doc.is_object()) return Fail(undecodable);
  if (!ReadJSONField(doc, "op_id", op.OpID) ||
      !ReadJSONField(doc, "idempotency_key", op.IdempotencyKey) ||
      !ReadJSONField(doc, "operation", op.Operation) || !ReadJSONField(doc, "profile", op.Profile) ||
      !ReadJSONField(doc, "local_message_id", op.LocalMessageID) ||
      !ReadJSONField(doc, "private_metadata_ref", op.PrivateMetadataRef) ||
      !ReadJSONField(doc, "claim_id", op.ClaimID) ||
      !ReadJSONField(doc, "notification_id", op.NotificationID) ||
      !ReadJSONField(doc, "claim_holder", op.ClaimHolder) ||
      !ReadJSONField(doc, "release_reason", op.ReleaseReason) ||
      !ReadJSONField(doc, "created_at", op.CreatedAt) ||
      !ReadJSONField(doc, "updated_at", op.UpdatedAt) || !ReadJSONField(doc, "state", op.State) ||
      !ReadJSONField(doc, "last_error", op.LastError)) {
    return Fail(undecodable);
  }
  // Whole numbers of the signed 64-bit range; absent or null keep 0.
  auto readInt = [&doc](const char* key, std::int64_t& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    // An unsigned value above INT64_MAX is rejected instead of wrapping negative, and a
    // non-integer such as 1.5 fails the integer check below.
    if (it->is_number_unsigned()) {
      if (it->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = static_cast<std::int64_t>(it->template get<std::uint64_t>());
      return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->template get<std::int64_t>();
    return true;
  };
  if (!readInt("lease_ttl_ms", op.LeaseTTLMs) || !readInt("attempts", op.Attempts)) {
    return Fail(undecodable);
  }
  return op;
}

}  // namespace

Result<ClaimOperationBegin> BeginCloudNotificationClaimOperation(
    const Paths& paths, const ClaimOperationSelector& selector, std::string_view opID, Time now) {
  // Begins with an empty claim holder, so a resumed record must also have no holder.
  return beginCloudNotificationClaimOperation(paths, selector, "", opID, now, false);
}

Result<ClaimOperationBegin> BeginCloudNotificationClaimOperationForHolder(
    const Paths& paths, const ClaimOperationSelector& selector, std::string_view claimHolder,
    std::string_view opID, Time now) {
  // The holder takes part in every match, so the same selector under another holder fails with a
  // mismatch.
  return beginCloudNotificationClaimOperation(paths, selector, claimHolder, opID, now, false);
}

Result<ClaimOperationBegin> BeginDeclinedDuplicateCloudNotificationReleaseOperation(
    const Paths& paths, std::string_view profile, std::string_view localMessageID,
    std::string_view claimID, std::string_view notificationID, Time now) {
  ClaimOperationSelector selector;
  selector.Operation = "release";
  selector.Profile = std::string(profile);
  selector.LocalMessageID = std::string(localMessageID);
  selector.ClaimID = std::string(claimID);
  selector.NotificationID = std::string(notificationID);
  selector.ReleaseReason = std::string(kDeclinedDuplicateReleaseReason);
  // Always searches or generates an id and never takes one from the caller. It is the only caller
  // that admits the declined-duplicate reason.
  return beginCloudNotificationClaimOperation(paths, selector, "", "", now, true);
}

Result<CloudNotificationClaimOperation> RecordCloudNotificationClaimOperationAttempt(
    const Paths& paths, const CloudNotificationClaimOperation& op, Time now) {
  if (Status v = validateCloudNotificationClaimOperation(op); !v) return Fail(v.error());
  // The stored record, not the caller's copy, is the base, so a caller holding an older attempt
  // count cannot roll it back.
  Result<std::optional<CloudNotificationClaimOperation>> stored = storedSameOperation(paths, op);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(operationMismatch());
  CloudNotificationClaimOperation updated = std::move(**stored);
  // Each attempt adds one and clears the previous error; once past 1000000 the record fails
  // validation and cannot be written.
  updated.Attempts += 1;
  updated.UpdatedAt = busTime(orNow(now));
  updated.LastError.clear();
  if (Status w = writePendingCloudNotificationClaimOperation(paths, updated); !w) return Fail(w.error());
  return updated;
}

Status RecordCloudNotificationClaimOperationFailure(const Paths& paths,
                                                    const CloudNotificationClaimOperation& op,
                                                    const std::optional<Error>& cause, Time now) {
  if (Status v = validateCloudNotificationClaimOperation(op); !v) return v;
  // A missing cause is recorded as the generic message.
  const std::string text = cause ? cause->message() : "notification operation failed";
  Result<std::optional<CloudNotificationClaimOperation>> stored = storedSameOperation(paths, op);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(operationMismatch());
  CloudNotificationClaimOperation updated = std::move(**stored);
  updated.UpdatedAt = busTime(orNow(now));
  // A cause text that is too long, spans several lines or looks secret is replaced by the generic
  // message, so the record still validates.
  updated.LastError = isKeepableJournalText(text) ? text : "notification operation failed";
  return writePendingCloudNotificationClaimOperation(paths, updated);
}

Status CompleteCloudNotificationClaimOperation(const Paths& paths,
                                               const CloudNotificationClaimOperation& op, Time now) {
  if (Status v = validateCloudNotificationClaimOperation(op); !v) return v;
  Result<std::optional<CloudNotificationClaimOperation>> stored = storedSameOperation(paths, op);
  if (!stored) return Fail(stored.error());
  // If no matching pending record remains, the caller's op is written as done, so completing twice
  // still leaves one done record and no pending file.
  CloudNotificationClaimOperation done = *stored ? std::move(**stored) : op;
  done.State = "done";
  done.UpdatedAt = busTime(orNow(now));
  done.LastError.clear();
  // The done file is written first; if that fails, the pending record stays in place for a later
  // replay.
  if (Status w = WritePrivateFileAtomic(donePath(paths, done.OpID), serialise(done), 0600); !w) {
    return w;
  }
  return removePendingFile(paths, done.OpID);
}

Status AbandonCloudNotificationClaimOperation(const Paths& paths,
                                              const CloudNotificationClaimOperation& op) {
  if (Status v = validateCloudNotificationClaimOperation(op); !v) return v;
  Result<std::optional<CloudNotificationClaimOperation>> stored = storedSameOperation(paths, op);
  if (!stored) return Fail(stored.error());
  // A record already gone, or one that is a different operation under this id, is left alone and
  // counts as success.
  if (!*stored) return Ok();
  return removePendingFile(paths, op.OpID);
}

Status AbandonPendingCloudNotificationRenewOperations(
    const Paths& paths, const std::vector<CloudNotificationClaimOperation>& ops) {
  for (const CloudNotificationClaimOperation& op : ops) {
    // Only renews are dropped; acks and releases in the list are kept, and the first failure stops
    // the loop.
    if (op.Operation != "renew") continue;
    if (Status s = AbandonCloudNotificationClaimOperation(paths, op); !s) return s;
  }
  return Ok();
}

Result<ClaimOperationLookup> ReadPendingCloudNotificationClaimOperation(const Paths& paths,
                                                                       const std::string& opID) {
  return readJournalFile(paths, pendingPath(paths, opID), kPendingLabel, opID, "pending");
}

Result<ClaimOperationLookup> ReadPendingCloudNotificationClaimOperationWithRetry(
    const Paths& paths, const std::string& opID) {
  for (int n = 1;; ++n) {
    Result<ClaimOperationLookup> read = ReadPendingCloudNotificationClaimOperation(paths, opID);
    // Only the unsafe-capability refusal is retried, with sleeps of 10 ms times the try number;
    // success, a missing file and other errors return at once.
    if (read || !read.error().Is(ErrCapabilityFileUnsafe())) return read;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * n));
    if (n == kPendingReadTries) return read;
  }
}

Result<ClaimOperationLookup> ReadDoneCloudNotificationClaimOperation(const Paths& paths,
                                                                   const std::string& opID) {
  return readJournalFile(paths, donePath(paths, opID), kDoneLabel, opID, "done");
}

Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperations(
    const Paths& paths) {
  Result<std::vector<std::string>> stems = journalStems(paths.OpsPending);
  if (!stems) return Fail(stems.error());
  std::vector<CloudNotificationClaimOperation> out;
  for (const std::string& stem : *stems) {
    Result<ClaimOperationLookup> read = ReadPendingCloudNotificationClaimOperationWithRetry(paths, stem);
    if (!read) return Fail(read.error());
    // Stems whose file disappeared between listing and reading are skipped.
    if (read->Found) out.push_back(std::move(read->Operation));
  }
  return out;
}

Result<std::vector<CloudNotificationClaimOperation>>
ListPendingCloudNotificationClaimOperationsForLocalMessage(const Paths& paths,
                                                           std::string_view profile,
                                                           std::string_view localMessageID) {
  Result<std::vector<CloudNotificationClaimOperation>> all =
      ListPendingCloudNotificationClaimOperations(paths);
  if (!all) return Fail(all.error());
  std::vector<CloudNotificationClaimOperation> out;
  for (CloudNotificationClaimOperation& op : *all) {
    if (op.Profile != profile || op.LocalMessageID != localMessageID) continue;
    Result<bool> leftover = hasDoneTwin(paths, op);
    if (!leftover) return Fail(leftover.error());
    // Pending records with a done twin are leftovers of a completion and are not reported.
    if (!*leftover) out.push_back(std::move(op));
  }
  return out;
}

Result<std::vector<CloudNotificationClaimOperation>>
ListPendingCloudNotificationClaimOperationsForMessage(const Paths& paths, std::string_view profile,
                                                      std::string_view localMessageID,
                                                      std::string_view claimID,
                                                      std::string_view notificationID) {
  Result<std::vector<CloudNotificationClaimOperation>> ops =
      ListPendingCloudNotificationClaimOperationsForLocalMessage(paths, profile, localMessageID);
  if (!ops) return Fail(ops.error());
  // Narrows the message's pending records to this claim and notification.
  std::erase_if(*ops, [&](const CloudNotificationClaimOperation& op) {
    return op.ClaimID != claimID || op.NotificationID != notificationID;
  });
  return ops;
}

Result<ClaimOperationLookup> findPendingCloudNotificationClaimOperation(
    const Paths& paths, const ClaimOperationSelector& selector) {
  Result<ClaimOperationLookup> found = findCloudNotificationClaimOperationByMessage(
      paths, paths.OpsPending, selector, &ReadPendingCloudNotificationClaimOperationWithRetry);
  // An error or a miss is returned as is.
  if (!found || !found->Found) return found;
  Result<bool> leftover = hasDoneTwin(paths, found->Operation);
  if (!leftover) return Fail(leftover.error());
  // A matching pending record that already has its done twin is reported as not found, so begin
  // will create a fresh operation.
  if (*leftover) return ClaimOperationLookup{};
  return found;
}

Result<ClaimOperationLookup> findDoneCloudNotificationClaimOperation(
    const Paths& paths, const ClaimOperationSelector& selector) {
  // Done records are returned without any twin check.
  return findCloudNotificationClaimOperationByMessage(paths, paths.OpsDone, selector,
                                                      &ReadDoneCloudNotificationClaimOperation);
}

bool sameCloudNotificationClaimOperationSelector(const CloudNotificationClaimOperation& stored,
                                                 const ClaimOperationSelector& s,
                                                 std::string_view claimHolder) {
  // Unlike the lookup, this compares the claim holder and matches the release reason exactly, so
  // an empty wanted reason matches only an empty stored one.
  return stored.Operation == s.Operation && stored.Profile == s.Profile &&
         stored.LocalMessageID == s.LocalMessageID &&
         stored.PrivateMetadataRef == privateCloudMessageRef(s.Profile, s.LocalMessageID) &&
         stored.ClaimID == s.ClaimID && stored.NotificationID == s.NotificationID &&
         stored.ClaimHolder == claimHolder && stored.LeaseTTLMs == durationMilliseconds(s.LeaseTTL) &&
         releaseReasonMatchesExactly(stored, s.ReleaseReason);
}

bool sameCloudNotificationClaimOperation(const CloudNotificationClaimOperation& a,
                                         const CloudNotificationClaimOperation& b) {
  // Compares only identity fields. State, timestamps, attempts and last error may differ, so a
  // record updated by an attempt is still the same operation.
  return a.OpID == b.OpID && a.IdempotencyKey == b.IdempotencyKey && a.Operation == b.Operation &&
         a.Profile == b.Profile && a.LocalMessageID == b.LocalMessageID &&
         a.PrivateMetadataRef == b.PrivateMetadataRef && a.ClaimID == b.ClaimID &&
         a.NotificationID == b.NotificationID && a.ClaimHolder == b.ClaimHolder &&
         a.LeaseTTLMs == b.LeaseTTLMs && a.ReleaseReason == b.ReleaseReason;
}

namespace {

// "invalid notification claim operation" unless every field has its form.
Status validateCloudNotificationClaimOperation(const CloudNotificationClaimOperation& op) {
  // The key must equal the id, the ref must be derived from the profile and message id, the holder
  // is empty or local, the state is "pending" or "done", the attempts are within 0 to 1000000, and
  // both times must parse as RFC 3339.
  const bool valid =
      isOpID(op.OpID) && op.IdempotencyKey == op.OpID &&
      isCloudNotificationClaimOperation(op.Operation) &&
      isProfileHandle(std::string_view(op.Profile)) &&
      MatchesWhole(Patterns().messageIDPattern, op.LocalMessageID) &&
      op.PrivateMetadataRef == privateCloudMessageRef(op.Profile, op.LocalMessageID) &&
      isSafeCloudID("claim", op.ClaimID) && isSafeCloudID("notification", op.NotificationID) &&
      (op.ClaimHolder.empty() || isLocalClaimHolder(op.ClaimHolder)) &&
      (op.State == "pending" || op.State == "done") &&
      leaseFitsOperation(op.Operation, op.LeaseTTLMs) &&
      validateCloudOperationReleaseReason(op.Operation, op.ReleaseReason).has_value() &&
      op.Attempts >= 0 && op.Attempts <= kMaxAttempts && isKeepableJournalText(op.LastError) &&
      isJournalTimeText(op.CreatedAt) && isJournalTimeText(op.UpdatedAt);
  if (!valid) return Fail(invalidOperation());
  return Ok();
}

// An empty reason passes; a non-empty one only for a release, at most 512
// bytes, one line, with nothing secret-looking.
Status validateCloudOperationReleaseReason(std::string_view operation, std::string_view reason) {
  if (reason.empty()) return Ok();
  if (operation != "release" || !isKeepableJournalText(reason)) return Fail(invalidOperation());
  return Ok();
}

}  // namespace

bool isLocalClaimHolder(std::string_view holder) {
  // Accepts "owner:<profile>" or "session:<session>:<generation>", with exactly one colon after
  // "session:". A third colon-separated part fails.
  if (holder.starts_with("owner:")) return isProfileHandle(holder.substr(6));
  if (!holder.starts_with("session:")) return false;
  std::string_view rest = holder.substr(8);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view session = rest.substr(0, colon);
  std::string_view generation = rest.substr(colon + 1);
  if (generation.find(':') != std::string_view::npos) return false;
  return MatchesWhole(Patterns().sessionIDPattern, session) &&
         MatchesWhole(Patterns().generationIDPattern, generation);
}

std::int64_t durationMilliseconds(Duration d) {
  // Zero or negative durations map to 0, which is the lease ack and release require; otherwise the
  // duration is truncated to whole milliseconds.
  if (d <= Duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string privateCloudMessageRef(std::string_view profile, std::string_view localMessageID) {
  // This ref is what validation requires a record's PrivateMetadataRef to equal.
  return "private/" + std::string(profile) + "/" + std::string(localMessageID) + ".json";
}

namespace {

// True for "renew", "ack" and "release".
bool isCloudNotificationClaimOperation(std::string_view operation) {
  return operation == "renew" || operation == "ack" || operation == "release";
}

}  // namespace

bool isDeclinedDuplicateReleaseOperation(const CloudNotificationClaimOperation& op) {
  return op.Operation == "release" && op.ReleaseReason == kDeclinedDuplicateReleaseReason;
}

bool HasPendingTerminalCloudNotificationClaimOperation(
    const std::vector<CloudNotificationClaimOperation>& ops) {
  // An ack or a release counts as terminal, except a declined-duplicate release; a renew never
  // does.
  return std::ranges::any_of(ops, [](const CloudNotificationClaimOperation& op) {
    return op.Operation == "ack" ||
           (op.Operation == "release" && !isDeclinedDuplicateReleaseOperation(op));
  });
}

bool isCloudNotificationClaimOperationFileName(std::string_view name) {
  // Unlike journalStems, the name has no length or "op_" check of its own and relies on isOpID for
  // the stem.
  return name.ends_with(".json") && isOpID(name.substr(0, name.size() - 5));
}

Status SweepPendingCloudNotificationClaimOperationLinks(const Paths& paths) {
  // Sweeps leftover linked temp files in the pending directory, using the journal name test above.
  return SweepLinkedTempFiles(paths.OpsPending, isCloudNotificationClaimOperationFileName);
}

}  // namespace vantle::bus
