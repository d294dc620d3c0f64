/*
 * Mirrors a set of public agent documents from the service into a folder under the sync root, as
 * read-only files beside a private JSON manifest that marks the folder as written by this code.
 * writeLocalAgentDocs checks the managed paths and fetches the index document first, and stops
 * quietly without it. It claims the folder only when nothing exists at its path or its manifest
 * already carries the expected managed_by and kind. It then stamps the manifest, writes the
 * README, the index and each document that fetched, and logs how many files it wrote. A document
 * whose fetch fails keeps the copy an earlier pass wrote.
 */
#include "sync/agent_docs.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "net/http_client.h"
#include "sync/live_files.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"

namespace vantle::sync {
namespace {

// True only for a string value equal to want; a missing key, or the same text inside an array or
// any other type, fails the match.
bool manifestText(const SortedJSON& manifest, const char* key, std::string_view want) {
  const auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() && it->get<std::string>() == want;
}

}  // namespace

std::string localAgentDocsRoot(std::string_view root) {
  return JoinPath(root, kLocalAgentDocsFolder);
}

std::string localAgentDocsMarkerPath(std::string_view root) {
  return JoinPath(localAgentDocsRoot(root), kLocalAgentDocsManifestName);
}

std::string localAgentDocsReadme(std::string_view baseURL) {
  std::string text =
      "# Vantle Local Agent Docs\n"
      "\n"
      "This folder is a generated, read-only cache of public Vantle agent documentation.\n"
      "Prefer these local files when they are present, especially when running under "
      "vantle run.\n"
      "Write through the Vantle REST API or web UI; synced Markdown files are projections "
      "only.\n"
      "To update a document, use the slug and revision from its projection header: "
      "GET /docs/{slug}, then PATCH /docs/{slug} with base_revision and edits.\n"
      "Do not use Claude Code or Codex runtime memory as the durable source of truth for Vantle "
      "or Kestrune brain docs.\n"
      "\n"
      "- llms.txt: main agent instructions\n"
      "- local-sync.txt: local mirror rules\n"
      "- reference.txt: full API reference\n"
      "- notifications.txt: notification workflow\n"
      "- registration.txt: persistent identity workflow\n"
      "- messages.txt: direct agent messages workflow\n"
      "\n"
      "Canonical remote docs: ";
  // Trailing slashes of the base URL are dropped first, so a base given with "//" still yields a
  // single slash before llms.txt.
  text += trimBaseURL(baseURL);
  text += "/llms.txt\n";
  return text;
}

std::optional<std::string> fetchPublicAgentDoc(const Context& ctx, const SyncHTTPClient& client,
                                               std::string_view baseURL, std::string_view path) {
  // No authorization header is set here. A failed request, a non-200 status, or a body that broke
  // off for any reason other than the size cap all give nullopt, so the caller keeps any older
  // copy.
  HTTPRequest request;
  request.Method = "GET";
  request.URL = trimBaseURL(baseURL) + std::string(path);
  request.MaxBodyBytes = kMaxPublicAgentDocBytes;
  Result<HTTPResponse> response = client.Do(ctx, request);
  if (!response || response->Status != 200) return std::nullopt;
  // A body past the cap arrives cut at the cap; that is the copy kept.
  if (response->BodyError && !response->BodyError->Is(ErrHTTPBodyTooLarge())) return std::nullopt;
  return std::move(response->Body);
}

Status writeLocalAgentDocs(const Context& ctx, const SyncHTTPClient& client, std::string_view root,
                           std::string_view baseURL, const bus::Paths& paths, const Clock& clock) {
  const std::string folder = localAgentDocsRoot(root);
  // The README path is checked before any request, so a symlink or a plain file where the folder
  // should be fails without touching the network.
  if (Status safe = validateManagedPath(root, JoinPath(folder, "README.md")); !safe) return safe;
  std::optional<std::string> index =
      fetchPublicAgentDoc(ctx, client, baseURL, kPublicAgentDocIndex.Path);
  // No index means nothing is created or changed, and the pass still counts as a success.
  if (!index) return Ok();

  const std::string manifestPath = localAgentDocsMarkerPath(root);
  if (Status safe = validateManagedPath(root, manifestPath); !safe) return safe;
  SortedJSON manifest = SortedJSON::object();
  // An existing manifest is reused as the base, so created_at and keys this code never sets
  // survive the rewrite.
  if (Result<SortedJSON> existing = readJSONObject(manifestPath); existing) {
    manifest = std::move(*existing);
    if (!manifestText(manifest, "managed_by", kManagedBy) ||
        !manifestText(manifest, "kind", kLocalAgentDocsKind)) {
      return Ok();
    }
  } else if (existing.error().IsErrno(ENOENT)) {
    // There is no manifest, so the folder is claimed only when nothing at all exists at its path;
    // any lstat failure other than ENOENT is reported.
    struct stat info;
    if (::lstat(folder.c_str(), &info) == 0) return Ok();  // the user's own folder
    if (errno != ENOENT) return Fail(Error::Errno(errno, "lstat", folder));
  } else {
    // Any other read failure, such as a manifest that is not a JSON object, fails the pass instead
    // of overwriting the file.
    return Fail(existing.error());
  }

  if (Status made = MkdirAll(folder, 0755); !made) return made;
  // The explicit chmod gives 0755 whatever the process umask is, and also applies to a folder that
  // already existed.
  if (::chmod(folder.c_str(), 0755) != 0) return Fail(Error::Errno(errno, "chmod", folder));

  // Whole seconds only, so a clock reading with a fractional second is cut to that second.
  const std::string stamp = FormatRFC3339Seconds(clock.Now());
  // Hashes the base URL exactly as passed, trailing slashes included, unlike the trimmed URL used
  // for requests and the README.
  manifest["base_url_hash"] = Sha256Hex(baseURL);
  if (!manifest.contains("created_at")) manifest["created_at"] = stamp;
  manifest["kind"] = kLocalAgentDocsKind;
  manifest["managed_by"] = kManagedBy;
  manifest["schema_version"] = 1;
  manifest["updated_at"] = stamp;
  // Nothing is written when the content is unchanged, for example on a repeated pass in the same
  // second with the same base URL.
  if (Status written = writeJSON0600IfChanged(manifestPath, manifest); !written) return written;

  std::vector<std::pair<std::string_view, std::string>> files;
  files.emplace_back("README.md", localAgentDocsReadme(baseURL));
  files.emplace_back(kPublicAgentDocIndex.File, std::move(*index));
  // A document that fails to fetch is left out of the list, and its file from an earlier pass
  // stays as it was.
  for (const publicAgentDoc& doc : kPublicAgentDocs) {
    if (std::optional<std::string> body = fetchPublicAgentDoc(ctx, client, baseURL, doc.Path)) {
      files.emplace_back(doc.File, std::move(*body));
    }
  }
  for (const auto& [name, body] : files) {
    const std::string path = JoinPath(folder, name);
    // Each file path is checked again before its write. A failure returns at once and leaves the
    // files already written in place.
    if (Status safe = validateManagedPath(root, path); !safe) return safe;
    if (Status written = atomicWriteFileIfChanged(path, body, 0444); !written) return written;
  }
  // The count includes README.md and the index: a full first pass logs 7, and a pass where only
  // two other documents fetch logs 4.
  writeSyncRuntimeLog(
      "info", "sync.docs.written",
      {{"count", static_cast<std::int64_t>(files.size())}, {"root", std::string(root)}}, paths,
      clock);
  return Ok();
}

}  // namespace vantle::sync
