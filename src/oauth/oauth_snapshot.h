// The saved OAuth state (oauth-state.enc, after unsealing): its records, the
// JSON encoding and the strict decoder that refuses anything the server would
// not have written. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace korvo {

using OAuthTime = std::chrono::system_clock::time_point;

inline constexpr size_t kMaxSnapshotJsonBytes = 8388608;
inline constexpr size_t kMaxSealedSnapshotBytes = 8454144;

struct OAuthSavedClient {
  std::string id;
  std::string name;
  std::string method;
  std::string scope;
  std::vector<std::string> redirects;
  std::string secretHash;  // 64 lower-case hex digits; empty for method "none"
  bool refreshAllowed = false;
  OAuthTime lastUsed = kZeroTime;
};

struct OAuthSavedGrant {
  std::string id;
  std::string clientID;
  std::string resource;
  std::string scope;
  OAuthTime expires = kZeroTime;  // zero for a no-expiry grant
  bool revoked = false;
  bool noExpiry = false;
};

struct OAuthSavedAccess {
  std::string hash;  // hex SHA-256 of the token
  std::string family;
  std::string scope;
  OAuthTime expires = kZeroTime;
};

struct OAuthSavedRefresh {
  std::string hash;
  std::string family;
  std::string scope;
  OAuthTime expires = kZeroTime;  // zero: does not expire
  bool used = false;
};

struct OAuthSavedState {
  int64_t version = 0;
  std::string base;
  OAuthTime savedAt = kZeroTime;
  std::vector<OAuthSavedClient> clients;  // sorted by id when written
  std::vector<OAuthSavedGrant> grants;    // sorted by id
  std::vector<OAuthSavedAccess> access;   // sorted by hash
  std::vector<OAuthSavedRefresh> refresh; // sorted by hash
};

// Compact JSON, members in declared order, empty lists as null; savedAt in
// UTC, the other times in the local zone, fractions without trailing zeros.
std::string oauthEncodeSavedState(const OAuthSavedState& state);

// Decodes and validates a snapshot as a whole; the first broken rule names
// the error. chatgptOrigin decides which callback addresses are valid.
Result<OAuthSavedState> oauthDecodeSavedState(std::string_view bytes, std::string_view chatgptOrigin);

// The prefix followed by strict unpadded base64url of exactly n bytes.
bool oauthSavedID(std::string_view text, std::string_view prefix, size_t n);
// The 32 bytes of 64 lower-case hex digits that are not all zero.
std::optional<std::string> oauthSavedHash(std::string_view text);

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local zone.
std::string formatOAuthTime(OAuthTime t);

}  // namespace korvo
