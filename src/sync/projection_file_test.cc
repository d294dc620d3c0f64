#include "sync/projection_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/sha256.h"

namespace vantle::sync {
namespace projection_file_test {

const std::string kHash(64, 'a');

projectionResponse Projection(std::string markdown) {
  return projectionResponse{.Slug = "team-notes",
                            .Markdown = std::move(markdown),
                            .Revision = 12,
                            .ContentHash = kHash,
                            .CanonicalURL = "https://vantle.test/docs/team-notes?x=1#top"};
}

TEST(ProjectionFileTest, RendersGoldenBytes) {
  snapshotRow row{.Section = "kestrune-brains",
                  .KestruneOwnerHandle = "acme",
                  .KestruneBotSlug = "  ",
                  .KestruneBrainNodeID = "node\n1"};
  const std::string expected =
      "<!-- vantle:projection\n"
      "format-version: 1\n"
      "read-only: true\n"
      "source: Vantle\n"
      "canonical-url: https://vantle.test/docs/team-notes\n"
      "slug: team-notes\n"
      "revision: 12\n"
      "content-sha256: " +
      kHash +
      "\n"
      "llms: https://vantle.test/llms.txt\n"
      "local-docs-root: _Vantle Docs\n"
      "local-sync-docs: https://vantle.test/llms/local-sync.txt\n"
      "section: kestrune-brains\n"
      "kestrune-owner-handle: acme\n"
      "kestrune-brain-node-id: node 1\n"
      "\n"
      "This file is a read-only local projection. Do not edit it directly or\n"
      "use filesystem Edit/Write tools here.\n"
      "To change the document, use the Vantle API or web UI. For bot\n"
      "memory, update canonical brain docs such as MEMORY.md or USER.md through\n"
      "the API; do not use runtime-local memory as the durable source of truth.\n"
      "For API writes, use the slug/revision fields in this header: GET\n"
      "/docs/{slug}, then PATCH /docs/{slug} with base_revision and edits.\n"
      "The canonical Markdown body starts after this comment. For local agent\n"
      "instructions, read the top-level _Vantle Docs/ folder.\n"
      "vantle:projection:end -->\n"
      "\n"
      "# Body\n";
  EXPECT_EQ(renderProjectionFile("https://vantle.test//", Projection("# Body\n"), row), expected);
}

TEST(ProjectionFileTest, HeaderLinesAndValues) {
  const snapshotRow brain{.Section = "kestrune-brains",
                          .KestruneBotHandle = "acme.bot",
                          .KestruneBotAgentID = "agent_1"};
  EXPECT_EQ(projectionMetadataHeaderLines(brain),
            (std::vector<std::string>{"section: kestrune-brains", "kestrune-bot-handle: acme.bot",
                                      "kestrune-bot-agent-id: agent_1"}));
  snapshotRow other = brain;
  other.Section = "library";
  EXPECT_EQ(projectionMetadataHeaderLines(other), std::vector<std::string>{"section: library"});
  other.Section = "";
  EXPECT_TRUE(projectionMetadataHeaderLines(other).empty());

  EXPECT_EQ(cleanProjectionHeaderValue(" a\r\nb\n "), "a  b");
  projectionResponse p = Projection("x");
  p.Slug = "my\nslug";
  p.CanonicalURL = "";
  EXPECT_EQ(projectionCanonicalURL("https://h.test///", p), "https://h.test/docs/my slug");
  p.ContentHash = "";
  const std::string file = renderProjectionFile("https://h.test", p, {});
  EXPECT_NE(file.find("\nslug: my slug\n"), std::string::npos);
  EXPECT_NE(file.find("\ncontent-sha256: " + Sha256Hex("x") + "\n"), std::string::npos);
  // A text that does not read as a URL stays whole, query included.
  p.CanonicalURL = "https://h.test/a\x01?q=1";
  EXPECT_EQ(projectionCanonicalURL("https://h.test", p), "https://h.test/a\x01?q=1");
  p.CanonicalURL = " https://h.test/a#frag?x ";
  EXPECT_EQ(projectionCanonicalURL("https://h.test", p), "https://h.test/a");
}

TEST(ProjectionFileTest, RoundTripKeepsBodyBytes) {
  for (const std::string& body : {std::string(), std::string("\n\nx"), std::string("\rx"),
                                  std::string("a\0b\r\n", 5), std::string("\xEF\xBB\xBFz ")}) {
    const std::string file = renderProjectionFile("https://h.test", Projection(body), {});
    parsedProjection parsed = parseProjectionFile(file);
    ASSERT_TRUE(parsed.recognised);
    EXPECT_EQ(parsed.body, body);
    EXPECT_EQ(parsed.header["slug"], "team-notes");
    EXPECT_EQ(parsed.header["revision"], "12");
  }
}

TEST(ProjectionFileTest, RecognitionCases) {
  const std::string good = renderProjectionFile("https://h.test", Projection("body"), {});
  auto replace = [&good](const std::string& from, const std::string& to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const struct {
    const char* name;
    std::string file;
    bool recognised;
  } cases[] = {
      {"as rendered", good, true},
      {"first line ends in CR LF", replace("projection\n", "projection\r\n"), false},
      {"format-version 2", replace("format-version: 1", "format-version: 2"), false},
      {"empty slug", replace("slug: team-notes", "slug:"), false},
      {"revision with a letter", replace("revision: 12", "revision: 12a"), false},
      {"revision with a plus", replace("revision: 12", "revision: +12"), true},
      {"revision negative", replace("revision: 12", "revision: -12"), true},
      {"revision bare sign", replace("revision: 12", "revision: +"), false},
      {"revision beyond int64", replace("revision: 12", "revision: 9223372036854775808"), false},
      {"upper-case hash", replace("content-sha256: a", "content-sha256: A"), false},
      {"short hash", replace(kHash, kHash.substr(1)), false},
      {"CR LF lines", replace("slug: team-notes\n", "slug: team-notes\r\n"), true},
      {"later duplicate wins", replace("read-only", "slug: \nslug: other\nread-only"), true},
      {"earlier valid, later empty", replace("read-only", "slug: \nread-only"), true},
      {"no end marker", replace("vantle:projection:end -->", "end"), false},
      {"marker past 8192", replace("read-only: true", "pad: " + std::string(8192, 'p')), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseProjectionFile(c.file).recognised, c.recognised) << c.name;
  }
  EXPECT_EQ(
      parseProjectionFile(replace("read-only", "slug: \nslug: other\nread-only")).header["slug"],
      "team-notes");

  // Just inside the window: the marker's last byte is byte 8192.
  const size_t marker_end = good.find("vantle:projection:end -->") + 25;
  std::string padded = good;
  padded.insert(padded.find("read-only"), "p:" + std::string(8192 - marker_end - 3, 'p') + "\n");
  ASSERT_EQ(padded.find("vantle:projection:end -->") + 25, 8192u);
  EXPECT_TRUE(parseProjectionFile(padded).recognised);
  padded.insert(padded.find("read-only"), "p");
  EXPECT_FALSE(parseProjectionFile(padded).recognised);
  EXPECT_EQ(parseProjectionFile(padded).body, padded);
}

TEST(ProjectionFileTest, BodyStartAndDirtyCheck) {
  const std::string good = renderProjectionFile("https://h.test", Projection("body\n"), {});
  const std::string head = good.substr(0, good.find("vantle:projection:end -->") + 25);
  const struct {
    std::string after;
    std::string body;
  } starts[] = {{"text", "text"}, {"\r\n\r\nx", "x"}, {"\n\nx", "x"},    {"\r\nx", "x"},
                {"\nx", "x"},     {"", ""},           {"\n\n\nx", "\nx"}};
  for (const auto& s : starts) {
    EXPECT_EQ(parseProjectionFile(head + s.after).body, s.body) << s.after;
  }

  // A header made invalid over an intact body.
  std::string damaged = good;
  damaged.replace(damaged.find("content-sha256: a"), 17, "content-sha256: A");
  EXPECT_EQ(projectionBodyForDirtyCheckWithExpectedHash(damaged, Sha256Hex("body\n")), "body\n");
  EXPECT_EQ(projectionBodyForDirtyCheckWithExpectedHash(damaged, ""), damaged);
  EXPECT_EQ(projectionBodyForDirtyCheckWithExpectedHash(damaged, Sha256Hex("other")), damaged);
  // An edit the header still accepts: the body both ways.
  std::string edited = good;
  edited.replace(edited.find("revision: 12"), 12, "revision: 13");
  EXPECT_EQ(projectionBodyForDirtyCheckWithExpectedHash(edited, Sha256Hex("body\n")), "body\n");
  EXPECT_EQ(projectionBodyForDirtyCheckWithExpectedHash(edited, ""), "body\n");
  EXPECT_EQ(projectionBodyForDirtyCheckWithExpectedHash("plain text", Sha256Hex("plain text")),
            "plain text");
}

TEST(ProjectionFileTest, CanonicalURLIsWrittenOutAgain) {
  const struct {
    std::string canonical;
    std::string want;
  } cases[] = {
      {"https://vantle.test/docs/team-notes", "https://vantle.test/docs/team-notes"},
      {"https://vantle.test/docs/a%20b?x=1#top", "https://vantle.test/docs/a%20b"},
      // A URL writer escapes the blank and ">", so the end marker text
      // cannot survive in the path.
      {"https://h.test/docs/vantle:projection:end -->tail?q#f",
       "https://h.test/docs/vantle:projection:end%20--%3Etail"},
      {"vantle:projection:end -->", "vantle:projection:end%20--%3E"},
      {"https://h.test/caf\u00e9 <1>", "https://h.test/caf%C3%A9%20%3C1%3E"},
      // A text that does not read as a URL stays whole (its marker is
      // escaped when the file is rendered).
      {"https://h.test/\x01vantle:projection:end -->",
       "https://h.test/\x01vantle:projection:end -->"},
  };
  for (const auto& c : cases) {
    projectionResponse p = Projection("x");
    p.CanonicalURL = c.canonical;
    EXPECT_EQ(projectionCanonicalURL("https://h.test", p), c.want) << c.canonical;
  }
  // The URL made of the base URL and the slug is written out the same way.
  projectionResponse p = Projection("x");
  p.CanonicalURL = "";
  p.Slug = "a b>c";
  EXPECT_EQ(projectionCanonicalURL("https://h.test/", p), "https://h.test/docs/a%20b%3Ec");
}

TEST(ProjectionFileTest, NoHeaderValueHidesTheEndMarker) {
  const std::string marker = "vantle:projection:end -->";
  const std::string escaped = "vantle:projection:end --%3E";
  projectionResponse p = Projection("# Body\n");
  p.Slug = "slug " + marker;
  p.CanonicalURL = "https://h.test/\x01" + marker;  // not a URL: written as received
  const snapshotRow brain{.Section = "kestrune-brains",
                          .KestruneOwnerHandle = marker + marker + ">",
                          .KestruneBrainNodeID = "node\n" + marker};
  const std::string file = renderProjectionFile("https://h.test", p, brain);
  const parsedProjection parsed = parseProjectionFile(file);
  ASSERT_TRUE(parsed.recognised);
  EXPECT_EQ(parsed.body, "# Body\n");
  EXPECT_EQ(parsed.header.at("slug"), "slug " + escaped);
  EXPECT_EQ(parsed.header.at("canonical-url"), "https://h.test/\x01" + escaped);
  EXPECT_EQ(parsed.header.at("kestrune-owner-handle"), escaped + escaped + ">");
  EXPECT_EQ(parsed.header.at("kestrune-brain-node-id"), "node " + escaped);
  EXPECT_EQ(file.find(marker), file.rfind(marker)) << "the marker appears once";

  const snapshotRow section{.Section = marker};
  const parsedProjection other =
      parseProjectionFile(renderProjectionFile("https://h.test", Projection("b"), section));
  ASSERT_TRUE(other.recognised);
  EXPECT_EQ(other.header.at("section"), escaped);
  EXPECT_EQ(other.body, "b");
}

TEST(ProjectionFileTest, LongValuesAreCutSoTheHeaderEndsInTheWindow) {
  auto markerEnd = [](const std::string& file) {
    return file.find("vantle:projection:end -->") + 25;
  };
  // The slug that makes the header end exactly at byte 8192 is written whole;
  // one byte more and the slug is cut, the rest untouched.
  projectionResponse p = Projection("body");
  const size_t spare = 8192 - markerEnd(renderProjectionFile("https://h.test", p, {}));
  p.Slug = std::string(spare + p.Slug.size(), 's');
  std::string file = renderProjectionFile("https://h.test", p, {});
  EXPECT_EQ(markerEnd(file), 8192u);
  EXPECT_NE(file.find("\nslug: " + p.Slug + "\n"), std::string::npos);
  p.Slug += "s";
  file = renderProjectionFile("https://h.test", p, {});
  EXPECT_LE(markerEnd(file), 8192u);
  parsedProjection parsed = parseProjectionFile(file);
  ASSERT_TRUE(parsed.recognised);
  EXPECT_EQ(parsed.body, "body");
  EXPECT_TRUE(parsed.header.at("slug").ends_with("s...")) << parsed.header.at("slug").size();
  EXPECT_EQ(parsed.header.at("canonical-url"), "https://vantle.test/docs/team-notes");

  // Many long values share the window; short ones stay whole, and a cut
  // never splits a character.
  const std::string e_acute = "\u00e9";
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += e_acute;
  p.Slug = std::string(9000, 's');
  p.CanonicalURL = "";  // the base URL and the 9000-byte slug
  const snapshotRow brain{.Section = "kestrune-brains",
                          .KestruneOwnerHandle = "acme",
                          .KestruneBotHandle = wide,
                          .KestruneBrainContainerID = std::string(5000, 'c'),
                          .KestruneBrainNodeID = wide + "vantle:projection:end -->"};
  file = renderProjectionFile("https://h.test", p, brain);
  EXPECT_LE(markerEnd(file), 8192u);
  parsed = parseProjectionFile(file);
  ASSERT_TRUE(parsed.recognised);
  EXPECT_EQ(parsed.body, "body");
  EXPECT_EQ(parsed.header.at("kestrune-owner-handle"), "acme");
  EXPECT_EQ(parsed.header.at("content-sha256"), kHash);
  EXPECT_EQ(parsed.header.at("revision"), "12");
  for (const char* key : {"slug", "canonical-url", "kestrune-bot-handle",
                          "kestrune-brain-container-id", "kestrune-brain-node-id"}) {
    const std::string& value = parsed.header.at(key);
    EXPECT_TRUE(value.ends_with("...")) << key;
    EXPECT_GT(value.size(), 900u) << key;
    const std::string kept = value.substr(0, value.size() - 3);
    EXPECT_TRUE(kept.ends_with("s") || kept.ends_with("c") || kept.ends_with(e_acute))
        << key << " ends inside a character";
  }
}

TEST(ProjectionFileTest, ContentHashIsTheServicesOnlyInItsOwnForm) {
  const std::string body = "# Body\n";
  std::string upper = Sha256Hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string served;
    std::string want;
  } cases[] = {
      {kHash, kHash},
      {" " + kHash + "\n", kHash},
      {"", Sha256Hex(body)},
      {upper, Sha256Hex(body)},
      {"sha256:" + Sha256Hex(body), Sha256Hex(body)},
      {kHash.substr(1), Sha256Hex(body)},
  };
  for (const auto& c : cases) {
    projectionResponse p = Projection(body);
    p.ContentHash = c.served;
    EXPECT_EQ(projectionContentSHA256(p), c.want) << c.served;
    const parsedProjection parsed =
        parseProjectionFile(renderProjectionFile("https://h.test", p, {}));
    ASSERT_TRUE(parsed.recognised) << c.served;
    EXPECT_EQ(parsed.header.at("content-sha256"), c.want) << c.served;
  }
}

}  // namespace projection_file_test
}  // namespace vantle::sync
