// Shared by the OAuth tests: a movable clock, a captured activity log, a
// server with its routes and a sealing key in a temporary directory, direct
// calls of the mounted routes, and the steps of one pairing as a client and
// the person at the computer perform them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/form.h"
#include "base/json.h"
#include "base/mutex.h"
#include "oauth/oauth_server.h"
#include "oauth/oauth_util.h"
#include "platform/secret_envelope.h"

namespace korvo::testing {

inline constexpr char kHost[] = "korvo.example.com";
inline constexpr char kBase[] = "https://korvo.example.com";
inline constexpr char kResource[] = "https://korvo.example.com/mcp";
inline constexpr char kChatgpt[] = "https://chatgpt.com";
inline constexpr char kRedirect[] = "https://chatgpt.com/connector_platform_oauth_redirect";
inline constexpr char kRemote[] = "198.51.100.7:50123";

// Starts at a fixed instant with a fraction of a second; moves only when told.
class FakeClock {
 public:
  OAuthTime now() const { return OAuthTime(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{int64_t{1765800000} * 1000000000 + 250000000};
};

class CapturedLog {
 public:
  void add(std::string_view level, std::string_view message) {
    MutexLock lock(&mu_);
    entries_.emplace_back(std::string(level), std::string(message));
  }
  std::vector<std::pair<std::string, std::string>> entries() const {
    MutexLock lock(&mu_);
    return entries_;
  }
  std::string text() const {
    std::string out;
    for (const auto& [level, message] : entries()) out += level + ": " + message + "\n";
    return out;
  }
  bool contains(std::string_view level, std::string_view message) const {
    for (const auto& e : entries()) {
      if (e.first == level && e.second == message) return true;
    }
    return false;
  }
  size_t count() const { return entries().size(); }

 private:
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_ GUARDED_BY(mu_);
};

// The current user's sealing with its key in a temporary directory; can be
// told to fail sealing to stand for a broken key store, or to hold seals so
// that a save stops inside them with the server's lock held.
class SwitchablePrimitive : public LocalSecretPrimitive {
 public:
  explicit SwitchablePrimitive(const std::string& keyDir) : real_(newUserSecretPrimitive(keyDir)) {}
  Result<std::string> protect(std::string_view plaintext) const override {
    {
      MutexLock lock(&gateMu_);
      if (hold_) {
        ++held_;
        gate_.notifyAll();
        while (hold_) gate_.wait(&gateMu_);
        --held_;
      }
    }
    if (failProtect) return Error::make("key store unavailable");
    return real_->protect(plaintext);
  }
  Result<SecretBytes> unprotect(std::string_view blob) const override { return real_->unprotect(blob); }
  std::atomic<bool> failProtect{false};

  // Seals started from now on wait until releaseSeals().
  void holdSeals() {
    MutexLock lock(&gateMu_);
    hold_ = true;
  }
  // True once a seal is waiting; false if none came within a minute (a
  // guard against hanging the test, not a timing).
  bool waitForHeldSeal() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    MutexLock lock(&gateMu_);
    while (held_ == 0) {
      if (!gate_.waitUntil(&gateMu_, giveUp)) return held_ > 0;
    }
    return true;
  }
  void releaseSeals() {
    MutexLock lock(&gateMu_);
    hold_ = false;
    gate_.notifyAll();
  }

 private:
  std::unique_ptr<LocalSecretPrimitive> real_;
  mutable Mutex gateMu_;
  mutable CondVar gate_;
  bool hold_ GUARDED_BY(gateMu_) = false;
  mutable int held_ GUARDED_BY(gateMu_) = 0;
};

class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / ("korvo-oauth-" + hexEncode(randomBytes(6)))).string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline json::object parseObject(const std::string& body) {
  Result<json::object> o = parseJsonObject(body);
  EXPECT_TRUE(o.ok()) << body;
  return o.ok() ? *o : json::object();
}

inline std::string member(const json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// The query parameters of a redirect address.
inline FormValues redirectParams(const std::string& location) {
  const size_t q = location.find('?');
  Result<FormValues> v = parseQuery(q == std::string::npos ? "" : location.substr(q + 1));
  EXPECT_TRUE(v.ok()) << location;
  return v.ok() ? *v : FormValues();
}

struct Registered {
  std::string id;
  std::string secret;  // empty for a public client
};

struct Authorization {
  std::string flowId;
  std::string ticket;
  std::string pair;
  std::string verifier;
};

// The server under test and its application side.
class Harness {
 public:
  explicit Harness(std::string base = kBase) : base_(std::move(base)) {
    primitive_ = std::make_shared<SwitchablePrimitive>(keys_.path());
    server_ = makeServer();
  }

  std::unique_ptr<OAuthServer> makeServer() {
    OAuthServerDeps deps;
    deps.getBase = [this] { return base(); };
    deps.logf = [this](std::string_view level, std::string_view message) { log.add(level, message); };
    deps.chatgptOrigin = kChatgpt;
    deps.now = [this] { return clock.now(); };
    deps.secretPrimitive = primitive_;
    std::unique_ptr<OAuthServer> s = NewOAuthServer(std::move(deps));
    routes_.clear();
    s->Mount(routes_);
    return s;
  }
  // A new server, as after a restart of the host.
  void restart() { server_ = makeServer(); }

  OAuthServer& server() { return *server_; }
  const std::unordered_map<std::string, HttpHandler>& routes() const { return routes_; }
  SwitchablePrimitive& primitive() { return *primitive_; }
  std::shared_ptr<SwitchablePrimitive> primitivePtr() { return primitive_; }

  std::string base() const {
    MutexLock lock(&mu_);
    return base_;
  }
  void setBase(std::string b) {
    MutexLock lock(&mu_);
    base_ = std::move(b);
    baseSet_ = true;
  }

  // One request through the mounted routes, as the public listener would
  // pass it on.
  HttpResponse call(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "",
                    std::string remote = kRemote) {
    HttpRequest req;
    req.method = method;
    req.target = target;
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.hasQuery = true;
      req.rawQuery = target.substr(q + 1);
    }
    req.host = kHost;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.body = std::move(body);
    req.remoteAddr = std::move(remote);
    HttpResponse res;
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      return res;
    }
    it->second(req, res);
    return res;
  }

