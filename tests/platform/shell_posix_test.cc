// shellOpen on POSIX hands the item to the desktop opener, detached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/files.h"
#include "platform/shell.h"
#include "test_util.h"

namespace korvo {
namespace {

using testing::eventually;
using testing::TempDir;

// Puts a fake xdg-open first on PATH for the scope; it records its
// arguments, its session and its parent.
class FakeOpener {
 public:
  FakeOpener() {
    std::ofstream script(bin_.file("xdg-open"));
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > " << bin_.file("args.tmp") << "\n"
           << "echo \"ppid=$PPID sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\" >> " << bin_.file("args.tmp") << "\n"
           << "mv " << bin_.file("args.tmp") << " " << bin_.file("args") << "\n";
    script.close();
    ::chmod(bin_.file("xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin_.path() + ":" + saved_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", saved_.c_str(), 1); }

  // What the opener recorded, once it ran.
  std::string record() {
    std::string got;
    eventually([&] {
      Result<std::string> r = readFile(bin_.file("args"));
      if (r.ok()) got = *r;
      return r.ok();
    });
    return got;
  }

 private:
  TempDir bin_;
  std::string saved_;
};

TEST(ShellPosix, OpensItemsWithTheDetachedOpener) {
  TempDir tmp;
  struct Case {
    std::string item;
    std::string passed;
  } cases[] = {
      {"https://example.invalid/x?y=1&z", "https://example.invalid/x?y=1&z"},
      {tmp.path(), tmp.path()},
      {"mailto:someone", "mailto:someone"},
  };
  for (const Case& c : cases) {
    FakeOpener opener;
    ASSERT_TRUE(shellOpen(c.item).ok()) << c.item;
    const std::string record = opener.record();
    EXPECT_EQ(record.rfind(c.passed + "|", 0), 0u) << record;
    // Not our child, and in a session of its own.
    EXPECT_EQ(record.find("ppid=" + std::to_string(::getpid()) + " "), std::string::npos) << record;
    const size_t sid = record.find("sid="), pid = record.find(" pid=");
    ASSERT_NE(sid, std::string::npos);
    EXPECT_NE(record.substr(sid + 4, pid - sid - 4), std::to_string(::getsid(0))) << record;
  }
}

}  // namespace
}  // namespace korvo
