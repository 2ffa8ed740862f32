// Start time of the real engine and the latency of list_directory through
// Engine::Call; never part of the product.
//
//   bench_engine_call DATA_DIR [CALLS]
//
// DATA_DIR holds an engine installed by the host (POST /api/install); a
// Node.js >= 22.12 with its npm must come first on PATH (scripts/
// prepare-node.sh). The start goes through App::startEngine, so the patch
// script verifies the package before the engine runs. Prints one line:
// "start_ms=S calls=N p50_us=A p90_us=B p99_us=C max_us=D errors=E".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/context.h"
#include "core/app.h"
#include "engine/engine_client.h"

namespace korvo {
namespace {

int run(const std::string& dataDir, int calls) {
  Result<std::unique_ptr<App>> created = App::create(defaultBuildSettings(), dataDir);
  if (!created.ok()) {
    std::fprintf(stderr, "app: %s\n", created.error().message().c_str());
    return 1;
  }
  App& app = **created;
  const auto started = std::chrono::steady_clock::now();
  Error err = app.startEngine(Context::background());
  const auto startMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!err.ok()) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    for (const LogEntry& e : app.logs()) std::fprintf(stderr, "  %s %s\n", e.level.c_str(), e.message.c_str());
    return 1;
  }
  std::shared_ptr<Engine> engine = app.currentEngine();

  json::object args;
  args["path"] = app.workspaceDir();
  json::object params;
  params["name"] = "list_directory";
  params["arguments"] = std::move(args);
  const json::value p(std::move(params));

  std::vector<int64_t> us;
  int errors = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<RPCResponse> r = engine->Call(Context::background().withTimeout(std::chrono::seconds(55)), "tools/call", &p);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r.ok() || r->error) {
      ++errors;
      continue;
    }
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  }
  app.stopAll();
  std::sort(us.begin(), us.end());
  auto pct = [&us](double q) { return us.empty() ? 0 : us[static_cast<size_t>(q * (us.size() - 1))]; };
  std::printf("start_ms=%lld calls=%d p50_us=%lld p90_us=%lld p99_us=%lld max_us=%lld errors=%d\n",
              static_cast<long long>(startMs), calls, static_cast<long long>(pct(0.5)),
              static_cast<long long>(pct(0.9)), static_cast<long long>(pct(0.99)),
              static_cast<long long>(us.empty() ? 0 : us.back()), errors);
  return errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace korvo

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_engine_call DATA_DIR [CALLS]\n");
    return 2;
  }
  return korvo::run(argv[1], argc > 2 ? std::atoi(argv[2]) : 200);
}
