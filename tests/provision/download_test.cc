/*
 * Runs the verified download against real local sockets and checks the returned error together
 * with what is left on disk. The fixture's server answers by path from a State that its handler
 * and the test share under one mutex. A request carries the digest of the body a test expects, so
 * serving the same or another body decides whether verification succeeds. Replies without a
 * declared length come from a separate raw server. After a failure, no partial file may remain,
 * and a file that was already in place must be kept.
 */
#include "provision/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/http.h"
#include "platform/test_util.h"
#include "provision/file_stream.h"
#include "provision_fixtures.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::filesEndingWith;
using testing::modeOf;
using testing::readAll;
using testing::TempDir;
using testing::writeText;

std::string hexSha(std::string_view bytes) { return hexEncode(sha256(bytes)); }

// Without the i / 251 term the text would repeat every 26 bytes, and a block misplaced by a
// multiple of 26 would go unnoticed. With it, index 251 gives (1757 + 1) % 26 = 16, a q instead of
// a p, and the text repeats after 26 * 251 = 6526 bytes.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The expected digest is the well-known SHA-256 test value for "abc", so the result is checked
// against something other than hexSha, which uses the project's own hash.
TEST(FileHash, StreamsTheFileThroughSha256) {
  TempDir dir;
  writeText(dir.file("abc"), "abc");
  Result<std::string> h = fileHash(dir.file("abc"));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Result<std::string> missing = fileHash(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  // The error has to name the path, so that a caller can tell which file could not be read.
  EXPECT_NE(missing.error().message().find(dir.file("missing")), std::string::npos);
}

// A local server whose /file body the test sets; counts requests and keeps
// the last User-Agent.
class DownloadTest : public ::testing::Test {
 protected:
  // mu guards the other fields, which the handler and the test both read and write. cv announces a
  // new request as well as the release of /block.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string body;
    int requests = 0;
    std::string userAgent;
    bool released = false;
  };

  void SetUp() override {
    // Port 0 lets the system choose a free port, which url() reads back through address().
    // Parallel runs therefore do not compete for one number.
    auto server = HttpServer::listen("127.0.0.1", 0, {});
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    // The handler holds its own shared_ptr and not the fixture, so the state lives as long as the
    // handler does.
    auto state = state_;
    server_->start([state](const HttpRequest& req, HttpResponse& res) {
      // Held for the whole reply, so requests are answered one at a time. Only the wait in /block
      // gives it up, which lets the test take the lock meanwhile.
      std::unique_lock lock(state->mu);
      ++state->requests;
      state->userAgent = req.headers.get("User-Agent");
      state->cv.notify_all();
      if (req.path == "/file") {
        res.body = state->body;
      } else if (req.path == "/redirect") {
        res.status = 302;
        res.headers.set("Location", "/file");
      } else if (req.path == "/block") {
        // The predicate keeps the wait going through wake-ups meant for others, such as the
        // notify_all above. The time limit ends it even if released is never set.
        state->cv.wait_for(lock, 20s, [&] { return state->released; });
      } else {
        writeNotFound(res);
      }
    });
  }

  // Releasing comes before shutdown: a handler still waiting in /block could otherwise outlast the
  // 10 s allowed for it, since its own wait lasts up to 20 s.
  void TearDown() override {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
    // TearDown also runs after a failed SetUp, when there may be no server.
    if (server_) {
      EXPECT_TRUE(server_->shutdown(Context::background().withTimeout(10s)).ok());
    }
  }

  void serve(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->body = std::move(body);
  }
  int requests() {
    std::lock_guard lock(state_->mu);
    return state_->requests;
  }
  std::string url(const std::string& path) const { return "http://" + server_->address() + path; }

  // The digest is that of the body argument, not of what the server sends, so passing a different
  // text sets up a mismatch. The target lies two folders deep, and download() has to create those
  // folders itself.
  DownloadRequest request(const std::string& path, const std::string& body, uint64_t maxBytes = 1 << 20) {
    DownloadRequest req;
    req.userAgent = downloadUserAgent("0.2.1");
    req.url = url(path);
    req.path = dir_.file("downloads/sub/file.bin");
    req.sha256 = hexSha(body);
    req.maxBytes = maxBytes;
    return req;
  }

  // The final path and the partial file after a failure.
  void expectNothingPlaced(const DownloadRequest& req) {
    EXPECT_FALSE(fs::exists(req.path));
    EXPECT_EQ(filesEndingWith(dir_.path(), ".partial"), std::vector<std::string>{});
  }

  TempDir dir_;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(DownloadTest, PlacesAVerifiedFile) {
  const std::string body = patterned(300000);
  serve(body);
  DownloadRequest req = request("/file", body);
  ASSERT_TRUE(download(Context::background(), req).ok());
  EXPECT_EQ(readAll(req.path), body);
#ifndef _WIN32  // Windows files have ACLs (the profile's), not permission bits
  EXPECT_EQ(modeOf(req.path), 0600u);
  EXPECT_EQ(modeOf(dir_.file("downloads/sub")), 0700u);
#endif
  EXPECT_EQ(filesEndingWith(dir_.path(), ".partial"), std::vector<std::string>{});
  // The handler writes userAgent under this mutex, so it is read under it too.
  std::lock_guard lock(state_->mu);
  EXPECT_EQ(state_->userAgent, "KorvoCommander/0.2.1");
}

TEST_F(DownloadTest, FollowsRedirects) {
  const std::string body = patterned(1000);
  serve(body);
  DownloadRequest req = request("/redirect", body);
  ASSERT_TRUE(download(Context::background(), req).ok());
  EXPECT_EQ(readAll(req.path), body);
  // The handler counts before it looks at the path, so the redirect and the file it leads to make
  // two.
  EXPECT_EQ(requests(), 2);
}

// An existing file is judged by its digest: a match costs no request, and a mismatch costs exactly
// one.
TEST_F(DownloadTest, AnIntactFileIsNotFetchedAgainAndAWrongOneIsReplaced) {
  const std::string body = patterned(5000);
  serve(body);
  DownloadRequest req = request("/file", body);
  writeText(req.path, body);
  ASSERT_TRUE(download(Context::background(), req).ok());
  EXPECT_EQ(requests(), 0);

  writeText(req.path, "an older, different file");
  ASSERT_TRUE(download(Context::background(), req).ok());
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(readAll(req.path), body);
}

TEST_F(DownloadTest, DigestMismatchPlacesNothing) {
  serve("tampered body");
  for (const bool oldFilePresent : {false, true}) {
    SCOPED_TRACE(oldFilePresent ? "with an old file" : "without a file");
    DownloadRequest req = request("/file", "the expected body");
    if (oldFilePresent) writeText(req.path, "old");
    Error err = download(Context::background(), req);
    EXPECT_EQ(err.message(), "SHA-256 校验失败，已拒绝运行下载文件");
    EXPECT_EQ(filesEndingWith(dir_.path(), ".partial"), std::vector<std::string>{});
    if (oldFilePresent) {
      // The old file does not match the digest either, yet it must survive, so it may be replaced
      // only once the new bytes have been verified.
      EXPECT_EQ(readAll(req.path), "old");
      fs::remove(req.path);
    } else {
      EXPECT_FALSE(fs::exists(req.path));
    }
  }
}

TEST_F(DownloadTest, SizeLimitWithAndWithoutDeclaredLength) {
  // The limit itself passes and one byte more fails. The message depends on whether the server
  // declared a length.
  constexpr uint64_t kLimit = 100000;
  struct Case {
    const char* name;
    bool declared;
    size_t size;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"declared, one byte over", true, kLimit + 1, "download exceeds expected size limit"},
      {"declared, at the limit", true, kLimit, nullptr},
      {"undeclared, one byte over", false, kLimit + 1, "download exceeds size limit"},
      {"undeclared, at the limit", false, kLimit, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = patterned(c.size);
    // Declared outside the branch so that the raw server is still alive while download() runs.
    std::unique_ptr<testing::RawHttpServer> raw;
    DownloadRequest req = request("/file", body, kLimit);
    if (c.declared) {
      serve(body);
    } else {
      // With no Content-Length, the end of the connection marks the end of the body, so the client
      // cannot know the size in advance and has to count.
      raw = std::make_unique<testing::RawHttpServer>("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
      req.url = raw->url("/file");
    }
    Error err = download(Context::background(), req);
    if (c.error == nullptr) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(readAll(req.path), body);
      fs::remove(req.path);
    } else {
      EXPECT_EQ(err.message(), c.error);
      expectNothingPlaced(req);
    }
    if (raw) {
      // A single request also shows that exceeding the limit does not lead to another attempt.
      EXPECT_EQ(raw->requests(), 1);
    }
  }
}

TEST_F(DownloadTest, HttpAndTransportFailures) {
  DownloadRequest notFound = request("/nothing-here", "x");
  EXPECT_EQ(download(Context::background(), notFound).message(), "下载失败，HTTP 404：" + notFound.url);
  expectNothingPlaced(notFound);

  // The server is destroyed at the end of the inner block, which leaves an address that was valid
  // a moment ago and now has no listener.
  std::string closedUrl;
  {
    auto other = HttpServer::listen("127.0.0.1", 0, {});
    ASSERT_TRUE(other.ok());
    closedUrl = "http://" + (*other)->address() + "/file";
  }
  DownloadRequest refused = request("/file", "x");
  refused.url = closedUrl;
  Error err = download(Context::background(), refused);
  EXPECT_TRUE(err.message().starts_with("下载失败：")) << err.message();
  // The prefixed message wraps the transport's own error, which must stay reachable as the cause.
  ASSERT_NE(err.cause(), nullptr);
  expectNothingPlaced(refused);
}

TEST_F(DownloadTest, CancelledBeforeTheResponse) {
  DownloadRequest req = request("/block", "x");
  const Context ctx = Context::background().withCancel();
  // Waits until the handler has counted the request, so the cancel falls after its arrival. No
  // response can come first, because /block answers only once it is released or its wait runs out.
  std::thread canceller([&] {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, 20s, [&] { return state_->requests > 0; });
    lock.unlock();
    ctx.cancel();
  });
  Error err = download(ctx, req);
  // A std::thread that is destroyed while still joinable ends the whole process.
  canceller.join();
  EXPECT_TRUE(err.message().starts_with("下载失败：")) << err.message();
  EXPECT_TRUE(is(err, canceledError()));
  expectNothingPlaced(req);
}

