// Watches on a server's I/O loop, over real pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/io_loop.h"
#include "base/mutex.h"
#include "support/started_server.h"

namespace korvo {
namespace {

using korvo::testing::startedServer;
using namespace std::chrono_literals;

// Both ends of a pipe, closed by the destructor unless closed before.
class TestPipe {
 public:
  TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~TestPipe() {
    closeWrite();
    if (read_ >= 0) ::close(read_);
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  bool ok() const { return read_ >= 0; }
  int readFd() const { return read_; }
  void closeWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what is left until the end of the stream, waiting for readiness:
  // a watch leaves the descriptor non-blocking.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return out + "<poll timed out>";
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// What a watch reported, and any callback that ran where it must not.
class Recorder {
 public:
  explicit Recorder(IoLoop loop) : loop_(std::move(loop)) {}

  IoLoop::OnData onData() {
    return [this](std::string_view chunk) {
      bool keep = true;
      std::function<void()> hook;
      {
        MutexLock lock(&mu_);
        if (!loop_.inLoopThread()) wrongThread_ = true;
        if (sealed_) lateCallbacks_++;
        data_.append(chunk);
        ++chunks_;
        hook = onChunk_;
      }
      cv_.notifyAll();
      if (hook) hook();
      return keep;
    };
  }
  IoLoop::OnEnd onEnd() {
    return [this](const Error& err) {
      {
        MutexLock lock(&mu_);
        if (!loop_.inLoopThread()) wrongThread_ = true;
        if (sealed_) lateCallbacks_++;
        ends_.push_back(err);
      }
      cv_.notifyAll();
    };
  }
  // Runs after each chunk is recorded, on the loop's thread.
  void setOnChunk(std::function<void()> hook) {
    MutexLock lock(&mu_);
    onChunk_ = std::move(hook);
  }
  // From now on no callback may run.
  void seal() {
    MutexLock lock(&mu_);
    sealed_ = true;
  }
  bool waitBytes(size_t n) {
    MutexLock lock(&mu_);
    const auto until = Clock::now() + 20s;
    while (data_.size() < n) {
      if (!cv_.waitUntil(&mu_, until) && data_.size() < n) return false;
    }
    return true;
  }
  bool waitEnd() {
    MutexLock lock(&mu_);
    const auto until = Clock::now() + 20s;
    while (ends_.empty()) {
      if (!cv_.waitUntil(&mu_, until) && ends_.empty()) return false;
    }
    return true;
  }
  std::string data() const {
    MutexLock lock(&mu_);
    return data_;
  }
  size_t chunks() const {
    MutexLock lock(&mu_);
    return chunks_;
  }
  std::vector<Error> ends() const {
    MutexLock lock(&mu_);
    return ends_;
  }
  int lateCallbacks() const {
    MutexLock lock(&mu_);
    return lateCallbacks_;
  }
  bool wrongThread() const {
    MutexLock lock(&mu_);
    return wrongThread_;
  }

 private:
  const IoLoop loop_;
  mutable Mutex mu_;
  CondVar cv_;
  std::string data_ GUARDED_BY(mu_);
  size_t chunks_ GUARDED_BY(mu_) = 0;
  std::vector<Error> ends_ GUARDED_BY(mu_);
  std::function<void()> onChunk_ GUARDED_BY(mu_);
  bool sealed_ GUARDED_BY(mu_) = false;
  int lateCallbacks_ GUARDED_BY(mu_) = 0;
  bool wrongThread_ GUARDED_BY(mu_) = false;
};

// Bytes that show reordering, loss and repetition: a counter in text.
std::string pattern(size_t n) {
  std::string out;
  out.reserve(n + 16);
  for (size_t i = 0; out.size() < n; ++i) out += std::to_string(i) + ",";
  out.resize(n);
  return out;
}

bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A started server watching the reading end of a pipe, with what it
// reports recorded.
class WatchedPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    server = startedServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(pipe.ok());
    rec.emplace(server->loop());
    Result<IoReadWatch> started = server->loop().watchRead(pipe.readFd(), rec->onData(), rec->onEnd());
    ASSERT_TRUE(started.ok()) << started.error().message();
    watch = std::move(started).value();
  }

