#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/burst.h"
#include "base/http.h"
#include "base/mutex.h"
#include "support/wine.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to the server on Asio (both platforms), every wait
// bounded by running the I/O context until a time limit. One thread at a time.
class RawConn {
 public:
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
    // The value of a field in the head, or "" (first match, any case).
    std::string field(std::string_view name) const {
      std::string lowerHead = lower(head);
      std::string key = "\r\n" + lower(std::string(name)) + ":";
      size_t at = lowerHead.find(key);
      if (at == std::string::npos) return "";
      size_t start = at + key.size();
      size_t end = head.find("\r\n", start);
      std::string v = head.substr(start, end - start);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    bool hasField(std::string_view name) const {
      return lower(head).find("\r\n" + lower(std::string(name)) + ":") != std::string::npos;
    }
  };

  explicit RawConn(const std::string& address) : sock_(io_) {
    const size_t colon = address.rfind(':');
    boost::system::error_code ec;
    const auto host = boost::asio::ip::make_address(address.substr(0, colon), ec);
    if (ec) return;
    sock_.connect({host, static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))}, ec);
    ok_ = !ec;
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return ok_; }

  bool send(std::string_view data) {
    boost::system::error_code result = boost::asio::error::timed_out;
    boost::asio::async_write(sock_, boost::asio::buffer(data.data(), data.size()),
                             [&result](const boost::system::error_code& ec, size_t) { result = ec; });
    if (!runUntil(std::chrono::steady_clock::now() + 5s)) return false;
    return !result;
  }

  // The next response (head, then a Content-Length body); nullopt when the
  // connection closed or nothing complete came within `limit`.
  std::optional<Response> read(std::chrono::milliseconds limit = 5000ms, bool bodyless = false) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Response r;
        r.head = buf_.substr(0, end + 2);
        std::string cl = r.field("Content-Length");
        size_t want = cl.empty() || bodyless ? 0 : std::stoul(cl);
        if (buf_.size() >= end + 4 + want) {
          r.body = buf_.substr(end + 4, want);
          buf_.erase(0, end + 4 + want);
          if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
          return r;
        }
      }
      if (!fill(until)) return std::nullopt;
    }
  }

  // Reads until at least `n` bytes wait in unread() (at most a read's worth
  // more); false when the connection closed or `limit` passed first.
  bool receive(size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < n) {
      if (!fill(until)) return false;
    }
    return true;
  }

  // Reads until the server closes; false when it stays open for `limit`.
  // What arrived meanwhile is left in unread().
  bool waitClosed(std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (fill(until)) {
    }
    return closed_;
  }

  const std::string& unread() const { return buf_; }

  // Shuts the sending side only, as a client that has said everything does.
  void closeSending() {
    boost::system::error_code ignored;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Runs the pending operation until it completes (true) or `until` passes,
  // when it is cancelled and false returned.
  bool runUntil(std::chrono::steady_clock::time_point until) {
    io_.restart();
    io_.run_until(until);
    if (io_.stopped()) return true;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  bool fill(std::chrono::steady_clock::time_point until) {
    if (closed_) return false;
    char tmp[16384];
    size_t got = 0;
    boost::system::error_code result;
    sock_.async_read_some(boost::asio::buffer(tmp), [&](const boost::system::error_code& ec, size_t n) {
      result = ec;
      got = n;
    });
    const bool completed = runUntil(until);
    if (got > 0) {  // data that raced with the cancellation still counts
      buf_.append(tmp, got);
      return true;
    }
    if (!completed) return false;
    closed_ = true;  // end of stream; a reset counts as closed
    (void)result;
    return false;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  bool ok_ = false;
  bool closed_ = false;
  std::string buf_;
};

std::unique_ptr<HttpServer> serve(HttpHandler handler, HttpServerOptions options = {}) {
  auto server = HttpServer::listen("127.0.0.1", 0, options);
  EXPECT_TRUE(server.ok()) << server.error().message();
  if (!server.ok()) return nullptr;
  (*server)->start(std::move(handler));
  return std::move(server).value();
}

// Lets a test hold handlers inside until it opens the gate.
class Gate {
 public:
  void arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  // Handler side: true when opened, false when `limit` passed first.
  bool passThrough(std::chrono::milliseconds limit = 20000ms) {
    arrive();
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }
  bool waitArrived(int n, std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  void open() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Hands the deferred replies of handlers to the test, oldest first.
class ReplyBox {
 public:
  void put(HttpDeferredReply reply) {
    std::unique_lock lock(mu_);
    replies_.push_back(std::move(reply));
    cv_.notify_all();
  }
  // Empty when no reply came within `limit`.
  HttpDeferredReply take(std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !replies_.empty(); })) return {};
    HttpDeferredReply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HttpDeferredReply> replies_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(HttpServerListen, ReportsRealAddressAndPortInUse) {
  auto first = HttpServer::listen("127.0.0.1", 0, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string addr = (*first)->address();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  const int port = std::stoi(addr.substr(10));
  EXPECT_GT(port, 0);

  auto second = HttpServer::listen("127.0.0.1", port, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + addr + ": bind: address already in use");

  // The server closes first, leaving its side in TIME_WAIT; the port can
  // still be bound again at once.
  (*first)->start([](const HttpRequest&, HttpResponse& res) { res.closeConnection = true; });
  {
    RawConn c(addr);
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.read().has_value());
    EXPECT_TRUE(c.waitClosed());
  }
  first->reset();
  auto again = HttpServer::listen("127.0.0.1", port, {});
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(HttpServerRequest, SplitsTargetAndKeepsFieldsOnOneConnection) {
  std::mutex mu;
  std::vector<HttpRequest> seen;
  auto server = serve([&](const HttpRequest& req, HttpResponse&) {
    std::lock_guard lock(mu);
    seen.push_back(req);
  });
  ASSERT_TRUE(server);

  struct Case {
    std::string request;
    std::string method, target, path, rawQuery;
    bool hasQuery;
    std::string host;
  };
  const Case cases[] = {
      {"GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "GET", "/a/b?x=1&y=%20", "/a/b", "x=1&y=%20",
       true, "127.0.0.1:8080"},
      {"POST /p? HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST", "/p?", "/p", "", true, "h"},
      {"DELETE /p%2Fq HTTP/1.1\r\nhost: Example.COM\r\n\r\n", "DELETE", "/p%2Fq", "/p%2Fq", "", false, "Example.COM"},
      {"GET /x?a?b HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/x?a?b", "/x", "a?b", true, "h"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "*", "", false, "h"},
      {"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/old", "/old", "", false, ""},
  };
  RawConn c(server->address());
  for (const Case& tc : cases) {
    ASSERT_TRUE(c.send(tc.request));
    auto res = c.read();
    ASSERT_TRUE(res) << tc.request;
    EXPECT_EQ(res->status, 200) << tc.request;
  }
  // Fields keep their order and spelling; lookups ignore case.
  ASSERT_TRUE(c.send("GET /h HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-b: 2\r\nx-a: 3\r\n\r\n"));
  ASSERT_TRUE(c.read());

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    const HttpRequest& r = seen[i];
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.path, tc.path);
    EXPECT_EQ(r.rawQuery, tc.rawQuery);
    EXPECT_EQ(r.hasQuery, tc.hasQuery);
    EXPECT_EQ(r.host, tc.host);
    EXPECT_FALSE(r.bodyTooLarge);
    // Every request came over the one kept-alive connection.
    EXPECT_EQ(r.remoteAddr, seen[0].remoteAddr);
  }
  EXPECT_TRUE(seen[0].remoteAddr.starts_with("127.0.0.1:"));
  const HttpHeaders& h = seen.back().headers;
  EXPECT_EQ(h.count("x-a"), 2u);
  EXPECT_EQ(h.get("X-A"), "1");
  const std::vector<HttpHeaders::Field> fields(h.fields().begin(), h.fields().end());
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2].first, "x-b");
  EXPECT_EQ(fields[3], HttpHeaders::Field("x-a", "3"));
}

