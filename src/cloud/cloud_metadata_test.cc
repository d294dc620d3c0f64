/*
 * Tests the metadata files end to end in a temporary home. It checks the exact bytes, modes and
 * paths written, the round trip through both readers, each rule that stops a record from being
 * written, and each reader refusal with its message. The fixture builds metadata paths by hand
 * rather than through the path functions, so the expected layout is checked on its own terms.
 */
#include "cloud/cloud_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/json.h"
#include "base/private_file.h"
#include "testing/temp_dir.h"

namespace vantle::bus {
namespace cloud_metadata_test {

using ::vantle::testing::ReadFileOrEmpty;
using ::vantle::testing::TempDir;
using ::vantle::testing::WriteFileOrDie;

// 28 characters after "msg_" form a valid message id; "msg_x" and "msg_1" below do not.
const std::string kMsg = "msg_" + std::string(28, 'a');
const std::string kHandle = "acme.worker";

// A record that passes validation, given positionally in field order; the tests change one field
// of it at a time.
PrivateCloudMessageMetadata Metadata() {
  return PrivateCloudMessageMetadata{kMsg,
                                     "vantle",
                                     kHandle,
                                     "https://api.test/v1",
                                     "ntf_N1",
                                     "clm_c1",
                                     "2026-03-01T09:14:00.000000000Z",
                                     "2026-03-01T09:25:00.500000000Z",
                                     "tok-1"};
}

class CloudMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Paths> paths = ResolvePaths(dir_.Join("home"));
    ASSERT_TRUE(paths);
    paths_ = *paths;
    ASSERT_TRUE(EnsureBaseDirs(paths_));
  }
  // Built by hand rather than through privateCloudMessageMetadataPath, so the test checks the
  // layout instead of reusing the code under test.
  std::string MetadataPath(const std::string& msg = kMsg) {
    return paths_.Private + "/" + kHandle + "/" + msg + ".json";
  }

  TempDir dir_;
  Paths paths_;
};

TEST_F(CloudMetadataTest, WrittenFilesReadBack) {
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, Metadata()));
  // The exact bytes fix the key order, the two-space indentation, the trailing newline and the
  // presence of access_token.
  EXPECT_EQ(ReadFileOrEmpty(MetadataPath()),
            "{\n"
            "  \"local_message_id\": \"" + kMsg + "\",\n"
            "  \"source\": \"vantle\",\n"
            "  \"profile\": \"acme.worker\",\n"
            "  \"base_url\": \"https://api.test/v1\",\n"
            "  \"notification_id\": \"ntf_N1\",\n"
            "  \"claim_id\": \"clm_c1\",\n"
            "  \"claimed_at\": \"2026-03-01T09:14:00.000000000Z\",\n"
            "  \"lease_expires_at\": \"2026-03-01T09:25:00.500000000Z\",\n"
            "  \"access_token\": \"tok-1\"\n"
            "}\n");
  const std::string index = privateCloudNotificationIndexPath(paths_, kHandle, "ntf_N1");
  EXPECT_EQ(index, paths_.Private + "/acme.worker/notifications/" + privateCloudIDHash("ntf_N1") + ".json");
  // Fixes the hash as lower-case hex of the id's bytes, separately from the index path.
  EXPECT_EQ(privateCloudIDHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ReadFileOrEmpty(index), "{\n  \"local_message_id\": \"" + kMsg + "\"\n}\n");
  for (const std::string& path : {MetadataPath(), index}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 includes the setuid, setgid and sticky bits, so only a plain 0600 passes.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }

  Result<PrivateCloudMessageMetadata> read = ReadPrivateCloudMessageMetadata(kHandle, kMsg, paths_);
  ASSERT_TRUE(read) << read.error().message();
  // Comparing the ToJSON forms compares every field, the access token included.
  EXPECT_EQ(ToJSON(*read), ToJSON(Metadata()));
  Result<std::optional<std::string>> found = FindPrivateCloudMessageByNotificationID(kHandle, "ntf_N1", paths_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::optional<std::string>(kMsg));

  // No access token: the key is left out, and reads back empty.
  PrivateCloudMessageMetadata noToken = Metadata();
  noToken.AccessToken = "";
  noToken.LocalMessageID = "msg_" + std::string(28, 'b');
  // The hash covers the exact bytes, so the index of "ntf_N1" survives this write and both ids
  // resolve to their own messages.
  noToken.NotificationID = "ntf_n1";  // differs only in case: a second index file
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, noToken));
  EXPECT_EQ(ReadFileOrEmpty(MetadataPath(noToken.LocalMessageID)).find("access_token"), std::string::npos);
  EXPECT_EQ(*FindPrivateCloudMessageByNotificationID(kHandle, "ntf_n1", paths_), noToken.LocalMessageID);
  EXPECT_EQ(*FindPrivateCloudMessageByNotificationID(kHandle, "ntf_N1", paths_), kMsg);
  EXPECT_EQ(ReadPrivateCloudMessageMetadata(kHandle, noToken.LocalMessageID, paths_)->AccessToken, "");
}

