#include "engine/engine_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "base/burst.h"
#include "base/http.h"
#include "engine/fake_engine_launcher.h"
#include "platform/child_process.h"
#include "support/started_server.h"

namespace korvo {
namespace {

using korvo::testing::FakeEngineOptions;
using korvo::testing::launchFake;
using korvo::testing::LogSink;
using korvo::testing::startedServer;
using namespace std::chrono_literals;

std::shared_ptr<Engine> mustLaunch(const FakeEngineOptions& o, LogSink* log = nullptr) {
  Result<std::shared_ptr<Engine>> e = launchFake(o, log);
  EXPECT_TRUE(e.ok()) << e.error().message();
  return e.ok() ? *e : nullptr;
}

// Engines given a loop read their output on it (Windows keeps the thread).
constexpr bool kLoopReads = !std::string_view(kBuildPlatform).starts_with("windows");

// Who reads the engine's standard output: a thread of its own, or a running
// HTTP server's I/O loop (POSIX; on Windows both read on the thread).
enum class Reader { kThread, kLoop };

std::string readerName(const ::testing::TestParamInfo<Reader>& info) {
  return info.param == Reader::kThread ? "Thread" : "Loop";
}

// The tests of this fixture run once with each reader. Engines launched here
// must go before the fixture, as they do at the end of a test's body.
class EngineReaderTest : public ::testing::TestWithParam<Reader> {
 protected:
  void SetUp() override {
    if (GetParam() == Reader::kLoop) {
      server_ = startedServer();
      ASSERT_NE(server_, nullptr);
    }
  }

  IoLoop loop() const { return server_ ? server_->loop() : IoLoop(); }
  Result<std::shared_ptr<Engine>> launch(const FakeEngineOptions& o, LogSink* log = nullptr) {
    return launchFake(o, log, std::chrono::seconds(20), loop());
  }
  std::shared_ptr<Engine> mustLaunch(const FakeEngineOptions& o, LogSink* log = nullptr) {
    Result<std::shared_ptr<Engine>> e = launch(o, log);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? *e : nullptr;
  }

 private:
  std::unique_ptr<HttpServer> server_;
};

class EngineLaunch : public EngineReaderTest {};
class EngineCall : public EngineReaderTest {};
class EngineCallAsync : public EngineReaderTest {};
class EngineStop : public EngineReaderTest {};
INSTANTIATE_TEST_SUITE_P(Readers, EngineLaunch, ::testing::Values(Reader::kThread, Reader::kLoop), readerName);
INSTANTIATE_TEST_SUITE_P(Readers, EngineCall, ::testing::Values(Reader::kThread, Reader::kLoop), readerName);
INSTANTIATE_TEST_SUITE_P(Readers, EngineCallAsync, ::testing::Values(Reader::kThread, Reader::kLoop), readerName);
INSTANTIATE_TEST_SUITE_P(Readers, EngineStop, ::testing::Values(Reader::kThread, Reader::kLoop), readerName);

json::value args(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object call;
  json::object a;
  for (const auto& [k, v] : members) a[k] = v;
  call["name"] = "echo";
  call["arguments"] = std::move(a);
  return call;
}

json::value tool(std::string_view name, json::object a = {}) {
  json::object call;
  call["name"] = name;
  call["arguments"] = std::move(a);
  return call;
}

// Ends the engine: Stop() from the host, or a call that makes the process
// kill itself (that call fails with "local engine stopped").
void endEngine(Engine& e, bool byStop) {
  if (byStop) {
    e.Stop();
    return;
  }
  const json::value die = tool("die");
  Result<RPCResponse> r = e.Call(Context::background().withTimeout(60s), "tools/call", &die);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), engineStoppedError())) << r.error().message();
}

// The echo tool returns its arguments as the text of its one content item.
std::string echoedArguments(const RPCResponse& r) {
  Result<json::value> v = parseJson(r.result);
  if (!v.ok()) return "<bad result>";
  return std::string(v->at("content").at(0).at("text").as_string());
}

std::filesystem::path tempFile(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         (name + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// What CallAsync reported for each of a set of calls: how many times each
// callback ran, and the first run's result, time and thread. Must outlive
// the engine, whose end runs the callbacks still waiting.
class AsyncCalls {
 public:
  struct Outcome {
    int runs = 0;
    std::optional<Result<RPCResponse>> result;
    Clock::time_point at;
    std::thread::id thread;
  };

  explicit AsyncCalls(size_t n) : outcomes_(n) {}

  Engine::CallDone done(size_t i) {
    return [this, i](Result<RPCResponse> r) {
      std::lock_guard lock(mu_);
      Outcome& o = outcomes_[i];
      if (o.runs++ == 0) {
        o.result.emplace(std::move(r));
        o.at = Clock::now();
        o.thread = std::this_thread::get_id();
        ++finished_;
      }
      cv_.notify_all();
    };
  }
  // True once call i has reported, false when `limit` passed first.
  bool wait(size_t i, std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return outcomes_[i].runs > 0; });
  }
  // True once `n` of the calls have reported.
  bool waitCount(size_t n, std::chrono::milliseconds limit = 20000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_ >= n; });
  }
  Outcome get(size_t i) {
    std::lock_guard lock(mu_);
    return outcomes_[i];
  }
  // The error of call i, or a note that it has none.
  Error error(size_t i) {
    Outcome o = get(i);
    if (!o.result) return Error::make("no result");
    if (o.result->ok()) return Error::make("unexpected reply");
    return o.result->error();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
  size_t finished_ = 0;
};

