/*
 * Cuts arriving text into lines in two phases: finished lines are gathered in a local vector under
 * the lock, then passed to the sink.
 */
#include "platform/line_writer.h"

#include <vector>

namespace korvo {

void LineWriter::write(std::string_view chunk) {
  std::vector<std::string> lines;
  {
    MutexLock lock(&mu_);
    partial_.append(chunk);
    size_t start = 0;
    // With "ab\ncd" pending, "ab" is taken, start becomes 3 and "cd" stays for the next chunk.
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.emplace_back(partial_, start, nl - start);
    }
    partial_.erase(0, start);
    if (partial_.size() > kMaxPending) {
      lines.emplace_back(partial_, 0, kMaxPending);
      partial_.clear();
    }
  }
  if (!sink_) return;
  for (const std::string& line : lines) sink_(level_, line);
}

}  // namespace korvo