// The server parses what each read brings and reads on only while the
// request is incomplete: a request cut anywhere, sent in pieces with pauses,
// reads the same as one sent whole, and bytes of the next request that come
// with a piece are kept for it.
TEST(HttpServerRequest, RequestsArrivingInPiecesReadWhole) {
  auto server = serve([](const HttpRequest& req, HttpResponse& res) {
    res.body = req.method + " " + req.target + " " + std::to_string(req.body.size()) + " " +
               (req.body.size() > 8 ? req.body.substr(0, 4) + ".." + req.body.substr(req.body.size() - 4) : req.body);
  });
  ASSERT_TRUE(server);
  const std::string big(300000, 'b');
  const std::string field(12000, 'f');  // most of the header limit, more than one read
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {"request line cut", {"GE", "T /a HT", "TP/1.1\r\nHo", "st: t\r\n", "\r", "\n"}, "GET /a 0 "},
      {"body in pieces",
       {"POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhel", "lo wo", "rld"},
       "POST /b 11 hell..orld"},
      {"chunks split anywhere",
       {"POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r", "\nab", "cde\r\n3\r\nxyz\r\n0",
        "\r\n\r\n"},
       "POST /c 8 abcdexyz"},
      {"large field and large body",
       {"POST /d HTTP/1.1\r\nHost: t\r\nX-Long: " + field + "\r\nContent-Length: " + std::to_string(big.size()) +
            "\r\n\r\n" + big.substr(0, 1000),
        big.substr(1000, 150000), big.substr(151000)},
       "POST /d 300000 bbbb..bbbb"},
      {"header end with the next request's start", {"GET /e HTTP/1.1\r\nHost: t\r\n\r\nGET /f HT", "TP/1.1\r\nHost: t\r\n\r\n"},
       "GET /e 0 "},
  };
  RawConn c(server->address());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const std::string& piece : tc.pieces) {
      ASSERT_TRUE(c.send(piece));
      std::this_thread::sleep_for(15ms);
    }
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, tc.want);
  }
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /f 0 ");

  // A client that leaves halfway through a request gets no answer.
  RawConn gone(server->address());
  ASSERT_TRUE(gone.send("POST /g HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  gone.closeSending();
  EXPECT_TRUE(gone.waitClosed());
  EXPECT_EQ(gone.unread(), "");
}

TEST(HttpServerReply, FramesEveryKindOfReplyOnOneConnection) {
  auto server = serve([](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/plain") writePlainError(res, 403, "forbidden");
    if (req.path == "/notfound") writeNotFound(res);
    if (req.path == "/inject") {
      res.headers.add("X-Note", std::string("a\r\nX-Evil: 1\0z", 14));
      // Past two clean eight-byte steps.
      res.headers.add("X-Late", "0123456789abcdef\nX-Evil2: 2");
    }
    if (req.path == "/odd") res.status = 299;
    if (req.path == "/nocontent") {
      res.status = 204;
      res.body = "must not be sent";
    }
    if (req.path == "/length") {
      res.headers.set("Content-Length", "999");
      res.body = "abc";
    }
    if (req.path == "/close") {
      res.body = "bye";
      res.closeConnection = true;
    }
  });
  ASSERT_TRUE(server);
  struct Case {
    std::string path;
    std::string statusLine;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;  // expected values; "" = absent
  };
  const Case cases[] = {
      {"/nothing", "HTTP/1.1 200 OK", "", {{"Content-Length", "0"}, {"Connection", ""}}},
      {"/plain", "HTTP/1.1 403 Forbidden", "forbidden\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", "10"}}},
      {"/notfound", "HTTP/1.1 404 Not Found", "404 page not found\n", {{"Content-Length", "19"}}},
      {"/inject",
       "HTTP/1.1 200 OK",
       "",
       {{"X-Note", "a  X-Evil: 1 z"}, {"X-Evil", ""}, {"X-Late", "0123456789abcdef X-Evil2: 2"}, {"X-Evil2", ""}}},
      {"/odd", "HTTP/1.1 299 status code 299", "", {}},
      {"/nocontent", "HTTP/1.1 204 No Content", "", {{"Content-Length", ""}}},
      {"/length", "HTTP/1.1 200 OK", "abc", {{"Content-Length", "3"}}},
      {"/close", "HTTP/1.1 200 OK", "bye", {{"Connection", "close"}}},
  };
  const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  RawConn c(server->address());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    ASSERT_TRUE(c.send(get(tc.path)));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->head.substr(0, res->head.find("\r\n")), tc.statusLine);
    EXPECT_EQ(res->body, tc.body);
    EXPECT_TRUE(std::regex_match(res->field("Date"), date)) << res->field("Date");
    for (const auto& [name, value] : tc.fields) {
      if (value.empty()) {
        EXPECT_FALSE(res->hasField(name)) << name;
      } else {
        EXPECT_EQ(res->field(name), value) << name;
      }
    }
  }
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(c.unread(), "");  // nothing stray, e.g. the 204's body
}