TEST_P(EngineLaunch, HandshakeAndToolListSucceed) {
  // The fake refuses an initialize whose parameters differ from the host's
  // handshake, and a tools/list before notifications/initialized.
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Alive());
  ASSERT_EQ(e->tools().size(), 8u);
  EXPECT_EQ(e->tools()[0].at("name"), "read_file");
}

TEST_P(EngineLaunch, FailuresLeaveNoProcess) {
  struct Case {
    const char* name;
    FakeEngineOptions options;
    const char* error;
    const char* logged;  // an "error" log entry expected, or null
  };
  const Case cases[] = {
      {"empty tool list", {.mode = "no-tools"}, "engine advertised no tools", nullptr},
      {"initialize refused", {.mode = "init-error"}, "MCP initialization: unsupported client", nullptr},
      {"tool that is not an object", {.tools = R"([{"name":"read_file"}, 7])"}, "tools/list: a tool is a number",
       nullptr},
      {"first line over 64 MiB",
       {.mode = "huge-line"},
       "MCP initialization: local engine stopped",
       "Engine output stream: line longer than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path pidFile = tempFile("fake-engine-pid");
    FakeEngineOptions o = c.options;
    o.pidFile = pidFile.string();
    LogSink log;
    Result<std::shared_ptr<Engine>> e = launch(o, &log);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message().rfind(c.error, 0), 0u) << e.error().message();
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.waitFor("error", c.logged));
    }

    int64_t pid = 0;
    std::ifstream(pidFile) >> pid;
    std::filesystem::remove(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processRunning(pid));
  }
}

TEST_P(EngineLaunch, MissingProgramIsAnError) {
  Result<std::shared_ptr<Engine>> e = LaunchEngine(Context::background().withTimeout(5s), "/nonexistent/node",
                                                   "dist/index.js", "", nullptr, {}, "0.2.1", loop());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find("/nonexistent/node"), std::string::npos) << e.error().message();
}

TEST_P(EngineCall, RepliesInReverseOrderReachTheirCallers) {
  // The fake holds the first reply until the second request has arrived and
  // then answers the second first.
  std::shared_ptr<Engine> e = mustLaunch({.mode = "reverse", .group = 2});
  ASSERT_NE(e, nullptr);
  std::string got[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      const json::value p = args({{"caller", i}});
      Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &p);
      got[i] = r.ok() ? echoedArguments(*r) : r.error().message();
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(got[0], R"({"caller":0})");
  EXPECT_EQ(got[1], R"({"caller":1})");
}

TEST_P(EngineCall, ManyCallersWithLargeLinesEachGetTheirOwnReply) {
  // Lines far larger than a pipe's buffer make writers queue behind the
  // gate; a torn or interleaved line would leave a call unanswered or
  // answered with another caller's text. Replies come back shuffled by
  // groups, together with log notifications, stray replies and requests.
  std::shared_ptr<Engine> e = mustLaunch({.mode = "reverse,logs,stray", .group = 5, .holdMs = 20});
  ASSERT_NE(e, nullptr);
  constexpr int kThreads = 12;
  constexpr int kCalls = 10;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const size_t size = (i % 3 == 0) ? 300 * 1024 : 100;
        const std::string fill(size, static_cast<char>('a' + t));
        const json::value p = args({{"t", t}, {"i", i}, {"fill", json::string(fill)}});
        Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &p);
        const std::string want = compactJson(p.at("arguments"));
        if (!r.ok() || echoedArguments(*r) != want) {
          failures[t] = r.ok() ? "wrong reply" : r.error().message();
          return;
        }
        ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST_P(EngineCall, NotificationsQueuedBehindOtherWritesComplete) {
  // Notifications that find the gate taken go out with another sender's
  // batch and must still learn that their line was written.
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  std::atomic<int> notified{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if ((t + i) % 2 == 0) {
          if (e->Notify("notifications/cancelled").ok()) ++notified;
        } else {
          const json::value p = args({{"fill", json::string(std::string(100 * 1024, 'n'))}});
          if (e->Call(Context::background().withTimeout(20s), "tools/call", &p).ok()) ++answered;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(notified.load(), 80);
  EXPECT_EQ(answered.load(), 80);
}

TEST_P(EngineCall, DuplicateStrayAndLateRepliesAreIgnored) {
  std::shared_ptr<Engine> e = mustLaunch({.mode = "duplicate,stray,logs"});
  ASSERT_NE(e, nullptr);
  // A reply that arrives after its caller gave up goes nowhere.
  const json::value slow = tool("sleep", {{"ms", 300}});
  Result<RPCResponse> late = e->Call(Context::background().withTimeout(50ms), "tools/call", &slow);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(is(late.error(), deadlineExceededError()));
  for (int i = 0; i < 5; ++i) {
    const json::value p = args({{"i", i}});
    Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &p);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(echoedArguments(*r), compactJson(p.at("arguments")));
  }
  std::this_thread::sleep_for(400ms);  // the slow reply has now come and gone
  const json::value p = args({{"after", true}});
  Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(echoedArguments(*r), R"({"after":true})");
}

TEST_P(EngineCall, OnlyAReplyIdThatIsExactlyOursCompletesTheCall) {
  const struct {
    const char* mode;
    bool completes;
  } cases[] = {
      {"numeric", false},   // 7 for "korvo-7"
      {"paddedid", false},  // "korvo-07"
      {"casedid", false},   // "Korvo-7"
      {"escapedid", true},  // "korvo\u002d7" is "korvo-7"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::shared_ptr<Engine> e = mustLaunch({.mode = c.mode});
    ASSERT_NE(e, nullptr);
    const json::value p = args({{"mode", c.mode}});
    Result<RPCResponse> r = e->Call(Context::background().withTimeout(300ms), "tools/call", &p);
    if (c.completes) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(echoedArguments(*r), compactJson(p.at("arguments")));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is(r.error(), deadlineExceededError())) << r.error().message();
    }
    EXPECT_TRUE(e->Alive());
  }
}

