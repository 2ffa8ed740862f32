// The token endpoint: client authentication, code exchange under PKCE and
// refresh-token rotation with reuse detection. Every change is saved before
// the answer.
#include "base/crypto.h"
#include "oauth/oauth_http.h"
#include "oauth/oauth_server.h"
#include "oauth/oauth_util.h"

namespace korvo {

namespace {

constexpr size_t kMaxTokenBody = 16384;
constexpr size_t kMaxAuthorizationHeader = 2048;
constexpr std::string_view kSaveFailed =
    "OAuth credentials could not be saved. Check the local control panel before retrying.";
constexpr std::string_view kCapacityReached = "Token capacity reached. Revoke unused connections locally.";

// Wipes a copy of a presented credential once it has been compared.
struct WipeOnExit {
  // Holds a reference, so the guard must be declared after the string it wipes; it then runs
  // before that string is destroyed.
  std::string& text;
  ~WipeOnExit() { secureZero(text.data(), text.size()); }
};

}  // namespace

// Finds the client and accepts it only by the authentication method it registered with. The result
// points into clients_ and is valid only while mu_ is held and the client is not erased. Null
// covers every failure alike, so callers cannot tell an unknown client from a wrong secret.
OAuthClient* OAuthServer::tokenClientLocked(const HttpRequest& req, const FormValues& form) {
  // Counted apart from the value, so that a header that is present but empty or not Basic still
  // counts as an attempt and is refused below.
  const size_t authCount = req.headers.count("Authorization");
  std::string auth = req.headers.get("Authorization");
  WipeOnExit wipeAuth{auth};
  if (authCount > 1 || auth.size() > kMaxAuthorizationHeader) return nullptr;
  std::string id = form.get("client_id");
  std::string secret = form.get("client_secret");
  WipeOnExit wipeSecret{secret};
  Result<std::pair<std::string, std::string>> basic = parseBasicAuth(auth);
  const bool usedBasic = basic.ok();
  // Credentials may come from one place only. With a header, the body may repeat client_id if it
  // is the same, but may not carry a secret.
  if (authCount == 1 || usedBasic) {
    if (!usedBasic || !secret.empty() || (!id.empty() && id != basic->first)) return nullptr;
    id = basic->first;
    secret = basic->second;
    secureZero(basic->second.data(), basic->second.size());
  }
  auto it = clients_.find(id);
  if (it == clients_.end()) return nullptr;
  OAuthClient& client = it->second;
  // Hashing first gives the comparison two digests of 32 bytes, whatever the length of the
  // presented secret.
  const std::string presented = sha256(secret);
  if (client.method == "client_secret_post") {
    if (usedBasic || secret.empty() || !constantTimeEqual(presented, client.secretHash)) return nullptr;
  } else if (client.method == "client_secret_basic") {
    if (!usedBasic || !constantTimeEqual(presented, client.secretHash)) return nullptr;
  } else if (client.method == "none") {
    // A public client that sends any secret is refused, so its all-zero secretHash is never
    // compared.
    if (usedBasic || !secret.empty()) return nullptr;
  } else {
    return nullptr;
  }
  return &client;
}

// Creates the tokens in memory only. The grant must already be in grants_, capacity must have been
// checked, and the caller must save before sending the answer. The maps keep digests; the token
// text exists only in the answer.
json::object OAuthServer::issueTokensLocked(const std::string& family, const std::string& scope, OAuthTime now,
                                            bool withRefresh) {
  const OAuthGrant& grant = grants_.at(family);
  OAuthTime accessExpires = now + kAccessLifetime;
  // An access token never outlives its grant: with 600 s left on the grant, expires_in is 600
  // instead of 1800. For a no-expiry grant the zero expires must not be compared, or the token
  // would be born expired.
  if (!grant.noExpiry && grant.expires < accessExpires) accessExpires = grant.expires;
  const std::string accessToken = oauthRandom("kc_at_", 32);
  access_[sha256(accessToken)] = OAuthAccess{family, scope, accessExpires};
  json::object answer;
  answer["access_token"] = accessToken;
  answer["token_type"] = "Bearer";
  answer["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(accessExpires - now).count();
  answer["scope"] = scope;
  if (withRefresh) {
    const std::string refreshToken = oauthRandom("kc_rt_", 32);
    // A new refresh token inherits the end of the grant, so rotation does not extend the 30 days
    // that began at pairing.
    refresh_[sha256(refreshToken)] = OAuthRefresh{family, scope, grant.noExpiry ? kZeroTime : grant.expires, false};
    answer["refresh_token"] = refreshToken;
  }
  return answer;
}

// Changes nothing and grants nothing; it only picks the rate bucket. Expiry, reuse and PKCE are
// left to tokenLocked, so an expired code that is still stored counts as credentialed here.
bool OAuthServer::tokenCredentialedLocked(const HttpRequest& req, const FormValues& form) {
  const OAuthClient* client = tokenClientLocked(req, form);
  if (client == nullptr) return false;
  const std::string grantType = form.get("grant_type");
  if (grantType == "authorization_code") {
    auto code = codes_.find(sha256(form.get("code")));
    return code != codes_.end() && code->second.clientID == client->id;
  }
  if (grantType == "refresh_token") {
    auto token = refresh_.find(sha256(form.get("refresh_token")));
    if (token == refresh_.end()) return false;
    auto grant = grants_.find(token->second.family);
    // A refresh token names no client itself, so its owner is found through the grant.
    return grant != grants_.end() && grant->second.clientID == client->id;
  }
  return false;
}

void OAuthServer::handleToken(const HttpRequest& req, HttpResponse& res) {
  std::string base;
  if (!oauthMethod(res, req, "POST") || !ready(res, req, &base)) return;
  const bool formEncoded =
      req.rawQuery.empty() && mediaType(req.headers.get("Content-Type")) == "application/x-www-form-urlencoded";
  // Starts as an error and is replaced only if the body is form-encoded and within the limit, so
  // every later test of form.ok() covers those cases too.
  Result<FormValues> form = Error::make("body too large");
  if (formEncoded && !req.bodyTooLarge && req.body.size() <= kMaxTokenBody) form = parseQuery(req.body);
  // Declared after form and therefore destroyed before it. The parsed secrets are wiped on every
  // return path.
  struct WipeForm {
    Result<FormValues>& form;
    ~WipeForm() {
      if (form.ok()) form->wipe();
    }
  } wipeForm{form};
  bool credentialed = false;
  // With duplicates it would be unclear which value counts, so such a form is treated as
  // anonymous. The lock ends with this block because allowRate takes mu_ itself; tokenLocked
  // authenticates again, as the state may change in between.
  if (form.ok() && !form->hasDuplicates()) {
    MutexLock lock(&mu_);
    credentialed = tokenCredentialedLocked(req, *form);
  }
  // Comes before the errors about the form, so malformed requests are rate limited as well.
  if (!allowRate(res, req, credentialed ? "token-client" : "token")) return;
  if (!formEncoded) {
    return oauthError(res, 400, "invalid_request", "Use form-encoded token parameters in the POST body only.");
  }
  if (!form.ok() || form->hasDuplicates()) {
    return oauthError(res, 400, "invalid_request", "Malformed or duplicate token parameters.");
  }
  // The parameter is optional, but when present it must name this endpoint exactly.
  if (form->has("resource") && form->get("resource") != base + "/mcp") {
    return oauthError(res, 400, "invalid_target", "Resource does not match this MCP endpoint.");
  }
  const OAuthTime t = now();
  Error saveErr;
  {
    // Held until the answer is complete: token requests, bearer checks and
    // the control panel are serialised, so a refresh token works once.
    MutexLock lock(&mu_);
    tokenLocked(req, res, base, *form, t, &saveErr);
  }
  if (!saveErr.ok()) logf("error", saveErr.message());
}

void OAuthServer::tokenLocked(const HttpRequest& req, HttpResponse& res, const std::string& base,
                              const FormValues& form, OAuthTime now, Error* saveErr) {
  // Must run before any iterator or client pointer is taken, since it may erase entries.
  cleanupLocked(now);
  if (persistenceBlockedLocked(base)) {
    return oauthError(res, 503, "temporarily_unavailable",
                      "Saved OAuth credentials are unavailable. Check the local control panel.");
  }
  OAuthClient* client = tokenClientLocked(req, form);
  if (client == nullptr) {
    // The Basic challenge goes only to a client that tried the Authorization header.
    if (!req.headers.get("Authorization").empty()) {
      res.headers.set("WWW-Authenticate", "Basic realm=\"Korvo Commander OAuth\"");
    }
    return oauthError(res, 401, "invalid_client", "Client authentication failed.");
  }
  // The base was read before the lock was taken, so another thread may have synced a new one
  // since.
  if (base_ != base) return oauthError(res, 400, "invalid_grant", "Public endpoint changed. Reconnect this app.");
  // Client eviction goes by this time, so each authenticated request keeps the client from being
  // the next to go, even if the grant fails below.
  client->lastUsed = now;
  const std::string resource = base + "/mcp";
  const std::string grantType = form.get("grant_type");

  if (grantType == "authorization_code") {
    auto it = codes_.find(sha256(form.get("code")));
    // A code ends exactly at its expiry: issued at 0 s, it works at 119 s and is refused at 120 s.
    // All mismatches share one answer, and none of them consumes the code.
    if (it == codes_.end() || !(now < it->second.expires) || it->second.clientID != client->id ||
        form.get("redirect_uri") != it->second.redirect || it->second.resource != resource) {
      return oauthError(res, 400, "invalid_grant", "Authorization code or its binding is invalid.");
    }
    const std::string verifier = form.get("code_verifier");
    if (!oauthValidVerifier(verifier) ||
        !constantTimeEqual(sha256(pkceChallengeOf(verifier)), sha256(it->second.challenge))) {
      return oauthError(res, 400, "invalid_grant", "PKCE verification failed.");  // the code stays usable
    }
    const bool withRefresh = client->refreshAllowed && scopeHas(it->second.scope, "offline_access");
    // Checked before the code is consumed, so a client turned away by full tables can try again
    // while the code lives.
    if (!tokenCapacityLocked(true, withRefresh)) {
      return oauthError(res, 503, "temporarily_unavailable", kCapacityReached);
    }
    // Moved out first because the erase destroys the entry. From here on the code cannot be used
    // again, even if the save fails.
    const OAuthCode code = std::move(it->second);
    codes_.erase(it);
    OAuthGrant grant;
    grant.clientID = client->id;
    grant.resource = code.resource;
    grant.scope = code.scope;
    grant.noExpiry = withRefresh && noExpiryGrants_;
    // Without refresh the grant ends with its only access token after 1800 s; with refresh it
    // lasts 30 days, or has no end when noExpiry is set.
    grant.expires = grant.noExpiry ? kZeroTime : now + (withRefresh ? kRefreshGrantLifetime : kAccessLifetime);
    const std::string grantID = oauthRandom("grant_", 24);
    grants_.emplace(grantID, std::move(grant));
    json::object answer = issueTokensLocked(grantID, code.scope, now, withRefresh);
    // A failed save has revoked everything: these tokens are never handed out.
    if (*saveErr = savePersistentLocked(); !saveErr->ok()) {
      return oauthError(res, 503, "temporarily_unavailable", kSaveFailed);
    }
    return oauthJSON(res, 200, std::move(answer));
  }

  if (grantType == "refresh_token") {
    if (!client->refreshAllowed) {
      return oauthError(res, 400, "unauthorized_client", "Refresh grant is not enabled for this client.");
    }
    auto token = refresh_.find(sha256(form.get("refresh_token")));
    // A missing token yields grants_.end(), and the order of the tests below keeps either iterator
    // from being read when it is an end.
    auto grant = token == refresh_.end() ? grants_.end() : grants_.find(token->second.family);
    if (token == refresh_.end() || grant == grants_.end() || grant->second.revoked ||
        (!isZeroTime(token->second.expires) && token->second.expires <= now) ||
        grant->second.clientID != client->id || grant->second.resource != resource) {
      return oauthError(res, 400, "invalid_grant", "Refresh token is invalid or expired.");
    }
    const bool retry = token->second.used;
    // First used at 0 s, a token is answered again at 59 s but counts as reuse at 60 s. Within the
    // window eight repeats are answered and the ninth is reuse. After a restart usedAt is zero, so
    // any repeat is reuse.
    if (retry && (isZeroTime(token->second.usedAt) || now - token->second.usedAt >= kRefreshRetryWindow ||
                  token->second.retryReplies >= kRefreshRetryReplies)) {
      // A used token presented again: someone holds a copy. The whole
      // family goes, the legitimate holder has to pair again.
      grant->second.revoked = true;
      // Saved before the answer so that the revocation survives a restart.
      if (*saveErr = savePersistentLocked(); !saveErr->ok()) {
        return oauthError(res, 503, "temporarily_unavailable", kSaveFailed);
      }
      return oauthError(res, 400, "invalid_grant", "Refresh token reuse detected; reconnect this app.");
    }
    std::string scope = token->second.scope;
    // An empty scope counts as absent. A narrower one also goes into the new refresh token, so
    // later refreshes from that token cannot regain what was dropped.
    if (form.has("scope") && !form.get("scope").empty()) {
      std::optional<std::string> requested = oauthScope(form.get("scope"));
      if (!requested || !oauthSubset(*requested, token->second.scope)) {
        return oauthError(res, 400, "invalid_scope", "Refresh cannot increase the approved permissions.");
      }
      scope = *requested;
    }
    // Precedes any change to the token, so a refusal neither marks it used nor counts as a retry.
    if (!tokenCapacityLocked(false, true)) return oauthError(res, 503, "temporarily_unavailable", kCapacityReached);
    if (retry) {
      // The same client again shortly after the first use: its answer was
      // lost or it refreshed in parallel. It gets another working pair of
      // the same grant; the pairs are siblings, and the first of them to
      // be used retires the others.
      ++token->second.retryReplies;
    } else {
      // Reuse detection needs only the latest used token of a grant: the
      // one used before it and the unused siblings of this one retire.
      const std::string digest = token->first;
      const std::string& family = grant->first;
      // Erasing leaves iterators to other entries valid, so token can still be used. After R1 gave
      // R2, using R2 removes R1; presenting R1 again is then simply invalid and does not revoke
      // the family.
      std::erase_if(refresh_, [&](const auto& e) { return e.second.family == family && e.first != digest; });
      token->second.used = true;
      token->second.usedAt = now;
      // Kept until it expires so that presenting it again counts as reuse.
      if (grant->second.noExpiry) token->second.expires = now + kRefreshGrantLifetime;
    }
    const std::string family = grant->first;
    // Inserting into refresh_ can rehash it and invalidate token, which must not be used after
    // this call.
    json::object answer = issueTokensLocked(family, scope, now, true);
    if (*saveErr = savePersistentLocked(); !saveErr->ok()) {
      return oauthError(res, 503, "temporarily_unavailable", kSaveFailed);
    }
    return oauthJSON(res, 200, std::move(answer));
  }

  oauthError(res, 400, "unsupported_grant_type", "Only authorization_code and refresh_token grants are supported.");
}

}  // namespace korvo