TEST(HttpServerReply, PipelinedRequestsAreAnsweredInOrderOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto server = serve([&](const HttpRequest& req, HttpResponse& res) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    res.body = req.path.substr(1);
    --inside;
  });
  ASSERT_TRUE(server);
  RawConn c(server->address());
  ASSERT_TRUE(c.send(get("/1") + "POST /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/3")));
  for (const char* want : {"1", "2", "3"}) {
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, want);
  }
  EXPECT_EQ(most.load(), 1);
}

TEST(HttpServerRequest, ContextEndsWhenTheClientHangsUp) {
  // Each handler waits on its request's context for at most the time in its
  // path and answers with how the wait ended.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> how;
  } ended;
  auto server = serve([&](const HttpRequest& req, HttpResponse& res) {
    const auto limit = std::chrono::milliseconds(std::stoi(req.path.substr(1)));
    Mutex mu;
    CondVar cv;
    Error why;
    {
      MutexLock lock(&mu);
      why = req.context.withTimeout(limit).wait(&mu, &cv, [] { return false; });
    }
    const std::string how = is(why, canceledError()) ? "cancelled" : why.message();
    res.body = how;
    std::lock_guard lock(ended.mu);
    ended.how.push_back(how);
    ended.cv.notify_all();
  });
  ASSERT_TRUE(server);
  auto nextEnd = [&](size_t i) {
    std::unique_lock lock(ended.mu);
    if (!ended.cv.wait_for(lock, 5s, [&] { return ended.how.size() > i; })) return std::string("still waiting");
    return ended.how[i];
  };

  {
    // A client that waits keeps its request's context, and its connection
    // serves the next request as before.
    RawConn patient(server->address());
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(patient.send(get("/300")));
      auto res = patient.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "context deadline exceeded");
    }
  }
  EXPECT_EQ(nextEnd(0), "context deadline exceeded");
  EXPECT_EQ(nextEnd(1), "context deadline exceeded");

  // A client that closes its connection cancels the request at once.
  const auto closedAt = Clock::now();
  {
    RawConn gone(server->address());
    ASSERT_TRUE(gone.send(get("/20000")));
    std::this_thread::sleep_for(100ms);  // the handler is waiting
  }
  EXPECT_EQ(nextEnd(2), "cancelled");
  EXPECT_LT(Clock::now() - closedAt, 3s);

  // One that shuts only its sending side is taken as gone too, but the
  // reply still reaches it before the connection ends.
  RawConn halfClosed(server->address());
  ASSERT_TRUE(halfClosed.send(get("/20000")));
  std::this_thread::sleep_for(100ms);
  halfClosed.closeSending();
  auto res = halfClosed.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "cancelled");
  EXPECT_EQ(res->field("Connection"), "close");
  EXPECT_TRUE(halfClosed.waitClosed());
}

TEST(HttpServerRequest, RejectsMalformedRequestsAndCloses) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  options.maxHeaderBytes = 16384;
  auto server = serve([&](const HttpRequest&, HttpResponse&) { ++handled; }, options);
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"header over the limit", get("/", "X-Big: " + std::string(20000, 'a') + "\r\n"), 431},
      {"not http", "HELLO THERE\r\n\r\n", 400},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxx", 501},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\nContent-Length: 2\r\n\r\n", 417},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(server->address());
    ASSERT_TRUE(c.send(tc.request));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->field("Connection"), "close");
    EXPECT_TRUE(c.waitClosed());
  }
  EXPECT_EQ(handled.load(), 0);

  // Just under the limit, and HTTP/1.0 without Host, are served.
  RawConn ok(server->address());
  ASSERT_TRUE(ok.send(get("/", "X-Big: " + std::string(16000, 'a') + "\r\n")));
  auto res = ok.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(ok.send("GET / HTTP/1.0\r\n\r\n"));
  res = ok.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(ok.waitClosed());  // 1.0 without keep-alive
  EXPECT_EQ(handled.load(), 2);
}