TEST_P(EngineCall, ErrorReplyIsAResponseWithItsRawBytes) {
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  const json::value p = tool("fail");
  Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &p);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->error.has_value());
  EXPECT_EQ(r->error->code, -32603);
  EXPECT_EQ(r->error->message, "boom");
  EXPECT_EQ(r->rawError, R"({"code": -32603, "message":"boom", "data": {"detail": 1.50}})");
}

TEST_P(EngineCallAsync, ConcurrentCallsEachGetTheirOwnReplyExactlyOnce) {
  // Every reply comes twice, shuffled by groups among stray lines; large
  // lines make senders queue behind the gate and go out in batches with
  // the synchronous calls mixed in.
  constexpr int kThreads = 6;
  constexpr int kCalls = 24;
  AsyncCalls calls(kThreads * kCalls);
  std::shared_ptr<Engine> e = mustLaunch({.mode = "reverse,duplicate,stray,logs", .group = 5, .holdMs = 20});
  ASSERT_NE(e, nullptr);
  std::vector<std::string> want(kThreads * kCalls);
  std::vector<char> async(kThreads * kCalls, 0);  // not vector<bool>: threads set their own elements
  std::atomic<int> syncGood{0};
  std::vector<std::string> syncFailures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const size_t k = static_cast<size_t>(t * kCalls + i);
        const size_t size = (i % 5 == 0) ? 200 * 1024 : 50;
        const std::string fill(size, static_cast<char>('a' + t));
        const json::value p = args({{"t", t}, {"i", i}, {"fill", json::string(fill)}});
        want[k] = compactJson(p.at("arguments"));
        if (i % 4 == 3) {
          Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &p);
          if (r.ok() && echoedArguments(*r) == want[k]) {
            ++syncGood;
          } else {
            syncFailures[t] = r.ok() ? "wrong reply" : r.error().message();
          }
          continue;
        }
        async[k] = 1;
        e->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &p, calls.done(k));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(calls.waitCount(static_cast<size_t>(std::count(async.begin(), async.end(), 1))));
  // This reply comes after every line the engine wrote before it, duplicates
  // included: a callback run twice has run by now.
  const json::value last = args({{"last", true}});
  ASSERT_TRUE(e->Call(Context::background().withTimeout(20s), "tools/call", &last).ok());

  EXPECT_EQ(syncGood.load(), kThreads * kCalls / 4);
  for (const std::string& f : syncFailures) EXPECT_EQ(f, "");
  for (size_t k = 0; k < async.size(); ++k) {
    if (!async[k]) continue;
    SCOPED_TRACE(k);
    AsyncCalls::Outcome o = calls.get(k);
    EXPECT_EQ(o.runs, 1);
    ASSERT_TRUE(o.result && o.result->ok()) << calls.error(k).message();
    EXPECT_EQ(echoedArguments(**o.result), want[k]);
  }
}