  std::unique_ptr<HttpServer> server;
  TestPipe pipe;
  std::optional<Recorder> rec;  // made once the server's loop exists
  IoReadWatch watch;
};

TEST_F(WatchedPipe, DeliversLargeWritesInOrderAndTheEndOnce) {

  // One write far larger than the pipe and the watch's chunk, then small
  // ones, then the end.
  const std::string big = pattern(5 << 20);
  std::thread writer([&] {
    pipe.writeAll(big);
    for (int i = 0; i < 100; ++i) pipe.writeAll("x" + std::to_string(i) + "\n");
    pipe.closeWrite();
  });
  ASSERT_TRUE(rec->waitEnd());
  writer.join();
  std::string want = big;
  for (int i = 0; i < 100; ++i) want += "x" + std::to_string(i) + "\n";
  EXPECT_EQ(rec->data().size(), want.size());
  EXPECT_TRUE(rec->data() == want);
  EXPECT_GT(rec->chunks(), 1u);
  EXPECT_FALSE(rec->wrongThread());

  // A stop after the end has nothing to do, and the end came once.
  watch.stop();
  ASSERT_EQ(rec->ends().size(), 1u);
  EXPECT_TRUE(rec->ends()[0].ok()) << rec->ends()[0].message();
  EXPECT_TRUE(fdOpen(pipe.readFd()));  // released, never closed
}

// Bytes and the end that both arrive while the loop is busy make a single
// readiness edge: the end is seen only because the read after the one that
// took the bytes is tried at once, short as that one was.
TEST(IoLoopWatch, AnEndThatCameWithTheLastBytesIsReported) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::unique_ptr<HttpServer> server = startedServer([&](const HttpRequest&, HttpResponse& res) {
    entered.set_value();
    released.wait();  // holds the loop's thread
    res.body = "held";
    return true;
  });
  ASSERT_NE(server, nullptr);
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  Recorder rec(server->loop());
  Result<IoReadWatch> watch = server->loop().watchRead(pipe.readFd(), rec.onData(), rec.onEnd());
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  ASSERT_TRUE(pipe.writeAll("first "));
  ASSERT_TRUE(rec.waitBytes(6));  // the watch now waits for readiness