TEST(HttpServerRequest, BodyOverTheLimitIsFlaggedCutAndEndsTheConnection) {
  constexpr size_t kLimit = 1024;
  std::mutex mu;
  std::vector<HttpRequest> seen;
  HttpServerOptions options;
  options.maxBodyBytes = kLimit;
  auto server = serve(
      [&](const HttpRequest& req, HttpResponse& res) {
        std::lock_guard lock(mu);
        seen.push_back(req);
        if (req.bodyTooLarge) writePlainError(res, 413, bodyTooLargeError().message());
      },
      options);
  ASSERT_TRUE(server);

  std::string payload;
  for (size_t i = 0; i < kLimit + 1; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  auto chunked = [](std::string_view a, std::string_view b) {
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%zx", a.size());
    std::string out = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    out += std::string(sizes) + "\r\n" + std::string(a) + "\r\n";
    std::snprintf(sizes, sizeof sizes, "%zx", b.size());
    out += std::string(sizes) + "\r\n" + std::string(b) + "\r\n0\r\n\r\n";
    return out;
  };
  auto withLength = [](std::string_view body) {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  struct Case {
    std::string name;
    std::string request;
    bool tooLarge;
    size_t kept;
  };
  const std::string_view p(payload);
  const Case cases[] = {
      {"length at the limit", withLength(p.substr(0, kLimit)), false, kLimit},
      {"length one over", withLength(p), true, 0},
      {"chunked at the limit", chunked(p.substr(0, 1000), p.substr(1000, kLimit - 1000)), false, kLimit},
      {"chunked one over", chunked(p.substr(0, 1000), p.substr(1000)), true, kLimit},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    RawConn c(server->address());
    ASSERT_TRUE(c.send(tc.request));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.tooLarge ? 413 : 200);
    if (tc.tooLarge) {
      EXPECT_EQ(res->body, "http: request body too large\n");
      EXPECT_TRUE(c.waitClosed());
    } else {
      // Still usable.
      ASSERT_TRUE(c.send(get("/next")));
      auto next = c.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].bodyTooLarge, tc.tooLarge);
    EXPECT_EQ(seen[0].body, payload.substr(0, tc.kept));
  }
}

TEST(HttpServerRequest, AnswersExpectContinueBeforeTheBody) {
  HttpServerOptions options;
  options.maxBodyBytes = 16;
  auto server = serve([](const HttpRequest& req, HttpResponse& res) { res.body = req.body; }, options);
  ASSERT_TRUE(server);

  RawConn c(server->address());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.read(5000ms, true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");

  // A body that is known to be too large is never invited.
  RawConn big(server->address());
  ASSERT_TRUE(big.send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n"));
  res = big.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->field("Connection"), "close");
}

TEST(HttpServerTimeouts, EachTimeoutClosesTheConnection) {
  struct Case {
    std::string name;
    std::chrono::milliseconds HttpServerOptions::*timeout;
    std::string send;
    bool replyFirst;  // a reply comes before the close
  };
  const Case cases[] = {
      {"read header", &HttpServerOptions::readHeaderTimeout, "GET / HTTP/1.1\r\nHost: t\r\n", false},
      {"read body", &HttpServerOptions::readTimeout, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc", false},
      {"write (slow handler)", &HttpServerOptions::writeTimeout, get("/slow"), false},
      {"idle", &HttpServerOptions::idleTimeout, get("/"), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpServerOptions options;
    options.readHeaderTimeout = options.readTimeout = options.writeTimeout = options.idleTimeout = 20000ms;
    options.*tc.timeout = 200ms;
    // Shared with the handler: a cut handler may still be running when the
    // server and this iteration are gone.
    auto gate = std::make_shared<Gate>();
    auto handled = std::make_shared<std::atomic<int>>(0);
    auto server = serve(
        [gate, handled](const HttpRequest& req, HttpResponse&) {
          ++*handled;
          if (req.path == "/slow") gate->passThrough();
        },
        options);
    ASSERT_TRUE(server);
    RawConn c(server->address());
    ASSERT_TRUE(c.send(tc.send));
    if (tc.replyFirst) {
      ASSERT_TRUE(c.read());
    }
    EXPECT_TRUE(c.waitClosed(10000ms));
    EXPECT_EQ(c.unread(), "");
    if (tc.name.starts_with("read")) {
      EXPECT_EQ(handled->load(), 0);
    }
    gate->open();
  }
}

TEST(HttpServerShutdown, WaitsForRequestsInFlightAndClosesIdleOnes) {
  Gate gate;
  auto server = serve([&](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/slow") {
      gate.arrive();
      std::this_thread::sleep_for(300ms);
      res.body = "done";
    }
  });
  ASSERT_TRUE(server);
  const std::string addr = server->address();
  RawConn idle(addr);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());

  RawConn busy(addr);
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(gate.waitArrived(1));
  Error err = server->shutdown(Context::background().withTimeout(10s));
  EXPECT_TRUE(err.ok()) << err.message();

  auto res = busy.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->field("Connection"), "close");
  EXPECT_TRUE(busy.waitClosed());
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_EQ(idle.unread(), "");
  EXPECT_FALSE(RawConn(addr).connected());
  EXPECT_TRUE(server->shutdown(Context::background()).ok());
}

TEST(HttpServerShutdown, DeadlineCutsAStuckHandler) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto server = serve([gate, finished](const HttpRequest&, HttpResponse& res) {
    gate->passThrough();
    res.body = "late";
    *finished = true;
  });
  ASSERT_TRUE(server);
  RawConn c(server->address());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(gate->waitArrived(1));

  Error err = server->shutdown(Context::background().withTimeout(200ms));
  EXPECT_TRUE(is(err, deadlineExceededError())) << err.message();
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(c.unread(), "");

  // The handler outlives the server; its reply must go nowhere, harmlessly.
  server.reset();
  gate->open();
  for (int i = 0; i < 500 && !*finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
  std::this_thread::sleep_for(50ms);  // let the worker's dropped reply run its course under the sanitizers
}

