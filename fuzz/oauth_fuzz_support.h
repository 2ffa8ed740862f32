// Shared by the OAuth fuzz targets: a server with a public base, a clock
// that moves a minute per input (so rate limits never starve the fuzzer),
// and a request through the mounted routes. Single-threaded.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "oauth/oauth_server.h"

namespace korvo::fuzz {

inline constexpr char kBase[] = "https://korvo.example.com";
inline constexpr char kRedirect[] = "https://chatgpt.com/connector_platform_oauth_redirect";

// The string literal assigned to a variable of the waiting page's script,
// e.g. scriptValue(page, "flowId"); empty when absent.
inline std::string scriptValue(const std::string& page, std::string_view name) {
  const std::string start = "var " + std::string(name) + " = \"";
  const size_t at = page.find(start);
  if (at == std::string::npos) return "";
  const size_t end = page.find('"', at + start.size());
  return end == std::string::npos ? "" : page.substr(at + start.size(), end - at - start.size());
}

// Aborts with a message: libFuzzer reports it as a crash with the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class FuzzHost {
 public:
  FuzzHost() { reset(); }

  // A fresh server: capacities filled by earlier inputs do not hide paths.
  void reset() {
    OAuthServerDeps deps;
    deps.getBase = [] { return std::string(kBase); };
    deps.chatgptOrigin = "https://chatgpt.com";
    deps.now = [this] { return now_; };
    server_ = NewOAuthServer(std::move(deps));
    routes_.clear();
    server_->Mount(routes_);
  }

  void tick() { now_ += std::chrono::seconds(60); }
  OAuthServer& server() { return *server_; }

  HttpResponse call(std::string method, std::string target, HttpHeaders headers, std::string body) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = target;
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.hasQuery = true;
      req.rawQuery = target.substr(q + 1);
    }
    req.host = "korvo.example.com";
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.remoteAddr = "198.51.100.7:4000";
    HttpResponse res;
    auto it = routes_.find(req.path);
    if (it == routes_.end()) fail("route missing", req.path);
    it->second(req, res);
    return res;
  }

  // Every OAuth answer is JSON with the protective headers, or the page, or
  // a redirect; never anything else.
  static json::object checkAnswer(const HttpResponse& res) {
    if (res.headers.get("Cache-Control") != "no-store" || res.headers.get("X-Frame-Options") != "DENY") {
      fail("security headers missing");
    }
    if (res.status == 303 || (res.status == 200 && res.headers.get("Content-Type").rfind("text/html", 0) == 0)) {
      return {};
    }
    Result<json::object> o = parseJsonObject(res.body);
    if (!o.ok()) fail("answer is not a JSON object", res.body);
    if (res.status >= 400) {
      const json::value* e = o->if_contains("error");
      const json::value* d = o->if_contains("error_description");
      if (e == nullptr || d == nullptr || !e->is_string() || !d->is_string() || o->size() != 2) {
        fail("error answer has the wrong shape", res.body);
      }
    }
    return *o;
  }

 private:
  std::unique_ptr<OAuthServer> server_;
  std::unordered_map<std::string, HttpHandler> routes_;
  OAuthTime now_ = OAuthTime(std::chrono::seconds(1765800000));
};

}  // namespace korvo::fuzz
