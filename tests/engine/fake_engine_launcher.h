// Test helpers: launching tests/support/fake_engine as the engine and
// collecting what it logs. Any test thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io_loop.h"
#include "base/mutex.h"
#include "engine/engine_client.h"

namespace korvo::testing {

inline std::string fakeEnginePath() { return std::string(KORVO_TEST_SUPPORT_DIR) + "/fake_engine" + KORVO_EXE_SUFFIX; }

// The activity log as the engine sees it.
class LogSink {
 public:
  Engine::LogFunc func() {
    return [this](std::string_view level, std::string_view message) {
      MutexLock lock(&mu_);
      entries_.emplace_back(std::string(level), std::string(message));
    };
  }
  std::vector<std::pair<std::string, std::string>> entries() const {
    MutexLock lock(&mu_);
    return entries_;
  }
  // Waits (up to 10 s) until an entry at level whose message contains text.
  bool waitFor(std::string_view level, std::string_view text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& [l, m] : entries()) {
        if (l == level && m.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_ GUARDED_BY(mu_);
};

struct FakeEngineOptions {
  std::string mode = "";     // FAKE_ENGINE_MODE
  std::string tools = "";    // FAKE_ENGINE_TOOLS, default list when empty
  int group = 0;        // FAKE_ENGINE_GROUP
  int holdMs = 0;       // FAKE_ENGINE_HOLD_MS
  std::string pidFile = "";  // FAKE_ENGINE_PID_FILE
};

// With a loop, the engine's output is read on it.
inline Result<std::shared_ptr<Engine>> launchFake(const FakeEngineOptions& o, LogSink* log = nullptr,
                                                  std::chrono::seconds timeout = std::chrono::seconds(20),
                                                  const IoLoop& loop = IoLoop()) {
  std::vector<std::string> env = {"FAKE_ENGINE_MODE=" + o.mode};
  if (!o.tools.empty()) env.push_back("FAKE_ENGINE_TOOLS=" + o.tools);
  if (o.group > 0) env.push_back("FAKE_ENGINE_GROUP=" + std::to_string(o.group));
  if (o.holdMs > 0) env.push_back("FAKE_ENGINE_HOLD_MS=" + std::to_string(o.holdMs));
  if (!o.pidFile.empty()) env.push_back("FAKE_ENGINE_PID_FILE=" + o.pidFile);
  Engine::LogFunc logf = log != nullptr ? log->func() : Engine::LogFunc();
  return LaunchEngine(Context::background().withTimeout(timeout), fakeEnginePath(), "dist/index.js", "",
                      std::move(logf), std::move(env), "0.2.1", loop);
}

}  // namespace korvo::testing