TEST_P(EngineCallAsync, DeadlineEndsTheCallButNotTheEngine) {
  AsyncCalls calls(4);
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  const Clock::time_point start = Clock::now();
  const json::value hang = tool("hang");
  const json::value slow = tool("sleep", {{"ms", 300}});
  const json::value echo = args({{"n", 1}});
  e->CallAsync(Context::background(), start + 200ms, "tools/call", &hang, calls.done(0));
  e->CallAsync(Context::background(), start + 100ms, "tools/call", &slow, calls.done(1));  // its reply comes too late

  // A deadline already past is refused at once, on the calling thread.
  e->CallAsync(Context::background(), start - 1ms, "tools/call", &echo, calls.done(2));
  AsyncCalls::Outcome refused = calls.get(2);
  EXPECT_EQ(refused.runs, 1);
  EXPECT_EQ(refused.thread, std::this_thread::get_id());
  EXPECT_TRUE(is(calls.error(2), deadlineExceededError())) << calls.error(2).message();

  ASSERT_TRUE(calls.wait(0));
  ASSERT_TRUE(calls.wait(1));
  struct Want {
    size_t call;
    std::chrono::milliseconds deadline;
  };
  for (const Want w : {Want{0, 200ms}, Want{1, 100ms}}) {
    SCOPED_TRACE(w.call);
    EXPECT_TRUE(is(calls.error(w.call), deadlineExceededError())) << calls.error(w.call).message();
    const auto after = calls.get(w.call).at - start;
    EXPECT_GE(after, w.deadline);
    EXPECT_LT(after, w.deadline + 500ms);
  }
  EXPECT_TRUE(e->Alive());

  // The slow reply arrives while this call waits, and goes nowhere.
  const json::value slower = tool("sleep", {{"ms", 400}});
  Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &slower);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(calls.get(1).runs, 1);

  e->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &echo, calls.done(3));
  ASSERT_TRUE(calls.wait(3));
  AsyncCalls::Outcome later = calls.get(3);
  ASSERT_TRUE(later.result && later.result->ok()) << calls.error(3).message();
  EXPECT_EQ(echoedArguments(**later.result), R"({"n":1})");
  EXPECT_TRUE(e->Alive());
}

TEST_P(EngineCallAsync, CallQueuedBehindAStalledWriteExpiresWithoutEndingTheEngine) {
  // After "stall" the engine reads nothing more, so a 1 MiB line blocks its
  // writer, which holds the gate. A call queued behind it that reaches its
  // deadline first was never written: it fails alone, and the engine lives
  // on until the blocked write's own deadline ends it.
  struct Case {
    const char* name;
    bool asyncWriter;  // the blocked line was sent by CallAsync, else by Call
  };
  for (const Case c : {Case{"behind Call", false}, Case{"behind CallAsync", true}}) {
    SCOPED_TRACE(c.name);
    AsyncCalls calls(2);  // 0: the blocked writer when asynchronous, 1: the queued call
    std::shared_ptr<Engine> e = mustLaunch({});
    ASSERT_NE(e, nullptr);
    const json::value stall = tool("stall");
    ASSERT_FALSE(e->Call(Context::background().withTimeout(200ms), "tools/call", &stall).ok());
    ASSERT_TRUE(e->Alive());

    const json::value big = args({{"fill", json::string(std::string(1 << 20, 'x'))}});
    // Room for encoding 1 MiB in slow (sanitizer) builds.
    const Clock::time_point writerDeadline = Clock::now() + 1s;
    Result<RPCResponse> syncResult = Error::make("not run");
    std::thread writer([&] {
      if (c.asyncWriter) {
        // The caller writes the queue itself; it returns when the engine ends.
        e->CallAsync(Context::background(), writerDeadline, "tools/call", &big, calls.done(0));
      } else {
        syncResult = e->Call(Context::background().withDeadline(writerDeadline), "tools/call", &big);
      }
    });
    // The writer encodes its line, takes the gate and blocks. (Were it slower,
    // the queued line would simply be written first and this case prove less.)
    std::this_thread::sleep_for(200ms);

    const Clock::time_point queuedDeadline = Clock::now() + 150ms;
    const json::value small = args({{"queued", true}});
    e->CallAsync(Context::background(), queuedDeadline, "tools/call", &small, calls.done(1));
    EXPECT_TRUE(calls.wait(1));  // not ASSERT: the writer must be joined
    EXPECT_TRUE(is(calls.error(1), deadlineExceededError())) << calls.error(1).message();
    EXPECT_GE(calls.get(1).at, queuedDeadline);
    // Nothing was torn: the engine outlives the queued call's deadline.
    std::this_thread::sleep_for(250ms);
    EXPECT_LT(Clock::now(), writerDeadline);
    EXPECT_TRUE(e->Alive());

    writer.join();
    if (c.asyncWriter) {
      ASSERT_TRUE(calls.wait(0));
      EXPECT_TRUE(is(calls.error(0), deadlineExceededError())) << calls.error(0).message();
    } else {
      ASSERT_FALSE(syncResult.ok());
      EXPECT_TRUE(is(syncResult.error(), deadlineExceededError())) << syncResult.error().message();
    }
    const auto until = Clock::now() + 10s;
    while (e->Alive() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(e->Alive());
    EXPECT_EQ(calls.get(1).runs, 1);
    if (c.asyncWriter) {
      EXPECT_EQ(calls.get(0).runs, 1);
    }
  }
}

TEST_P(EngineCallAsync, CallThatExpiredInTheQueueIsNeverWritten) {
  // The engine stops reading for a while; a large line blocks its writer
  // meanwhile, and a "die" call queued behind it expires. Were its line
  // written after all, the engine would end when it reads on.
  AsyncCalls calls(2);
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  // The pause outlasts the encoding of 1 MiB in slow (sanitizer) builds on
  // a busy machine, plus the queued call's deadline.
  const json::value pause = tool("pause", {{"ms", 2500}});
  e->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &pause, calls.done(0));
  const json::value big = args({{"fill", json::string(std::string(1 << 20, 'x'))}});
  Result<RPCResponse> bigResult = Error::make("not run");
  std::thread writer(
      [&] { bigResult = e->Call(Context::background().withTimeout(20s), "tools/call", &big); });
  // The writer encodes its line, takes the gate and blocks. Should it still
  // be encoding after this, the "die" line would go first and fail the test.
  std::this_thread::sleep_for(1000ms);

  const json::value die = tool("die");
  e->CallAsync(Context::background(), Clock::now() + 150ms, "tools/call", &die, calls.done(1));
  EXPECT_TRUE(calls.wait(1));  // not ASSERT: the writer must be joined
  EXPECT_TRUE(is(calls.error(1), deadlineExceededError())) << calls.error(1).message();

  writer.join();
  ASSERT_TRUE(bigResult.ok()) << bigResult.error().message();
  EXPECT_EQ(echoedArguments(*bigResult), compactJson(big.at("arguments")));
  ASSERT_TRUE(calls.wait(0));
  EXPECT_TRUE(calls.get(0).result->ok()) << calls.error(0).message();
  // The engine has read everything written before this call.
  const json::value after = args({{"after", true}});
  Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &after);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(e->Alive());
  EXPECT_EQ(calls.get(1).runs, 1);
}