TEST(HttpServerShutdown, WorksWithoutStartAndTwice) {
  auto server = HttpServer::listen("127.0.0.1", 0, {});
  ASSERT_TRUE(server.ok());
  const std::string addr = (*server)->address();
  EXPECT_TRUE((*server)->shutdown(Context::background()).ok());
  EXPECT_TRUE((*server)->shutdown(Context::background()).ok());
  EXPECT_FALSE(RawConn(addr).connected());
  (*server)->start([](const HttpRequest&, HttpResponse&) {});  // too late: ignored
  EXPECT_FALSE(RawConn(addr).connected());
}

TEST(HttpServerShutdown, WaitsForADeferredReplyWithinItsContext) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    bool sendWhileWaiting;  // else the reply comes only after shutdown gave up
  };
  for (const Case c : {Case{"sent while shutdown waits", 10000ms, true},
                       Case{"sent after the deadline", 200ms, false}}) {
    SCOPED_TRACE(c.name);
    ReplyBox box;
    auto server = serve([&box](const HttpRequest& req, HttpResponse& res) {
      if (req.path == "/later") box.put(res.defer());
    });
    ASSERT_TRUE(server);
    const std::string addr = server->address();
    RawConn idle(addr);
    ASSERT_TRUE(idle.send(get("/")));
    ASSERT_TRUE(idle.read());
    RawConn busy(addr);
    ASSERT_TRUE(busy.send(get("/later")));
    HttpDeferredReply reply = box.take();
    ASSERT_TRUE(reply);
    reply.response().body = "late";

    if (c.sendWhileWaiting) {
      Error err;
      std::thread stopper([&] { err = server->shutdown(Context::background().withTimeout(c.wait)); });
      // The idle connection goes first: shutdown is under way.
      EXPECT_TRUE(idle.waitClosed());
      reply.send();
      stopper.join();
      EXPECT_TRUE(err.ok()) << err.message();
      auto res = busy.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "late");
      EXPECT_EQ(res->field("Connection"), "close");
      EXPECT_TRUE(busy.waitClosed());
      EXPECT_EQ(busy.unread(), "");
    } else {
      Error err = server->shutdown(Context::background().withTimeout(c.wait));
      EXPECT_TRUE(is(err, deadlineExceededError())) << err.message();
      EXPECT_TRUE(busy.waitClosed());
      EXPECT_EQ(busy.unread(), "");
      // The reply outlives the server; sending it must touch nothing freed.
      server.reset();
      reply.send();
    }
    EXPECT_FALSE(RawConn(addr).connected());
  }
}

TEST(HttpServerShutdown, ClosesAKeepAliveConnectionOnceItsReplyIsWritten) {
  // A reply framed for keep-alive before shutdown began is still being
  // written when it begins: once written, the connection has nothing left
  // to do and must close rather than wait for another request.
  if (testing::runningUnderWine()) {
    GTEST_SKIP() << "64 MiB through wine's loopback sockets takes longer than the 3 s shutdown deadline here";
  }
  constexpr size_t kBody = 64 << 20;  // far more than the socket buffers hold
  auto server = serve([](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/big") res.body.assign(kBody, 'x');
  });
  ASSERT_TRUE(server);
  const std::string addr = server->address();
  RawConn idle(addr);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());
  RawConn big(addr);
  ASSERT_TRUE(big.send(get("/big")));
  // A little of the reply is here: its write has begun, and waits on this
  // reader for the rest.
  ASSERT_TRUE(big.receive(1, 10000ms));

  // The deadline leaves room for a slow (sanitizer) reader: the connection
  // must close when the reply is written, long before it.
  Error err;
  std::thread stopper([&] { err = server->shutdown(Context::background().withTimeout(30s)); });
  EXPECT_TRUE(idle.waitClosed());  // shutdown is under way
  auto res = big.read(30000ms);
  const bool closed = big.waitClosed(2000ms);
  stopper.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), kBody);
  EXPECT_FALSE(res->hasField("Connection"));  // framed before shutdown, for keep-alive
  EXPECT_TRUE(closed);
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST(HttpServerDeferred, ReplyFinishedElsewhereKeepsItsFieldsAndTheConnection) {
  ReplyBox box;
  HttpServerOptions options;
  options.maxWorkers = 1;  // a deferred request must not keep the only worker
  auto server = serve(
      [&box](const HttpRequest& req, HttpResponse& res) {
        if (req.path != "/later") {
          res.body = "now";
          return;
        }
        res.status = 202;
        res.headers.set("X-Before", "1");
        res.body = "early";
        HttpDeferredReply reply = res.defer();
        // The response was handed over: this goes nowhere.
        res.headers.set("X-Too-Late", "1");
        res.body = "too late";
        box.put(reply);
        // This copy ends here; the one in the box keeps the request open.
      },
      options);
  ASSERT_TRUE(server);
  RawConn c(server->address());
  ASSERT_TRUE(c.send(get("/later")));
  HttpDeferredReply reply = box.take();
  ASSERT_TRUE(reply);

  // The worker is free while the reply is pending.
  RawConn other(server->address());
  ASSERT_TRUE(other.send(get("/now")));
  auto now = other.read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now");
  EXPECT_FALSE(c.read(50ms).has_value()) << "answered before the reply was sent";

  std::thread finisher([copy = reply]() mutable {
    copy.response().headers.add("X-After", "2");
    copy.response().body += " late";
    copy.send();
    copy.send();  // copies share one reply: nothing more goes out
  });
  finisher.join();
  reply.send();
  reply = HttpDeferredReply();

  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->field("X-Before"), "1");
  EXPECT_EQ(res->field("X-After"), "2");
  EXPECT_FALSE(res->hasField("X-Too-Late"));
  EXPECT_FALSE(res->hasField("Connection"));
  EXPECT_EQ(res->body, "early late");
  // Still kept alive, and the next request gets its own answer.
  ASSERT_TRUE(c.send(get("/now")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "now");
  EXPECT_EQ(c.unread(), "");
}

