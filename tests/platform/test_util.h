// Shared by the platform tests: the helper program, line reading from a
// child's pipe with a time limit, polling for a condition, temp directories.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/codec.h"
#include "base/context.h"
#include "base/crypto.h"
#include "platform/child_process.h"

namespace korvo::testing {

inline std::string helperPath() {
#ifdef _WIN32
  return KORVO_TEST_SUPPORT_DIR "/platform_helper.exe";
#else
  return KORVO_TEST_SUPPORT_DIR "/platform_helper";
#endif
}

inline ChildOptions programOptions(std::string program) {
  ChildOptions o;
  o.program = std::move(program);
  return o;
}

inline ChildOptions helperOptions(std::vector<std::string> args) {
  ChildOptions o;
  o.program = helperPath();
  o.args = std::move(args);
  return o;
}

// Reads "\n"-separated lines (a "\r" before it dropped) from a pipe. Gives up
// after the limit by interrupting the pipe, so a broken child fails the test
// instead of hanging it.
class LineReader {
 public:
  explicit LineReader(ReadPipe* pipe, std::chrono::seconds limit = std::chrono::seconds(20))
      : pipe_(pipe),
        ctx_(Context::background().withTimeout(limit)),
        watchdog_(ctx_, [pipe] { pipe->interrupt(); }) {}

  // The next line, or nullopt at the end of the stream.
  std::optional<std::string> next() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[4096];
      Result<size_t> n = pipe_->read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }

  // True once the time limit cut the stream short.
  bool timedOut() const { return ctx_.done(); }

  // The value of the next line that starts with "key ", or "" at the end.
  std::string value(const std::string& key) {
    while (auto line = next()) {
      if (line->rfind(key + " ", 0) == 0) return line->substr(key.size() + 1);
    }
    return "";
  }

 private:
  ReadPipe* pipe_;
  std::string buf_;
  Context ctx_;
  OnCancel watchdog_;
};

// Polls pred every 20 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A fresh directory under the system's temp folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / ("korvo-platform-" + hexEncode(randomBytes(6))))
                .string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace korvo::testing