TEST_P(EngineCallAsync, WritesInsideABurstWaitForItsEndOrTheNextWriterUnlessTheEngineIsIdle) {
  constexpr size_t kHeld = 4;
  AsyncCalls calls(kHeld + 1);
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  std::vector<json::value> params;
  for (size_t i = 0; i < kHeld; ++i) params.push_back(args({{"burst", i}}));
  {
    // Nothing else in flight: the engine waits for this line, so it goes
    // at once and its reply comes while the burst is still open.
    Burst burst;
    e->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &params[0], calls.done(0), &burst);
    EXPECT_FALSE(burst.pending());
    EXPECT_TRUE(calls.wait(0));
  }
  // A call the engine never answers keeps it busy from here on.
  Context held = Context::background().withCancel();
  const json::value hang = tool("hang");
  e->CallAsync(held, Clock::now() + 20s, "tools/call", &hang, calls.done(kHeld));
  {
    Burst burst;
    e->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &params[1], calls.done(1), &burst);
    e->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &params[2], calls.done(2), &burst);
    // Nothing else writes: both lines wait for the burst's one step.
    std::vector<Burst::Step> steps = burst.take();
    EXPECT_EQ(steps.size(), 1u);
    EXPECT_EQ(calls.get(1).runs + calls.get(2).runs, 0);
    burst.give(std::move(steps));
  }
  ASSERT_TRUE(calls.waitCount(3));
  {
    Burst burst;
    e->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &params[3], calls.done(3), &burst);
    // A sender that finds nobody writing takes the put-off line along.
    const json::value p = args({{"sync", true}});
    ASSERT_TRUE(e->Call(Context::background().withTimeout(20s), "tools/call", &p).ok());
    EXPECT_TRUE(calls.wait(3));
    EXPECT_TRUE(burst.pending());
  }
  held.cancel();
  for (size_t i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    AsyncCalls::Outcome o = calls.get(i);
    EXPECT_EQ(o.runs, 1);
    ASSERT_TRUE(o.result && o.result->ok()) << calls.error(i).message();
    EXPECT_EQ(echoedArguments(**o.result), compactJson(params[i].at("arguments")));
  }
  EXPECT_TRUE(is(calls.error(kHeld), canceledError())) << calls.error(kHeld).message();
}