TEST_F(CloudMetadataTest, InvalidRecordsAreNotWritten) {
  using Edit = std::function<void(PrivateCloudMessageMetadata&)>;
  // Each edit breaks one rule: a short id, a foreign source, a profile that is not a handle, ids
  // of the other kind, a blank, 2,050-byte or two-line base URL, an empty or unparsable time, an
  // 8,193-byte token, and a token that holds NUL.
  for (const Edit& edit : std::vector<Edit>{
           [](auto& m) { m.LocalMessageID = "msg_x"; },
           [](auto& m) { m.Source = "local"; },
           [](auto& m) { m.Profile = "acme"; },
           [](auto& m) { m.NotificationID = "clm_x"; },
           [](auto& m) { m.ClaimID = "ntf_x"; },
           [](auto& m) { m.BaseURL = " \t"; },
           [](auto& m) { m.BaseURL = "https://h/" + std::string(2040, 'p'); },
           [](auto& m) { m.BaseURL = "https://h/\n"; },
           [](auto& m) { m.ClaimedAt = ""; },
           [](auto& m) { m.LeaseExpiresAt = "soon"; },
           [](auto& m) { m.AccessToken = std::string(8193, 't'); },
           [](auto& m) { m.AccessToken = std::string("a\0b", 3); },
       }) {
    PrivateCloudMessageMetadata m = Metadata();
    edit(m);
    Status written = WritePrivateCloudMessageMetadata(paths_, m);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "invalid private cloud metadata");
  }
  // The field limits keep every valid record below the file cap, even with
  // each character escaped to six bytes; the cap guards the reader.
  PrivateCloudMessageMetadata big = Metadata();
  big.BaseURL = "https://h/" + std::string(kMaxPrivateCloudBaseURLBytes - 10, '<');
  big.AccessToken = std::string(kMaxPrivateCloudAccessTokenBytes, '\x01');
  ASSERT_LT(EncodeJSON(ToJSON(big), 2).size() + 1, kMaxPrivateCloudMetadataBytes);
  EXPECT_TRUE(WritePrivateCloudMessageMetadata(paths_, big));
  EXPECT_EQ(ReadPrivateCloudMessageMetadata(kHandle, kMsg, paths_)->AccessToken, big.AccessToken);
  // The file under kMsg comes from the big record, since none of the invalid edits was written.
  EXPECT_TRUE(::access(MetadataPath().c_str(), F_OK) == 0);
}

