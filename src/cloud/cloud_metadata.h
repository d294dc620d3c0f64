// Private cloud message metadata: the file that ties a local cloud message to
// its claim at the service (ids, lease times, base URL, access token), and the
// notification index file that maps a notification id to its local message.
// Both live under the bus directory's private directory, one directory per
// profile handle:
//   private/<profile>/<local message id>.json
//   private/<profile>/notifications/<sha256 hex of the notification id>.json
// They are written whole and atomically (0600 under 0700 directories) and read
// only through the private open.
#ifndef VANTLE_CLOUD_CLOUD_METADATA_H_
#define VANTLE_CLOUD_CLOUD_METADATA_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"

namespace vantle::bus {

// The largest metadata file, newline included.
inline constexpr size_t kMaxPrivateCloudMetadataBytes = 65536;
// The largest base URL and access token kept.
inline constexpr size_t kMaxPrivateCloudBaseURLBytes = 2048;
inline constexpr size_t kMaxPrivateCloudAccessTokenBytes = 8192;

// One cloud message's private metadata; keys in file order.
struct PrivateCloudMessageMetadata {
  std::string LocalMessageID;  // "local_message_id": a "msg_" id
  std::string Source;          // "source": always "vantle"
  std::string Profile;         // "profile": the profile handle
  std::string BaseURL;         // "base_url": the profile's base URL at lease time
  std::string NotificationID;  // "notification_id": an "ntf_" id
  std::string ClaimID;         // "claim_id": a "clm_" id
  std::string ClaimedAt;       // "claimed_at": bus time
  std::string LeaseExpiresAt;  // "lease_expires_at": bus time
  std::string AccessToken;     // "access_token": left out when empty; a credential
};

// The record with its keys in field order (access_token left out when empty).
OrderedJSON ToJSON(const PrivateCloudMessageMetadata& metadata);

// "invalid private cloud metadata" unless, in this order: the message id
// form, source "vantle", the profile handle form, the notification and claim
// id forms, a base URL that is not blank, at most 2048 bytes and one line, two
// non-empty RFC 3339 lease times, and an access token of at most 8192 bytes
// on one line.
Status validatePrivateCloudMessageMetadata(const PrivateCloudMessageMetadata& metadata);

// private/<profile>/<messageID>.json and private/<profile>/notifications/
// <privateCloudIDHash(notificationID)>.json of paths. The ids are not checked.
std::string privateCloudMessageMetadataPath(const Paths& paths, std::string_view profile,
                                            std::string_view messageID);
std::string privateCloudNotificationIndexPath(const Paths& paths, std::string_view profile,
                                              std::string_view notificationID);
// The lower-case hex SHA-256 of the id's bytes (64 characters).
std::string privateCloudIDHash(std::string_view id);
// True for the name of a metadata file: "<message id>.json".
bool isPrivateCloudMessageMetadataFileName(std::string_view name);
// True for the name of a notification index file: 64 lower-case hex digits
// and ".json".
bool isPrivateCloudNotificationIndexFileName(std::string_view name);

// Opens path through the private open below the Vantle home (label names it
// in the refusals) and returns its bytes; more than 65,536 bytes gives
// "private cloud metadata is too large". A missing file gives the private
// open's error, which IsErrno(ENOENT) recognises. The journals of lease
// waits and claim operations read their files through it too.
Result<std::string> readPrivateCloudMetadataFile(const std::string& path, std::string_view label,
                                                 const Paths& paths);

// Validates metadata, then writes its metadata file and after it the index
// file of its notification. Nothing is written when the record is invalid or
// its serialised form (two-space indentation and a newline) is over 65,536
// bytes ("private cloud metadata is too large"); an error writing the
// metadata file leaves the index file untouched. The caller holds the bus lock.
Status WritePrivateCloudMessageMetadata(const Paths& paths,
                                        const PrivateCloudMessageMetadata& metadata);

// The metadata of messageID of profile: "invalid private cloud metadata
// selector" for a profile or message id of the wrong form; the read errors of
// readPrivateCloudMetadataFile; "undecodable private cloud metadata";
// "invalid private cloud metadata"; "private cloud metadata mismatch" when the
// file names another profile or message.
Result<PrivateCloudMessageMetadata> ReadPrivateCloudMessageMetadata(std::string_view profile,
                                                                   std::string_view messageID,
                                                                   const Paths& paths);

// The local message id that notificationID of profile maps to, or nullopt
// (no error) when no index file exists. "invalid private cloud metadata
// selector" for ids of the wrong form; other read errors as they come;
// "invalid private cloud metadata index" when the file does not hold a
// message id.
Result<std::optional<std::string>> FindPrivateCloudMessageByNotificationID(
    std::string_view profile, std::string_view notificationID, const Paths& paths);

}  // namespace vantle::bus

#endif  // VANTLE_CLOUD_CLOUD_METADATA_H_
