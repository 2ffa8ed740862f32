// OAuth state and lifecycle: construction, base changes, revocation,
// clean-up and the operations of the control panel.
#include "oauth/oauth_server.h"

#include <algorithm>
#include <unordered_set>

#include "base/crypto.h"
#include "oauth/oauth_util.h"
#include "oauth/wait_page.h"

namespace korvo {

json::value toJson(const OAuthPending& p) {
  json::object o;
  o["id"] = p.id;
  o["clientName"] = p.clientName;
  o["redirectURI"] = p.redirectURI;
  o["code"] = p.code;
  o["scope"] = p.scope;
  o["createdAt"] = formatOAuthTime(p.createdAt);
  return o;
}

// A page that fails to load is only logged; the caller still gets a server and no error.
std::unique_ptr<OAuthServer> NewOAuthServer(OAuthServerDeps deps) {
  // The page is part of the program; a build without it cannot pair at all.
  if (Error err = loadWaitPageTemplate(); !err.ok() && deps.logf) deps.logf("error", err.message());
  return std::make_unique<OAuthServer>(std::move(deps));
}

// Missing callbacks are replaced by defaults (no base, no logging, the system clock), so the other
// methods call them without a null check.
OAuthServer::OAuthServer(OAuthServerDeps deps)
    : getBase_(deps.getBase ? std::move(deps.getBase) : [] { return std::string(); }),
      logf_(deps.logf ? std::move(deps.logf) : [](std::string_view, std::string_view) {}),
      now_(deps.now ? std::move(deps.now) : [] { return std::chrono::system_clock::now(); }),
      chatgptOrigin_(std::move(deps.chatgptOrigin)),
      secrets_(std::move(deps.secretPrimitive)) {
  const std::string base = oauthCanonicalBase(getBase_());
  MutexLock lock(&mu_);
  base_ = base;
  // The maps are still empty here; the call is made to create the first bearer token and its hash.
  revokeLocked(true);
}

OAuthServer::~OAuthServer() = default;

// Leaves clients_ and the rate buckets alone. The token and its hash change together, so they
// always match. Nothing is saved here: a caller that needs the revocation on disk must save
// afterwards. Needs mu_ held.
void OAuthServer::revokeLocked(bool rotateBearer) {
  pending_.clear();
  codes_.clear();
  grants_.clear();
  access_.clear();
  refresh_.clear();
  if (rotateBearer) {
    bearer_ = oauthRandom("kc_key_", 32);
    bearerHash_ = sha256(bearer_);
  }
}

// Grants go before tokens, because a token is also dropped when its grant is gone: if a grant
// expires at 100 and its access token at 160, both go at 100. An expiry equal to now counts as
// expired.
void OAuthServer::cleanupLocked(OAuthTime now) {
  std::erase_if(pending_, [now](const auto& e) { return e.second.expires <= now; });
  std::erase_if(codes_, [now](const auto& e) { return e.second.expires <= now; });
  std::erase_if(grants_, [now](const auto& e) { return !e.second.noExpiry && e.second.expires <= now; });
  for (auto it = access_.begin(); it != access_.end();) {
    const bool gone = it->second.expires <= now || !grants_.contains(it->second.family);
    it = gone ? access_.erase(it) : std::next(it);
  }
  for (auto it = refresh_.begin(); it != refresh_.end();) {
    // A zero expiry means no limit of its own; such a refresh token lasts as long as its grant.
    const bool expired = !isZeroTime(it->second.expires) && it->second.expires <= now;
    it = expired || !grants_.contains(it->second.family) ? refresh_.erase(it) : std::next(it);
  }
  // Frees room under the bucket limit. A caller who returns after this starts with a full bucket.
  std::erase_if(rates_, [now](const auto& e) { return now - e.second.last > kBucketIdle; });
}

bool OAuthServer::persistenceBlockedLocked(const std::string& base) const {
  return !persistErr_.ok() || (!persistBase_.empty() && persistBase_ != base);
}

// Only tests for room, so the caller must add the entries under the same lock.
bool OAuthServer::tokenCapacityLocked(bool newGrant, bool withRefresh) const {
  return (!newGrant || grants_.size() < kMaxGrants) && access_.size() < kMaxAccess &&
         (!withRefresh || refresh_.size() < kMaxRefresh);
}

// Removes the client unused for longest among those with no live grant, pending request or open
// code. If A was last used at 10 but has a grant, and B at 20 and C at 30 have none, B goes.
// Returns false when every client is in use.
bool OAuthServer::evictIdleClientLocked(OAuthTime now) {
  cleanupLocked(now);
  std::unordered_set<std::string> inUse;
  for (const auto& [id, grant] : grants_) {
    if (!grant.revoked && (grant.noExpiry || grant.expires > now)) inUse.insert(grant.clientID);
  }
  for (const auto& [id, flow] : pending_) inUse.insert(flow.clientID);
  for (const auto& [hash, code] : codes_) inUse.insert(code.clientID);
  auto victim = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (inUse.contains(it->first)) continue;
    if (victim == clients_.end() || it->second.lastUsed < victim->second.lastUsed) victim = it;
  }
  if (victim == clients_.end()) return false;
  // Copied because erasing the victim destroys its key, which the grant clean-up below still
  // needs.
  const std::string id = victim->first;
  clients_.erase(victim);
  // Its revoked grants would otherwise outlive it and name a missing client.
  std::erase_if(grants_, [&](const auto& e) { return e.second.clientID == id; });
  // The second pass removes the tokens of the grants just erased.
  cleanupLocked(now);
  return true;
}

