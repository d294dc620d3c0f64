/*
 * Decides whether a socket caller may run a request. It first checks the connected peer's UID,
 * then checks either the owner capability or a managed session's capability. Tokens are compared
 * in constant time, and every refusal is marked not retryable.
 */
#include "daemon/authorize.h"

#include <openssl/crypto.h>

#include <string>

#include "base/patterns.h"
#include "base/private_file.h"
#include "daemon/operations.h"
#include "home/capability.h"
#include "session/managed_sessions.h"

namespace vantle::bus {
namespace {

// The false makes each refusal non-retryable, so a client never retries an auth failure.
SocketError refusal(std::string_view code, std::string_view message) {
  return SocketError{std::string(code), std::string(message), false};
}

}  // namespace

bool capabilityTokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without touching their data pointers, which may be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<SocketError> authorize(Daemon& d, int fd, const SocketRequest& request) {
  if (!d.peerCredentialFunc) return refusal(kForbidden, "could not verify local peer");
  Result<PeerCredential> peer = d.peerCredentialFunc(fd);
  if (!peer) return refusal(kForbidden, "could not verify local peer");
  if (peer->UID != d.expectedUID) return refusal(kForbidden, "local peer uid mismatch");
  if (!request.Auth) return refusal(kUnauthorized, "missing auth");
  const SocketAuth& auth = *request.Auth;

  // Any mode other than "owner" is handled as session auth below.
  if (auth.Mode == "owner") {
    Result<std::string> stored =
        ReadPrivateCapability(d.paths.Home, d.paths.OwnerCapability, kOwnerCapabilityLabel);
    if (!stored) return refusal(kForbidden, "owner capability unavailable");
    // The stored value must have the whole token form before it is compared, so a malformed file
    // refuses every owner request, even one that sends the same bytes.
    if (!MatchesWhole(Patterns().capabilityTokenPattern, *stored) ||
        !capabilityTokensEqual(*stored, auth.Capability)) {
      return refusal(kForbidden, "invalid owner capability");
    }
    return std::nullopt;
  }

  // An unknown op, or one not marked kOwnerOrSession, refuses session auth before any session
  // lookup.
  const SocketOperation* operation = findSocketOperation(request.Op);
  if (operation == nullptr || operation->info.caller != SocketCaller::kOwnerOrSession) {
    return refusal(kForbidden, "session auth is not allowed for this operation");
  }
  // Starts as a failure, so a branch that leaves it unset still refuses.
  Result<SessionRecord> session = Fail("invalid session capability");
  // The reset-complete op is verified from the on-disk paths rather than through d.sessions.
  if (request.Op == "sessions.reset-complete") {
    session = VerifySessionCapabilityForResetComplete(d.paths, auth);
  } else {
    session = d.sessions.verifyCapability(auth);
  }
  if (!session) return refusal(kForbidden, "invalid session capability");
  return std::nullopt;
}

}  // namespace vantle::bus
