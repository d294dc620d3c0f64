#include "sync/projection_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "base/unicode_space.h"
#include "base/url.h"

namespace vantle::sync {

namespace {

constexpr std::string_view kInstructionLines[] = {
    "This file is a read-only local projection. Do not edit it directly or",
    "use filesystem Edit/Write tools here.",
    "To change the document, use the Vantle API or web UI. For bot",
    "memory, update canonical brain docs such as MEMORY.md or USER.md through",
    "the API; do not use runtime-local memory as the durable source of truth.",
    "For API writes, use the slug/revision fields in this header: GET",
    "/docs/{slug}, then PATCH /docs/{slug} with base_revision and edits.",
    "The canonical Markdown body starts after this comment. For local agent",
    "instructions, read the top-level _Vantle Docs/ folder.",
};

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Where the body starts after an end marker found at marker_pos.
size_t projectionBodyStart(std::string_view data, size_t marker_pos) {
  const size_t after = marker_pos + kProjectionEndMarker.size();
  const std::string_view rest = data.substr(after);
  for (std::string_view sep : {"\r\n\r\n", "\n\n", "\r\n", "\n"}) {
    if (rest.starts_with(sep)) return after + sep.size();
  }
  return after;
}

// The position of the end marker when data opens with the start marker line
// and the marker ends within the header window.
std::optional<size_t> projectionEndMarker(std::string_view data) {
  if (!data.starts_with(kProjectionStartMarker) || data.size() <= kProjectionStartMarker.size() ||
      data[kProjectionStartMarker.size()] != '\n') {
    return std::nullopt;
  }
  const std::string_view window = data.substr(0, kProjectionHeaderWindow);
  const size_t pos = window.find(kProjectionEndMarker);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

// A header value that holds the end marker text would close the header
// early. Each occurrence is written with its closing ">" as "%3E" (the
// escape the canonical URL gets for it): two bytes more per occurrence and
// nothing else changed. The replacement holds no ">", so it cannot form a
// new occurrence with the bytes around it.
constexpr std::string_view kEscapedEndMarker = "vantle:projection:end --%3E";
// What a value cut to fit the header window ends with.
constexpr std::string_view kCutValueMark = "...";

std::string withEndMarkerEscaped(std::string value) {
  size_t pos = 0;
  while ((pos = value.find(kProjectionEndMarker, pos)) != std::string::npos) {
    value.replace(pos, kProjectionEndMarker.size(), kEscapedEndMarker);
    pos += kEscapedEndMarker.size();
  }
  return value;
}

// One header line: its key and its cleaned value.
struct headerEntry {
  std::string_view key;
  std::string value;
};

// value cut to at most limit bytes, ending in "..." and never inside a UTF-8
// sequence.
void cutHeaderValue(std::string& value, size_t limit) {
  if (value.size() <= limit) return;
  if (limit < kCutValueMark.size()) {
    value.clear();
    return;
  }
  size_t keep = limit - kCutValueMark.size();
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
  value.resize(keep);
  value.append(kCutValueMark);
}

// The header must close within the first kProjectionHeaderWindow bytes, or
// the file no longer reads as a projection. header_bytes is the size of the
// header (start marker to end marker) without the values. When the values
// fit, nothing changes; otherwise the values longer than a common limit are
// cut to it, the limit being the largest under which the header fits, so only
// the longest values lose their tails and the short ones (revision, hash,
// ...) stay whole.
void fitHeaderWindow(std::vector<headerEntry>& entries, size_t header_bytes) {
  const size_t budget =
      kProjectionHeaderWindow > header_bytes ? kProjectionHeaderWindow - header_bytes : 0;
  size_t longest = 0;
  auto sizeUnder = [&entries](size_t limit) {
    size_t total = 0;
    for (const headerEntry& e : entries) total += std::min(e.value.size(), limit);
    return total;
  };
  for (const headerEntry& e : entries) longest = std::max(longest, e.value.size());
  if (sizeUnder(longest) <= budget) return;
  size_t low = 0;
  size_t high = longest;
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    if (sizeUnder(mid) <= budget) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  for (headerEntry& e : entries) cutHeaderValue(e.value, low);
}

// The optional entries of row: "section" when it is set, then for a
// "kestrune-brains" row each non-blank identity value, in their fixed order.
std::vector<headerEntry> metadataHeaderEntries(const snapshotRow& row) {
  std::vector<headerEntry> entries;
  if (row.Section.empty()) return entries;
  entries.push_back({"section", cleanProjectionHeaderValue(row.Section)});
  if (row.Section != "kestrune-brains") return entries;
  const std::pair<std::string_view, const std::string*> identity[] = {
      {"kestrune-owner-handle", &row.KestruneOwnerHandle},
      {"kestrune-bot-slug", &row.KestruneBotSlug},
      {"kestrune-bot-local-name", &row.KestruneBotLocalName},
      {"kestrune-bot-handle", &row.KestruneBotHandle},
      {"kestrune-bot-agent-id", &row.KestruneBotAgentID},
      {"kestrune-brain-container-id", &row.KestruneBrainContainerID},
      {"kestrune-brain-root-folder-id", &row.KestruneBrainRootFolderID},
      {"kestrune-brain-node-id", &row.KestruneBrainNodeID},
  };
  for (const auto& [key, value] : identity) {
    if (TrimUnicodeSpace(*value).empty()) continue;
    entries.push_back({key, cleanProjectionHeaderValue(*value)});
  }
  return entries;
}

bool isLowerHexSHA256(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isDecimalInt64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string cleanProjectionHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(TrimUnicodeSpace(out));
}

std::string projectionCanonicalURL(std::string_view base_url, const projectionResponse& p) {
  std::string url(TrimUnicodeSpace(p.CanonicalURL));
  if (url.empty()) {
    url = std::string(trimTrailingSlashes(base_url)) + "/docs/" + p.Slug;
  }
  if (std::optional<std::string> written = WriteURLWithoutQuery(url)) url = std::move(*written);
  return cleanProjectionHeaderValue(url);
}

std::string projectionContentSHA256(const projectionResponse& p) {
  std::string hash = cleanProjectionHeaderValue(p.ContentHash);
  if (isLowerHexSHA256(hash)) return hash;
  return Sha256Hex(p.Markdown);
}

std::vector<std::string> projectionMetadataHeaderLines(const snapshotRow& row) {
  std::vector<std::string> lines;
  for (const headerEntry& e : metadataHeaderEntries(row)) {
    lines.push_back(std::string(e.key) + ": " + e.value);
  }
  return lines;
}

std::string renderProjectionFile(std::string_view base_url, const projectionResponse& p,
                                 const snapshotRow& row) {
  const std::string base(trimTrailingSlashes(base_url));
  std::vector<headerEntry> entries = {
      {"format-version", std::to_string(kProjectionFormatVersion)},
      {"read-only", "true"},
      {"source", "Vantle"},
      {"canonical-url", projectionCanonicalURL(base_url, p)},
      {"slug", cleanProjectionHeaderValue(p.Slug)},
      {"revision", std::to_string(p.Revision)},
      {"content-sha256", projectionContentSHA256(p)},
      {"llms", cleanProjectionHeaderValue(base + "/llms.txt")},
      {"local-docs-root", "_Vantle Docs"},
      {"local-sync-docs", cleanProjectionHeaderValue(base + "/llms/local-sync.txt")},
  };
  for (headerEntry& extra : metadataHeaderEntries(row)) entries.push_back(std::move(extra));

  // The header without its values: the start marker line, each key with ": "
  // and a line feed, the empty line, the instructions and the end marker.
  size_t header_bytes = kProjectionStartMarker.size() + 1 + 1 + kProjectionEndMarker.size();
  for (headerEntry& e : entries) {
    e.value = withEndMarkerEscaped(std::move(e.value));
    header_bytes += e.key.size() + 3;
  }
  for (std::string_view text : kInstructionLines) header_bytes += text.size() + 1;
  fitHeaderWindow(entries, header_bytes);

  std::string out;
  out.reserve(1024 + p.Markdown.size());
  out.append(kProjectionStartMarker).append("\n");
  for (const headerEntry& e : entries) out.append(e.key).append(": ").append(e.value).append("\n");
  out.append("\n");
  for (std::string_view text : kInstructionLines) out.append(text).append("\n");
  out.append(kProjectionEndMarker).append("\n\n");
  out.append(p.Markdown);
  return out;
}

bool isValidProjectionHeader(const std::map<std::string, std::string>& header) {
  auto value = [&header](const std::string& key) -> std::string_view {
    auto it = header.find(key);
    return it == header.end() ? std::string_view() : std::string_view(it->second);
  };
  if (value("format-version") != "1") return false;
  if (value("slug").empty()) return false;
  if (!isDecimalInt64(value("revision"))) return false;
  return isLowerHexSHA256(value("content-sha256"));
}

parsedProjection parseProjectionFile(std::string_view data) {
  parsedProjection unrecognised;
  unrecognised.body = std::string(data);
  const std::optional<size_t> marker = projectionEndMarker(data);
  if (!marker) return unrecognised;
  const size_t header_start = kProjectionStartMarker.size() + 1;
  const std::string_view header_text = *marker > header_start
                                           ? data.substr(header_start, *marker - header_start)
                                           : std::string_view();
  std::map<std::string, std::string> header;
  size_t pos = 0;
  while (pos <= header_text.size()) {
    size_t end = header_text.find('\n', pos);
    if (end == std::string_view::npos) end = header_text.size();
    const std::string_view line = TrimUnicodeSpace(header_text.substr(pos, end - pos));
    pos = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimUnicodeSpace(line.substr(0, colon));
    if (key.empty()) continue;
    header[std::string(key)] = std::string(TrimUnicodeSpace(line.substr(colon + 1)));
  }
  if (!isValidProjectionHeader(header)) return unrecognised;
  parsedProjection parsed;
  parsed.header = std::move(header);
  parsed.body = std::string(data.substr(projectionBodyStart(data, *marker)));
  parsed.recognised = true;
  return parsed;
}

std::string projectionBodyForDirtyCheckWithExpectedHash(std::string_view data,
                                                        std::string_view expected_hash) {
  parsedProjection parsed = parseProjectionFile(data);
  if (parsed.recognised) return std::move(parsed.body);
  if (expected_hash.empty()) return std::string(data);
  const std::optional<size_t> marker = projectionEndMarker(data);
  if (!marker) return std::string(data);
  const std::string_view body = data.substr(projectionBodyStart(data, *marker));
  if (Sha256Hex(body) == expected_hash) return std::string(body);
  return std::string(data);
}

std::string projectionBodyForDirtyCheck(std::string_view data) {
  return projectionBodyForDirtyCheckWithExpectedHash(data, "");
}

projectionDirtyCheckStart findProjectionDirtyCheckStart(std::string_view head) {
  projectionDirtyCheckStart out;
  const std::optional<size_t> marker = projectionEndMarker(head);
  if (!marker) return out;
  out.bodyStart = projectionBodyStart(head, *marker);
  // Everything the header's reading depends on lies before the body.
  out.recognised = parseProjectionFile(head.substr(0, out.bodyStart)).recognised;
  out.framed = !out.recognised;
  return out;
}

}  // namespace vantle::sync
