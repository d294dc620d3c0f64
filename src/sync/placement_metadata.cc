/*
 * Converts a placementMeta to and from the JSON record kept in one file per visible id, and reads
 * and writes that file. Two key tables pair each text key with its member pointer and omit flag.
 * The encoder walks them on either side of the version, etag, revision, snapshot and time fields.
 * The decoder walks the same tables, so a key added to a table is both written and read.
 * readPlacementMetadata and writePlacementMetadata wrap the decoder and encoder with file reading
 * and writing.
 */
#include "sync/placement_metadata.h"

#include "base/base64.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/read_file.h"
#include "base/timefmt.h"
#include "sync/local_sync_env.h"
#include "sync/sync_files.h"

namespace vantle::sync {
namespace {

// A text key of the record and the field it fills, with whether an empty
// value is left out of the file.
struct placementTextKey {
  const char* key;
  std::string placementMeta::*field;
  bool omitEmpty;
};

// The text keys written ahead of projectionFormatVersion, in record order. When omitEmpty is false
// the key is written even when empty, which is how a bare record still holds "slug": "".
constexpr placementTextKey kPlacementTextKeysBeforeVersion[] = {
    {"visibleInstanceId", &placementMeta::VisibleInstanceID, false},
    {"slug", &placementMeta::Slug, false},
    {"section", &placementMeta::Section, true},
    {"path", &placementMeta::Path, false},
    {"canonicalPath", &placementMeta::CanonicalPath, true},
    {"contentHash", &placementMeta::ContentHash, false},
    {"bodyContentHash", &placementMeta::BodyContentHash, true},
    {"renderedProjectionHash", &placementMeta::RenderedProjectionHash, true},
};

// The Kestrune identity keys are written last, and each is left out when empty.
constexpr placementTextKey kPlacementKestruneKeys[] = {
    {"kestruneOwnerHandle", &placementMeta::KestruneOwnerHandle, true},
    {"kestruneBotSlug", &placementMeta::KestruneBotSlug, true},
    {"kestruneBotLocalName", &placementMeta::KestruneBotLocalName, true},
    {"kestruneBotHandle", &placementMeta::KestruneBotHandle, true},
    {"kestruneBotAgentId", &placementMeta::KestruneBotAgentID, true},
    {"kestruneBrainContainerId", &placementMeta::KestruneBrainContainerID, true},
    {"kestruneBrainRootFolderId", &placementMeta::KestruneBrainRootFolderID, true},
    {"kestruneBrainNodeId", &placementMeta::KestruneBrainNodeID, true},
};

void putPlacementText(OrderedJSON& doc, const placementMeta& meta, const placementTextKey& k) {
  const std::string& value = meta.*(k.field);
  // An empty Section is dropped, while an empty Path still gives "path": "".
  if (k.omitEmpty && value.empty()) return;
  doc[k.key] = value;
}

}  // namespace

// Turns an id into one file-name part, since an id may hold "/" or bytes that are not text.
std::string encodePathID(std::string_view id) { return Base64URLEncode(id); }

std::string placementMetadataDir(const bus::Paths& paths) {
  return JoinPath(JoinPath(bus::localSyncDir(paths), "metadata"), "placements");
}

std::string placementMetadataPath(const bus::Paths& paths, std::string_view visible_id) {
  return JoinPath(placementMetadataDir(paths), encodePathID(visible_id) + ".json");
}

OrderedJSON placementMetaJSON(const placementMeta& meta) {
  OrderedJSON doc = OrderedJSON::object();
  for (const placementTextKey& k : kPlacementTextKeysBeforeVersion) putPlacementText(doc, meta, k);
  // A version of 0 is not written at all, so a record from an unversioned placement has no
  // projectionFormatVersion key.
  if (meta.ProjectionFormatVersion != 0) {
    doc["projectionFormatVersion"] = meta.ProjectionFormatVersion;
  }
  if (!meta.ETag.empty()) doc["etag"] = meta.ETag;
  // revision is always written, so a bare record still carries "revision":0.
  doc["revision"] = meta.Revision;
  if (!meta.LastSeenSnapshot.empty()) doc["lastSeenSnapshot"] = meta.LastSeenSnapshot;
  // Trailing zero fraction digits are dropped, so a whole-second time has no fraction, while
  // 123456789 ns keeps all nine digits.
  doc["updatedAt"] = FormatRFC3339Trimmed(meta.UpdatedAt);
  for (const placementTextKey& k : kPlacementKestruneKeys) putPlacementText(doc, meta, k);
  return doc;
}

Result<placementMeta> decodePlacementMeta(std::string_view data) {
  SortedJSON doc = ParseJSON(data);
  // Text that does not parse fails here, and so does valid JSON that is not an object, such as
  // [1].
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("decode placement metadata: not a JSON object");
  }
  placementMeta meta;
  auto bad = [](const char* key) {
    return Fail("decode placement metadata: invalid \"" + std::string(key) + "\"");
  };
  // Every key is read whatever its omitEmpty flag. An absent key does not fail, but a key of the
  // wrong type fails the whole decode and names that key.
  for (const placementTextKey& k : kPlacementTextKeysBeforeVersion) {
    if (!ReadJSONField(doc, k.key, meta.*(k.field))) return bad(k.key);
  }
  for (const placementTextKey& k : kPlacementKestruneKeys) {
    if (!ReadJSONField(doc, k.key, meta.*(k.field))) return bad(k.key);
  }
  if (!ReadJSONField(doc, "projectionFormatVersion", meta.ProjectionFormatVersion)) {
    return bad("projectionFormatVersion");
  }
  if (!ReadJSONField(doc, "etag", meta.ETag)) return bad("etag");
  if (!ReadJSONField(doc, "revision", meta.Revision)) return bad("revision");
  if (!ReadJSONField(doc, "lastSeenSnapshot", meta.LastSeenSnapshot)) {
    return bad("lastSeenSnapshot");
  }
  // A missing or null updatedAt keeps the default time. A non-string, an empty string or text that
  // is not RFC 3339 fails.
  if (auto it = doc.find("updatedAt"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return bad("updatedAt");
    Result<Time> t = ParseRFC3339(it->get<std::string>());
    if (!t) return bad("updatedAt");
    meta.UpdatedAt = *t;
  }
  return meta;
}

// Any read or decode error becomes nullopt, so callers cannot tell a missing file from a corrupt
// one.
std::optional<placementMeta> readPlacementMetadata(const std::string& path) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data) return std::nullopt;
  Result<placementMeta> meta = decodePlacementMeta(*data);
  if (!meta) return std::nullopt;
  return *meta;
}

Status writePlacementMetadata(const std::string& path, const placementMeta& meta) {
  return writeJSON0600(path, placementMetaJSON(meta));
}

}  // namespace vantle::sync