TEST_F(DownloadTest, CancelledDuringTheTransfer) {
  const std::string body = patterned(8 << 20);
  serve(body);
  DownloadRequest req = request("/file", body, 16 << 20);
  const Context ctx = Context::background().withCancel();
  int64_t seen = 0;
  // The first report cancels the transfer from inside the callback. The 8 MiB body is meant to be
  // large enough for that report to come before the end, and the 16 MiB limit keeps the size check
  // out of the way.
  req.onProgress = [&](int64_t received, int64_t) {
    seen = received;
    ctx.cancel();
  };
  Error err = download(ctx, req);
  EXPECT_TRUE(is(err, canceledError())) << err.message();
  // A failure of the copy is not a failure to reach the server.
  EXPECT_FALSE(err.message().starts_with("下载失败")) << err.message();
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, static_cast<int64_t>(body.size()));
  expectNothingPlaced(req);
}

// The size of the runtime archive: streamed to disk with a percentage the
// caller can show.
TEST_F(DownloadTest, LargeDownloadReportsProgress) {
  const std::string body = patterned(55 << 20);
  serve(body);
  DownloadRequest req = request("/file", body, kNodeArchiveMaxBytes);
  std::vector<std::pair<int64_t, int64_t>> reports;
  req.onProgress = [&](int64_t received, int64_t total) { reports.emplace_back(received, total); };
  const auto start = Clock::now();
  Error err = download(Context::background(), req);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(fileHash(req.path).value(), req.sha256);

  ASSERT_FALSE(reports.empty());
  // Whole percentages from 0 to 100 make at most 101 reports. The loop below also requires
  // received to grow each time, so no value is reported twice.
  EXPECT_LE(reports.size(), 101u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, static_cast<int64_t>(body.size()));
    if (i > 0) {
      EXPECT_GT(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.back().first, static_cast<int64_t>(body.size()));
  // Printed for information only. No check depends on the speed, so a slow machine does not fail
  // the test.
  std::printf("[ figures  ] 55 MiB from the local server in %.2f s (%.0f MiB/s)\n", seconds, 55 / seconds);
}

}  // namespace
}  // namespace korvo
