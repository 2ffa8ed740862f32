// POSIX specifics of child containment: process groups, the parent-death
// signal, descriptor inheritance.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/child_registry.h"
#include "platform/run_logged.h"
#include "test_util.h"

namespace korvo {
namespace {

using testing::eventually;
using testing::helperOptions;
using testing::helperPath;
using testing::LineReader;
using Stdio = ChildOptions::Stdio;

// Live (not zombie) processes whose process group is pgid.
int liveMembers(pid_t pgid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(ChildPosix, ChildLeadsItsOwnGroupWhichKillEnds) {
  ChildOptions o = helperOptions({"tree"});
  o.out = Stdio::kPipe;
  auto child = Child::start(o);
  ASSERT_TRUE(child.ok());
  LineReader lines((*child)->stdoutPipe());
  const pid_t grandchild = std::stoi("0" + lines.value("sleeping"));
  ASSERT_GT(grandchild, 0);
  const pid_t group = static_cast<pid_t>((*child)->pid());
  EXPECT_EQ(::getpgid(group), group);
  EXPECT_EQ(::getpgid(grandchild), group);
  EXPECT_NE(::getpgid(0), group);
  EXPECT_EQ(liveMembers(group), 2);
  (*child)->kill();
  EXPECT_TRUE(eventually([&] { return liveMembers(group) == 0; }));
}

TEST(ChildPosix, RunLoggedCancellationLeavesNoGroupMember) {
  Context ctx = Context::background().withCancel();
  std::atomic<pid_t> group{0};
  std::atomic<bool> sawGrandchild{false};
  OnCancel safety(Context::background().withTimeout(std::chrono::seconds(30)), [&] { ctx.cancel(); });
  Error err = runLogged(ctx, "", std::nullopt, helperPath(), {"tree"},
                        [&](std::string_view, std::string_view line) {
                          if (line.rfind("parent ", 0) == 0) group = std::stoi(std::string(line.substr(7)));
                          if (line.rfind("sleeping ", 0) == 0) sawGrandchild = true;
                          if (group != 0 && sawGrandchild) ctx.cancel();
                        });
  ASSERT_TRUE(is(err, canceledError())) << err.message();
  ASSERT_GT(group.load(), 0);
  EXPECT_TRUE(eventually([&] { return liveMembers(group) == 0; }));
}

TEST(ChildPosix, ChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the forking thread on Linux: a child
  // started from a worker that then ends must keep running.
  std::unique_ptr<Child> child;
  std::thread([&] {
    auto c = Child::start(helperOptions({"sleep"}));
    if (c.ok()) child = std::move(c).value();
  }).join();
  ASSERT_NE(child, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(processRunning(child->pid()));
  EXPECT_FALSE(child->exited());
}

TEST(ChildPosix, OnlyTheGivenDescriptorsAreInherited) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  ChildOptions o = helperOptions({"fds"});
  o.out = Stdio::kPipe;
  o.in = Stdio::kPipe;
  auto child = Child::start(o);
  ::close(leaky);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(LineReader((*child)->stdoutPipe()).next(), "fds");
}

TEST(ChildPosix, SignalDeathIsReported) {
  auto child = Child::start(helperOptions({"sleep"}));
  ASSERT_TRUE(child.ok());
  (*child)->kill();
  Result<int> code = (*child)->wait(Context::background().withTimeout(std::chrono::seconds(20)));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ((*child)->exitError().message(), "killed by signal 9");
}

// A write that must not wait takes what the pipe has room for: part of a
// long write, nothing once the pipe is full, and never part of one of at
// most PIPE_BUF bytes. A write that waits goes on after it.
TEST(ChildPosix, TryWriteTakesWhatFitsAndWholeSmallWritesOnly) {
  ChildOptions o = helperOptions({"sleep"});
  o.in = Stdio::kPipe;
  auto child = Child::start(o);
  ASSERT_TRUE(child.ok()) << child.error().message();
  WritePipe* in = (*child)->stdinPipe();
  const std::string big(4 << 20, 'x');  // more than any pipe holds
  Result<size_t> n = in->tryWrite(big);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_GT(*n, 0u);
  EXPECT_LT(*n, big.size());
  // Full now: a small write is refused whole.
  n = in->tryWrite(std::string(PIPE_BUF, 'y'));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u);
  // A waiting write on the same pipe fails (rather than spins) once the
  // reader is gone.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*child)->kill();
  });
  const Error err = in->write("z");
  killer.join();
  EXPECT_EQ(err.code(), EPIPE) << err.message();
}

// A write to a child that has exited is an error (EPIPE), never the end of
// the host: with the signal masked around the write, which must leave no
// SIGPIPE pending to strike later, and once the process ignores it for good.
// In a forked copy, since ignoring the signal is for the whole process.
TEST(ChildDeathTest, WriteToAnExitedChildIsAnErrorEitherWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both forms of write: the one that waits and the one that does not.
  auto writeToExited = [] {
    ChildOptions o = helperOptions({"print-exit", "0"});
    o.in = Stdio::kPipe;
    Result<std::unique_ptr<Child>> child = Child::start(o);
    if (!child.ok()) return false;
    Result<int> code = (*child)->wait(Context::background().withTimeout(std::chrono::seconds(20)));
    if (!code.ok() || *code != 0) return false;
    const std::string bytes(1 << 16, 'x');
    const Error err = (*child)->stdinPipe()->write(bytes);
    const Result<size_t> tried = (*child)->stdinPipe()->tryWrite(bytes);
    return !err.ok() && err.code() == EPIPE && !tried.ok() && tried.error().code() == EPIPE;
  };
  EXPECT_EXIT(
      {
        const bool masked = writeToExited();
        sigset_t pending;
        sigpending(&pending);
        const bool leftPending = sigismember(&pending, SIGPIPE) == 1;
        ignoreBrokenPipeSignal();
        const bool ignored = writeToExited();
        std::_Exit(masked && !leftPending && ignored ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvo
