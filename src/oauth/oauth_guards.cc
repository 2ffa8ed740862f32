// Request guards: security headers, the JSON answer writer, method and
// Origin checks, readiness and the token-bucket rate limiter.
#include <algorithm>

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

RateSpec rateOf(std::string_view name) {
  if (name == "poll") return {30, 3};
  if (name == "register") return {8, 0.1};
  if (name == "authorize") return {15, 0.5};
  return {20, 1};
}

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

bool OAuthServer::allowRate(HttpResponse& res, const HttpRequest& req, std::string_view name) {
  const std::string host = remoteHost(req.remoteAddr);
  const RateSpec limits = rateOf(name);
  const OAuthTime t = now();
  bool allowed = true;
  {
    MutexLock lock(&mu_);
    cleanupLocked(t);
    const std::string keys[2] = {std::string(name) + "|global", std::string(name) + "|" + host};
    for (const std::string& key : keys) {
      auto it = rates_.find(key);
      if (it == rates_.end()) {
        if (rates_.size() >= kMaxBuckets) {
          allowed = false;
          break;
        }
        it = rates_.emplace(key, OAuthBucket{limits.capacity, t}).first;
      }
      // A wall clock set back must not drain buckets.
      const double elapsed = std::max(0.0, std::chrono::duration<double>(t - it->second.last).count());
      double tokens = std::min(limits.capacity, it->second.tokens + elapsed * limits.refillPerSecond);
      if (tokens >= 1) {
        tokens -= 1;
      } else {
        allowed = false;
      }
      it->second = OAuthBucket{tokens, t};
    }
  }
  if (!allowed) {
    res.headers.set("Retry-After", "10");
    oauthError(res, 429, "slow_down", "Too many requests. Try again shortly.");
  }
  return allowed;
}

}  // namespace korvo