TEST(HttpServerDeferred, RequestWithoutAReplyLosesItsConnection) {
  ReplyBox box;
  auto server = serve([&box](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/drop-here") {
      HttpDeferredReply dropped = res.defer();
    } else if (req.path == "/drop-elsewhere") {
      box.put(res.defer());
    } else if (req.path == "/throw") {
      box.put(res.defer());
      throw std::runtime_error("handler failed after deferring");
    } else {
      res.body = "now";
    }
  });
  ASSERT_TRUE(server);
  struct Case {
    const char* path;
    bool boxed;  // the handler leaves a copy of the reply in the box
  };
  for (const Case c : {Case{"/drop-here", false}, Case{"/drop-elsewhere", true}, Case{"/throw", true}}) {
    SCOPED_TRACE(c.path);
    RawConn conn(server->address());
    ASSERT_TRUE(conn.send(get(c.path)));
    HttpDeferredReply kept;
    if (c.boxed) {
      kept = box.take();
      ASSERT_TRUE(kept);
    }
    if (std::string_view(c.path) == "/drop-elsewhere") {
      std::thread([r = std::move(kept)]() mutable { r = HttpDeferredReply(); }).join();
    }
    EXPECT_TRUE(conn.waitClosed());
    EXPECT_EQ(conn.unread(), "");
    if (kept) {
      // The request already failed; a send now finds nobody to answer.
      kept.response().body = "must not be sent";
      kept.send();
    }
    // The server goes on serving.
    RawConn next(server->address());
    ASSERT_TRUE(next.send(get("/now")));
    auto res = next.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "now");
  }
}

TEST(HttpServerDeferred, ReplyAfterTheWriteTimeoutIsDropped) {
  ReplyBox box;
  HttpServerOptions options;
  options.writeTimeout = 200ms;
  auto server = serve(
      [&box](const HttpRequest& req, HttpResponse& res) {
        if (req.path == "/later") {
          box.put(res.defer());
        } else {
          res.body = "now";
        }
      },
      options);
  ASSERT_TRUE(server);
  RawConn c(server->address());
  ASSERT_TRUE(c.send(get("/later")));
  HttpDeferredReply reply = box.take();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(c.waitClosed(10000ms));
  EXPECT_EQ(c.unread(), "");

  reply.response().body = "too late";
  std::thread([r = reply]() mutable { r.send(); }).join();

  RawConn next(server->address());
  ASSERT_TRUE(next.send(get("/now")));
  auto res = next.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "now");
}

// runHandler on a thread of its own, so that a reply it never learns of
// fails the test instead of hanging it: nothing when it has not returned
// within `limit` (the thread is then left behind, touching only its own
// state).
std::optional<std::optional<HttpResponse>> runHandlerBounded(HttpHandler handler,
                                                             std::chrono::milliseconds limit = 10000ms) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::optional<HttpResponse>> out;
  };
  auto slot = std::make_shared<Slot>();
  std::thread runner([slot, handler = std::move(handler)] {
    std::optional<HttpResponse> got = runHandler(handler, HttpRequest{});
    std::lock_guard lock(slot->mu);
    slot->out.emplace(std::move(got));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->out.has_value(); })) {
    runner.detach();
    return std::nullopt;
  }
  lock.unlock();
  runner.join();
  return std::move(slot->out);
}

