// An HTTP server listening on a free loopback port and started, whose
// workers answer nothing, for tests that need its I/O loop or its quick
// handler. Null (with a test failure) when it cannot listen.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/http.h"

namespace korvo::testing {

inline std::unique_ptr<HttpServer> startedServer(HttpQuickHandler quick = nullptr) {
  Result<std::unique_ptr<HttpServer>> s = HttpServer::listen("127.0.0.1", 0, HttpServerOptions{});
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (!s.ok()) return nullptr;
  (*s)->start([](const HttpRequest&, HttpResponse&) {}, nullptr, std::move(quick));
  return std::move(s).value();
}

}  // namespace korvo::testing
