/*
 * Checks how LineWriter cuts a stream of chunks into lines and how windowsCommandLine quotes
 * arguments. Both are table tests: feed() runs the chunks of a case through a fresh writer and
 * returns the emitted lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/line_writer.h"

namespace korvo {
namespace {

std::vector<std::string> feed(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineWriter w([&](std::string_view level, std::string_view line) {
    EXPECT_EQ(level, "setup");
    lines.emplace_back(line);
  });
  for (const std::string& c : chunks) w.write(c);
  return lines;
}

TEST(LineWriter, SplitsChunksIntoLines) {
  // Exactly kMaxPending characters, so one more crosses the limit. With {big, "yz", "tail\n"} big
  // is emitted, "yz" is lost, and the next chunk starts a new line, giving "tail".
  const std::string big(LineWriter::kMaxPending, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"lines in one chunk", {"a\nb\n"}, {"a", "b"}},
      {"line across chunks", {"ab", "c\nd"}, {"abc"}},
      {"fragment never emitted", {"done\npartial"}, {"done"}},
      {"empty lines kept", {"\n\nx\n"}, {"", "", "x"}},
      {"CR before LF kept", {"crlf\r", "\nnext"}, {"crlf\r"}},
      {"exactly the limit waits", {big}, {}},
      {"limit then newline", {big, "\n"}, {big}},
      {"over the limit emits the first part and drops the rest", {big, "yz", "tail\n"}, {big, "tail"}},
      {"long line with its newline", {big + "y\n"}, {big + "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(feed(c.chunks), c.want) << c.name;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"prog", "plain"}, "prog plain"},
      {{"C:\\Program Files\\x.exe", ""}, "\"C:\\Program Files\\x.exe\" \"\""},
      {{"a b", "tab\tx"}, "\"a b\" \"tab\tx\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"trail\\"}, "trail\\"},
      {{"trail space\\"}, "\"trail space\\\\\""},
      {{"bs\\\"q"}, "\"bs\\\\\\\"q\""},
      {{"\\\\server\\share\\"}, "\\\\server\\share\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.want);
}

}  // namespace
}  // namespace korvo
