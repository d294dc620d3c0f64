/*
 * Keeps a file journal of lease-wait operations: one pending JSON file per profile, bot and
 * canonical kind set, and one done JSON file per op id. Begin reads the pending file and acts on
 * it. It drops the file when a matching done twin exists, reuses it when the request is the same
 * and young enough, and otherwise retires it through Complete, then creates a new record with a
 * create-only write. RecordAttempt rewrites the stored pending record with one more attempt.
 * Complete writes the done file before removing the pending one, so a crash between the two leaves
 * a twin that the next Begin or RecordAttempt clears. Every read validates the decoded record and
 * checks that it belongs to the file it came from.
 */
#include "cloud/notification_wait_operation.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/temp_file.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "cloud/claim_operation.h"
#include "cloud/cloud_metadata.h"
#include "cloud/http_notification_client.h"
#include "home/bot_name.h"
#include "home/profiles.h"
#include "store/bus_time.h"
#include "store/ids.h"

namespace vantle::bus {
namespace {

// Defined below.
Result<CloudNotificationWaitLookup>
ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
    const Paths& paths, std::string_view profile, std::string_view botName,
    const std::vector<std::string>& kinds);
bool sameCloudNotificationWaitOperation(const CloudNotificationWaitOperation& a,
                                        const CloudNotificationWaitOperation& b);
Status validateCloudNotificationWaitOperation(const CloudNotificationWaitOperation& op);

constexpr std::string_view kWaitKind = "notification.wait";
constexpr std::string_view kWaitDirName = "notification-wait";
constexpr std::string_view kWaitPendingLabel = "notification wait operation";
constexpr std::string_view kWaitDoneLabel = "done notification wait operation";
// Bounds enforced by validation: wait timeout 0 to 65,000 ms, lease time 1,000 to 3,600,000 ms.
constexpr std::int64_t kMaxWaitTimeoutMS = 65000;
constexpr std::int64_t kMinWaitLeaseMS = 1000;
constexpr std::int64_t kMaxWaitLeaseMS = 3600000;
// Reads made by the WithRetry loop; with pauses of 10·n ms it waits 150 ms in total before
// returning the last refusal.
constexpr int kWaitReadTries = 5;
// Age of a pending operation beyond which Begin retires it instead of reusing it.
constexpr auto kWaitRetirementAge = std::chrono::hours(1);

Error invalidWaitOperation() { return Error("invalid notification wait operation"); }
Error waitOperationMismatch() { return Error("notification wait operation mismatch"); }

// A default-constructed Time means "use the current time"; the system clock is cast to
// nanoseconds, and tests pass a fixed time instead.
Time waitNowOr(Time now) {
  if (now != Time{}) return now;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The only notification kinds a stored record may list; validation rejects any other string.
bool isAllowedWaitKind(std::string_view kind) {
  return kind == "system" || kind == "message" || kind == "doc.mention" || kind == "kestrune.task" ||
         kind == "doc.review_requested";
}

// Two-space indented JSON with a trailing newline, the exact layout the test pins for a pending
// file.
std::string encodeWaitOperation(const OrderedJSON& doc) { return EncodeJSON(doc, 2) + "\n"; }

// The file's bytes as JSON, with missing files as nullopt-like not found.
Result<SortedJSON> readWaitFile(const Paths& paths, const std::string& path, std::string_view label,
                                bool& found) {
  // found starts false, so every failing return and the not-found return leave it false.
  found = false;
  Result<std::string> bytes = readPrivateCloudMetadataFile(path, label, paths);
  if (!bytes) {
    // A missing file is not an error: an empty document comes back with found still false, and
    // callers turn that into an empty lookup.
    if (bytes.error().IsErrno(ENOENT)) return SortedJSON();
    return Fail(bytes.error());
  }
  SortedJSON doc = ParseJSON(*bytes);
  // Unparseable text and non-object JSON, such as an array or a bare number, both fail with the
  // label naming which kind of file was bad.
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(std::string("decode ") + std::string(label) + ": invalid json");
  }
  found = true;
  return doc;
}

Status writePendingCloudNotificationWaitOperation(const Paths& paths,
                                                  const CloudNotificationWaitOperation& op,
                                                  bool replace) {
  // An invalid record is never written, so every file written here passes the checks its readers
  // make.
  if (Status v = validateCloudNotificationWaitOperation(op); !v) return v;
  const std::string path = pendingCloudNotificationWaitOperationPath(paths, op.Profile, op.BotName, op.Kinds);
  const std::string bytes = encodeWaitOperation(ToJSON(op));
  // replace rewrites an existing record (the attempt count); otherwise the write fails with EEXIST
  // when the file exists, which create uses to detect a racing writer.
  if (replace) return WritePrivateFileAtomic(path, bytes, 0600);
  return WritePrivateFileAtomicNoReplace(path, bytes, 0600);
}

// Removes the pending file when it still holds op's op id, then syncs its directory.
Status removePendingCloudNotificationWaitOperation(const Paths& paths,
                                                   const CloudNotificationWaitOperation& op) {
  Result<CloudNotificationWaitLookup> pending =
      ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(paths, op.Profile, op.BotName,
                                                                       op.Kinds);
  if (!pending) return Fail(pending.error());
  // Only the owner of the current pending file removes it: when the file is gone or holds another
  // op id there is nothing of op's to remove, and this succeeds.
  if (!pending->Found || pending->Operation.OpID != op.OpID) return Ok();
  const std::string path = pendingCloudNotificationWaitOperationPath(paths, op.Profile, op.BotName, op.Kinds);
  if (Status removed = RemoveFileIfPresent(path); !removed) return removed;
  // Syncing the directory makes the unlink durable before callers go on, for example before create
  // writes a new pending file.
  return syncDir(pendingCloudNotificationWaitOperationDir(paths));
}

// Whether the done file of pending's op id is its done twin.
Result<bool> hasWaitDoneTwin(const Paths& paths, const CloudNotificationWaitOperation& pending) {
  // A done file under the same op id counts as a twin only when its identifying fields match;
  // attempts and timestamps are left out of the comparison.
  Result<CloudNotificationWaitLookup> done = ReadDoneCloudNotificationWaitOperation(paths, pending.OpID);
  if (!done) return Fail(done.error());
  return done->Found && sameCloudNotificationWaitOperation(done->Operation, pending);
}

bool sameWaitRequest(const CloudNotificationWaitOperation& stored, std::string_view profile,
                     std::string_view botName, const std::vector<std::string>& canonicalKinds,
                     Duration waitTimeout, Duration leaseTTL, std::string_view leaseHolder) {
  // Durations are compared after the same millisecond conversion used when the record was written,
  // so two durations that convert to the same milliseconds are one request.
  return stored.Kind == kWaitKind && stored.Profile == profile && stored.BotName == botName &&
         stored.Kinds == canonicalKinds && stored.TimeoutMS == durationMilliseconds(waitTimeout) &&
         stored.LeaseTTLMS == durationMilliseconds(leaseTTL) && stored.LeaseHolder == leaseHolder;
}

Result<CloudNotificationWaitOperation> createCloudNotificationWaitOperation(
    const Paths& paths, std::string_view profile, std::string_view botName,
    const std::vector<std::string>& kinds, Duration waitTimeout, Duration leaseTTL,
    std::string_view leaseHolder, Time now) {
  // Re-reads the pending file itself rather than trusting the caller's read, since Begin may have
  // just retired or removed it.
  Result<CloudNotificationWaitLookup> pending =
      ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(paths, profile, botName, kinds);
  if (!pending) return Fail(pending.error());
  if (pending->Found) {
    Result<bool> twin = hasWaitDoneTwin(paths, pending->Operation);
    if (!twin) return Fail(twin.error());
    if (*twin) {
      if (Status s = removePendingCloudNotificationWaitOperation(paths, pending->Operation); !s) {
        return Fail(s.error());
      }
    } else if (sameWaitRequest(pending->Operation, profile, botName, kinds, waitTimeout, leaseTTL,
                               leaseHolder)) {
      // A matching operation appeared since the caller's read; reuse it instead of replacing it.
      return pending->Operation;
    } else if (Status s = CompleteCloudNotificationWaitOperation(paths, pending->Operation, now); !s) {
      return Fail(s.error());
    }
  }
  // A second read narrows the window between removal and creation: if a file appeared meanwhile,
  // that operation is used.
  Result<CloudNotificationWaitLookup> again =
      ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(paths, profile, botName, kinds);
  if (!again) return Fail(again.error());
  if (again->Found) return again->Operation;
  // A fresh local id with prefix "op"; the validation inside the write below requires it to match
  // operationIDPattern.
  Result<std::string> opID = GenerateLocalID("op", 0);
  if (!opID) return Fail(opID.error());
  CloudNotificationWaitOperation op;
  op.OpID = *opID;
  op.Kind = std::string(kWaitKind);
  op.Profile = std::string(profile);
  op.BotName = std::string(botName);
  op.Kinds = kinds;
  op.TimeoutMS = durationMilliseconds(waitTimeout);
  op.LeaseTTLMS = durationMilliseconds(leaseTTL);
  op.LeaseHolder = std::string(leaseHolder);
  // Attempts stays 0 and LastAttempt empty, the pairing validation requires for a record with no
  // attempts.
  op.CreatedAt = busTime(now);
  // Create-only write: when two creators race, the loser gets EEXIST instead of overwriting the
  // winner's file.
  Status written = writePendingCloudNotificationWaitOperation(paths, op, false);
  if (written) return op;
  if (!written.error().IsErrno(EEXIST)) return Fail(written.error());
  // Another writer created it first: theirs is the operation to use.
  Result<CloudNotificationWaitLookup> winner =
      ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(paths, profile, botName, kinds);
  if (!winner) return Fail(winner.error());
  if (winner->Found) return winner->Operation;
  // The file existed at write time but is gone again by the re-read, so the original EEXIST error
  // is reported.
  return Fail(written.error());
}

// Any text ParseRFC3339 accepts; used for created_at, last_attempt_at and completed_at.
bool isWaitTimeText(std::string_view text) { return ParseRFC3339(text).has_value(); }

}  // namespace

