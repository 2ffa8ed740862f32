// Child processes: started from an argument vector (never through a shell)
// with exactly the standard handles given, each in a containment of its own
// that ends everything it starts: a process group with a parent-death signal
// on Linux, a kill-on-close job object on Windows. Child's wait/exited/kill
// are safe from any thread; each pipe belongs to one dedicated thread (or,
// on POSIX, an output pipe to an event loop through pollableFd()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/child_registry.h"

namespace korvo {

struct ChildOptions {
  enum class Stdio { kNull, kPipe };

  // A path, or a bare name that is looked up on the host's PATH.
  std::string program;
  // Arguments after the program name (argv[0] is the program as given).
  std::vector<std::string> args;
  // Working directory; empty keeps the host's.
  std::string workDir;
  // The complete environment as NAME=value entries; nullopt inherits the
  // host's.
  std::optional<std::vector<std::string>> env;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  // Standard error joins standard output's pipe (needs out == kPipe).
  bool mergeErrIntoOut = false;
  // Windows: processes the child starts are created outside its job, so
  // they outlive it (for a child whose task is to open a program the user
  // keeps). The child itself stays contained. POSIX keeps the whole process
  // group contained either way.
  bool releaseDescendants = false;
};

// The host's end of a pipe that carries a child's output.
class ReadPipe {
 public:
  ~ReadPipe();
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;

  // Blocks until bytes arrive and returns their count; 0 at the end of the
  // stream, or once interrupt() was called and nothing is left buffered.
  Result<size_t> read(char* buf, size_t n);

  // Makes a blocked and every later read() end after the buffered bytes, even
  // while some process still holds the writing end. Any thread.
  void interrupt();

  // The descriptor, for a caller that reads it on an event loop instead of
  // with read(); still owned by the pipe. -1 on Windows, whose anonymous
  // pipes cannot be waited on for readiness.
  int pollableFd() const;

  struct Impl;

 private:
  friend class Child;
  explicit ReadPipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// For a program that wants no signal for writes to a closed pipe or socket
// at all (a server): ignores SIGPIPE process-wide, after which WritePipe
// writes no longer mask it around each write (three system calls saved
// per write). Children still start with the default. Nothing on Windows,
// which has no such signal.
void ignoreBrokenPipeSignal();

// Whether WritePipe::tryWrite can ever write (see there).
#if defined(_WIN32)
inline constexpr bool kPipeTryWrite = false;
#else
inline constexpr bool kPipeTryWrite = true;
#endif

// The host's end of a child's standard input.
class WritePipe {
 public:
  ~WritePipe();
  WritePipe(const WritePipe&) = delete;
  WritePipe& operator=(const WritePipe&) = delete;

  // Writes every byte, blocking while the pipe is full. A child that closed
  // its end gives an error (never a signal).
  Error write(std::string_view bytes);
  // Writes what the pipe takes now, without waiting, and returns the count:
  // 0 when it is full. On POSIX a write of at most PIPE_BUF bytes goes
  // whole or not at all. Windows pipes cannot be written without waiting
  // (kPipeTryWrite): there it always returns 0. Not at the same time as
  // write() on another thread.
  Result<size_t> tryWrite(std::string_view bytes);
  // The child then reads the end of its input. Idempotent.
  void close();

  struct Impl;

 private:
  friend class Child;
  explicit WritePipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Per-platform process state; shared with the child registry so that a kill
// stays safe after the Child owner is gone.
struct ChildControl;

class Child {
 public:
  // Starts the program. Errors of the start itself (missing program, a
  // working directory that cannot be entered) are returned here, "exec: ...".
  static Result<std::unique_ptr<Child>> start(const ChildOptions& options);

  // A child still running is killed with its whole containment and reaped;
  // it is also removed from the child registry.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int64_t pid() const { return pid_; }
  ReadPipe* stdoutPipe() { return stdout_.get(); }
  ReadPipe* stderrPipe() { return stderr_.get(); }
  WritePipe* stdinPipe() { return stdin_.get(); }

  // Waits for the child to end and returns its exit code (a POSIX child ended
  // by a signal gives 128 + the signal number). When ctx ends first, returns
  // ctx.err() and leaves the child running.
  Result<int> wait(const Context& ctx);
  // True once the child has ended (it may not be reaped yet).
  bool exited() const;
  // After exit: empty for exit code 0, else "exit status N" or "killed by
  // signal N", recognisable with is(err, childExitError()).
  Error exitError() const;

  // Ends the child and everything in its containment (its process group on
  // POSIX, its job on Windows). Harmless after the child ended.
  void kill();

 private:
  friend std::shared_ptr<ChildControl> controlOf(const Child& child);
  Child() = default;

  int64_t pid_ = 0;
  std::shared_ptr<ChildControl> control_;
  std::unique_ptr<ReadPipe> stdout_;
  std::unique_ptr<ReadPipe> stderr_;
  std::unique_ptr<WritePipe> stdin_;
};

// The cause of every exit error; the wrapping error names the status.
const Error& childExitError();

// The full path of an executable program: `name` itself when it holds a
// directory separator, else the first match on PATH (Windows: with PATHEXT).
Result<std::string> lookPath(const std::string& name);

// Starts a program that is not tied to the host: no containment, its own
// session (POSIX) or no console (Windows), standard handles on the null
// device, reaped at once. For openers and launchers that must outlive us.
Error startDetached(const ChildOptions& options);

// True while a process with this id runs (a zombie counts as ended). Ids are
// reused, so this is only meaningful for a process known to exist recently.
bool processRunning(int64_t pid);

}  // namespace korvo
