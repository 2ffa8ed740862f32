// Bearer checks of /mcp, the 401 challenge that starts discovery, and the
// no-expiry mode of refresh-capable grants.
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/utf8.h"
#include "oauth/oauth_http.h"
#include "oauth/oauth_server.h"
#include "oauth/oauth_util.h"

namespace korvo {

namespace {

constexpr size_t kMaxBearerHeader = 1024;

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The digest of the token a request presents; nothing when its Authorization
// or Origin fields alone refuse it.
std::optional<std::string> presentedBearerDigest(const HttpRequest& req, const std::string& base) {
  if (req.headers.count("Authorization") != 1) return std::nullopt;
  // Read in place: the token is not copied to be left in freed memory.
  const std::string_view header = *req.headers.find("Authorization");
  if (header.size() > kMaxBearerHeader) return std::nullopt;
  const std::vector<std::string_view> words = spaceFields(header);
  // "Bearer" matches in any letter case; its letters have no non-ASCII
  // case variants, so ASCII folding is the whole rule.
  if (words.size() != 2 || !equalsAsciiFold(words[0], "Bearer")) return std::nullopt;
  const size_t origins = req.headers.count("Origin");
  if (origins > 1 || (origins == 1 && (base.empty() || req.headers.get("Origin") != base))) return std::nullopt;
  return sha256(words[1]);
}

}  // namespace

bool OAuthServer::Authenticate(const HttpRequest& req) {
  const std::string base = syncBase();
  const std::optional<std::string> digest = presentedBearerDigest(req, base);
  if (!digest) return false;
  const OAuthTime t = now();
  MutexLock lock(&mu_);
  return authenticateLocked(*digest, base, t);
}

std::optional<bool> OAuthServer::TryAuthenticate(const HttpRequest& req) {
  const std::string base = oauthCanonicalBase(getBase_());
  // Refused by its headers alone: nothing to wait for, whatever the state.
  const std::optional<std::string> digest = presentedBearerDigest(req, base);
  if (!digest) return false;
  const OAuthTime t = now();
  if (!mu_.try_lock()) return std::nullopt;
  // A changed base is first synced by the blocking form, which revokes and
  // saves; until then the grants in memory belong to the old base.
  std::optional<bool> accepted;
  if (base_ == base) accepted = authenticateLocked(*digest, base, t);
  mu_.unlock();
  return accepted;
}

bool OAuthServer::authenticateLocked(const std::string& digest, const std::string& base, OAuthTime t) {
  // While saved credentials are unavailable nothing is accepted, not even
  // the standalone bearer.
  if (persistenceBlockedLocked(base)) return false;
  if (constantTimeEqual(digest, bearerHash_)) return true;
  cleanupLocked(t);
  auto access = access_.find(digest);
  if (access == access_.end() || !(t < access->second.expires) || !scopeHas(access->second.scope, "desktop")) {
    return false;
  }
  auto grant = grants_.find(access->second.family);
  if (grant == grants_.end() || grant->second.revoked || (!grant->second.noExpiry && !(grant->second.expires > t))) {
    return false;
  }
  return !base.empty() && grant->second.resource == base + "/mcp" && base_ == base;
}

void OAuthServer::Challenge(HttpResponse& res, const HttpRequest& req) {
  const std::string base = syncBase();
  std::string header = "Bearer realm=\"Korvo Commander\"";
  if (!base.empty()) {
    header += ", resource_metadata=" + quoted(base + "/.well-known/oauth-protected-resource/mcp") +
              ", scope=\"desktop\"";
  }
  // A request that carried a bearer token learns that the token was refused
  // (RFC 6750 section 3.1), so a client refreshes instead of pairing anew;
  // one without credentials gets no error code.
  if (const std::optional<std::string_view> presented = req.headers.find("Authorization")) {
    const std::vector<std::string_view> words = spaceFields(*presented);
    if (words.size() >= 2 && equalsAsciiFold(words[0], "Bearer")) header += ", error=\"invalid_token\"";
  }
  res.headers.set("WWW-Authenticate", header);
  oauthError(res, 401, "unauthorized", "A valid bearer token or OAuth connection is required.");
}

Error OAuthServer::SetNoExpiry(bool enabled) {
  MutexLock lock(&mu_);
  // A pause has revoked every grant; the mode is kept for the grants made
  // once it ends.
  noExpiryGrants_ = enabled;
  if (!persistErr_.ok()) return persistErr_;
  const OAuthTime t = now();
  cleanupLocked(t);
  bool changed = false;
  for (auto& [id, grant] : grants_) {
    if (grant.revoked || !scopeHas(grant.scope, "offline_access") || grant.noExpiry == enabled) continue;
    grant.noExpiry = enabled;
    grant.expires = enabled ? kZeroTime : t + kRefreshGrantLifetime;
    changed = true;
  }
  for (auto& [hash, token] : refresh_) {
    if (token.used) continue;
    auto grant = grants_.find(token.family);
    if (grant == grants_.end() || grant->second.revoked || token.expires == grant->second.expires) continue;
    token.expires = grant->second.expires;
    changed = true;
  }
  if (!changed) return Error();
  return savePersistentLocked();
}

}  // namespace korvo
