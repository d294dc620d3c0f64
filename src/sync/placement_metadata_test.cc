/*
 * Checks the placement metadata file end to end: the encoded file name, the record's key order and
 * omissions, the file mode after writing, a round trip through disk, and that each read or decode
 * failure comes back as no placement. Each test that touches disk works in its own temporary
 * directory.
 */
#include "sync/placement_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "testing/temp_dir.h"

namespace vantle::sync {
namespace placement_metadata_test {

TEST(PlacementMetadataTest, PathUsesEncodedID) {
  bus::Paths paths = *bus::ResolvePaths("/home/u/.vantle");
  EXPECT_EQ(encodePathID("vis_001"), "dmlzXzAwMQ");
  // The id holds a slash, a question mark and a byte that is not valid UTF-8. The result has only
  // URL-safe characters and no padding.
  EXPECT_EQ(encodePathID("a/b?\xff"), "YS9iP_8");
  EXPECT_EQ(placementMetadataPath(paths, "vis_001"),
            "/home/u/.vantle/sync/metadata/placements/dmlzXzAwMQ.json");
}

TEST(PlacementMetadataTest, RecordKeysAndOmissions) {
  placementMeta full{.VisibleInstanceID = "vis_001",
                     .Slug = "plan",
                     .Section = "my-files",
                     .Path = "/r/Plan-1.md",
                     .CanonicalPath = "/r/Plan.md",
                     .ContentHash = "c",
                     .BodyContentHash = "b",
                     .RenderedProjectionHash = "r",
                     .ProjectionFormatVersion = 1,
                     .ETag = "\"e\"",
                     .Revision = 7,
                     .LastSeenSnapshot = "snap_1",
                     .UpdatedAt = *ParseRFC3339("2026-01-02T03:04:05.123456789Z"),
                     .KestruneOwnerHandle = "o",
                     .KestruneBotSlug = "s",
                     .KestruneBotLocalName = "l",
                     .KestruneBotHandle = "h",
                     .KestruneBotAgentID = "a",
                     .KestruneBrainContainerID = "c2",
                     .KestruneBrainRootFolderID = "f",
                     .KestruneBrainNodeID = "n"};
  // Pins the exact key order a reader of the raw file sees. Version, etag, revision, snapshot and
  // time sit between renderedProjectionHash and the Kestrune keys. The quotes inside the ETag are
  // escaped, and all nine fraction digits are kept.
  EXPECT_EQ(EncodeJSON(placementMetaJSON(full)),
            "{\"visibleInstanceId\":\"vis_001\",\"slug\":\"plan\",\"section\":\"my-files\","
            "\"path\":\"/r/Plan-1.md\",\"canonicalPath\":\"/r/Plan.md\",\"contentHash\":\"c\","
            "\"bodyContentHash\":\"b\",\"renderedProjectionHash\":\"r\","
            "\"projectionFormatVersion\":1,\"etag\":\"\\\"e\\\"\",\"revision\":7,"
            "\"lastSeenSnapshot\":\"snap_1\",\"updatedAt\":\"2026-01-02T03:04:05.123456789Z\","
            "\"kestruneOwnerHandle\":\"o\",\"kestruneBotSlug\":\"s\",\"kestruneBotLocalName\":"
            "\"l\",\"kestruneBotHandle\":\"h\",\"kestruneBotAgentId\":\"a\","
            "\"kestruneBrainContainerId\":\"c2\",\"kestruneBrainRootFolderId\":\"f\","
            "\"kestruneBrainNodeId\":\"n\"}");
  // Only UpdatedAt is set, so every omissible key is gone. The four always-written text keys and
  // revision 0 remain, and the whole-second time has no fraction.
  placementMeta bare{.UpdatedAt = *ParseRFC3339("2026-01-02T03:04:05Z")};
  EXPECT_EQ(EncodeJSON(placementMetaJSON(bare)),
            "{\"visibleInstanceId\":\"\",\"slug\":\"\",\"path\":\"\",\"contentHash\":\"\","
            "\"revision\":0,\"updatedAt\":\"2026-01-02T03:04:05Z\"}");

  testing::TempDir tmp;
  // The meta folder does not exist yet, so the write has to create it.
  const std::string file = tmp.Join("meta/x.json");
  ASSERT_TRUE(writePlacementMetadata(file, full));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masks off the file-type bits so that only the permission and special bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::optional<placementMeta> back = readPlacementMetadata(file);
  ASSERT_TRUE(back);
  // Compares through the encoded record, so every field, the nanosecond time included, must
  // survive the trip through disk.
  EXPECT_EQ(EncodeJSON(placementMetaJSON(*back)), EncodeJSON(placementMetaJSON(full)));
}

TEST(PlacementMetadataTest, AnyReadOrDecodeFailureMeansNone) {
  testing::TempDir tmp;
  EXPECT_FALSE(readPlacementMetadata(tmp.Join("missing.json")));
  // Each text fails at a different step: parsing, the object check, a text key of the wrong type,
  // a revision that is a string or not whole, and an updatedAt that does not parse or is empty.
  const char* broken[] = {
      "not json",
      "[1]",
      "{\"path\": 3}",
      "{\"revision\": \"7\"}",
      "{\"revision\": 1.5}",
      "{\"updatedAt\": \"yesterday\"}",
      "{\"updatedAt\": \"\"}",
  };
  for (const char* text : broken) {
    // Each case overwrites the same file.
    testing::WriteFileOrDie(tmp.Join("m.json"), text);
    EXPECT_FALSE(readPlacementMetadata(tmp.Join("m.json"))) << text;
  }
  // Absent keys are not an error, so a record with just two keys decodes.
  testing::WriteFileOrDie(tmp.Join("m.json"), "{\"path\": \"/r/a.md\", \"contentHash\": \"h\"}");
  std::optional<placementMeta> partial = readPlacementMetadata(tmp.Join("m.json"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Path, "/r/a.md");
  // With bodyContentHash absent, placementBodyContentHash gives the contentHash value "h".
  EXPECT_EQ(placementBodyContentHash(*partial), "h");
}

}  // namespace placement_metadata_test
}  // namespace vantle::sync
