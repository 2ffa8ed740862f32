// The MCP listener reduced to what the OAuth tests need, on a real loopback
// socket: only the public host name, the mounted OAuth routes, and /mcp
// behind Authenticate/Challenge. Requests may carry the caller's address as
// the tunnel connector presents it (Cf-Connecting-Ip).
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/form.h"
#include "base/http.h"
#include "oauth_harness.h"

namespace korvo::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Copies the harness's route table but only borrows its server, so the Harness must outlive this
// object. Harness::restart() destroys that server, so build a new LoopbackHost after it.
class LoopbackHost {
 public:
  explicit LoopbackHost(Harness& h) : routes_(h.routes()), auth_(&h.server()) {
    HttpServerOptions options;
    // Port 0 lets the system pick a free port, so tests can run side by side; send() asks
    // address() for the real one.
    Result<std::unique_ptr<HttpServer>> s = HttpServer::listen("127.0.0.1", 0, options);
    EXPECT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    server_->start([this](const HttpRequest& req, HttpResponse& res) {
      // Checked before any routing, so a wrong Host gets 403 even for a path that does not exist.
      if (req.host != kHost) return writePlainError(res, 403, "Invalid host");
      if (req.path == "/mcp") {
        if (!auth_->Authenticate(req)) return auth_->Challenge(res, req);
        res.headers.set("Content-Type", "application/json");
        res.body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}";
        return;
      }
      auto it = routes_.find(req.path);
      if (it == routes_.end()) return writeNotFound(res);
      it->second(req, res);
    });
  }
  // The handler captures this, so the server is stopped, within three seconds, before the members
  // go away. A destructor has nobody to report a failure to.
  ~LoopbackHost() { server_->shutdown(Context::background().withTimeout(std::chrono::seconds(3))).discard(); }

  HttpClientResponse send(const std::string& method, const std::string& target, Headers headers = {},
                          std::string body = "") {
    HttpClientRequest r;
    r.method = method;
    r.url = "http://" + server_->address() + target;
    for (auto& [k, v] : headers) r.headers.add(k, v);
    // The URL holds the loopback address, which the handler would refuse as a host name. A Host
    // given by the caller is kept, so a test can provoke that 403.
    if (!r.headers.has("Host")) r.headers.set("Host", kHost);
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(10);
    Result<HttpClientResponse> res = httpRequest(Context::background(), r);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : HttpClientResponse();
  }

  HttpClientResponse form(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields,
                          Headers extra = {}) {
    extra.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return send("POST", target, extra, encodeQuery(fields));
  }

 private:
  std::unordered_map<std::string, HttpHandler> routes_;
  OAuthServer* auth_;
  std::unique_ptr<HttpServer> server_;
};

// The first group of the first match; "" if nothing matches or the pattern has no group.
inline std::string capture(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

}  // namespace korvo::testing
