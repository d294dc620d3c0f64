/*
 * Implements library sync login. It checks the scoped API key's form, can validate the key against
 * the service's snapshot, and under the sync lock writes a fresh configuration and credentials.
 * Before writing, it decides whether stored projection state belongs to another root or agent. If
 * so, it clears the state database's projection data and recreates the placement-metadata and ops
 * folders empty. Login runs these steps in a fixed order and releases the lock whatever the
 * outcome.
 */
#include "sync/login.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/build_settings.h"
#include "base/dir_list.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/quote.h"
#include "base/unicode_space.h"
#include "sync/library_requests.h"
#include "sync/local_sync_env.h"
#include "sync/placement_metadata.h"
#include "sync/root_safety.h"
#include "sync/sync_files.h"
#include "sync/sync_lock.h"
#include "sync/sync_state.h"

namespace vantle::sync {
namespace {

constexpr std::string_view kLoginAgain = "; copy a fresh setup command or run vantle sync login again";

std::string keyFormText() {
  return "library sync API key must be " + std::string(kLibrarySyncKeyTag) +
         ".<agentId>.<keyId>.<secret>";
}

// The names of the placement metadata files (*.json) in dir; none when the
// folder cannot be listed.
std::vector<std::string> loginMetadataFiles(const std::string& dir) {
  // A listing failure yields an empty list, so the escape scan then sees no metadata files rather
  // than failing.
  std::vector<std::string> files;
  Result<std::vector<std::string>> names = ReadDirectoryNames(dir);
  if (!names) return files;
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    files.push_back(JoinPath(dir, name));
  }
  return files;
}

// Removes dir with everything in it (links removed, never followed) and
// creates it again empty at 0700.
Status recreateEmptyPrivateDir(const std::string& dir) {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; a missing directory is not an
  // error, so this also works the first time.
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(Error::Errno(ec.value(), "remove", dir));
  if (Status made = MkdirAll(dir, 0700); !made) return made;
  // The mode is set explicitly after creation, so it ends at 0700 whatever the process umask.
  return SetDirModeNoFollow(dir, 0700);
}

}  // namespace

std::string librarySyncBaseURL(std::string_view base_url) {
  std::string trimmed = trimBaseURL(base_url);
  // A base URL that trims to nothing falls back to the default.
  if (trimmed.empty()) return std::string(kDefaultBaseURL);
  return trimmed;
}

