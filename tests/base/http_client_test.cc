/*
 * Runs the HTTP client against a real server on a free loopback port. The server's routes echo the
 * request, redirect, send a body of a chosen size, or block, and each test picks the route that
 * brings out one behaviour. What the client sent is read back from the reply's X- fields. Blocking
 * handlers and the test share one lock and condition: the test waits for a handler to arrive, and
 * teardown opens the gate before shutting the server down. Failures are checked by cause and by
 * message, which names the method and URL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/http.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Handlers that block until released or until 20 s pass.
struct Release {
  // Guards open and arrived. Handlers and the test wait on the same cv, so changes are announced
  // with notify_all.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
};

// A local server with the routes the client tests need.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpServer::listen("127.0.0.1", 0, {});
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    // The handler keeps its own reference, so the shared state lives on even if a handler outlasts
    // the fixture.
    auto release = release_;
    server_->start([release](const HttpRequest& req, HttpResponse& res) {
      if (req.path == "/echo") {
        res.status = 201;
        res.headers.set("X-Method", req.method);
        res.headers.set("X-Auth", req.headers.get("Authorization"));
        res.headers.set("X-Content-Type", req.headers.has("Content-Type") ? req.headers.get("Content-Type") : "-");
        res.headers.set("X-Expect", req.headers.has("Expect") ? "yes" : "no");
        // A HEAD reply carries no body, but these 7 bytes should still show up as its length.
        res.body = req.method == "HEAD" ? std::string(7, 'h') : req.body;
      } else if (req.path == "/redirect") {
        res.status = 302;
        res.headers.set("Location", req.rawQuery.empty() ? "/final" : req.rawQuery);
        res.body = "moved";
      } else if (req.path == "/final") {
        res.body = "final";
      } else if (req.path == "/bytes") {
        // The query is the size in bytes; the letters repeat every 26 so that a lost or repeated
        // piece shows. pattern() builds the same text.
        const size_t n = std::stoul(req.rawQuery);
        res.body.resize(n);
        for (size_t i = 0; i < n; ++i) res.body[i] = static_cast<char>('a' + i % 26);
      } else if (req.path == "/block") {
        std::unique_lock lock(release->mu);
        ++release->arrived;
        release->cv.notify_all();
        // Waiting releases the lock, which lets waitBlocked() see arrived and TearDown() set open.
        release->cv.wait_for(lock, 20s, [&] { return release->open; });
      } else {
        writeNotFound(res);
      }
    });
  }

  void TearDown() override {
    {
      // The gate opens before shutdown, which waits for running handlers; a blocked one could
      // otherwise use up its 10 s.
      std::lock_guard lock(release_->mu);
      release_->open = true;
    }
    release_->cv.notify_all();
    // Null when listening failed: TearDown still runs after a fatal failure in SetUp.
    if (server_) {
      EXPECT_TRUE(server_->shutdown(Context::background().withTimeout(10s)).ok());
    }
  }

  std::string url(std::string_view target) const { return "http://" + server_->address() + std::string(target); }

  // True once a handler has entered /block. arrived is never reset, so within one test only the
  // first blocked request is truly waited for.
  bool waitBlocked() {
    std::unique_lock lock(release_->mu);
    return release_->cv.wait_for(lock, 10s, [&] { return release_->arrived > 0; });
  }

  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<Release> release_ = std::make_shared<Release>();
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(ClientTest, SendsMethodFieldsAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    std::string contentType;  // sent when not empty
  };
  const Case cases[] = {
      {"GET", "", ""},
      {"POST", "{\"a\":1}", ""},
      {"POST", "x=1", "application/x-www-form-urlencoded"},
      {"PUT", "payload", "application/json"},
      {"DELETE", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.body);
    HttpClientRequest req;
    req.method = tc.method;
    req.url = url("/echo");
    req.body = tc.body;
    req.headers.set("Authorization", "Bearer abc");
    if (!tc.contentType.empty()) req.headers.set("Content-Type", tc.contentType);
    auto res = httpRequest(Context::background(), req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, tc.body);
    // The length comes from the server's own count, so an empty body gives 0 here rather than
    // "unknown".
    EXPECT_EQ(res->contentLength, static_cast<int64_t>(tc.body.size()));
    EXPECT_EQ(res->headers.get("x-method"), tc.method);
    EXPECT_EQ(res->headers.get("X-Auth"), "Bearer abc");
    // curl's own defaults (a form type, 100-continue) are not added.
    EXPECT_EQ(res->headers.get("X-Content-Type"), tc.contentType.empty() ? "-" : tc.contentType);
    EXPECT_EQ(res->headers.get("X-Expect"), "no");
    EXPECT_FALSE(res->bodyTruncated);
  }

  HttpClientRequest head;
  head.method = "HEAD";
  head.url = url("/echo");
  auto res = httpRequest(Context::background(), head);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "");
  // The length describes the body a GET would bring, so it is 7 while the body is empty.
  EXPECT_EQ(res->contentLength, 7);
}

TEST_F(ClientTest, FollowsRedirectsOnlyWhenAskedAndOnlyToHttp) {
  struct Case {
    std::string target;
    bool follow;
    int status;  // 0: an error
    std::string body;
  };
  const Case cases[] = {
      {"/redirect", true, 200, "final"},
      {"/redirect", false, 302, "moved"},
      {"/redirect?file:///etc/passwd", true, 0, ""},
      {"/redirect?ftp://127.0.0.1/x", true, 0, ""},
      {"/redirect?file:///etc/passwd", false, 302, "moved"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target + (tc.follow ? " follow" : ""));
    HttpClientRequest req;
    req.url = url(tc.target);
    req.followRedirects = tc.follow;
    auto res = httpRequest(Context::background(), req);
    // With following on, a redirect to another scheme fails the whole request. With it off, the
    // same reply is returned as a plain 302.
    if (tc.status == 0) {
      ASSERT_FALSE(res.ok());
      // The message names the URL first asked for, not the redirect target.
      EXPECT_TRUE(res.error().message().starts_with("Get \"" + req.url + "\": ")) << res.error().message();
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    if (tc.status == 302) {
      EXPECT_FALSE(res->headers.get("Location").empty());
    }
  }
}

TEST_F(ClientTest, CutsTheBodyAtTheLimit) {
  constexpr size_t kSize = 100000;  // several reads
  struct Case {
    size_t limit;
    bool sink;
  };
  // The limits sit around the body size: 99999 cuts one byte, 100000 fits exactly and must not
  // count as truncated, 100001 has room to spare. The sink cases check that the limit holds for
  // streamed bodies too.
  const Case cases[] = {{kSize - 1, false}, {kSize, false}, {kSize + 1, false}, {1000, true}, {kSize, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.limit) + (tc.sink ? " sink" : ""));
    HttpClientRequest req;
    req.url = url("/bytes?" + std::to_string(kSize));
    req.maxBodyBytes = tc.limit;
    std::string sunk;
    int64_t lastReceived = 0, lastTotal = 0;
    if (tc.sink) {
      req.onBody = [&](std::string_view chunk) {
        // A chunk is only a view, so its bytes are copied out here.
        sunk.append(chunk);
        return true;
      };
    }
    req.onProgress = [&](int64_t received, int64_t total) {
      // Each report must exceed the last, starting from 0, so an empty or repeated report fails.
      EXPECT_GT(received, lastReceived);
      lastReceived = received;
      lastTotal = total;
    };
    auto res = httpRequest(Context::background(), req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    // With a limit of 1000, 1000 bytes are kept; with 100001, all 100000.
    const size_t kept = std::min(tc.limit, kSize);
    EXPECT_EQ(res->bodyTruncated, tc.limit < kSize);
    EXPECT_EQ(tc.sink ? sunk : res->body, pattern(kept));
    if (tc.sink) {
      EXPECT_EQ(res->body, "");
    }
    // The full size is reported even when the body was cut, as is the progress total; only the
    // received count stops at the limit.
    EXPECT_EQ(res->contentLength, static_cast<int64_t>(kSize));
    EXPECT_EQ(lastReceived, static_cast<int64_t>(kept));
    EXPECT_EQ(lastTotal, static_cast<int64_t>(kSize));
  }
}

TEST_F(ClientTest, SinkThatRefusesAbortsWithAnError) {
  HttpClientRequest req;
  req.url = url("/bytes?100000");
  int calls = 0;
  // Accepts the first chunk and refuses the second. The count must stay at 2: nothing is delivered
  // after a refusal.
  req.onBody = [&](std::string_view) { return ++calls < 2; };
  auto res = httpRequest(Context::background(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(res.error().message().starts_with("Get \"" + req.url + "\": ")) << res.error().message();
}

TEST_F(ClientTest, CancellationAndDeadlinesEndTheExchangePromptly) {
  enum class Stop { kCancelWhileWaiting, kCancelInBody, kContextDeadline, kRequestTimeout };
  struct Case {
    std::string name;
    Stop stop;
    std::string target;
  };
  const Case cases[] = {
      {"cancel while waiting for the reply", Stop::kCancelWhileWaiting, "/block"},
      {"cancel inside the body", Stop::kCancelInBody, "/bytes?16000000"},
      {"context deadline", Stop::kContextDeadline, "/block"},
      {"request time-out", Stop::kRequestTimeout, "/block"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has one way to end. The request time-out case gets a context that nobody cancels,
    // so only req.timeout can act.
    Context ctx = tc.stop == Stop::kContextDeadline ? Context::background().withTimeout(200ms)
                                                     : Context::background().withCancel();
    HttpClientRequest req;
    req.url = url(tc.target);
    // 32 MiB, above the 16,000,000 bytes of the body case, so the limit cannot end the exchange
    // before the cancel does.
    req.maxBodyBytes = 32u << 20;
    if (tc.stop == Stop::kRequestTimeout) req.timeout = 200ms;
    if (tc.stop == Stop::kCancelInBody) {
      // The sink holds a copy of the context; copies share their state, so this cancels the one
      // the request runs under. It still returns true, so the error must come from the cancel and
      // not from a refusal.
      req.onBody = [ctx](std::string_view) {
        ctx.cancel();
        return true;
      };
    }
    // Runs on another thread so that this one can cancel and time it. The lambda borrows ctx and
    // req; the future is destroyed before them and waits for the call.
    auto call = std::async(std::launch::async, [&] { return httpRequest(ctx, req); });
    if (tc.stop == Stop::kCancelWhileWaiting) {
      // Cancels only once the handler is inside, so the client is surely past sending and waiting
      // for the reply.
      ASSERT_TRUE(waitBlocked());
      ctx.cancel();
    }
    // The blocked handler would hold the reply for 20 s.
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto res = call.get();
    ASSERT_FALSE(res.ok());
    const Error& err = res.error();
    switch (tc.stop) {
      case Stop::kCancelWhileWaiting:
      case Stop::kCancelInBody:
        EXPECT_TRUE(is(err, canceledError())) << err.message();
        break;
      case Stop::kContextDeadline:
        EXPECT_TRUE(is(err, deadlineExceededError())) << err.message();
        break;
      case Stop::kRequestTimeout:
        // The request's own time-out must not look like the caller's context ending, so that
        // callers can tell the two apart.
        EXPECT_FALSE(is(err, deadlineExceededError()) || is(err, canceledError())) << err.message();
        break;
    }
    EXPECT_TRUE(err.message().starts_with("Get \"" + req.url + "\": ")) << err.message();
  }
}

TEST_F(ClientTest, ErrorsNeverShowSecrets) {
  // A port that was just released: nothing listens there.
  auto spare = HttpServer::listen("127.0.0.1", 0, {});
  ASSERT_TRUE(spare.ok());
  const std::string addr = (*spare)->address();
  // Destroying the server frees its port; the address is kept for a connection that should be
  // refused.
  spare->reset();

  HttpClientRequest req;
  req.url = "http://user:hunter2@" + addr + "/x";
  req.headers.set("Authorization", "Bearer s3cr3t-token");
  auto res = httpRequest(Context::background(), req);
  ASSERT_FALSE(res.ok());
  const std::string& text = res.error().message();
  // The user name stays and the password is replaced by a fixed xxxxx, which also hides its
  // length.
  EXPECT_TRUE(text.starts_with("Get \"http://user:xxxxx@" + addr + "/x\": ")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);

  // A field that would split the request is refused before sending, by name.
  HttpClientRequest bad;
  bad.url = url("/echo");
  bad.headers.set("Authorization", "Bearer s3cr3t\r\nX-Injected: 1");
  res = httpRequest(Context::background(), bad);
  ASSERT_FALSE(res.ok());
  // The message names the offending field but must not quote its value.
  EXPECT_NE(res.error().message().find("Authorization"), std::string::npos);
  EXPECT_EQ(res.error().message().find("s3cr3t"), std::string::npos);
  // Clears the bad field, so that the method alone can cause the next refusal.
  bad.headers = HttpHeaders();
  // A line break in the method would end the request line early and turn the rest into another
  // line.
  bad.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(httpRequest(Context::background(), bad).ok());
}

}  // namespace
}  // namespace korvo
