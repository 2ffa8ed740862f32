/*
 * Checks how openFolder and shellOpen refuse missing or malformed items, and what the startup
 * error prints. The latter runs in a helper child whose stderr is read through a pipe.
 */
#include <gtest/gtest.h>

#include "platform/shell.h"
#include "test_util.h"

namespace korvo {
namespace {

using testing::helperOptions;
using testing::LineReader;

TEST(Shell, MissingFolderAndNulAreErrors) {
  testing::TempDir tmp;
  const std::string missing = tmp.file("no-such-folder");
  Error err = openFolder(missing);
  ASSERT_FALSE(err.ok());
#ifdef _WIN32
  EXPECT_EQ(err.message(), "Windows could not open the requested item (ShellExecute error 2)");
#else
  EXPECT_NE(err.message().find(missing), std::string::npos) << err.message();
#endif
  EXPECT_FALSE(shellOpen(missing + "/file.txt").ok());
  // The explicit length keeps the leading NUL. Without it the added string would be empty, and the
  // existing temporary folder itself would be opened.
  err = shellOpen(tmp.path() + std::string("\0/evil", 6));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("NUL"), std::string::npos) << err.message();
}

TEST(Shell, StartupErrorDropsNulCharacters) {
  // Without a desktop (here, and under wine) the message goes to stderr.
  ChildOptions o = helperOptions({"startup-error"});
  o.err = ChildOptions::Stdio::kPipe;
  Result<std::unique_ptr<Child>> child = Child::start(o);
  ASSERT_TRUE(child.ok()) << child.error().message();
  LineReader lines((*child)->stderrPipe());
  EXPECT_EQ(lines.next(), "Korvo Share: cannot start");
  // The stream has to end here, so the message is exactly one line.
  EXPECT_EQ(lines.next(), std::nullopt);
  EXPECT_TRUE((*child)->wait(Context::background().withTimeout(std::chrono::seconds(20))).ok());
}

}  // namespace
}  // namespace korvo