TEST_P(EngineCallAsync, ABurstThatMayNotWaitHandsAFullPipeToAThread) {
  // The engine stops reading for a while, so the pipe fills part way
  // through the burst's lines: the burst's step writes what fits, returns
  // at once, and a thread of the engine's finishes the rest (a line may be
  // cut where the pipe filled) once the engine reads again. Each call then
  // gets its own reply, whole.
  if (!kPipeTryWrite) GTEST_SKIP() << "pipes here cannot be written without waiting";
  constexpr size_t kCalls = 12;  // 12 lines of 32 KiB: several pipes' worth
  constexpr size_t kPause = kCalls;
  constexpr size_t kLater = kCalls + 1;
  AsyncCalls calls(kCalls + 2);
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  // Its reply comes when the engine reads on.
  const json::value pause = tool("pause", {{"ms", 3000}});
  e->CallAsync(Context::background(), Clock::now() + 30s, "tools/call", &pause, calls.done(kPause));

  std::vector<json::value> params;
  for (size_t i = 0; i < kCalls; ++i) {
    params.push_back(args({{"n", i}, {"fill", json::string(std::string(32 * 1024, static_cast<char>('a' + i)))}}));
  }
  {
    Burst round(false);
    for (size_t i = 0; i < kCalls; ++i) {
      e->CallAsync(Context::background(), Clock::now() + 30s, "tools/call", &params[i], calls.done(i), &round);
    }
    round.flush();
  }
  // Returned while the engine still reads nothing.
  EXPECT_EQ(calls.get(kPause).runs, 0);
  // A call made meanwhile queues behind the thread's lines.
  const json::value later = args({{"later", true}});
  {
    Burst round(false);
    e->CallAsync(Context::background(), Clock::now() + 30s, "tools/call", &later, calls.done(kLater), &round);
  }

  ASSERT_TRUE(calls.waitCount(kCalls + 2, 30000ms));
  EXPECT_TRUE(calls.get(kPause).result->ok()) << calls.error(kPause).message();
  for (size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    AsyncCalls::Outcome o = calls.get(i);
    EXPECT_EQ(o.runs, 1);
    ASSERT_TRUE(o.result && o.result->ok()) << calls.error(i).message();
    EXPECT_EQ(echoedArguments(**o.result), compactJson(params[i].at("arguments")));
  }
  AsyncCalls::Outcome last = calls.get(kLater);
  ASSERT_TRUE(last.result && last.result->ok()) << calls.error(kLater).message();
  EXPECT_EQ(echoedArguments(**last.result), R"({"later":true})");
  EXPECT_TRUE(e->Alive());
}

TEST_P(EngineCallAsync, EndOfTheCallersContextDropsAQueuedCallAndForgetsASentOne) {
  AsyncCalls calls(25);
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  const json::value die = tool("die");
  // Had any "die" line below been written, the engine would have ended.
  auto engineReadsOn = [&] {
    const json::value p = args({{"after", true}});
    Result<RPCResponse> r = e->Call(Context::background().withTimeout(20s), "tools/call", &p);
    return r.ok() && e->Alive();
  };

  // Ended before the call: refused on this thread, nothing written.
  Context ended = Context::background().withCancel();
  ended.cancel();
  e->CallAsync(ended, Clock::now() + 20s, "tools/call", &die, calls.done(0));
  EXPECT_EQ(calls.get(0).thread, std::this_thread::get_id());
  EXPECT_TRUE(is(calls.error(0), canceledError())) << calls.error(0).message();

  // Ended while queued (its write put off to the end of a burst, behind a
  // call in flight): the line is never written, and the call ends on the
  // thread that cancelled.
  {
    Context held = Context::background().withCancel();
    const json::value hang = tool("hang");
    e->CallAsync(held, Clock::now() + 20s, "tools/call", &hang, calls.done(24));
    Burst burst;
    Context queued = Context::background().withCancel();
    e->CallAsync(queued, Clock::now() + 20s, "tools/call", &die, calls.done(1), &burst);
    std::vector<Burst::Step> steps = burst.take();
    EXPECT_EQ(steps.size(), 1u);
    EXPECT_EQ(calls.get(1).runs, 0);
    queued.cancel();
    EXPECT_EQ(calls.get(1).runs, 1);
    EXPECT_TRUE(is(calls.error(1), canceledError())) << calls.error(1).message();
    burst.give(std::move(steps));
    held.cancel();
  }
  EXPECT_TRUE(engineReadsOn());

  // Ended after the line was sent: the call ends at once, and the engine's
  // late reply goes nowhere.
  Context sent = Context::background().withCancel();
  const json::value slow = tool("sleep", {{"ms", 400}});
  const Clock::time_point start = Clock::now();
  e->CallAsync(sent, start + 20s, "tools/call", &slow, calls.done(2));
  std::this_thread::sleep_for(50ms);
  sent.cancel();
  ASSERT_TRUE(calls.wait(2));
  EXPECT_TRUE(is(calls.error(2), canceledError())) << calls.error(2).message();
  EXPECT_LT(calls.get(2).at - start, 400ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls.get(2).runs, 1);
  EXPECT_TRUE(engineReadsOn());

  // A long-lived context (a keep-alive connection's) that outlives its
  // finished calls: ending it later runs none of them again.
  Context connection = Context::background().withCancel();
  for (size_t i = 3; i < 23; ++i) {
    const json::value p = args({{"i", static_cast<int64_t>(i)}});
    e->CallAsync(connection, Clock::now() + 20s, "tools/call", &p, calls.done(i));
  }
  ASSERT_TRUE(calls.waitCount(24));  // the held call of the burst case too
  connection.cancel();
  for (size_t i = 3; i < 23; ++i) {
    AsyncCalls::Outcome o = calls.get(i);
    EXPECT_EQ(o.runs, 1) << i;
    EXPECT_TRUE(o.result && o.result->ok()) << calls.error(i).message();
  }
  e->CallAsync(connection, Clock::now() + 20s, "tools/call", &die, calls.done(23));
  EXPECT_TRUE(is(calls.error(23), canceledError())) << calls.error(23).message();
  EXPECT_TRUE(engineReadsOn());
}

