#include "sync/projection_file.h"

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
  if (!data.starts_with(kProjectionStartMarker) ||
      data.size() <= kProjectionStartMarker.size() ||
      data[kProjectionStartMarker.size()] != '\n') {
    return std::nullopt;
  }
  const std::string_view window = data.substr(0, kProjectionHeaderWindow);
  const size_t pos = window.find(kProjectionEndMarker);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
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
  if (ParseURL(url)) {
    const size_t cut = url.find_first_of("?#");
    if (cut != std::string::npos) url.resize(cut);
  }
  return cleanProjectionHeaderValue(url);
}

std::vector<std::string> projectionMetadataHeaderLines(const snapshotRow& row) {
  std::vector<std::string> lines;
  if (row.Section.empty()) return lines;
  lines.push_back("section: " + cleanProjectionHeaderValue(row.Section));
  if (row.Section != "kestrune-brains") return lines;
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
    lines.push_back(std::string(key) + ": " + cleanProjectionHeaderValue(*value));
  }
  return lines;
}

std::string renderProjectionFile(std::string_view base_url, const projectionResponse& p,
                                 const snapshotRow& row) {
  const std::string base(trimTrailingSlashes(base_url));
  const std::string hash =
      p.ContentHash.empty() ? Sha256Hex(p.Markdown) : cleanProjectionHeaderValue(p.ContentHash);
  std::string out;
  out.reserve(1024 + p.Markdown.size());
  out.append(kProjectionStartMarker).append("\n");
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(value).append("\n");
  };
  line("format-version", std::to_string(kProjectionFormatVersion));
  line("read-only", "true");
  line("source", "Vantle");
  line("canonical-url", projectionCanonicalURL(base_url, p));
  line("slug", cleanProjectionHeaderValue(p.Slug));
  line("revision", std::to_string(p.Revision));
  line("content-sha256", hash);
  line("llms", cleanProjectionHeaderValue(base + "/llms.txt"));
  line("local-docs-root", "_Vantle Docs");
  line("local-sync-docs", cleanProjectionHeaderValue(base + "/llms/local-sync.txt"));
  for (const std::string& extra : projectionMetadataHeaderLines(row)) out.append(extra).append("\n");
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
  const std::string_view hash = value("content-sha256");
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

parsedProjection parseProjectionFile(std::string_view data) {
  parsedProjection unrecognised;
  unrecognised.body = std::string(data);
  const std::optional<size_t> marker = projectionEndMarker(data);
  if (!marker) return unrecognised;
  const size_t header_start = kProjectionStartMarker.size() + 1;
  const std::string_view header_text =
      *marker > header_start ? data.substr(header_start, *marker - header_start)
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

}  // namespace vantle::sync