  std::thread client([&] {
    HttpClientRequest req;
    req.url = "http://" + server->address() + "/";
    Result<HttpClientResponse> r = httpRequest(Context::background().withTimeout(10s), req);
    EXPECT_TRUE(r.ok() && r->body == "held");
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(pipe.writeAll("last words\n"));
  pipe.closeWrite();
  release.set_value();
  client.join();

  ASSERT_TRUE(rec.waitEnd());
  EXPECT_EQ(rec.data(), "first last words\n");
  ASSERT_EQ(rec.ends().size(), 1u);
  EXPECT_TRUE(rec.ends()[0].ok()) << rec.ends()[0].message();
}

TEST_F(WatchedPipe, StopFromAnotherThreadWhileDataFlowsLosesNoByte) {

  const std::string all = pattern(8 << 20);
  std::thread writer([&] {
    for (size_t at = 0; at < all.size(); at += 4096) pipe.writeAll(std::string_view(all).substr(at, 4096));
    pipe.closeWrite();
  });
  ASSERT_TRUE(rec->waitBytes(256 * 1024));
  watch.stop();
  rec->seal();
  // The rest is still in the pipe, whose descriptor the watch left open:
  // what the watch took and what is left make the whole stream.
  const std::string rest = pipe.drain();
  writer.join();
  EXPECT_EQ(rec->data().size() + rest.size(), all.size());
  EXPECT_TRUE(rec->data() + rest == all);
  EXPECT_EQ(rec->lateCallbacks(), 0);
  EXPECT_TRUE(rec->ends().empty());  // a stop reports no end
  EXPECT_FALSE(rec->wrongThread());
}

TEST(IoLoopWatch, StopOnTheLoopsThreadActsAtOnce) {
  // From the watch's own callback (the handle destroyed there), and from a
  // quick handler of the same server, which runs on the loop's thread too.
  struct Case {
    const char* name;
    bool fromQuickHandler;
  };
  for (const Case c : {Case{"own callback", false}, Case{"quick handler", true}}) {
    SCOPED_TRACE(c.name);
    std::optional<IoReadWatch> watch;  // touched on the loop's thread once it runs
    std::atomic<bool> quickRan{false};
    std::unique_ptr<HttpServer> server = startedServer([&](const HttpRequest&, HttpResponse& res) {
      watch.reset();
      quickRan = true;
      res.body = "stopped";
      return true;
    });
    ASSERT_NE(server, nullptr);
    TestPipe pipe;
    ASSERT_TRUE(pipe.ok());
    auto rec = std::make_unique<Recorder>(server->loop());
    if (!c.fromQuickHandler) {
      rec->setOnChunk([&] {
        // The end an interrupt asked for is not reported after a stop.
        watch->interrupt();
        watch.reset();
        rec->seal();  // nothing after the stop, not even an end
      });
    }
    Result<IoReadWatch> started = server->loop().watchRead(pipe.readFd(), rec->onData(), rec->onEnd());
    ASSERT_TRUE(started.ok()) << started.error().message();
    watch.emplace(std::move(started).value());
    ASSERT_TRUE(pipe.writeAll("first"));
    ASSERT_TRUE(rec->waitBytes(5));
    if (c.fromQuickHandler) {
      HttpClientRequest req;
      req.url = "http://" + server->address() + "/";
      Result<HttpClientResponse> r = httpRequest(Context::background().withTimeout(10s), req);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "stopped");
      ASSERT_TRUE(quickRan.load());
      rec->seal();
    }
    // Whatever comes now stays in the pipe.
    ASSERT_TRUE(pipe.writeAll("second"));
    pipe.closeWrite();
    EXPECT_EQ(pipe.drain(), "second");
    // The server's end has no watch left to end.
    ASSERT_TRUE(server->shutdown(Context::background().withTimeout(5s)).ok());
    EXPECT_EQ(rec->data(), "first");
    EXPECT_EQ(rec->lateCallbacks(), 0);
    EXPECT_TRUE(rec->ends().empty());
  }
}

TEST_F(WatchedPipe, InterruptEndsTheWatchAsTheEndOfTheStream) {
  // The writing end stays open throughout.
  ASSERT_TRUE(pipe.writeAll("before"));
  ASSERT_TRUE(rec->waitBytes(6));
  watch.interrupt();
  ASSERT_TRUE(rec->waitEnd());
  watch.interrupt();  // ended already: nothing more
  watch.stop();
  ASSERT_EQ(rec->ends().size(), 1u);
  EXPECT_TRUE(rec->ends()[0].ok()) << rec->ends()[0].message();
  EXPECT_EQ(rec->data(), "before");
  EXPECT_TRUE(fdOpen(pipe.readFd()));
}

TEST(IoLoopWatch, TheServersEndEndsEveryWatchOnceAndLeavesHandlesSafe) {
  struct Case {
    const char* name;
    bool destroyServer;  // else only shut it down
  };
  for (const Case c : {Case{"shutdown", false}, Case{"destroyed", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HttpServer> server = startedServer();
    ASSERT_NE(server, nullptr);
    const IoLoop loop = server->loop();
    constexpr int kWatches = 8;
    std::vector<std::unique_ptr<TestPipe>> pipes;
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<IoReadWatch> watches;
    for (int i = 0; i < kWatches; ++i) {
      pipes.push_back(std::make_unique<TestPipe>());
      ASSERT_TRUE(pipes.back()->ok());
      recs.push_back(std::make_unique<Recorder>(loop));
      Result<IoReadWatch> w = loop.watchRead(pipes.back()->readFd(), recs.back()->onData(), recs.back()->onEnd());
      ASSERT_TRUE(w.ok()) << w.error().message();
      watches.push_back(std::move(w).value());
    }
    // Half of them are being stopped from another thread while the server
    // ends: each is either stopped (no end) or ended once, and no stop hangs.
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kWatches; i += 2) watches[static_cast<size_t>(i)].stop();
    });
    go = true;
    if (c.destroyServer) {
      server.reset();
    } else {
      ASSERT_TRUE(server->shutdown(Context::background().withTimeout(5s)).ok());
    }
    stopper.join();
    for (int i = 0; i < kWatches; ++i) {
      SCOPED_TRACE(i);
      const std::vector<Error> ends = recs[static_cast<size_t>(i)]->ends();
      if (i % 2 == 1) {
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_TRUE(is(ends[0], ioLoopStoppedError())) << ends[0].message();
      } else {
        EXPECT_LE(ends.size(), 1u);
      }
      EXPECT_FALSE(recs[static_cast<size_t>(i)]->wrongThread());
      watches[static_cast<size_t>(i)].stop();  // the loop is gone: returns at once
      watches[static_cast<size_t>(i)].interrupt();
      EXPECT_TRUE(fdOpen(pipes[static_cast<size_t>(i)]->readFd()));
    }
    EXPECT_FALSE(loop.inLoopThread());
    TestPipe late;
    Result<IoReadWatch> refused = loop.watchRead(late.readFd(), [](std::string_view) { return true; }, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is(refused.error(), ioLoopStoppedError())) << refused.error().message();
  }
}

TEST(IoLoopWatch, RefusedWithoutARunningLoop) {
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto ignore = [](std::string_view) { return true; };
  Result<IoReadWatch> none = IoLoop().watchRead(pipe.readFd(), ignore, nullptr);
  EXPECT_FALSE(none.ok());
  Result<std::unique_ptr<HttpServer>> s = HttpServer::listen("127.0.0.1", 0, HttpServerOptions{});
  ASSERT_TRUE(s.ok()) << s.error().message();
  Result<IoReadWatch> notStarted = (*s)->loop().watchRead(pipe.readFd(), ignore, nullptr);
  ASSERT_FALSE(notStarted.ok());
  EXPECT_TRUE(is(notStarted.error(), ioLoopStoppedError())) << notStarted.error().message();
}

TEST(IoLoopWatch, RepliesFinishedByAChunkReachTheirClientsAlsoWhenTheCallbackThrows) {
  // A quick handler defers every reply; the watch's callback finishes the
  // one waiting with the chunk it read, and throws after finishing one.
  Mutex mu;
  CondVar cv;
  std::optional<HttpDeferredReply> waiting;
  std::unique_ptr<HttpServer> server = startedServer([&](const HttpRequest&, HttpResponse& res) {
    {
      MutexLock lock(&mu);
      waiting = res.defer();
    }
    cv.notifyAll();
    return true;
  });
  ASSERT_NE(server, nullptr);
  auto take = [&] {
    MutexLock lock(&mu);
    const auto until = Clock::now() + 10s;
    while (!waiting && cv.waitUntil(&mu, until)) {
    }
    std::optional<HttpDeferredReply> r = std::move(waiting);
    waiting.reset();
    return r;
  };
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  Recorder rec(server->loop());
  rec.setOnChunk([&] {
    std::optional<HttpDeferredReply> r = take();
    if (!r) return;
    r->response().body = "from the chunk";
    r->send();
    if (rec.data().find("throw") != std::string::npos) throw std::runtime_error("callback failed");
  });
  Result<IoReadWatch> watch = server->loop().watchRead(pipe.readFd(), rec.onData(), rec.onEnd());
  ASSERT_TRUE(watch.ok()) << watch.error().message();

  auto call = [&] {
    HttpClientRequest req;
    req.url = "http://" + server->address() + "/";
    return httpRequest(Context::background().withTimeout(10s), req);
  };
  for (const char* chunk : {"plain", "throw"}) {
    SCOPED_TRACE(chunk);
    std::thread writer([&] {
      // Written once the request waits for its reply.
      {
        MutexLock lock(&mu);
        const auto until = Clock::now() + 10s;
        while (!waiting && cv.waitUntil(&mu, until)) {
        }
      }
      pipe.writeAll(chunk);
    });
    Result<HttpClientResponse> r = call();
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "from the chunk");
  }
  ASSERT_TRUE(rec.waitEnd());
  ASSERT_EQ(rec.ends().size(), 1u);
  EXPECT_FALSE(rec.ends()[0].ok());