TEST_P(EngineStop, EndOfProcessFailsEveryWaitingCallPromptly) {
  struct Case {
    const char* name;
    bool byStop;  // Stop() from the host, else the process kills itself
  };
  for (const Case c : {Case{"process killed", false}, Case{"Stop", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Engine> e = mustLaunch({});
    ASSERT_NE(e, nullptr);
    constexpr int kCalls = 50;
    std::atomic<int> started{0};
    std::vector<Error> errors(kCalls);
    std::vector<Clock::time_point> ended(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        const json::value p = tool("hang");
        ++started;
        Result<RPCResponse> r = e->Call(Context::background().withTimeout(60s), "tools/call", &p);
        errors[i] = r.ok() ? Error::make("unexpected reply") : r.error();
        ended[i] = Clock::now();
      });
    }
    while (started.load() < kCalls) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // let every call reach its wait
    const Clock::time_point killedAt = Clock::now();
    endEngine(*e, c.byStop);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_TRUE(is(errors[i], engineStoppedError())) << errors[i].message();
      EXPECT_EQ(errors[i].message(), "local engine stopped");
      EXPECT_LT(ended[i] - killedAt, 1s);
    }
    EXPECT_FALSE(e->Alive());
    // Later calls fail at once.
    const json::value p = args({});
    Result<RPCResponse> r = e->Call(Context::background().withTimeout(60s), "tools/call", &p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), engineStoppedError()));
  }
}

TEST_P(EngineStop, EndOfProcessEndsEveryAsyncCallPromptly) {
  struct Case {
    const char* name;
    bool byStop;  // Stop() from the host, else the process kills itself
  };
  for (const Case c : {Case{"process killed", false}, Case{"Stop", true}}) {
    SCOPED_TRACE(c.name);
    constexpr size_t kCalls = 50;
    AsyncCalls calls(kCalls + 1);
    std::shared_ptr<Engine> e = mustLaunch({});
    ASSERT_NE(e, nullptr);
    const json::value hang = tool("hang");
    for (size_t i = 0; i < kCalls; ++i) e->CallAsync(Context::background(), Clock::now() + 60s, "tools/call", &hang, calls.done(i));
    // Answered after the engine has read every line before it.
    const json::value p = args({});
    ASSERT_TRUE(e->Call(Context::background().withTimeout(20s), "tools/call", &p).ok());

    const Clock::time_point killedAt = Clock::now();
    endEngine(*e, c.byStop);
    for (size_t i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(calls.wait(i));
      AsyncCalls::Outcome o = calls.get(i);
      EXPECT_EQ(o.runs, 1);
      EXPECT_EQ(calls.error(i).message(), "local engine stopped");
      EXPECT_TRUE(is(calls.error(i), engineStoppedError()));
      EXPECT_LT(o.at - killedAt, 1s);
    }
    ASSERT_FALSE(e->Alive());

    // Later calls are answered at once, on the calling thread.
    e->CallAsync(Context::background(), Clock::now() + 60s, "tools/call", &p, calls.done(kCalls));
    AsyncCalls::Outcome o = calls.get(kCalls);
    EXPECT_EQ(o.runs, 1);
    EXPECT_EQ(o.thread, std::this_thread::get_id());
    EXPECT_TRUE(is(calls.error(kCalls), engineStoppedError())) << calls.error(kCalls).message();
  }
}

TEST_P(EngineStop, CrashInTheMiddleOfAReplyFailsTheCall) {
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  const json::value p = tool("crash");
  Result<RPCResponse> r = e->Call(Context::background().withTimeout(60s), "tools/call", &p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), engineStoppedError())) << r.error().message();
}

TEST_P(EngineStop, WriteBlockedPastTheDeadlineEndsTheEngine) {
  // After "stall" the engine reads nothing more: a line larger than the pipe
  // can hold never finishes writing, and must not hold the gate forever.
  std::shared_ptr<Engine> e = mustLaunch({});
  ASSERT_NE(e, nullptr);
  const json::value stall = tool("stall");
  Result<RPCResponse> first = e->Call(Context::background().withTimeout(200ms), "tools/call", &stall);
  ASSERT_FALSE(first.ok());
  // 1 MiB is far more than a pipe holds; the deadline leaves room for
  // encoding it in slow (sanitizer) builds, or nothing would be written.
  const json::value big = args({{"fill", json::string(std::string(1 << 20, 'x'))}});
  Result<RPCResponse> r = e->Call(Context::background().withTimeout(1s), "tools/call", &big);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), deadlineExceededError())) << r.error().message();
  const auto until = Clock::now() + 10s;
  while (e->Alive() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(e->Alive());
}

