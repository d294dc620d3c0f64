/*
 * Builds, checks, writes and reads two kinds of private file: a cloud message's metadata, and the
 * index file that maps a notification id to its local message id. A write validates the record,
 * writes the metadata file, and only then writes the index file. A read goes through
 * readPrivateCloudMetadataFile, which limits how many bytes it takes, then decodes the record,
 * validates it and compares it with the selector that found it. The path builders use ids as
 * given, so every public read and write checks the id forms before it builds a path.
 */
#include "cloud/cloud_metadata.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/json.h"
#include "base/patterns.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "base/unicode_space.h"
#include "home/profiles.h"
#include "store/cloud_ids.h"
#include "store/message.h"

namespace vantle::bus {
namespace {

// The labels name each kind of file in the private open's refusals, so an error says which file
// was refused.
constexpr std::string_view kMetadataLabel = "cloud message metadata";
constexpr std::string_view kIndexLabel = "cloud notification index";

bool isOneLineText(std::string_view s) {
  // Rejects CR, LF and NUL. The explicit length 3 is needed because a plain literal would end at
  // its NUL, and NUL would never be searched for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isMessageID(std::string_view id) { return MatchesWhole(Patterns().messageIDPattern, id); }

// The document as written: two-space indentation and one newline.
std::string serialise(const OrderedJSON& doc) { return EncodeJSON(doc, 2) + "\n"; }

}  // namespace

OrderedJSON ToJSON(const PrivateCloudMessageMetadata& m) {
  OrderedJSON doc = OrderedJSON::object();
  doc["local_message_id"] = m.LocalMessageID;
  doc["source"] = m.Source;
  doc["profile"] = m.Profile;
  doc["base_url"] = m.BaseURL;
  doc["notification_id"] = m.NotificationID;
  doc["claim_id"] = m.ClaimID;
  doc["claimed_at"] = m.ClaimedAt;
  doc["lease_expires_at"] = m.LeaseExpiresAt;
  // An empty token leaves the key out, and the reader then leaves AccessToken empty, so the record
  // reads back unchanged.
  if (!m.AccessToken.empty()) doc["access_token"] = m.AccessToken;
  return doc;
}

Status validatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& m) {
  // AccessToken may be empty. BaseURL is trimmed only to test whether it is blank; the stored URL
  // keeps any surrounding spaces.
  const bool valid =
      isMessageID(m.LocalMessageID) && m.Source == kSourceVantle &&
      isProfileHandle(std::string_view(m.Profile)) && isSafeCloudID("notification", m.NotificationID) && isSafeCloudID("claim", m.ClaimID) &&
      !TrimUnicodeSpace(m.BaseURL).empty() && m.BaseURL.size() <= kMaxPrivateCloudBaseURLBytes &&
      isOneLineText(m.BaseURL) && !m.ClaimedAt.empty() && ParseRFC3339(m.ClaimedAt).has_value() &&
      !m.LeaseExpiresAt.empty() && ParseRFC3339(m.LeaseExpiresAt).has_value() &&
      m.AccessToken.size() <= kMaxPrivateCloudAccessTokenBytes && isOneLineText(m.AccessToken);
  if (!valid) return Fail("invalid private cloud metadata");
  return Ok();
}

// Hashing gives any notification id a fixed 64-character file name. Ids that differ only in case
// hash differently and get separate index files.
std::string privateCloudIDHash(std::string_view id) { return Sha256Hex(id); }

bool isPrivateCloudMessageMetadataFileName(std::string_view name) {
  // 5 is the length of ".json"; everything before it must be a whole message id.
  return name.ends_with(".json") && isMessageID(name.substr(0, name.size() - 5));
}

bool isPrivateCloudNotificationIndexFileName(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  const std::string_view hash = name.substr(0, name.size() - 5);
  return hash.size() == 64 && std::ranges::all_of(hash, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string privateCloudMessageMetadataPath(const Paths& paths, std::string_view profile,
                                            std::string_view messageID) {
  // Ids are joined as given; Write, Read and Find check their forms before a path is built from
  // them.
  return JoinPath(JoinPath(paths.Private, profile), std::string(messageID) + ".json");
}

std::string privateCloudNotificationIndexPath(const Paths& paths, std::string_view profile,
                                              std::string_view notificationID) {
  return JoinPath(JoinPath(JoinPath(paths.Private, profile), "notifications"),
                  privateCloudIDHash(notificationID) + ".json");
}

Result<std::string> readPrivateCloudMetadataFile(const std::string& path, std::string_view label,
                                                 const Paths& paths) {
  Result<UniqueFd> fd = OpenPrivateFile(paths.Home, path, label);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[16384];
  // The loop continues while no more than the cap has been taken. A file of exactly 65,536 bytes
  // (say four 16,384-byte reads) still reaches the end-of-file read and succeeds. At 65,537 bytes
  // the total passes the cap, the loop stops and the read fails with "too large".
  while (out.size() <= kMaxPrivateCloudMetadataBytes) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other failure carries errno and the path.
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read", path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return Fail("private cloud metadata is too large");
}

Status WritePrivateCloudMessageMetadata(const Paths& paths, const PrivateCloudMessageMetadata& m) {
  if (Status valid = validatePrivateCloudMessageMetadata(m); !valid) return valid;
  const std::string bytes = serialise(ToJSON(m));
  if (bytes.size() > kMaxPrivateCloudMetadataBytes) {
    return Fail("private cloud metadata is too large");
  }
  if (Status written = WritePrivateFileAtomic(
          privateCloudMessageMetadataPath(paths, m.Profile, m.LocalMessageID), bytes, 0600);
      !written) {
    return written;
  }
  // The index is reached only after the metadata write succeeded; a failing index write returns
  // its error and leaves the new metadata file in place.
  OrderedJSON index = OrderedJSON::object();
  index["local_message_id"] = m.LocalMessageID;
  return WritePrivateFileAtomic(privateCloudNotificationIndexPath(paths, m.Profile, m.NotificationID),
                                serialise(index), 0600);
}

Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(std::string_view profile,
                                                                   std::string_view messageID,
                                                                   const Paths& paths) {
  if (!isProfileHandle(profile) || !isMessageID(messageID)) {
    return Fail("invalid private cloud metadata selector");
  }
  Result<std::string> bytes = readPrivateCloudMetadataFile(
      privateCloudMessageMetadataPath(paths, profile, messageID), kMetadataLabel, paths);
  if (!bytes) return Fail(bytes.error());
  SortedJSON doc = ParseJSON(*bytes);
  PrivateCloudMessageMetadata m;
  // A JSON null document decodes with every field empty and then fails validation. An absent key
  // also reads as empty, while a key of the wrong type fails here as undecodable.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null()) ||
      !(doc.is_null() ||
        (ReadJSONField(doc, "local_message_id", m.LocalMessageID) &&
         ReadJSONField(doc, "source", m.Source) && ReadJSONField(doc, "profile", m.Profile) &&
         ReadJSONField(doc, "base_url", m.BaseURL) &&
         ReadJSONField(doc, "notification_id", m.NotificationID) &&
         ReadJSONField(doc, "claim_id", m.ClaimID) && ReadJSONField(doc, "claimed_at", m.ClaimedAt) &&
         ReadJSONField(doc, "lease_expires_at", m.LeaseExpiresAt) &&
         ReadJSONField(doc, "access_token", m.AccessToken)))) {
    return Fail("undecodable private cloud metadata");
  }
  if (Status valid = validatePrivateCloudMessageMetadata(m); !valid) return Fail(valid.error());
  // Refuses a valid file that was copied into another profile's directory or saved under another
  // message's name.
  if (m.Profile != profile || m.LocalMessageID != messageID) {
    return Fail("private cloud metadata mismatch");
  }
  return m;
}

Result<std::optional<std::string>> FindPrivateCloudMessageByNotificationID(
    std::string_view profile, std::string_view notificationID, const Paths& paths) {
  if (!isProfileHandle(profile) || !isSafeCloudID("notification", notificationID)) {
    return Fail("invalid private cloud metadata selector");
  }
  Result<std::string> bytes = readPrivateCloudMetadataFile(
      privateCloudNotificationIndexPath(paths, profile, notificationID), kIndexLabel, paths);
  if (!bytes) {
    // No index file means no local message is recorded for the notification: the result is an
    // empty optional, not an error.
    if (bytes.error().IsErrno(ENOENT)) return std::optional<std::string>();
    return Fail(bytes.error());
  }
  SortedJSON doc = ParseJSON(*bytes);
  std::string id;
  // A null document, or an object without the key, leaves id empty, and the id check below reports
  // it as an invalid index.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null()) ||
      (doc.is_object() && !ReadJSONField(doc, "local_message_id", id))) {
    return Fail("undecodable private cloud metadata");
  }
  if (!isMessageID(id)) return Fail("invalid private cloud metadata index");
  return std::optional<std::string>(std::move(id));
}

}  // namespace vantle::bus