  // Replies finished elsewhere still go out afterwards.
  std::thread finisher([&] {
    std::optional<HttpDeferredReply> r = take();
    if (!r) return;
    r->response().body = "from a thread";
    r->send();
  });
  Result<HttpClientResponse> r = call();
  finisher.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "from a thread");
}

TEST(IoLoopWatch, FalseFromTheCallbackEndsTheWatchWithoutAnEnd) {
  std::unique_ptr<HttpServer> server = startedServer();
  ASSERT_NE(server, nullptr);
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  Mutex mu;
  std::string seen;
  CondVar cv;
  int ends = 0;
  Result<IoReadWatch> watch = server->loop().watchRead(
      pipe.readFd(),
      [&](std::string_view chunk) {
        {
          MutexLock lock(&mu);
          seen.append(chunk);
        }
        cv.notifyAll();
        return false;
      },
      [&](const Error&) {
        MutexLock lock(&mu);
        ++ends;
      });
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  ASSERT_TRUE(pipe.writeAll("only"));
  {
    MutexLock lock(&mu);
    const auto until = Clock::now() + 10s;
    while (seen.empty() && cv.waitUntil(&mu, until)) {
    }
    ASSERT_EQ(seen, "only");
  }
  ASSERT_TRUE(pipe.writeAll("rest"));
  pipe.closeWrite();
  EXPECT_EQ(pipe.drain(), "rest");
  watch->stop();
  MutexLock lock(&mu);
  EXPECT_EQ(seen, "only");
  EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace korvo