TEST(EngineLoopReader, AsyncRepliesFinishOnTheLoopsThread) {
  std::unique_ptr<HttpServer> server = startedServer();
  ASSERT_NE(server, nullptr);
  const IoLoop loop = server->loop();
  Result<std::shared_ptr<Engine>> e = launchFake({}, nullptr, 20s, loop);
  ASSERT_TRUE(e.ok()) << e.error().message();
  constexpr size_t kCalls = 20;
  AsyncCalls calls(kCalls);
  std::atomic<int> onLoop{0};
  for (size_t i = 0; i < kCalls; ++i) {
    const json::value p = args({{"i", static_cast<int64_t>(i)}});
    Engine::CallDone record = calls.done(i);
    (*e)->CallAsync(Context::background(), Clock::now() + 20s, "tools/call", &p,
                    [&onLoop, &loop, record](Result<RPCResponse> r) {
                      if (loop.inLoopThread()) ++onLoop;
                      record(std::move(r));
                    });
  }
  ASSERT_TRUE(calls.waitCount(kCalls));
  for (size_t i = 0; i < kCalls; ++i) EXPECT_TRUE(calls.get(i).result->ok()) << calls.error(i).message();
  if (kLoopReads) {
    EXPECT_EQ(onLoop.load(), static_cast<int>(kCalls));
  }
}

TEST(EngineLoopReader, LastReferenceDroppedOnTheLoopsThreadEndsTheEngine) {
  // A quick handler runs on the loop's thread: the engine's end must take
  // its output off the loop there without waiting for that thread. Starting
  // an engine there is refused, as its handshake would wait for itself.
  std::shared_ptr<Engine> held;
  Mutex mu;
  std::optional<Error> launchOnLoop;
  Result<std::unique_ptr<HttpServer>> listening = HttpServer::listen("127.0.0.1", 0, HttpServerOptions{});
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  std::unique_ptr<HttpServer> server = std::move(listening).value();
  const IoLoop loop = server->loop();
  server->start([](const HttpRequest&, HttpResponse&) {}, nullptr, [&](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/drop") {
      held.reset();
    } else {
      Result<std::shared_ptr<Engine>> e = launchFake({}, nullptr, 5s, loop);
      MutexLock lock(&mu);
      launchOnLoop = e.ok() ? Error() : e.error();
    }
    res.body = "done";
    return true;
  });
  Result<std::shared_ptr<Engine>> e = launchFake({}, nullptr, 20s, loop);
  ASSERT_TRUE(e.ok()) << e.error().message();
  held = std::move(e).value();
  const int64_t pid = held->pid();
  const json::value p = args({{"before", true}});
  ASSERT_TRUE(held->Call(Context::background().withTimeout(20s), "tools/call", &p).ok());

  for (const char* path : {"/drop", "/launch"}) {
    HttpClientRequest req;
    req.url = "http://" + server->address() + path;
    Result<HttpClientResponse> r = httpRequest(Context::background().withTimeout(20s), req);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().message();
    EXPECT_EQ(r->body, "done");
  }
  EXPECT_FALSE(processRunning(pid));
  MutexLock lock(&mu);
  ASSERT_TRUE(launchOnLoop.has_value());
  EXPECT_FALSE(launchOnLoop->ok());
}

TEST(EngineLoopReader, ServerShutdownEndsTheEngineAndItsCalls) {
  if (!kLoopReads) GTEST_SKIP() << "engines read on a thread of their own here";
  std::unique_ptr<HttpServer> server = startedServer();
  ASSERT_NE(server, nullptr);
  LogSink log;
  Result<std::shared_ptr<Engine>> e = launchFake({}, &log, 20s, server->loop());
  ASSERT_TRUE(e.ok()) << e.error().message();
  std::shared_ptr<Engine> engine = std::move(e).value();
  AsyncCalls calls(1);
  const json::value hang = tool("hang");
  engine->CallAsync(Context::background(), Clock::now() + 60s, "tools/call", &hang, calls.done(0));
  // Its line has been read once this reply is here.
  const json::value p = args({});
  ASSERT_TRUE(engine->Call(Context::background().withTimeout(20s), "tools/call", &p).ok());

  // Nobody reads its replies any more: the engine ends, and so does its call.
  server.reset();
  ASSERT_TRUE(calls.wait(0));
  EXPECT_TRUE(is(calls.error(0), engineStoppedError())) << calls.error(0).message();
  EXPECT_TRUE(log.waitFor("error", "Engine output stream: I/O loop stopped"));
  const auto until = Clock::now() + 10s;
  while (engine->Alive() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(engine->Alive());
  engine.reset();  // the loop is gone: the watch's stop returns at once
}

TEST(EngineStderr, LinesAreLoggedCutAt600Bytes) {
  LogSink log;
  std::shared_ptr<Engine> e = mustLaunch({.mode = "stderr"}, &log);
  ASSERT_NE(e, nullptr);
  // The last line shows that a 2 MiB line did not stop the forwarding.
  ASSERT_TRUE(log.waitFor("engine", "after-long"));
  std::vector<std::string> engineLines;
  for (const auto& [level, message] : log.entries()) {
    if (level == "engine") engineLines.push_back(message);
  }
  ASSERT_EQ(engineLines.size(), 4u);
  EXPECT_EQ(engineLines[0], std::string(600, 'a'));
  EXPECT_EQ(engineLines[1], std::string(600, 'b') + "…");
  EXPECT_EQ(engineLines[2], std::string(600, 'c') + "…");
  EXPECT_EQ(engineLines[3], "after-long");
}

}  // namespace
}  // namespace korvo