  HttpResponse registerRaw(const std::string& json, std::string remote = kRemote) {
    return call("POST", "/register", {{"Content-Type", "application/json"}}, json, std::move(remote));
  }

  Registered registerClient(const std::string& method = "client_secret_basic", bool refresh = true) {
    json::object o;
    o["client_name"] = "ChatGPT";
    o["redirect_uris"] = json::array{kRedirect};
    o["token_endpoint_auth_method"] = method;
    o["grant_types"] = refresh ? json::array{"authorization_code", "refresh_token"} : json::array{"authorization_code"};
    HttpResponse res = registerRaw(compactJson(o));
    EXPECT_EQ(res.status, 201) << res.body;
    json::object a = parseObject(res.body);
    return Registered{member(a, "client_id"), member(a, "client_secret")};
  }

  static std::string newVerifier() { return oauthRandom("", 48); }

  std::string authorizeTarget(const Registered& c, const std::string& challenge,
                              const std::string& scope = "desktop offline_access", const std::string& state = "st-1") {
    std::vector<std::pair<std::string, std::string>> p = {
        {"client_id", c.id},   {"redirect_uri", kRedirect},          {"response_type", "code"},
        {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"resource", base() + "/mcp"},
        {"scope", scope}};
    if (!state.empty()) p.emplace_back("state", state);
    return "/authorize?" + encodeQuery(p);
  }

  // The browser's visit of /authorize: the waiting page with its ticket.
  Authorization authorize(const Registered& c, const std::string& scope = "desktop offline_access",
                          const std::string& state = "st-1") {
    Authorization a;
    a.verifier = newVerifier();
    HttpResponse res = call("GET", authorizeTarget(c, pkceChallengeOf(a.verifier), scope, state));
    EXPECT_EQ(res.status, 200) << res.headers.get("Location") << res.body;
    std::smatch m;
    if (std::regex_search(res.body, m, std::regex("var flowId = \"([^\"]+)\";"))) a.flowId = m[1];
    if (std::regex_search(res.body, m, std::regex("var ticket = \"([^\"]+)\";"))) a.ticket = m[1];
    if (std::regex_search(res.body, m, std::regex("class=\"code\"[^>]*>([A-Z2-7]{4}-[A-Z2-7]{4})<"))) a.pair = m[1];
    return a;
  }

  HttpResponse poll(const Authorization& a, std::string remote = kRemote) {
    return call("GET", "/oauth/poll?id=" + queryEscape(a.flowId), {{"X-OAuth-Ticket", a.ticket}}, "",
                std::move(remote));
  }

