// Load-test companion for bench/mcp_load.sh; never part of the product.
//
//   bench_mcp_bridge_server serve  ENGINE           MCP listener on 127.0.0.1:0 with
//                                                   /mcp behind a fixed bearer
//                                                   (MCP_BENCH_TOKEN); prints the
//                                                   address, runs until SIGTERM
//   bench_mcp_bridge_server client ENGINE C SECONDS  Engine::Call from C threads
//   bench_mcp_bridge_server client55 ...             the same, each call under a
//                                                   55-second deadline context
//   bench_mcp_bridge_server raw    ENGINE C SECONDS  the engine's pipes driven by
//                                                   hand, C requests in flight
//
// ENGINE is tests/support/fake_engine, run in its instant mode. The client and
// raw modes print the line of bench/latency.h.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "base/build_settings.h"
#include "base/crypto.h"
#include "base/context.h"
#include "base/http.h"
#include "base/mutex.h"
#include "engine/engine_client.h"
#include "core/public_listener.h"
#include "platform/child_process.h"
#include "platform/signals.h"

#include "latency.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Both launch() and raw() hand this to the engine, so every mode measures it in the same state.
const std::vector<std::string> kEngineEnv = {"FAKE_ENGINE_MODE=instant"};

// Compares the whole Authorization value with a string built once in the constructor. Since
// expected_ is const and nothing else is stored, concurrent requests need no lock.
class FixedBearer : public McpAuthenticator {
 public:
  explicit FixedBearer(std::string token) : expected_("Bearer " + std::move(token)) {}
  bool Authenticate(const HttpRequest& req) override {
    const std::optional<std::string_view> presented = req.headers.find("Authorization");
    // A missing header yields an empty optional and so false; otherwise the match is exact,
    // including case and the single space after "Bearer".
    return presented && *presented == expected_;
  }
  // The result always holds a value, because the comparison is made on the spot.
  std::optional<bool> TryAuthenticate(const HttpRequest& req) override { return Authenticate(req); }
  void Challenge(HttpResponse& res, const HttpRequest&) override {
    res.headers.set("WWW-Authenticate", "Bearer");
    writePlainError(res, 401, "Unauthorized");
  }

 private:
  const std::string expected_;
};

// With a loop, the engine's output is read on it, as the host reads it on
// its MCP listener's.
Result<std::shared_ptr<Engine>> launch(const std::string& enginePath, const IoLoop& loop = IoLoop()) {
  // The 20 seconds bound the launch only; calls made later carry contexts of their own.
  return LaunchEngine(Context::background().withTimeout(20s), enginePath, "dist/index.js", "", nullptr,
                      kEngineEnv, "0.2.1", loop);
}

// In client() each thread fills its own instance, so no lock is needed until report() merges them.
// A failed call there adds to errors and leaves no latency.
struct Figures {
  std::vector<int64_t> latenciesUs;
  int64_t errors = 0;
};

// The order of the parts does not matter, as printSummary sorts the merged list. Concurrency must
// be the real number of callers because the wrk correction divides by it: 4,000 calls from 4
// callers in 2 s give 1,000 calls each and an expected interval of 2,000 us, so a 6,000 us call
// adds one made-up call at 4,000 us.
void report(std::vector<Figures>& parts, double seconds, int concurrency) {
  std::vector<int64_t> all;
  int64_t errors = 0;
  for (Figures& f : parts) {
    all.insert(all.end(), f.latenciesUs.begin(), f.latenciesUs.end());
    errors += f.errors;
  }
  bench::printSummary(all, seconds, concurrency, errors);
}

