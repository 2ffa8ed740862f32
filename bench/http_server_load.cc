// Serves a trivial handler so an outside load generator can measure the
// server: Beast I/O thread, hand-off to the worker pool, reply written back.
// Usage: bench_http_server_load [seconds (default 60)] [maxWorkers (default 256)]
// Prints "listening http://127.0.0.1:<port>/" and then serves until the time
// is up. bench/http_server_load.sh drives it with wrk.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/http.h"

int main(int argc, char** argv) {
  using namespace korvo;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  HttpServerOptions options;  // the MCP listener's limits
  options.readTimeout = std::chrono::milliseconds(15000);
  options.writeTimeout = std::chrono::milliseconds(65000);
  options.maxHeaderBytes = 32768;
  if (argc > 2) options.maxWorkers = static_cast<size_t>(std::atoi(argv[2]));

  auto server = HttpServer::listen("127.0.0.1", 0, options);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::atomic<uint64_t> served{0};
  (*server)->start([&served](const HttpRequest& req, HttpResponse& res) {
    res.headers.set("Content-Type", "application/json");
    res.body = req.body.empty() ? "{\"ok\":true}" : req.body;
    served.fetch_add(1, std::memory_order_relaxed);
  });
  std::printf("listening http://%s/\n", (*server)->address().c_str());
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Error err = (*server)->shutdown(Context::background().withTimeout(std::chrono::seconds(3)));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("served %llu requests in %.1f s%s%s\n", static_cast<unsigned long long>(served.load()), elapsed,
              err.ok() ? "" : "; shutdown: ", err.message().c_str());
  return 0;
}
