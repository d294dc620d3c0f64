// The placement metadata file: sync/metadata/placements/<encoded id>.json, one
// per placed document, mirroring its placement row. It is the fallback when
// the row is missing (a database lost and recreated empty, say).
#ifndef VANTLE_SYNC_PLACEMENT_METADATA_H_
#define VANTLE_SYNC_PLACEMENT_METADATA_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "home/paths.h"
#include "sync/sync_state.h"

namespace vantle::sync {

// An id as a file-name part: its bytes in the URL-safe Base64 alphabet,
// unpadded ("vis_001" gives "dmlzXzAwMQ").
std::string encodePathID(std::string_view id);

// sync/metadata/placements of the state home.
std::string placementMetadataDir(const bus::Paths& paths);
// sync/metadata/placements/<encodePathID(visible_id)>.json.
std::string placementMetadataPath(const bus::Paths& paths, std::string_view visible_id);

// The file's record: the placement's fields in column order under their
// camelCase keys; section, canonicalPath, bodyContentHash,
// renderedProjectionHash, etag, lastSeenSnapshot and the eight Kestrune
// identity keys left out when empty, projectionFormatVersion when 0;
// updatedAt in UTC with up to nine fraction digits.
OrderedJSON placementMetaJSON(const placementMeta& meta);

// Decodes a metadata file's text; a text that is not a JSON object, a key of
// the wrong type or an updatedAt that is not an RFC 3339 time fails.
Result<placementMeta> decodePlacementMeta(std::string_view data);

// The placement recorded in the file at path; nullopt when it cannot be read
// or decoded for any reason (there is then no previous placement).
std::optional<placementMeta> readPlacementMetadata(const std::string& path);

// Writes meta's record to path with writeJSON0600 (mode 0600, folders 0700).
Status writePlacementMetadata(const std::string& path, const placementMeta& meta);

}  // namespace vantle::sync

#endif  // VANTLE_SYNC_PLACEMENT_METADATA_H_