Result<scopedKeyParts> parseScopedKey(std::string_view key) {
  const std::string_view trimmed = TrimUnicodeSpace(key);
  std::vector<std::string_view> parts;
  // The split keeps empty pieces: with T the tag, T.a.b.c gives T, a, b, c; T.a..c gives an empty
  // third part caught below; T.a.b.c.d gives five parts and fails.
  size_t start = 0;
  while (true) {
    size_t dot = trimmed.find('.', start);
    // When no dot remains, npos as the length takes the rest of the string.
    parts.push_back(trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || parts[0] != kLibrarySyncKeyTag) return Fail(keyFormText());
  for (std::string_view part : parts) {
    if (part.empty()) return Fail(keyFormText());
  }
  // Only the agent and key ids are kept; the secret part is checked to be non-empty but not
  // returned.
  return scopedKeyParts{.AgentID = std::string(parts[1]), .KeyID = std::string(parts[2])};
}

Status validateLibrarySyncAPIKey(const Context& ctx, const SyncHTTPClient& client,
                                 std::string_view base_url, std::string_view key) {
  Result<snapshotResponse> page = fetchSnapshot(ctx, client, base_url, key);
  if (!page) {
    if (page.error().Is(ErrLibrarySyncKeyRejected())) {
      return Fail(Error::Wrap("library sync login rejected the API key", page.error()));
    }
    return Fail(Error::Wrap("library sync login could not validate the API key", page.error()));
  }
  // A reachable service can still refuse the key here. Uncovered sections are skipped; the first
  // covered section without authority fails with its quoted label and, when present, its trimmed
  // reason.
  if (!page->SnapshotComplete) {
    return Fail(
        "library sync login rejected the API key because the export snapshot is not complete; "
        "retry setup in a moment");
  }
  for (const snapshotSection& section : page->CoveredSections) {
    if (!section.Covered || section.Authoritative) continue;
    std::string message = "library sync login rejected the API key because section " +
                          GoQuote(section.Label) + " is not authoritative";
    const std::string_view reason = TrimUnicodeSpace(section.Reason);
    if (!reason.empty()) message += ": " + std::string(reason);
    return Fail(std::move(message));
  }
  return Ok();
}

Status activateLibrarySyncAPIKey(const Context& ctx, const SyncHTTPClient& client,
                                 std::string_view base_url, std::string_view key) {
  HTTPRequest request;
  request.Method = "POST";
  request.URL = trimBaseURL(base_url) + "/auth/library-sync/current-device/activate";
  request.Headers = {{"Authorization", "Bearer " + std::string(key)}};
  Result<HTTPResponse> response = client.Do(ctx, request);
  if (!response) return Fail(response.error());
  const int status = response->Status;
  // Only 200 counts as activated; 401 and 403 become key-rejection errors, and any other status
  // gives a plain failure with the body text.
  if (status == 200) return Ok();
  const std::string body = errorBodyText(response->Body);
  if (status == 401 || status == 403) {
    return Fail(librarySyncKeyRejectedError(
        "library sync login could not activate the persisted API key (HTTP " +
        std::to_string(status) + "): " + body +
        ". The key may be expired, revoked, or copied from an old setup command" +
        std::string(kLoginAgain)));
  }
  return Fail("library sync login could not activate the persisted API key: HTTP " +
              std::to_string(status) + " " + body);
}

Result<bool> projectionStateNeedsReset(const Context& ctx, std::string_view root,
                                       std::string_view agent_id,
                                       const std::optional<Error>& previous_err,
                                       const bus::Paths& paths, const Config& previous) {
  if (!previous_err) {
    // With a readable previous config, reset is needed when the cleaned root or the agent id
    // changed: /x/Docs/ and /x/Docs match, while /x/Docs and /y/Docs do not.
    return CleanPath(previous.Root) != CleanPath(root) || previous.HumanID != agent_id;
  }
  // No previous config (ENOENT) leaves nothing to compare, so stored state is scanned for paths
  // outside the new root; any other read error is returned.
  if (previous_err->IsErrno(ENOENT)) return projectionStateEscapesRoot(ctx, root, paths);
  return Fail(*previous_err);
}

Result<bool> projectionStateEscapesRoot(const Context& ctx, std::string_view root,
                                        const bus::Paths& paths) {
  Result<syncState> state = openSyncState(paths);
  if (!state) return Fail(state.error());
  // An empty path never counts as escaping.
  auto escapes = [&](std::string_view path) { return !path.empty() && !pathWithinRoot(root, path); };
  // Every exit of this lambda falls through to the Close below, so the database is closed whether
  // the scan finds an escape, finds none or fails. Placements come first, then pending ops, then
  // metadata files, and the first escape ends the scan.
  Result<bool> found = [&]() -> Result<bool> {
    Result<std::vector<placementMeta>> placements = state->listPlacements();
    if (!placements) return Fail(placements.error());
    for (const placementMeta& meta : *placements) {
      if (escapes(meta.Path)) return true;
    }
    Result<std::vector<syncOp>> ops = state->listPendingOps();
    if (!ops) return Fail(ops.error());
    for (const syncOp& op : *ops) {
      if (escapes(op.Path)) return true;
    }
    for (const std::string& file : loginMetadataFiles(placementMetadataDir(paths))) {
      std::optional<placementMeta> meta = readPlacementMetadata(file);
      // A metadata file that cannot be read is skipped, not counted as an escape.
      if (meta && escapes(meta->Path)) return true;
    }
    return false;
  }();
  (void)state->Close();
  return found;
}

Status resetProjectionState(const Context& ctx, const bus::Paths& paths) {
  Result<syncState> state = openSyncState(paths);
  if (!state) return Fail(state.error());
  // On a failed reset the database is still closed, and the close error is dropped in favour of
  // the reset error.
  if (Status cleared = state->resetProjectionState(); !cleared) {
    (void)state->Close();
    return cleared;
  }
  // The database is closed before the folders are recreated, and a close failure stops the reset
  // before any folder is touched.
  if (Status closed = state->Close(); !closed) return closed;
  if (Status placements = recreateEmptyPrivateDir(placementMetadataDir(paths)); !placements) {
    return placements;
  }
  return recreateEmptyPrivateDir(JoinPath(bus::localSyncDir(paths), "ops"));
}

Result<Config> Login(const Context& ctx, const SyncOptions& options, const Clock* clock) {
  Result<bus::Paths> paths = resolvePaths(options.Home);
  if (!paths) return Fail(paths.error());
  Result<std::string> root = resolveRoot(options.Root);
  if (!root) return Fail(root.error());
  // Leading and trailing Unicode space is trimmed, so a pasted key with a newline passes; the
  // trimmed key is the one stored and sent.
  const std::string key(TrimUnicodeSpace(options.APIKey));
  if (key.empty()) return Fail("missing library sync API key");
  const std::string tagPrefix = std::string(kLibrarySyncKeyTag) + ".";
  // Keys of another kind are turned away here with their own message before parseScopedKey checks
  // the full four-part form.
  if (key.size() < tagPrefix.size() || !key.starts_with(tagPrefix)) {
    return Fail("library sync requires a scoped " + std::string(kLibrarySyncKeyTag) + " key" +
                std::string(kLoginAgain));
  }
  Result<scopedKeyParts> parts = parseScopedKey(key);
  if (!parts) return Fail(Error::WithCause(parts.error().message() + std::string(kLoginAgain),
                                           parts.error()));
  const std::shared_ptr<const SyncHTTPClient> client =
      syncHTTPClientOr(options.HTTPClient, kSyncLoginRequestLimit);
  const std::string base_url = librarySyncBaseURL(options.BaseURL);
  // With Verify off there is no network call at all: neither this validation nor the activation
  // after the writes.
  if (options.Verify) {
    if (Status valid = validateLibrarySyncAPIKey(ctx, *client, base_url, key); !valid) {
      return Fail(valid.error());
    }
  }

  // Validation has already run before the lock is taken; everything from here on runs while it is
  // held.
  Result<syncLock> lock = acquireSyncLock(*paths);
  if (!lock) return Fail(lock.error());
  Result<Config> written = [&]() -> Result<Config> {
    if (Status made = ensurePrivateDirs(*paths); !made) return Fail(made.error());
    if (Status safe = ensureSafeRoot(*root); !safe) return Fail(safe.error());
    Result<Config> previous = readConfig(*paths);
    // A missing config is the first-login case and goes on; any other read error aborts before
    // anything is written.
    if (!previous && !previous.error().IsErrno(ENOENT)) return Fail(previous.error());

    const SystemClock system;
    // A null clock falls back to a system clock; this one instant stamps both the config and the
    // credentials.
    const Time now = (clock != nullptr ? *clock : static_cast<const Clock&>(system)).Now();
    // ConfigGeneration counts logins: a previous 4 gives 5, and no previous config gives 1. Each
    // login leaves sync manual-only, with background and live sync off.
    Config config{.Version = 1,
                  .BaseURL = base_url,
                  .Root = *root,
                  .Scope = std::string(kLibrarySyncScope),
                  .ScopeLabel = std::string(kLibrarySyncScopeLabel),
                  .HumanID = parts->AgentID,
                  .KeyID = parts->KeyID,
                  .ConfigGeneration = previous ? previous->ConfigGeneration + 1 : 1,
                  .ConfiguredAt = now,
                  .BackgroundSync = false,
                  .ManualOnly = true,
                  .LiveSyncEnabled = false};
    const Credentials credentials{.Version = 1, .APIKey = key, .CreatedAt = now};

    if (Status owned = validateRootOwnership(*root, config, *paths); !owned) {
      return Fail(owned.error());
    }
    // previous_err carries the read error into projectionStateNeedsReset; when it is set, the
    // empty Config passed alongside is never read, because the error path is taken.
    std::optional<Error> previous_err;
    if (!previous) previous_err = previous.error();
    Result<bool> reset = projectionStateNeedsReset(ctx, *root, parts->AgentID, previous_err,
                                                   *paths, previous ? *previous : Config{});
    if (!reset) return Fail(reset.error());
    if (*reset) {
      if (Status cleared = resetProjectionState(ctx, *paths); !cleared) {
        return Fail(cleared.error());
      }
    }
    // Config is written before credentials, and both come after the reset, so a failed reset
    // returns before either file changes.
    if (Status saved = writeJSON0600(configPath(*paths), configJSON(config)); !saved) {
      return Fail(saved.error());
    }
    if (Status saved = writeJSON0600(credentialsPath(*paths), credentialsJSON(credentials));
        !saved) {
      return Fail(saved.error());
    }
    // Activation comes after both files are saved, so a rejected activation returns its error with
    // the new files already written.
    if (options.Verify) {
      if (Status active = activateLibrarySyncAPIKey(ctx, *client, base_url, key); !active) {
        return Fail(active.error());
      }
    }
    return config;
  }();
  (void)lock->Close();
  return written;
}

}  // namespace vantle::sync