int serve(const std::string& enginePath) {
  ignoreBrokenPipeSignal();  // as the host does
  const char* token = std::getenv("MCP_BENCH_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::fprintf(stderr, "MCP_BENCH_TOKEN is not set\n");
    return 2;
  }
  HttpServerOptions options;
  options.writeTimeout = 65s;
  // Port 0 lets the system pick a free port, so the address is known only after this call and is
  // read back from the server.
  Result<std::unique_ptr<HttpServer>> server = HttpServer::listen("127.0.0.1", 0, options);
  if (!server.ok()) {
    std::fprintf(stderr, "listen: %s\n", server.error().message().c_str());
    return 1;
  }
  // The handlers keep the addresses of auth and current, which are destroyed before server on
  // return. Both exits after start() therefore shut the server down first.
  FixedBearer auth(token);
  // Set before the address is printed, so before any request can read it.
  std::shared_ptr<Engine> current;
  PublicHandlerDeps deps;
  deps.mcpAddr = (*server)->address();
  deps.baseURL = [] { return std::string(); };
  deps.chatgptOrigin = "https://chatgpt.com";
  deps.version = "0.2.1";
  deps.mcp.authenticator = &auth;
  // The capture is by reference because the engine is launched only after the server starts; a
  // copy taken here would stay null.
  deps.mcp.current = [&current] { return McpEngineView{ToolPermissions{}, current}; };
  deps.mcp.log = [](std::string_view, std::string_view) {};
  deps.mcp.platform = kBuildPlatform;
  // Done before the address is printed, so a driver may send SIGTERM as soon as it has read that
  // line.
  installShutdownSignals();
  // Must be built before the next line moves deps away.
  HttpQuickHandler quick = publicQuickHandler(deps);
  (*server)->start(publicHandler(std::move(deps)), nullptr, std::move(quick));
  // The engine reads on the running loop.
  Result<std::shared_ptr<Engine>> engine = launch(enginePath, (*server)->loop());
  if (!engine.ok()) {
    std::fprintf(stderr, "engine: %s\n", engine.error().message().c_str());
    (*server)->shutdown(Context::background().withTimeout(3s)).discard();
    return 1;
  }
  current = *engine;
  std::printf("%s\n", (*server)->address().c_str());
  // Standard output to a pipe is buffered and the process now blocks, so without the flush a
  // driver would wait for the address in vain.
  std::fflush(stdout);
  waitForShutdownSignal(Context::background());
  // The engine reads on the server's loop, so it is stopped while that loop still exists.
  current->Stop();
  (*server)->shutdown(Context::background().withTimeout(3s)).discard();
  return 0;
}

