/*
 * Decodes the notification API's JSON reply bodies into lease, claim-mutation and handling-result
 * records, and pulls the error code out of a refused request's body. Each public decoder first
 * calls parseObject, which reads a null document as an empty object and refuses a body that is not
 * an object or does not parse. It then reads fields with ReadJSONField, readInt64Field and
 * objectField, going down decodeLease, then decodeNotification, then decodeTask for nested
 * objects. Every decoder reports a failure as the one shared errUndecodableNotificationResponse
 * error. notificationErrorCode parses on its own and returns an empty string instead of an error.
 */
#include "cloud/notification_wire.h"

#include <cstdint>
#include <limits>

#include "base/json.h"
#include "base/secret.h"

namespace vantle::bus {
namespace {

// Defined below.
const Error& errUndecodableNotificationResponse();

// An integer field: absent or null keeps out; a JSON integer within int64
// fills it; anything else (a fraction or exponent included) fails.
bool readInt64Field(const SortedJSON& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  // An absent key leaves out untouched, so the field keeps whatever value the record was built
  // with.
  if (it == object.end() || it->is_null()) return true;
  // A non-negative literal may be held as unsigned, so it is excluded here and range-checked in
  // the next branch instead.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // 9223372036854775807 (int64 max) is accepted, while 9223372036854775808 is refused rather
    // than wrapped to a negative value.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  return false;
}

// An object field: absent or null leaves *out null and succeeds; an object
// sets *out to it; anything else fails.
bool objectField(const SortedJSON& object, const char* key, const SortedJSON** out) {
  *out = nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  *out = &*it;
  return true;
}

bool decodeTask(const SortedJSON& j, CloudKestruneTaskNotification& t) {
  // The && chain stops at the first field with the wrong type, but fields already read stay
  // written in t.
  return ReadJSONField(j, "run_id", t.RunID) && ReadJSONField(j, "kind", t.Kind) &&
         ReadJSONField(j, "owner_agent_id", t.OwnerAgentID) &&
         ReadJSONField(j, "bot_agent_id", t.BotAgentID) &&
         ReadJSONField(j, "bot_slug", t.BotSlug) && ReadJSONField(j, "bot_name", t.BotName) &&
         ReadJSONField(j, "bot_handle", t.BotHandle) &&
         ReadJSONField(j, "scheduled_for", t.ScheduledFor) &&
         ReadJSONField(j, "enqueued_at", t.EnqueuedAt) &&
         readInt64Field(j, "schedule_version", t.ScheduleVersion) &&
         readInt64Field(j, "execution_generation", t.ExecutionGeneration) &&
         readInt64Field(j, "setup_generation", t.SetupGeneration) &&
         ReadJSONField(j, "cron", t.Cron) && ReadJSONField(j, "timezone", t.Timezone);
}

bool decodeNotification(const SortedJSON& j, CloudNotification& n) {
  if (!(ReadJSONField(j, "id", n.ID) && ReadJSONField(j, "type", n.Type) &&
        ReadJSONField(j, "doc_slug", n.DocSlug) && ReadJSONField(j, "doc_title", n.DocTitle) &&
        ReadJSONField(j, "comment_id", n.CommentID) &&
        ReadJSONField(j, "suggestion_id", n.SuggestionID) &&
        ReadJSONField(j, "from_handle", n.FromHandle) &&
        ReadJSONField(j, "from_name", n.FromName) && ReadJSONField(j, "context", n.Context) &&
        ReadJSONField(j, "created_at", n.CreatedAt) &&
        ReadJSONField(j, "access_token", n.AccessToken))) {
    return false;
  }
  const SortedJSON* task = nullptr;
  if (!objectField(j, "kestrune_task", &task)) return false;
  if (task != nullptr) {
    // The optional is engaged before decoding, so a failed task decode leaves a partly filled
    // value, which every caller here then discards.
    n.KestruneTask.emplace();
    if (!decodeTask(*task, *n.KestruneTask)) return false;
  }
  return true;
}

bool decodeLease(const SortedJSON& j, CloudNotificationLease& l) {
  if (!(ReadJSONField(j, "claim_id", l.ClaimID) &&
        ReadJSONField(j, "notification_id", l.NotificationID) &&
        ReadJSONField(j, "claimed_at", l.ClaimedAt) &&
        ReadJSONField(j, "lease_expires_at", l.LeaseExpiresAt))) {
    return false;
  }
  const SortedJSON* notification = nullptr;
  if (!objectField(j, "notification", &notification)) return false;
  // An absent or null "notification" leaves l.Notification as it was built and still succeeds.
  return notification == nullptr || decodeNotification(*notification, l.Notification);
}

// The body as a JSON object; a null document reads as an empty object. A
// body nested deeper than kMaxJSONDepth is refused as such.
Result<SortedJSON> parseObject(std::string_view body) {
  SortedJSON doc = ParseJSON(body);
  if (doc.is_discarded()) {
    // The depth check runs only after a failed parse, so a body that nests too deeply is told
    // apart from ordinary malformed text.
    if (JSONNestsDeeperThan(body, kMaxJSONDepth)) {
      return Fail(Error::Pair(errUndecodableNotificationResponse(), ErrJSONTooDeep()));
    }
    return Fail(errUndecodableNotificationResponse());
  }
  // A body of "null" becomes {}, so every field keeps its default and "ok" stays false.
  if (doc.is_null()) return SortedJSON::object();
  if (!doc.is_object()) return Fail(errUndecodableNotificationResponse());
  return doc;
}

// "undecodable notification response": the error of every decoder below. It
// never quotes the body. A body nested deeper than kMaxJSONDepth gets it
// paired with ErrJSONTooDeep().
const Error& errUndecodableNotificationResponse() {
  // The error is allocated once and never freed, so the returned reference stays valid during
  // static destruction, and every failure shares one identity.
  static const Error* e = new Error("undecodable notification response");
  return *e;
}

}  // namespace

Result<NotificationLeaseResponse> decodeNotificationLeaseResponse(std::string_view body) {
  Result<SortedJSON> doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  NotificationLeaseResponse r;
  if (!ReadJSONField(*doc, "ok", r.OK)) return Fail(errUndecodableNotificationResponse());
  const SortedJSON* lease = nullptr;
  if (!objectField(*doc, "lease", &lease)) return Fail(errUndecodableNotificationResponse());
  if (lease != nullptr) {
    r.Lease.emplace();
    if (!decodeLease(*lease, *r.Lease)) return Fail(errUndecodableNotificationResponse());
  }
  // A null "leases" is treated like an absent one, and Leases stays empty.
  if (auto it = doc->find("leases"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(errUndecodableNotificationResponse());
    for (const SortedJSON& item : *it) {
      CloudNotificationLease l;
      // A null array item is not decoded but still pushed, so [null, {...}] gives two entries, the
      // first one default-built.
      if (!item.is_null() && (!item.is_object() || !decodeLease(item, l))) {
        return Fail(errUndecodableNotificationResponse());
      }
      r.Leases.push_back(std::move(l));
    }
  }
  return r;
}

Result<CloudNotificationLease> decodeCloudNotificationLease(std::string_view body) {
  Result<SortedJSON> doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  CloudNotificationLease l;
  // Here the whole document is the lease itself, not a wrapper with an "ok" field.
  if (!decodeLease(*doc, l)) return Fail(errUndecodableNotificationResponse());
  return l;
}

Result<CloudNotificationClaimMutation> decodeCloudNotificationClaimMutation(std::string_view body) {
  Result<SortedJSON> doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  CloudNotificationClaimMutation m;
  if (!(ReadJSONField(*doc, "ok", m.OK) && ReadJSONField(*doc, "claim_id", m.ClaimID) &&
        ReadJSONField(*doc, "notification_id", m.NotificationID) &&
        ReadJSONField(*doc, "idempotent", m.Idempotent))) {
    return Fail(errUndecodableNotificationResponse());
  }
  return m;
}

Result<CloudNotificationHandlingResult> decodeCloudNotificationHandlingResult(
    std::string_view body) {
  Result<SortedJSON> doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  CloudNotificationHandlingResult r;
  const SortedJSON* activity = nullptr;
  // objectField sits inside the chain, so an "activity" that is not an object fails the whole
  // decode.
  if (!(ReadJSONField(*doc, "ok", r.OK) && objectField(*doc, "activity", &activity) &&
        ReadJSONField(*doc, "ignored", r.Ignored) &&
        ReadJSONField(*doc, "idempotent", r.Idempotent))) {
    return Fail(errUndecodableNotificationResponse());
  }
  // The activity object is copied, because the document is freed when the function returns.
  if (activity != nullptr) r.Activity = *activity;
  return r;
}

std::string notificationErrorCode(std::string_view body) {
  SortedJSON doc = ParseJSON(body);
  // Any parse failure or non-object body gives "" and never an error.
  if (doc.is_discarded() || !doc.is_object()) return {};
  std::string code;
  if (!ReadJSONField(doc, "code", code)) return {};
  // The three-byte string_view keeps the NUL in the set, which a plain C-string literal would end
  // at; "E1\nx" is refused.
  if (code.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      containsSecretValue(code)) {
    return {};
  }
  return code;
}

}  // namespace vantle::bus