TEST(HttpDeferredReply, RunHandlerWaitsForTheReply) {
  // Finishing threads hold nothing but the reply: detached, they cannot
  // outlive anything they use.
  struct Case {
    const char* name;
    HttpHandler handler;
    std::optional<std::string> body;  // nothing: no reply
  };
  const Case cases[] = {
      {"not deferred", [](const HttpRequest&, HttpResponse& res) { res.body = "direct"; }, "direct"},
      {"sent inside the handler",
       [](const HttpRequest&, HttpResponse& res) {
         res.body = "early";
         HttpDeferredReply r = res.defer();
         r.response().body += " inside";
         r.send();
       },
       "early inside"},
      {"sent later on another thread",
       [](const HttpRequest&, HttpResponse& res) {
         res.body = "early";
         std::thread([r = res.defer()]() mutable {
           std::this_thread::sleep_for(20ms);  // well after the handler returned
           r.response().body += " late";
           r.send();
         }).detach();
       },
       "early late"},
      {"dropped on another thread",
       [](const HttpRequest&, HttpResponse& res) {
         res.body = "early";
         std::thread([r = res.defer()]() mutable {
           std::this_thread::sleep_for(20ms);
           r = HttpDeferredReply();
         }).detach();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::optional<HttpResponse>> got = runHandlerBounded(c.handler);
    ASSERT_TRUE(got.has_value()) << "runHandler never returned";
    ASSERT_EQ(got->has_value(), c.body.has_value());
    if (*got) {
      EXPECT_EQ((*got)->body, *c.body);
    }
  }
}

TEST(HttpDeferredReply, DeferIsAllowedOncePerRequest) {
  // A second defer() throws; the first reply still answers.
  std::optional<HttpResponse> got = runHandler(
      [](const HttpRequest&, HttpResponse& res) {
        HttpDeferredReply first = res.defer();
        EXPECT_THROW(res.defer(), std::logic_error);
        EXPECT_TRUE(res.deferred());
        first.response().body = "first";
        first.send();
      },
      HttpRequest{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "first");

  // Nothing routes the reply of a response made by hand.
  HttpResponse bare;
  EXPECT_THROW(bare.defer(), std::logic_error);
  EXPECT_FALSE(bare.deferred());
}

TEST(HttpServerDeferred, StepPutOffToTheWorkersBurstRunsAfterTheHandler) {
  // The step alone sends the reply: were it never run, the request would
  // time out. A handler run outside a server has no burst.
  std::atomic<bool> handlerReturned{false};
  std::atomic<bool> stepSawReturn{false};
  HttpHandler handler = [&](const HttpRequest&, HttpResponse& res) {
    Burst* burst = res.burst();
    if (burst == nullptr) {
      res.body = "no burst";
      return;
    }
    burst->putOff(&handlerReturned, [&, r = res.defer()]() mutable {
      stepSawReturn = handlerReturned.load();
      r.response().body = "from the step";
      r.send();
    });
    handlerReturned = true;
  };
  auto server = HttpServer::listen("127.0.0.1", 0, {});
  ASSERT_TRUE(server.ok()) << server.error().message();
  (*server)->start(handler);
  RawConn c((*server)->address());
  for (int i = 0; i < 3; ++i) {
    handlerReturned = false;
    ASSERT_TRUE(c.send(get("/")));
    std::optional<RawConn::Response> r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "from the step");
    EXPECT_TRUE(stepSawReturn.load());
  }
  std::optional<std::optional<HttpResponse>> direct = runHandlerBounded(handler);
  ASSERT_TRUE(direct.has_value() && direct->has_value());
  EXPECT_EQ((*direct)->body, "no burst");
}

// The quick handler answers on the I/O thread: with the only worker held,
// its answers still come; what it declines reaches the workers untouched.
TEST(HttpServerQuick, AnswersWithoutAWorkerAndDeclinesUntouched) {
  Gate gate;
  std::atomic<int> quickCalls{0};
  // Steps put off to the I/O thread's burst, and those of them that ran on
  // the thread that ran the handler, after it returned.
  std::atomic<int> steps{0};
  std::atomic<int> stepsInPlace{0};
  const int stepKey = 0;
  HttpServerOptions options;
  options.maxWorkers = 1;
  auto server = HttpServer::listen("127.0.0.1", 0, options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  (*server)->start(
      [&gate](const HttpRequest& req, HttpResponse& res) {
        if (req.path == "/hold") {
          ASSERT_TRUE(gate.passThrough());
        }
        res.headers.set("X-Worker", "1");
        res.body = req.method + " " + req.path + " " + req.body + " burst=" + (res.burst() ? "yes" : "no");
      },
      nullptr,
      [&](const HttpRequest& req, HttpResponse& res) {
        ++quickCalls;
        if (req.path != "/quick") return false;
        res.status = 203;
        res.headers.set("X-Quick", "1");
        Burst* burst = res.burst();
        res.body = "quick " + req.body + " burst=" + (burst == nullptr ? "none" : burst->stepsMayWait() ? "waits" : "never waits");
        if (burst != nullptr) {
          auto returned = std::make_shared<std::atomic<bool>>(false);
          burst->putOff(&stepKey, [&, returned, thread = std::this_thread::get_id()] {
            ++steps;
            if (returned->load() && std::this_thread::get_id() == thread) ++stepsInPlace;
          });
          // Runs before the step only if the step waits for the handler.
          returned->store(true);
        }
        return true;
      });

  RawConn holder((*server)->address());
  ASSERT_TRUE(holder.send(get("/hold")));
  ASSERT_TRUE(gate.waitArrived(1));

  // Two quick requests on one connection, the second with a body, while the
  // only worker is held.
  RawConn c((*server)->address());
  for (const std::string body : {"", "abc"}) {
    ASSERT_TRUE(c.send("POST /quick HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
    std::optional<RawConn::Response> r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 203);
    EXPECT_EQ(r->field("X-Quick"), "1");
    EXPECT_EQ(r->body, "quick " + body + " burst=never waits");
    EXPECT_FALSE(r->hasField("Connection"));
  }
  // Declined: it waits for the worker, then arrives as it was sent.
  ASSERT_TRUE(c.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_FALSE(c.read(100ms).has_value()) << "answered without the held worker";
  gate.open();
  for (RawConn* conn : {&holder, &c}) {
    std::optional<RawConn::Response> r = conn->read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->field("X-Worker"), "1");
    EXPECT_FALSE(r->hasField("X-Quick"));
  }
  EXPECT_EQ(quickCalls.load(), 4);
  ASSERT_TRUE(c.send(get("/quick")));
  std::optional<RawConn::Response> again = c.read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 203);
  EXPECT_EQ(c.unread(), "");
  // Each request came alone, so each put-off step ran, in its own round
  // (the last one's perhaps just after its reply went out).
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       steps.load() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(steps.load(), 3);
  EXPECT_EQ(stepsInPlace.load(), 3);
}

TEST(HttpServerQuick, ThrowingLosesTheConnectionAndDeferringRepliesLater) {
  ReplyBox box;
  std::atomic<int> workerCalls{0};
  auto server = HttpServer::listen("127.0.0.1", 0, {});
  ASSERT_TRUE(server.ok()) << server.error().message();
  (*server)->start(
      [&workerCalls](const HttpRequest&, HttpResponse& res) {
        ++workerCalls;
        res.body = "worker";
      },
      nullptr,
      [&box](const HttpRequest& req, HttpResponse& res) -> bool {
        if (req.path == "/throw") throw std::runtime_error("quick handler failed");
        if (req.path == "/later" || req.path == "/later-false") {
          res.body = "deferred";
          box.put(res.defer());
          // Deferred is answered, whatever it says.
          return req.path == "/later";
        }
        return false;
      });

  RawConn thrower((*server)->address());
  ASSERT_TRUE(thrower.send(get("/throw")));
  EXPECT_TRUE(thrower.waitClosed());
  EXPECT_EQ(thrower.unread(), "");

  for (const char* path : {"/later", "/later-false"}) {
    SCOPED_TRACE(path);
    RawConn c((*server)->address());
    ASSERT_TRUE(c.send(get(path)));
    HttpDeferredReply reply = box.take();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(c.read(50ms).has_value()) << "answered before the reply was sent";
    std::thread([r = std::move(reply)]() mutable {
      r.response().body += " and sent";
      r.send();
    }).join();
    std::optional<RawConn::Response> res = c.read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "deferred and sent");
    ASSERT_TRUE(c.send(get("/other")));
    res = c.read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "worker");
  }
  EXPECT_EQ(workerCalls.load(), 2);

  // A deferred reply whose client hangs up: the request's context ends.
  std::promise<Context> seen;
  auto watcher = HttpServer::listen("127.0.0.1", 0, {});
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  HttpDeferredReply kept;
  (*watcher)->start([](const HttpRequest&, HttpResponse&) {}, nullptr,
                    [&seen, &kept](const HttpRequest& req, HttpResponse& res) {
                      kept = res.defer();
                      seen.set_value(req.context);
                      return true;
                    });
  std::future<Context> ctx = seen.get_future();
  {
    RawConn gone((*watcher)->address());
    ASSERT_TRUE(gone.send(get("/")));
    ASSERT_EQ(ctx.wait_for(5s), std::future_status::ready);
  }
  const Context requestCtx = ctx.get();
  EXPECT_TRUE(is(requestCtx.sleepFor(5s), canceledError()));
}

TEST(HttpServerQuick, PipelinedRequestsAnsweredOnTheIoThreadKeepTheirOrderAndItsStack) {
  // Replies answered on the I/O thread are sent where they are made; a
  // request already waiting behind one must not be served from inside that
  // send, or the thread's stack would grow with every pipelined request.
  constexpr int kRequests = 400;
  std::atomic<uintptr_t> lowest{UINTPTR_MAX};
  std::atomic<uintptr_t> highest{0};
  auto server = HttpServer::listen("127.0.0.1", 0, {});
  ASSERT_TRUE(server.ok()) << server.error().message();
  (*server)->start([](const HttpRequest&, HttpResponse& res) { res.status = 500; }, nullptr,
                   [&](const HttpRequest& req, HttpResponse& res) {
                     // The frame itself, wherever a sanitizer keeps locals.
                     const auto at = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
                     for (uintptr_t low = lowest; at < low && !lowest.compare_exchange_weak(low, at);) {
                     }
                     for (uintptr_t high = highest; at > high && !highest.compare_exchange_weak(high, at);) {
                     }
                     res.body = req.path.substr(1);
                     return true;
                   });
  RawConn c((*server)->address());
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += get("/" + std::to_string(i));
  ASSERT_TRUE(c.send(all));
  for (int i = 0; i < kRequests; ++i) {
    std::optional<RawConn::Response> r = c.read();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body, std::to_string(i));
  }
  // A few frames' worth, not one per request.
  EXPECT_LT(highest.load() - lowest.load(), 16u * 1024) << "the I/O thread's stack grew with the requests";
}