TEST_F(CloudMetadataTest, ReadRefusals) {
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, Metadata()));
  struct Case {
    std::string name;
    std::string profile;
    std::string msg;
    std::function<void()> before;
    std::string error;
  };
  const std::string other = "msg_" + std::string(28, 'c');
  // The cases run in order, and the last five each rewrite the file named other before reading it,
  // so every case sets its own contents.
  const std::vector<Case> cases = {
      {"bad profile", "acme", kMsg, [] {}, "invalid private cloud metadata selector"},
      {"bad message id", kHandle, "msg_1", [] {}, "invalid private cloud metadata selector"},
      {"too large", kHandle, other,
       [&] { WriteFileOrDie(MetadataPath(other), std::string(65537, ' ')); }, "private cloud metadata is too large"},
      {"undecodable", kHandle, other, [&] { WriteFileOrDie(MetadataPath(other), "{"); }, "undecodable private cloud metadata"},
      {"wrong type", kHandle, other,
       [&] { WriteFileOrDie(MetadataPath(other), R"({"local_message_id":1})"); }, "undecodable private cloud metadata"},
      {"invalid", kHandle, other, [&] { WriteFileOrDie(MetadataPath(other), "{}"); }, "invalid private cloud metadata"},
      {"other message", kHandle, other,
       [&] { WriteFileOrDie(MetadataPath(other), ReadFileOrEmpty(MetadataPath())); }, "private cloud metadata mismatch"},
  };
  for (const Case& c : cases) {
    c.before();
    Result<PrivateCloudMessageMetadata> got = ReadPrivateCloudMessageMetadata(c.profile, c.msg, paths_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }

  // Exactly 65,536 bytes are read: the document then fails as JSON of the wrong kind.
  std::string padded = ReadFileOrEmpty(MetadataPath());
  // Spaces pad the valid record to exactly the cap, and the raw reader is called directly to show
  // that this size is accepted.
  padded += std::string(65536 - padded.size(), ' ');
  WriteFileOrDie(MetadataPath(other), padded);
  Result<std::string> bytes = readPrivateCloudMetadataFile(MetadataPath(other), "label", paths_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 65536u);

  // Another profile's directory holding this profile's file.
  ASSERT_EQ(::mkdir((paths_.Private + "/acme.other").c_str(), 0700), 0);
  WriteFileOrDie(paths_.Private + "/acme.other/" + kMsg + ".json", ReadFileOrEmpty(MetadataPath()));
  Result<PrivateCloudMessageMetadata> moved = ReadPrivateCloudMessageMetadata("acme.other", kMsg, paths_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "private cloud metadata mismatch");

  // Missing and unsafe files give the private open's errors.
  Result<PrivateCloudMessageMetadata> missing =
      ReadPrivateCloudMessageMetadata(kHandle, "msg_" + std::string(28, 'z'), paths_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsErrno(ENOENT));
  // Mode 0644 lets others read the file, so the private open refuses it, and the error carries the
  // reader's label "cloud message metadata".
  ASSERT_EQ(::chmod(MetadataPath().c_str(), 0644), 0);
  Result<PrivateCloudMessageMetadata> open = ReadPrivateCloudMessageMetadata(kHandle, kMsg, paths_);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(ErrCapabilityFileUnsafe()));
  EXPECT_NE(open.error().message().find("cloud message metadata"), std::string::npos);
}

TEST_F(CloudMetadataTest, FindByNotificationID) {
  // Before any write the index file is absent, which gives success with an empty optional.
  Result<std::optional<std::string>> none = FindPrivateCloudMessageByNotificationID(kHandle, "ntf_N1", paths_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  for (const auto& [profile, ntf] : std::vector<std::pair<std::string, std::string>>{
           {"acme", "ntf_N1"}, {kHandle, "clm_N1"}, {kHandle, "ntf_a/b"}}) {
    Result<std::optional<std::string>> bad = FindPrivateCloudMessageByNotificationID(profile, ntf, paths_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid private cloud metadata selector");
  }
  ASSERT_TRUE(WritePrivateCloudMessageMetadata(paths_, Metadata()));
  const std::string index = privateCloudNotificationIndexPath(paths_, kHandle, "ntf_N1");
  // An index holding an id of the wrong form makes the lookup fail instead of returning that id.
  WriteFileOrDie(index, R"({"local_message_id":"msg_bad"})");
  Result<std::optional<std::string>> malformed = FindPrivateCloudMessageByNotificationID(kHandle, "ntf_N1", paths_);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "invalid private cloud metadata index");
  // A group-readable 0640 index is refused just as 0644 was for the metadata file.
  ASSERT_EQ(::chmod(index.c_str(), 0640), 0);
  Result<std::optional<std::string>> unsafe = FindPrivateCloudMessageByNotificationID(kHandle, "ntf_N1", paths_);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().Is(ErrCapabilityFileUnsafe()));
}

}  // namespace cloud_metadata_test
}  // namespace vantle::bus