// bot_name and kinds are left out when empty, while last_attempt_at is always written, as ""
// before the first attempt.
OrderedJSON ToJSON(const CloudNotificationWaitOperation& op) {
  OrderedJSON out = OrderedJSON::object();
  out["op_id"] = op.OpID;
  out["kind"] = op.Kind;
  out["profile"] = op.Profile;
  if (!op.BotName.empty()) out["bot_name"] = op.BotName;
  if (!op.Kinds.empty()) out["kinds"] = op.Kinds;
  out["timeout_ms"] = op.TimeoutMS;
  out["lease_ttl_ms"] = op.LeaseTTLMS;
  out["lease_holder"] = op.LeaseHolder;
  out["attempts"] = op.Attempts;
  out["created_at"] = op.CreatedAt;
  out["last_attempt_at"] = op.LastAttempt;
  return out;
}

namespace {

// The record back from its pending file's JSON: fails on a key of the wrong
// type and ignores unknown keys.
Result<CloudNotificationWaitOperation> CloudNotificationWaitOperationFromJSON(const SortedJSON& doc) {
  const Error undecodable("decode notification wait operation: unexpected value");
  CloudNotificationWaitOperation op;
  if (!doc.is_object()) return Fail(undecodable);
  if (!ReadJSONField(doc, "op_id", op.OpID) || !ReadJSONField(doc, "kind", op.Kind) ||
      !ReadJSONField(doc, "profile", op.Profile) || !ReadJSONField(doc, "bot_name", op.BotName) ||
      !ReadJSONField(doc, "timeout_ms", op.TimeoutMS) ||
      !ReadJSONField(doc, "lease_ttl_ms", op.LeaseTTLMS) ||
      !ReadJSONField(doc, "lease_holder", op.LeaseHolder) ||
      !ReadJSONField(doc, "attempts", op.Attempts) ||
      !ReadJSONField(doc, "created_at", op.CreatedAt) ||
      !ReadJSONField(doc, "last_attempt_at", op.LastAttempt)) {
    return Fail(undecodable);
  }
  // A null kinds value is treated like an absent one and gives an empty kind set; any non-string
  // element fails the decode.
  if (auto it = doc.find("kinds"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(undecodable);
    for (const auto& kind : *it) {
      if (!kind.is_string()) return Fail(undecodable);
      op.Kinds.push_back(kind.get<std::string>());
    }
  }
  return op;
}

// "invalid notification wait operation" unless every field has its form,
// kinds are canonical and the two times parse (an empty last attempt exactly
// when attempts is 0).
Status validateCloudNotificationWaitOperation(const CloudNotificationWaitOperation& op) {
  // Kinds must already be stored canonical, so ["message","doc.mention"] fails even though both
  // kinds are allowed, because sorting changes it.
  const bool ok =
      MatchesWhole(Patterns().operationIDPattern, op.OpID) && op.Kind == kWaitKind &&
      isProfileHandle(std::string_view(op.Profile)) && (op.BotName.empty() || isBotName(op.BotName)) &&
      std::ranges::all_of(op.Kinds, [](const std::string& k) { return isAllowedWaitKind(k); }) &&
      op.Kinds == canonicalCloudNotificationKinds(op.Kinds) && op.TimeoutMS >= 0 &&
      op.TimeoutMS <= kMaxWaitTimeoutMS && op.LeaseTTLMS >= kMinWaitLeaseMS &&
      op.LeaseTTLMS <= kMaxWaitLeaseMS && isSafeNotificationLeaseHolder(op.LeaseHolder) &&
      op.Attempts >= 0 && isWaitTimeText(op.CreatedAt) &&
      (op.Attempts == 0 ? op.LastAttempt.empty() : isWaitTimeText(op.LastAttempt));
  if (!ok) return Fail(invalidWaitOperation());
  return Ok();
}

}  // namespace

// std::unique drops only adjacent duplicates, hence the sort first:
// {"message","doc.mention","message"} becomes {"doc.mention","message"}.
std::vector<std::string> canonicalCloudNotificationKinds(const std::vector<std::string>& kinds) {
  std::vector<std::string> out = kinds;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string cloudNotificationWaitKindsPathKey(const std::vector<std::string>& kinds) {
  const std::vector<std::string> canonical = canonicalCloudNotificationKinds(kinds);
  if (canonical.empty()) return "";
  std::string joined;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    // The NUL separator keeps sets apart that would otherwise join to the same text, as {"ab","c"}
    // and {"a","bc"} would.
    if (i > 0) joined.push_back('\0');
    joined += canonical[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte becomes two hex digits, high nibble first; SHA-1's 20 bytes give 40
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

std::string pendingCloudNotificationWaitOperationPath(const Paths& paths, std::string_view profile,
                                                      std::string_view botName,
                                                      const std::vector<std::string>& kinds) {
  // Example: profile "team.alpha", bot "scribe" and kinds {"message"} give
  // "team.alpha__scribe__k_", then 40 hex digits, then ".json"; an empty bot or kind set drops its
  // part.
  std::string name(profile);
  if (!botName.empty()) name += "__" + std::string(botName);
  const std::string key = cloudNotificationWaitKindsPathKey(kinds);
  if (!key.empty()) name += "__k_" + key;
  return JoinPath(pendingCloudNotificationWaitOperationDir(paths), name + ".json");
}

std::string doneCloudNotificationWaitOperationPath(const Paths& paths, std::string_view opID) {
  return JoinPath(doneCloudNotificationWaitOperationDir(paths), std::string(opID) + ".json");
}

namespace {

// Equal op id, kind, profile, bot, kinds, timeout, lease time and holder.
bool sameCloudNotificationWaitOperation(const CloudNotificationWaitOperation& a,
                                        const CloudNotificationWaitOperation& b) {
  return a.OpID == b.OpID && a.Kind == b.Kind && a.Profile == b.Profile && a.BotName == b.BotName &&
         a.Kinds == b.Kinds && a.TimeoutMS == b.TimeoutMS && a.LeaseTTLMS == b.LeaseTTLMS &&
         a.LeaseHolder == b.LeaseHolder;
}

// True when the pending operation is due for retirement at now: its created_at
// does not parse or lies more than one hour before now.
bool shouldRetireCloudNotificationWaitOperation(Time now, const CloudNotificationWaitOperation& op) {
  Result<Time> created = ParseRFC3339(op.CreatedAt);
  if (!created) return true;
  // Strictly greater: an operation exactly 60 minutes old is not retired.
  return now - *created > kWaitRetirementAge;
}

}  // namespace

Result<CloudNotificationWaitOperation> BeginCloudNotificationWaitOperationForBotAndKinds(
    const Paths& paths, std::string_view profile, std::string_view botName,
    const std::vector<std::string>& kindsArg, Duration waitTimeout, Duration leaseTTL,
    std::string_view leaseHolder, Time nowArg) {
  // now is resolved once, so the age check, any retirement's completed_at and a new record's
  // created_at share one instant.
  const Time now = waitNowOr(nowArg);
  // From here on the kinds are canonical, so comparisons with the stored record and any new record
  // use the sorted, duplicate-free form.
  const std::vector<std::string> kinds = canonicalCloudNotificationKinds(kindsArg);
  Result<CloudNotificationWaitLookup> pending =
      ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(paths, profile, botName, kinds);
  if (!pending) return Fail(pending.error());
  if (pending->Found) {
    const CloudNotificationWaitOperation& op = pending->Operation;
    Result<bool> twin = hasWaitDoneTwin(paths, op);
    if (!twin) return Fail(twin.error());
    // A done twin means an earlier completion stopped before removing this file; clearing it lets
    // a new operation be created.
    if (*twin) {
      if (Status s = removePendingCloudNotificationWaitOperation(paths, op); !s) return Fail(s.error());
    } else if (!shouldRetireCloudNotificationWaitOperation(now, op) &&
               sameWaitRequest(op, profile, botName, kinds, waitTimeout, leaseTTL, leaseHolder)) {
      // Same request and not older than the retirement age: reuse it, op id and attempt count
      // included.
      return op;
    } else if (Status s = CompleteCloudNotificationWaitOperation(paths, op, now); !s) {
      return Fail(s.error());
    }
  }
  return createCloudNotificationWaitOperation(paths, profile, botName, kinds, waitTimeout, leaseTTL,
                                              leaseHolder, now);
}

Result<CloudNotificationWaitOperation> RecordCloudNotificationWaitOperationAttempt(
    const Paths& paths, const CloudNotificationWaitOperation& op, Time nowArg) {
  const Time now = waitNowOr(nowArg);
  // Only op's identifying fields are used after this check; the increment is applied to the stored
  // record.
  if (Status v = validateCloudNotificationWaitOperation(op); !v) return Fail(v.error());
  Result<CloudNotificationWaitLookup> pending =
      ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(paths, op.Profile, op.BotName,
                                                                       op.Kinds);
  if (!pending) return Fail(pending.error());
  // The caller's op is stale when the file is gone or now holds another op id.
  if (!pending->Found || pending->Operation.OpID != op.OpID) return Fail(waitOperationMismatch());
  Result<bool> twin = hasWaitDoneTwin(paths, pending->Operation);
  if (!twin) return Fail(twin.error());
  if (*twin) {
    (void)removePendingCloudNotificationWaitOperation(paths, pending->Operation);
    return Fail("notification wait operation already completed");
  }
  // Starting from the stored copy keeps attempts recorded by earlier calls; the caller's Attempts
  // value is not used.
  CloudNotificationWaitOperation stored = std::move(pending->Operation);
  stored.Attempts += 1;
  stored.LastAttempt = busTime(now);
  // replace is true because the pending file already exists at this path.
  if (Status s = writePendingCloudNotificationWaitOperation(paths, stored, true); !s) {
    return Fail(s.error());
  }
  return stored;
}

Status CompleteCloudNotificationWaitOperation(const Paths& paths,
                                              const CloudNotificationWaitOperation& op, Time nowArg) {
  const Time now = waitNowOr(nowArg);
  if (Status v = validateCloudNotificationWaitOperation(op); !v) return v;
  // The done file is the full record plus completed_at, so ReadDone can decode it with the same
  // decoder as the pending file.
  OrderedJSON doc = ToJSON(op);
  doc["completed_at"] = busTime(now);
  // Done is written before pending is removed; a crash in between leaves a pending file with a
  // done twin, which readers clear instead of reusing a finished operation.
  if (Status s = WritePrivateFileAtomic(doneCloudNotificationWaitOperationPath(paths, op.OpID),
                                        encodeWaitOperation(doc), 0600);
      !s) {
    return s;
  }
  // Removal happens only while the pending file still holds op's id, so completing a stale op
  // leaves a newer pending operation in place.
  return removePendingCloudNotificationWaitOperation(paths, op);
}

Result<CloudNotificationWaitLookup> ReadPendingCloudNotificationWaitOperationForBotAndKinds(
    const Paths& paths, std::string_view profile, std::string_view botName,
    const std::vector<std::string>& kinds) {
  // Profile and bot are checked before they become parts of a file name.
  if (!isProfileHandle(profile) || (!botName.empty() && !isBotName(botName))) {
    return Fail(invalidWaitOperation());
  }
  const std::vector<std::string> canonical = canonicalCloudNotificationKinds(kinds);
  bool found = false;
  Result<SortedJSON> doc = readWaitFile(
      paths, pendingCloudNotificationWaitOperationPath(paths, profile, botName, canonical),
      kWaitPendingLabel, found);
  if (!doc) return Fail(doc.error());
  // No file: Found is false and the operation is default-constructed.
  if (!found) return CloudNotificationWaitLookup{};
  Result<CloudNotificationWaitOperation> op = CloudNotificationWaitOperationFromJSON(*doc);
  if (!op) return Fail(op.error());
  if (Status v = validateCloudNotificationWaitOperation(*op); !v) return Fail(v.error());
  // A valid record sitting in another request's file, such as another bot's, is reported as a
  // mismatch rather than adopted.
  if (op->Profile != profile || op->BotName != botName || op->Kinds != canonical) {
    return Fail(waitOperationMismatch());
  }
  return CloudNotificationWaitLookup{true, std::move(*op)};
}

namespace {

Result<CloudNotificationWaitLookup> ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(
    const Paths& paths, std::string_view profile, std::string_view botName,
    const std::vector<std::string>& kinds) {
  // Success and any other error return at once; a file-unsafe refusal is retried after a growing
  // pause, and the fifth refusal is returned after its pause.
  for (int n = 1;; ++n) {
    Result<CloudNotificationWaitLookup> read =
        ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths, profile, botName, kinds);
    if (read || !read.error().Is(ErrCapabilityFileUnsafe())) return read;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * n));
    if (n == kWaitReadTries) return read;
  }
}

}  // namespace

Result<CloudNotificationWaitLookup> ReadDoneCloudNotificationWaitOperation(const Paths& paths,
                                                                          std::string_view opID) {
  // The op id is checked before it is used as a file name.
  if (!MatchesWhole(Patterns().operationIDPattern, opID)) return Fail(invalidWaitOperation());
  bool found = false;
  Result<SortedJSON> doc =
      readWaitFile(paths, doneCloudNotificationWaitOperationPath(paths, opID), kWaitDoneLabel, found);
  if (!doc) return Fail(doc.error());
  if (!found) return CloudNotificationWaitLookup{};
  Result<CloudNotificationWaitOperation> op = CloudNotificationWaitOperationFromJSON(*doc);
  if (!op) return Fail(op.error());
  if (Status v = validateCloudNotificationWaitOperation(*op); !v) return Fail(v.error());
  std::string completedAt;
  // completed_at must decode as a string; empty text is accepted, and non-empty text must parse as
  // a time.
  if (!ReadJSONField(*doc, "completed_at", completedAt)) {
    return Fail("decode done notification wait operation: unexpected value");
  }
  // The record inside must carry the same op id as its file name.
  if (op->OpID != opID || (!completedAt.empty() && !isWaitTimeText(completedAt))) {
    return Fail(waitOperationMismatch());
  }
  return CloudNotificationWaitLookup{true, std::move(*op)};
}

std::string pendingCloudNotificationWaitOperationDir(const Paths& paths) {
  return JoinPath(paths.OpsPending, kWaitDirName);
}

std::string doneCloudNotificationWaitOperationDir(const Paths& paths) {
  return JoinPath(paths.OpsDone, kWaitDirName);
}

bool isPendingCloudNotificationWaitOperationFileName(std::string_view name) {
  // size > 5 rejects a bare ".json", and the leading-dot test excludes hidden temporary entries.
  return name.ends_with(".json") && name.size() > 5 && name[0] != '.';
}

bool isDoneCloudNotificationWaitOperationFileName(std::string_view name) {
  // ends_with guarantees at least five characters, so the stem length cannot underflow; the stem
  // must be a whole operation id.
  return name.ends_with(".json") &&
         MatchesWhole(Patterns().operationIDPattern, name.substr(0, name.size() - 5));
}

Status SweepPendingCloudNotificationWaitOperationLinks(const Paths& paths) {
  return SweepLinkedTempFiles(pendingCloudNotificationWaitOperationDir(paths),
                              isPendingCloudNotificationWaitOperationFileName);
}

}  // namespace vantle::bus
