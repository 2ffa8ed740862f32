// Request guards: security headers, the JSON answer writer, method and
// Origin checks, readiness and the token-bucket rate limiter.
#include <algorithm>

#include "base/ip_address.h"
#include "base/utf8.h"
#include "oauth/oauth_http.h"
#include "oauth/oauth_server.h"

namespace korvo {

namespace {

json::value sortedMembers(json::value v) {
  if (v.is_array()) {
    for (json::value& e : v.get_array()) e = sortedMembers(std::move(e));
    return v;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, json::value>> members;
  for (auto& m : v.get_object()) members.emplace_back(std::string(m.key()), sortedMembers(std::move(m.value())));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

struct RateSpec {
  double capacity;
  double refillPerSecond;
};

// The budget of one caller. Token requests that prove a client and present
// one of its live codes or refresh tokens ("token-client") are counted apart
// from anonymous ones, so that junk cannot spend what connected clients need.
RateSpec rateOf(std::string_view name) {
  if (name == "poll") return {30, 3};
  if (name == "register") return {8, 0.1};
  if (name == "authorize") return {15, 0.5};
  return {20, 1};
}

// All callers of an endpoint together may spend this many callers' budgets,
// so that one caller at its own full rate leaves room for the others.
constexpr double kGlobalShare = 4;

}  // namespace

void oauthSecurityHeaders(HttpResponse& res) {
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("Pragma", "no-cache");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("X-Frame-Options", "DENY");
  res.headers.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; base-uri 'none'");
}

void oauthJSON(HttpResponse& res, int status, json::value value) {
  oauthSecurityHeaders(res);
  res.headers.set("Content-Type", "application/json");
  res.status = status;
  res.body = compactJson(sortedMembers(std::move(value)));
  res.body += '\n';
}

void oauthError(HttpResponse& res, int status, std::string_view code, std::string_view description) {
  json::object o;
  o["error"] = code;
  o["error_description"] = description;
  oauthJSON(res, status, std::move(o));
}

bool oauthMethod(HttpResponse& res, const HttpRequest& req, std::string_view method) {
  if (req.method == method) return true;
  res.headers.set("Allow", method);
  oauthError(res, 405, "invalid_request", "HTTP method not supported.");
  return false;
}

bool originOK(HttpResponse& res, const HttpRequest& req, const std::string& base) {
  const size_t count = req.headers.count("Origin");
  if (count == 0) return true;
  if (count == 1 && !base.empty() && req.headers.get("Origin") == base) return true;
  oauthError(res, 403, "access_denied", "Origin is not allowed.");
  return false;
}

std::string remoteHost(std::string_view addr) {
  if (addr.empty()) return "unknown";
  // The host of "host:port" (exactly one ':', no brackets) or "[host]:port"
  // (no brackets inside, no '[', ']' or ':' in the port); anything else is
  // returned whole.
  if (addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.substr(close + 2).find_first_of("[]:") == std::string_view::npos &&
        addr.substr(1, close - 1).find_first_of("[]") == std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos ||
      addr.find_first_of("[]") != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

bool OAuthServer::ready(HttpResponse& res, const HttpRequest& req, std::string* base) {
  *base = syncBase();
  if (base->empty()) {
    oauthError(res, 503, "temporarily_unavailable", "Start the public HTTPS connection first.");
    return false;
  }
  bool blocked;
  {
    MutexLock lock(&mu_);
    blocked = persistenceBlockedLocked(*base);
  }
  if (blocked) {
    oauthError(res, 503, "temporarily_unavailable",
               "Saved OAuth credentials are unavailable. Check the local control panel before reconnecting.");
    return false;
  }
  return originOK(res, req, *base);
}

bool OAuthServer::rateBucketLocked(const std::string& key, double capacity, double refillPerSecond, OAuthTime t,
                                   bool charge) {
  auto it = rates_.find(key);
  if (it == rates_.end()) {
    if (rates_.size() >= kMaxBuckets) return false;
    it = rates_.emplace(key, OAuthBucket{capacity, t}).first;
  }
  // A wall clock set back must not drain buckets.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(t - it->second.last).count());
  double tokens = std::min(capacity, it->second.tokens + elapsed * refillPerSecond);
  const bool admitted = tokens >= 1;
  if (admitted && charge) tokens -= 1;
  it->second = OAuthBucket{tokens, t};
  return admitted;
}

std::string rateCaller(const HttpRequest& req) {
  const std::string peer = remoteHost(req.remoteAddr);
  // The tunnel connector runs on this computer and names the real caller in
  // Cf-Connecting-Ip. Anyone else could write that header, so it counts only
  // when the connection itself comes from loopback.
  if (isLoopbackIp(peer) && req.headers.count("Cf-Connecting-Ip") == 1) {
    if (std::optional<std::string> key = ipRateKey(trimSpace(req.headers.get("Cf-Connecting-Ip")))) return *key;
  }
  if (std::optional<std::string> key = ipRateKey(peer)) return *key;
  return peer;
}

bool OAuthServer::allowRate(HttpResponse& res, const HttpRequest& req, std::string_view name) {
  const std::string caller = rateCaller(req);
  const RateSpec own = rateOf(name);
  const RateSpec all{own.capacity * kGlobalShare, own.refillPerSecond * kGlobalShare};
  const OAuthTime t = now();
  bool allowed = false;
  {
    MutexLock lock(&mu_);
    cleanupLocked(t);
    // The caller's own bucket decides first; the shared one is charged only
    // for a request that its caller may make, so refused requests cost the
    // others nothing.
    const std::string ownKey = std::string(name) + "|" + caller;
    const std::string globalKey = std::string(name) + "|global";
    if (rateBucketLocked(ownKey, own.capacity, own.refillPerSecond, t, false) &&
        rateBucketLocked(globalKey, all.capacity, all.refillPerSecond, t, true)) {
      rateBucketLocked(ownKey, own.capacity, own.refillPerSecond, t, true);
      allowed = true;
    }
  }
  if (!allowed) {
    res.headers.set("Retry-After", "10");
    oauthError(res, 429, "slow_down", "Too many requests. Try again shortly.");
  }
  return allowed;
}

}  // namespace korvo