  HttpResponse token(const std::vector<std::pair<std::string, std::string>>& form, const Registered& c,
                     std::string remote = kRemote) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/x-www-form-urlencoded"}};
    if (!c.secret.empty()) {
      headers.emplace_back("Authorization", "Basic " + base64Encode(c.id + ":" + c.secret, Base64::kStd));
    }
    auto body = form;
    if (c.secret.empty()) body.emplace_back("client_id", c.id);
    return call("POST", "/token", headers, encodeQuery(body), std::move(remote));
  }

  // Approval in the control panel and the page's poll: the code.
  std::string approveAndCollect(const Authorization& a) {
    EXPECT_TRUE(server().Decide(a.flowId, true).ok());
    HttpResponse res = poll(a);
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string redirect = member(parseObject(res.body), "redirect");
    return redirectParams(redirect).get("code");
  }

  HttpResponse exchange(const Registered& c, const std::string& code, const std::string& verifier) {
    return token({{"grant_type", "authorization_code"},
                  {"code", code},
                  {"redirect_uri", kRedirect},
                  {"code_verifier", verifier}},
                 c);
  }

  HttpResponse refresh(const Registered& c, const std::string& refreshToken, const std::string& scope = "") {
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", refreshToken}};
    if (!scope.empty()) form.emplace_back("scope", scope);
    return token(form, c);
  }

  // Registration through token exchange; the token answer.
  json::object connect(const Registered& c, const std::string& scope = "desktop offline_access") {
    Authorization a = authorize(c, scope);
    const std::string code = approveAndCollect(a);
    HttpResponse res = exchange(c, code, a.verifier);
    EXPECT_EQ(res.status, 200) << res.body;
    return parseObject(res.body);
  }

  static HttpRequest bearerRequest(const std::string& authorization, const std::string& origin = "") {
    HttpRequest req;
    req.method = "POST";
    req.path = "/mcp";
    req.host = kHost;
    req.headers.add("Authorization", authorization);
    if (!origin.empty()) req.headers.add("Origin", origin);
    return req;
  }

  // Authenticate's answer, checked against TryAuthenticate asked first. With
  // no other thread at work the form that never waits gives the same answer,
  // unless the base was set since the last check: then it leaves the sync to
  // Authenticate and answers alike once that is done.
  bool authenticate(const HttpRequest& req) {
    const std::optional<bool> quick = server().TryAuthenticate(req);
    const bool full = server().Authenticate(req);
    bool baseSet = false;
    {
      MutexLock lock(&mu_);
      baseSet = std::exchange(baseSet_, false);
    }
    if (quick) {
      EXPECT_EQ(*quick, full) << "TryAuthenticate disagrees with Authenticate";
    } else {
      EXPECT_TRUE(baseSet) << "TryAuthenticate gave no answer with nothing to wait for";
      EXPECT_EQ(server().TryAuthenticate(req), std::optional<bool>(full)) << "after Authenticate synced the base";
    }
    return full;
  }

  bool bearerWorks(const std::string& token, const std::string& origin = "") {
    return authenticate(bearerRequest("Bearer " + token, origin));
  }
  std::optional<bool> tryBearer(const std::string& token, const std::string& origin = "") {
    return server().TryAuthenticate(bearerRequest("Bearer " + token, origin));
  }

  FakeClock clock;
  CapturedLog log;
  TempDir data;

 private:
  mutable Mutex mu_;
  std::string base_ GUARDED_BY(mu_);
  bool baseSet_ GUARDED_BY(mu_) = false;  // since the last authenticate()
  TempDir keys_;
  std::shared_ptr<SwitchablePrimitive> primitive_;
  std::unordered_map<std::string, HttpHandler> routes_;
  std::unique_ptr<OAuthServer> server_;
};

// The error code and description of an OAuth error answer.
inline std::pair<std::string, std::string> oauthErrorOf(const HttpResponse& res) {
  Result<json::object> o = parseJsonObject(res.body);
  if (!o.ok()) return {"<not json>", res.body};
  return {member(*o, "error"), member(*o, "error_description")};
}

// Every file under dir, read whole, keyed as TempDir::file names them
// (dir + "/" + the relative path with '/', whatever the platform's separator).
inline std::map<std::string, std::string> filesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string rel = e.path().lexically_relative(std::filesystem::path(dir)).generic_string();
    out[dir + "/" + rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace korvo::testing