TEST(HttpServerLoad, ManyConnectionsAndConcurrentHandlers) {
  constexpr int kTogether = 32;
  Gate gate;
  std::atomic<int> waiting{0};
  auto server = serve([&](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/together") {
      // Each waits for all: only a pool that runs them at once gets through.
      if (++waiting == kTogether) gate.open();
      res.body = gate.passThrough(10000ms) ? "met" : "alone";
      return;
    }
    res.body = req.body;
  });
  ASSERT_TRUE(server);
  const std::string addr = server->address();

  {
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 300; ++i) {
      conns.push_back(std::make_unique<RawConn>(addr));
      ASSERT_TRUE(conns.back()->connected());
    }
    for (int i = 0; i < kTogether; ++i) ASSERT_TRUE(conns[i]->send(get("/together")));
    for (size_t i = kTogether; i < conns.size(); ++i) {
      const std::string body = std::to_string(i);
      ASSERT_TRUE(conns[i]->send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      auto res = conns[i]->read(20000ms);
      ASSERT_TRUE(res) << i;
      EXPECT_EQ(res->body, i < kTogether ? "met" : std::to_string(i));
    }
  }

  constexpr int kThreads = 64;
  constexpr int kEach = 50;
  std::atomic<int> good{0};
  std::mutex failureMu;
  std::string firstFailure;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpClientRequest req;
        req.method = "POST";
        req.url = "http://" + addr + "/e";
        req.body = std::to_string(t) + "-" + std::to_string(i);
        auto res = httpRequest(Context::background(), req);
        if (res.ok() && res->status == 200 && res->body == req.body) {
          ++good;
          continue;
        }
        std::lock_guard<std::mutex> lock(failureMu);
        if (firstFailure.empty()) {
          firstFailure = req.body + ": " + (res.ok() ? "status " + std::to_string(res->status) : res.error().message());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach) << firstFailure;
}

TEST(HttpServerLoad, SequentialRequestsReuseIdleWorkers) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto server = serve([&](const HttpRequest&, HttpResponse&) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  });
  ASSERT_TRUE(server);
  RawConn c(server->address());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.read());
  }
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), 5u);  // a thread per request would give 50
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace korvo
