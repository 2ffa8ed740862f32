// LineWriter: turns a child's output stream into log lines. Writes may come
// from any thread; the sink is called after the writer's lock is released,
// so with one writing thread (a pipe reader) lines arrive in order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace korvo {

class LineWriter {
 public:
  // Receives the level and the text of one line (without its line feed; a
  // carriage return before it is kept for the log to trim).
  using Sink = std::function<void(std::string_view level, std::string_view line)>;

  // Longest pending text kept while waiting for a line feed.
  static constexpr size_t kMaxPending = 4096;

  explicit LineWriter(Sink sink, std::string level = "setup")
      : sink_(std::move(sink)), level_(std::move(level)) {}

  // Appends a chunk and emits each complete line. Pending text longer than
  // kMaxPending is emitted as its first kMaxPending bytes and the rest is
  // dropped. A final fragment without a line feed is never emitted.
  void write(std::string_view chunk) EXCLUDES(mu_);

 private:
  const Sink sink_;
  const std::string level_;
  Mutex mu_;
  std::string partial_ GUARDED_BY(mu_);
};

}  // namespace korvo