// The callback and the logging stay outside the lock. A changed base revokes the approvals but
// keeps the bearer token; registrations are dropped only when a fixed base is configured.
std::string OAuthServer::syncBase() {
  const std::string current = oauthCanonicalBase(getBase_());
  bool changed = false;
  Error saveErr;
  {
    MutexLock lock(&mu_);
    if (current != base_) {
      changed = true;
      base_ = current;
      revokeLocked(false);
      if (!persistBase_.empty()) {
        clients_.clear();
        saveErr = savePersistentLocked();
        // Must follow the save, since a successful save clears persistErr_ and would erase this
        // message.
        if (saveErr.ok() && current != persistBase_) {
          persistErr_ = Error::make("固定域名已变化，请在本机重新保存连接设置后再授权");
        }
      }
    }
  }
  if (changed) logf("info", "Public endpoint changed; previous OAuth approvals and tokens were revoked.");
  if (!saveErr.ok()) logf("error", saveErr.message());
  return current;
}

// Registrations stay, so clients can pair again under their old IDs. A successful save also clears
// a recorded storage failure.
Error OAuthServer::RevokeAll() {
  Error err;
  {
    MutexLock lock(&mu_);
    revokeLocked(true);
    err = savePersistentLocked();
  }
  if (!err.ok()) {
    logf("error", err.message());
    return err;
  }
  logf("info", "All OAuth grants revoked and the standalone bearer token rotated.");
  return Error();
}

// Returns copies, newest first, so the caller needs no lock. Requests already decided are left out
// though they may still be in pending_.
std::vector<OAuthPending> OAuthServer::Pending() {
  const OAuthTime t = now();
  std::vector<OAuthPending> out;
  {
    MutexLock lock(&mu_);
    cleanupLocked(t);
    for (const auto& [id, flow] : pending_) {
      if (flow.decision == OAuthDecision::kUndecided) out.push_back(flow.pending);
    }
  }
  std::sort(out.begin(), out.end(), [](const OAuthPending& a, const OAuthPending& b) { return a.createdAt > b.createdAt; });
  return out;
}

// A request can be decided once. It stays in pending_ with its decision, and a second call or an
// expired ID gets the error.
Error OAuthServer::Decide(std::string_view id, bool approve) {
  const OAuthTime t = now();
  {
    MutexLock lock(&mu_);
    cleanupLocked(t);
    auto it = pending_.find(std::string(id));
    if (it == pending_.end() || it->second.decision != OAuthDecision::kUndecided) {
      return Error::make("authorization request has expired or was already handled");
    }
    it->second.decision = approve ? OAuthDecision::kApproved : OAuthDecision::kDenied;
  }
  logf("info", approve ? "A paired OAuth request was approved from the local control panel."
                       : "An OAuth request was denied from the local control panel.");
  return Error();
}

int OAuthServer::AuthorizedClients() {
  const OAuthTime t = now();
  MutexLock lock(&mu_);
  cleanupLocked(t);
  std::unordered_set<std::string> ids;
  // Counts clients, not grants: three live grants held by two clients give 2.
  for (const auto& [id, grant] : grants_) {
    if (!grant.revoked) ids.insert(grant.clientID);
  }
  return static_cast<int>(ids.size());
}

std::string OAuthServer::BearerToken() const {
  MutexLock lock(&mu_);
  return bearer_;
}

Error OAuthServer::PersistenceError() const {
  MutexLock lock(&mu_);
  return persistErr_;
}

}  // namespace korvo