int client(const std::string& enginePath, int concurrency, int seconds, bool deadline) {
  Result<std::shared_ptr<Engine>> engine = launch(enginePath);
  if (!engine.ok()) {
    std::fprintf(stderr, "engine: %s\n", engine.error().message().c_str());
    return 1;
  }
  json::object call;
  call["name"] = "read_file";
  call["arguments"] = json::object{{"path", "/tmp/bench.txt"}};
  const json::value params(std::move(call));
  // Sized before any thread starts: the threads hold references to elements, which a growing
  // vector would invalidate.
  std::vector<Figures> parts(static_cast<size_t>(concurrency));
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      Figures& f = parts[static_cast<size_t>(t)];
      // Room for 1,048,576 entries (8 MiB) per thread keeps reallocation out of the timed loop.
      f.latenciesUs.reserve(1 << 20);
      while (Clock::now() < stop) {
        const Clock::time_point t0 = Clock::now();
        // With `deadline` each call carries the endpoint's 55-second bound.
        Result<RPCResponse> r =
            deadline ? (*engine)->Call(Context::background().withTimeout(kToolCallTimeout), "tools/call", &params)
                     : (*engine)->Call(Context::background(), "tools/call", &params);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        // A call counts as good only if it returned a reply, the reply holds no error and its
        // result is not empty.
        if (!r.ok() || r->error || r->result.empty()) {
          ++f.errors;
        } else {
          f.latenciesUs.push_back(us);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Threads check the time only between calls, so the last ones can end after stop. The rate is
  // taken over the time really used, not over `seconds`.
  report(parts, std::chrono::duration<double>(Clock::now() - start).count(), concurrency);
  return 0;
}

// The pipes without the client: one writer keeps `concurrency` requests in
// flight, one reader matches replies by their number.
int raw(const std::string& enginePath, int concurrency, int seconds) {
  ChildOptions o;
  o.program = enginePath;
  o.args = {"dist/index.js"};
  o.env = kEngineEnv;
  o.in = o.out = o.err = ChildOptions::Stdio::kPipe;
  Result<std::unique_ptr<Child>> child = Child::start(o);
  if (!child.ok()) {
    std::fprintf(stderr, "start: %s\n", child.error().message().c_str());
    return 1;
  }
  WritePipe* in = (*child)->stdinPipe();
  ReadPipe* out = (*child)->stdoutPipe();
  // Standard error must be read all the time: once its pipe is full, the engine would block on
  // writing to it and stop answering.
  std::thread drainErr([&] {
    char buf[4096];
    for (;;) {
      Result<size_t> n = (*child)->stderrPipe()->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
    }
  });
  // Handshake, answered in order by the fake.
  Error err = in->write(
      R"({"jsonrpc":"2.0","id":"h-1","method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"Korvo Commander","version":"0.2.1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n");
  if (!err.ok()) {
    std::fprintf(stderr, "write: %s\n", err.message().c_str());
    return 1;
  }
  std::string pending;
  char buf[65536];
  // Only initialize is answered, as a notification gets no reply, so the first full line ends the
  // handshake.
  while (pending.find('\n') == std::string::npos) {
    Result<size_t> n = out->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return 1;
    pending.append(buf, *n);
  }
  pending.erase(0, pending.find('\n') + 1);

  // Send times are kept by request number modulo 65,536: request 65,537 reuses slot 1. A request
  // must be answered before the numbering runs a full ring ahead of it, so concurrency has to stay
  // well below the ring size.
  constexpr size_t kRing = 1 << 16;
  std::vector<Clock::time_point> sentAt(kRing);
  // Guards inFlight and sentAt, which both threads use. Only the writer touches sent, and only the
  // reader adds to figures while the two run.
  Mutex mu;
  CondVar cv;
  int inFlight = 0;
  Figures figures;
  figures.latenciesUs.reserve(1 << 22);
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop = start + std::chrono::seconds(seconds);
  uint64_t sent = 0;

  std::thread writer([&] {
    std::string batch;
    for (;;) {
      uint64_t first = 0;
      int room = 0;
      {
        MutexLock lock(&mu);
        while (inFlight >= concurrency) cv.wait(&mu);
        if (Clock::now() >= stop) {
          // Let the replies still due arrive, then end the reader.
          while (inFlight > 0) cv.wait(&mu);
          break;
        }
        // Count and send times are recorded before the write, since a reply can arrive before
        // write() returns. With concurrency 8, 5 in flight and 20 sent, room is 3, first is 21 and
        // slots 21 to 23 are stamped.
        room = concurrency - inFlight;
        inFlight += room;
        first = sent + 1;
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < room; ++i) sentAt[++sent % kRing] = now;
      }
      batch.clear();
      for (int i = 0; i < room; ++i) {
        batch += R"({"jsonrpc":"2.0","id":"korvo-)" + std::to_string(first + i) +
                 R"(","method":"tools/call","params":{"name":"read_file","arguments":{"path":"/tmp/bench.txt"}}})"
                 "\n";
      }
      // Written without the lock. If it were held while the pipe is full, the reader could not
      // drain replies, the engine could block on its output and neither side would move.
      if (!in->write(batch).ok()) break;
    }
    // The engine is still alive here, so the reader's blocking read would not end by itself.
    out->interrupt();
  });
  for (;;) {
    Result<size_t> n = out->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    pending.append(buf, *n);
    size_t pos = 0;
    size_t nl;
    int done = 0;
    // One time stands for all replies of this read, so neither parsing nor waiting for the lock
    // adds to their latency.
    const Clock::time_point now = Clock::now();
    MutexLock lock(&mu);
    while ((nl = pending.find('\n', pos)) != std::string::npos) {
      // The search may run past this line, so a hit counts only if it lies before the newline;
      // lines without such an id are skipped.
      const size_t at = pending.find("\"id\":\"korvo-", pos);
      if (at != std::string::npos && at < nl) {
        // The matched text is 12 characters long, so parsing starts at the first digit and stops
        // at the closing quote.
        const uint64_t id = std::strtoull(pending.c_str() + at + 12, nullptr, 10);
        figures.latenciesUs.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt[id % kRing]).count());
        ++done;
      }
      pos = nl + 1;
    }
    // An incomplete last line stays in pending and is completed by the next read.
    pending.erase(0, pos);
    inFlight -= done;
    cv.notifyAll();
  }
  writer.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  in->close();
  (*child)->kill();
  // Joined only after the kill, which closes the engine's end of standard error and so lets the
  // drain thread's read return.
  drainErr.join();
  std::vector<Figures> parts{std::move(figures)};
  report(parts, elapsed, concurrency);
  return 0;
}

}  // namespace
}  // namespace korvo

// Exit codes are 2 for wrong usage or a missing token and 1 for a failure at run time. The set-up
// comes before the mode is chosen, so it applies to all modes and precedes their threads.
int main(int argc, char** argv) {
  // The product's own process set-up, so its figures hold for the product.
  korvo::limitAllocatorPools();
  korvo::setUpCryptoLibrary();
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) return korvo::serve(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "client") == 0) {
    return korvo::client(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), false);
  }
  if (argc >= 5 && std::strcmp(argv[1], "client55") == 0) {
    return korvo::client(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), true);
  }
  if (argc >= 5 && std::strcmp(argv[1], "raw") == 0) {
    return korvo::raw(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: %s serve ENGINE | client|client55|raw ENGINE CONCURRENCY SECONDS\n",
               argv[0]);
  return 2;
}
