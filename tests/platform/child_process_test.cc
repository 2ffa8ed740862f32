/*
 * Runs real helper processes to check how children are started, fed, awaited and killed, how the
 * registry ties them to the life of their host, and how runLogged builds on this. The helper's
 * first argument picks its behaviour, and it reports over its pipes, often with process IDs that
 * the test then watches. A test reads such a line before it kills or cancels, since only then is
 * the process tree known to exist. The end of a grandchild is polled for, because waiting on the
 * child does not cover it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/codec.h"
#include "platform/child_process.h"
#include "platform/child_registry.h"
#include "platform/files.h"
#include "platform/run_logged.h"
#include "test_util.h"

namespace korvo {
namespace {

using testing::eventually;
using testing::helperOptions;
using testing::helperPath;
using testing::programOptions;
using testing::LineReader;
using testing::TempDir;
using Stdio = ChildOptions::Stdio;

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. A failed start therefore comes back as nullptr, and callers assert on that before they
// use the child.
std::unique_ptr<Child> startOrDie(const ChildOptions& o) {
  Result<std::unique_ptr<Child>> child = Child::start(o);
  EXPECT_TRUE(child.ok()) << child.error().message();
  if (!child.ok()) return nullptr;
  return std::move(child).value();
}

// Bounds the wait so that a stuck child fails the test instead of hanging it. Running out of time
// gives an error and leaves the child running.
Result<int> waitUpTo(Child& child, int seconds) {
  return child.wait(Context::background().withTimeout(std::chrono::seconds(seconds)));
}

TEST(Child, StartErrorsAreReportedByStart) {
  TempDir tmp;
  const std::string missing = tmp.file("no-such-program");
  struct Case {
    const char* name;
    ChildOptions options;
    std::string want;  // the message starts with this
  } cases[] = {
      {"absolute path", programOptions(missing), "exec: " + missing + ": "},
      {"bare name", programOptions("korvo-no-such-program"), "exec: korvo-no-such-program: executable file not found in PATH"},
      {"working directory", helperOptions({"sleep"}), "exec: chdir " + tmp.file("gone") + ": "},
      {"NUL in argument", helperOptions({std::string("a\0b", 3)}), "exec: an argument contains a NUL character"},
  };
  // Set after the table is built, as helperOptions takes only the arguments. The index must keep
  // pointing at the working directory row.
  cases[2].options.workDir = tmp.file("gone");
  for (const Case& c : cases) {
    Result<std::unique_ptr<Child>> child = Child::start(c.options);
    ASSERT_FALSE(child.ok()) << c.name;
    // Only the start of the message is compared, because the system's own text may follow it.
    EXPECT_EQ(child.error().message().rfind(c.want, 0), 0u) << c.name << ": " << child.error().message();
  }
  Result<std::unique_ptr<Child>> child = Child::start(programOptions(missing));
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(isNotFound(child.error())) << child.error().message();
}

TEST(Child, ArgumentsArriveUnchanged) {
  // Empty strings, quotes and trailing backslashes are what breaks when arguments are joined into
  // one command line, as Windows requires. The last three would be expanded if a shell came in
  // between.
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", R"(quote"inside)", R"(trailing\)", R"(trail space\ )",
      R"(back\\"slashes)", R"(\\server\share\)", "unicode é 中", "-dash", "%PATH%", "$HOME", "*"};
  ChildOptions o = helperOptions({"args"});
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.out = Stdio::kPipe;
  std::unique_ptr<Child> child = startOrDie(o);
  ASSERT_NE(child, nullptr);
  LineReader lines(child->stdoutPipe());
  for (const std::string& want : args) {
    // The helper prints each argument in hex, so tabs and other special bytes survive the
    // line-based output.
    Result<std::string> got = hexDecode(lines.value("arg"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  // The end of the stream here shows that no argument was split into two.
  EXPECT_EQ(lines.next(), std::nullopt);
  EXPECT_EQ(*waitUpTo(*child, 20), 0);
}

TEST(Child, EnvironmentAndWorkingDirectoryAreTheGivenOnes) {
  TempDir tmp;
  ChildOptions o = helperOptions({"env", "KORVO_TEST_VALUE", "PATH"});
  // The value holds a '=' and a space: only the first '=' separates name from value.
  o.env = std::vector<std::string>{"KORVO_TEST_VALUE=a=b c"};
  o.out = Stdio::kPipe;
  std::unique_ptr<Child> child = startOrDie(o);
  ASSERT_NE(child, nullptr);
  LineReader lines(child->stdoutPipe());
  EXPECT_EQ(lines.next(), "KORVO_TEST_VALUE=a=b c");
  EXPECT_EQ(lines.next(), "PATH unset");  // a full environment replaces the host's
  EXPECT_EQ(*waitUpTo(*child, 20), 0);

  ChildOptions w = helperOptions({"write-file", "here.txt"});
  w.workDir = tmp.path();
  child = startOrDie(w);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(*waitUpTo(*child, 20), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("here.txt")));
}

TEST(Child, PipesCarryInputAndSeparateOrMergedOutput) {
  ChildOptions echo = helperOptions({"echo-stdin"});
  echo.in = Stdio::kPipe;
  echo.out = Stdio::kPipe;
  std::unique_ptr<Child> child = startOrDie(echo);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->stdinPipe()->write("one\ntwo\n").ok());
  child->stdinPipe()->close();  // the child sees the end of its input
  LineReader lines(child->stdoutPipe());
  EXPECT_EQ(lines.next(), "got one");
  EXPECT_EQ(lines.next(), "got two");
  EXPECT_EQ(lines.next(), std::nullopt);
  EXPECT_EQ(*waitUpTo(*child, 20), 0);
  // Writing to a child that is gone is an error, not the end of the host.
  EXPECT_FALSE(child->stdinPipe()->write("late\n").ok());

  ChildOptions split = helperOptions({"print-exit", "0", "to-out", "to-err"});
  split.out = Stdio::kPipe;
  split.err = Stdio::kPipe;
  child = startOrDie(split);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(LineReader(child->stdoutPipe()).next(), "to-out");
  EXPECT_EQ(LineReader(child->stderrPipe()).next(), "to-err");
  EXPECT_EQ(child->stdinPipe(), nullptr);
  EXPECT_EQ(*waitUpTo(*child, 20), 0);

  ChildOptions merged = split;
  // Merging wins over kNull: the error output still arrives, on the stdout pipe, and there is no
  // separate stderr pipe.
  merged.err = Stdio::kNull;
  merged.mergeErrIntoOut = true;
  child = startOrDie(merged);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->stderrPipe(), nullptr);
  LineReader both(child->stdoutPipe());
  EXPECT_EQ(both.next(), "to-out");
  EXPECT_EQ(both.next(), "to-err");
  EXPECT_EQ(*waitUpTo(*child, 20), 0);
}

TEST(Child, WaitReportsExitAndCanBeCancelledWithoutKilling) {
  std::unique_ptr<Child> child = startOrDie(helperOptions({"print-exit", "3"}));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(*waitUpTo(*child, 20), 3);
  EXPECT_TRUE(child->exited());
  EXPECT_EQ(child->exitError().message(), "exit status 3");
  EXPECT_TRUE(is(child->exitError(), childExitError()));

  ChildOptions o = helperOptions({"sleep"});
  o.out = Stdio::kPipe;
  child = startOrDie(o);
  ASSERT_NE(child, nullptr);
  // Waits until the helper is up, so that the short timeout below measures a sleeping child and
  // not its start.
  EXPECT_NE(LineReader(child->stdoutPipe()).value("sleeping"), "");
  Context ctx = Context::background().withTimeout(std::chrono::milliseconds(100));
  Result<int> waited = child->wait(ctx);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(is(waited.error(), deadlineExceededError()));
  EXPECT_FALSE(child->exited());
  EXPECT_TRUE(processRunning(child->pid()));
  child->kill();
  Result<int> code = waitUpTo(*child, 20);
  // wait succeeds even for a killed child, since it did learn of the end. That the end was not a
  // normal one shows in exitError. The code itself is left unchecked.
  ASSERT_TRUE(code.ok());
  EXPECT_FALSE(processRunning(child->pid()));
  EXPECT_FALSE(child->exitError().ok());
}

TEST(Child, LookPathFindsOnlyExecutables) {
  Result<std::string> self = lookPath(helperPath());
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_EQ(*self, helperPath());
  Result<std::string> missing = lookPath("korvo-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "korvo-no-such-program: executable file not found in PATH");
}

TEST(Child, DetachedProgramRunsOnItsOwn) {
  TempDir tmp;
  const std::string marker = tmp.file("detached.txt");
  ASSERT_TRUE(startDetached(helperOptions({"write-file", marker})).ok());
  std::string text;
  ASSERT_TRUE(eventually([&] {
    Result<std::string> r = readFile(marker);
    if (r.ok()) text = *r;
    // The file can exist before its text is complete, so the poll goes on until the line has
    // ended.
    return text.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(text.rfind("done", 0), 0u);
  EXPECT_FALSE(startDetached(programOptions(tmp.file("no-such-program"))).ok());
}

TEST(ChildRegistry, KillChildEndsWhatTheChildStarted) {
  ChildOptions o = helperOptions({"tree"});
  o.out = Stdio::kPipe;
  std::unique_ptr<Child> child = startOrDie(o);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(attachChild(child.get()).ok());
  ASSERT_TRUE(attachChild(child.get()).ok());  // twice is a no-op
  LineReader lines(child->stdoutPipe());
  // The leading "0" turns a missing value into 0, which the assertion below catches, where stoll
  // would throw on an empty string. A real ID is unchanged: "04321" reads as 4321.
  const int64_t grandchild = std::stoll("0" + lines.value("sleeping"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processRunning(grandchild));

  killChild(child.get());
  killChild(child.get());  // harmless
  killChild(nullptr);
  EXPECT_TRUE(waitUpTo(*child, 20).ok());
  EXPECT_TRUE(eventually([&] { return !processRunning(grandchild); }));
  // The grandchild held our pipe too: the stream ends once it is gone.
  while (lines.next()) {
  }
  // The loop above also stops when the reader gives up waiting, so this tells a real end of the
  // stream from a timeout.
  EXPECT_FALSE(lines.timedOut());
  EXPECT_EQ(attachChild(nullptr).message(), "cannot attach a process that has not started");
}

// The helper plays the host and starts a child of its own, whose ID it prints. The host then ends
// abruptly, so the child's death cannot come from any cleanup code in the host.
TEST(ChildRegistry, HostDeathEndsItsChildren) {
  ChildOptions o = helperOptions({"parent"});
  o.in = Stdio::kPipe;
  o.out = Stdio::kPipe;
  std::unique_ptr<Child> host = startOrDie(o);
  ASSERT_NE(host, nullptr);
  LineReader lines(host->stdoutPipe());
  const int64_t child = std::stoll("0" + lines.value("child"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processRunning(child));
#ifdef _WIN32
  ASSERT_TRUE(host->stdinPipe()->write("die\n").ok());  // ends without running any cleanup
#else
  // SIGKILL cannot be caught, so the host gets no chance to run a handler.
  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid()), SIGKILL), 0);
#endif
  EXPECT_TRUE(waitUpTo(*host, 20).ok());
  EXPECT_TRUE(eventually([&] { return !processRunning(child); }));
}

TEST(ChildRegistry, ShutdownKillsRegisteredAndRefusesNewChildren) {
  // closeChildRegistry is permanent for a process, so a helper runs it.
  ChildOptions o = helperOptions({"shutdown"});
  o.out = Stdio::kPipe;
  std::unique_ptr<Child> child = startOrDie(o);
  ASSERT_NE(child, nullptr);
  LineReader lines(child->stdoutPipe());
  EXPECT_EQ(lines.next(), "before-ended yes");
  EXPECT_EQ(lines.next(), "attach application is shutting down");
  EXPECT_EQ(lines.next(), "after-ended yes");
  EXPECT_EQ(*waitUpTo(*child, 30), 0);
}

TEST(ChildRegistry, NativeCallErrorWording) {
  const Error withCode = Error::native(Error::Domain::kWindows, 5, "Access is denied");
  // An error without a code, whether empty or native with code 0, adds nothing to the message. A
  // real code is wrapped: its text follows the call name, and is() still finds the original error.
  EXPECT_EQ(nativeCallError("CreateJobObjectW", Error()).message(), "CreateJobObjectW failed");
  EXPECT_EQ(nativeCallError("CreateJobObjectW", Error::native(Error::Domain::kWindows, 0, "ok")).message(),
            "CreateJobObjectW failed");
  Error e = nativeCallError("AssignProcessToJobObject", withCode);
  EXPECT_EQ(e.message(), "AssignProcessToJobObject: Access is denied");
  EXPECT_TRUE(is(e, withCode));
}

// Collects what a sink receives; an entry in levels belongs to the line at the same index. The
// mutex covers the writes, while the tests read the vectors after runLogged has returned. The sink
// keeps a pointer to this object, so it must not outlive it.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> levels;
  LineWriter::Sink sink() {
    return [this](std::string_view level, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      levels.emplace_back(level);
      lines.emplace_back(line);
    };
  }
};

TEST(RunLogged, LogsEveryLineAndReturnsTheExitStatus) {
  Logged log;
  Error err = runLogged(Context::background(), "", std::nullopt, helperPath(),
                        {"print-exit", "3", "first", "second (stderr)", "third"}, log.sink());
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_TRUE(is(err, childExitError()));
  std::vector<std::string> lines;
  for (std::string l : log.lines) {
    // Without this, a line ending of "\r\n" would make the comparison fail.
    if (!l.empty() && l.back() == '\r') l.pop_back();  // the log trims it
    lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second (stderr)", "third"}));
  EXPECT_EQ(log.levels, (std::vector<std::string>(3, "setup")));

  EXPECT_TRUE(runLogged(Context::background(), "", std::nullopt, helperPath(), {"print-exit", "0"}, nullptr).ok());
}

TEST(RunLogged, CancellationKillsTheWholeTreeAndReturnsPromptly) {
  Logged log;
  Context ctx = Context::background().withCancel();
  std::atomic<int64_t> grandchild{0};
  std::atomic<int64_t> parent{0};
  auto sink = [&](std::string_view level, std::string_view line) {
    log.sink()(level, line);
    auto number = [&](std::string_view prefix) {
      return std::stoll(std::string(line.substr(prefix.size())));
    };
    if (line.rfind("sleeping ", 0) == 0) grandchild = number("sleeping ");
    if (line.rfind("parent ", 0) == 0) parent = number("parent ");
    // The two lines may come in either order. Cancelling after the first would leave the other ID
    // at 0 and fail the checks at the end.
    if (grandchild != 0 && parent != 0) ctx.cancel();
  };
  Context limit = Context::background().withTimeout(std::chrono::seconds(30));
  OnCancel safety(limit, [&] { ctx.cancel(); });  // never hang if the helper misbehaves
  Clock::time_point cancelled;
  Error err;
  // Runs on its own thread so that this one can note when the cancellation happened and time the
  // return from there. err is read only after the join.
  std::thread runner([&] {
    err = runLogged(ctx, "", std::nullopt, helperPath(), {"tree"}, sink);
  });
  ASSERT_TRUE(eventually([&] { return ctx.done(); }, std::chrono::seconds(30)));
  cancelled = Clock::now();
  runner.join();
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(5));
  EXPECT_TRUE(is(err, canceledError())) << err.message();
  ASSERT_GT(grandchild.load(), 0);
  ASSERT_GT(parent.load(), 0);
  // The direct child must be gone once runLogged returns, so it is checked at once; its own child
  // may take a moment longer.
  EXPECT_FALSE(processRunning(parent));
  EXPECT_TRUE(eventually([&] { return !processRunning(grandchild); }));
}

TEST(RunLogged, RefusesToStartWhenCancelledAndReportsStartErrors) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  TempDir tmp;
  const std::string marker = tmp.file("ran");
  Error err = runLogged(ctx, "", std::nullopt, helperPath(), {"write-file", marker}, nullptr);
  EXPECT_TRUE(is(err, canceledError()));
  // The missing file shows that the helper never ran, not merely that it was killed early.
  EXPECT_FALSE(std::filesystem::exists(marker));

  err = runLogged(Context::background(), "", std::nullopt, tmp.file("missing"), {}, nullptr);
  EXPECT_EQ(err.message().rfind("exec: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace korvo
