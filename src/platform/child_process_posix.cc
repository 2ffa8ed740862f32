#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "platform/child_internal.h"
#include "platform/child_registry.h"
#include "platform/fd_posix.h"
#include "platform/native_error.h"

extern char** environ;

namespace korvo {

struct ChildControl {
  explicit ChildControl(pid_t p) : pid(p) {}

  const pid_t pid;  // also the id of the child's process group
  std::thread waiter;  // joined by the Child owner

  Mutex mu;
  CondVar cv;
  bool exited GUARDED_BY(mu) = false;
  int exitCode GUARDED_BY(mu) = 0;
  int signal GUARDED_BY(mu) = 0;
  // Once reaped the pid (and group id) may belong to someone else: no more
  // signals. The waiter only peeks (WNOWAIT), so the zombie keeps the ids
  // reserved until the owner reaps it.
  bool reaped GUARDED_BY(mu) = false;
};

struct ReadPipe::Impl {
  ScopedFd fd;
  ScopedFd wakeRead;   // readable once interrupt() ran
  ScopedFd wakeWrite;
};

struct WritePipe::Impl {
  ScopedFd fd;
  bool nonBlocking = false;  // set by the first tryWrite
};

namespace {

// What a child that failed before exec writes to its report pipe.
struct FailureReport {
  int stage;
  int err;
};

enum Stage : int { kStageGroup = 1, kStageStdio, kStageChdir, kStageExec, kStageFork };

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed, so nothing here may allocate.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // null inherits environ
  const char* workDir = nullptr;  // null keeps the current directory
  int stdio[3] = {-1, -1, -1};
  int reportFd = -1;
  bool detached = false;
  pid_t parentPid = 0;
  int maxFd = 0;
};

[[noreturn]] void failInChild(int reportFd, int stage, int err) {
  FailureReport r{stage, err};
  ssize_t ignored = ::write(reportFd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

void markAllCloseOnExec(int maxFd) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Runs in the forked child. Only async-signal-safe calls from here on.
[[noreturn]] void execInChild(const SpawnPlan& p) {
  int reportFd = p.reportFd;
  // Handlers of the host must not run here, and a signal the host ignores
  // (SIGPIPE, commonly) would stay ignored across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);  // fails harmlessly for reserved numbers
  }
  if (p.detached) {
    if (::setsid() < 0) failInChild(reportFd, kStageGroup, errno);
    pid_t grandchild = ::fork();
    if (grandchild < 0) failInChild(reportFd, kStageFork, errno);
    if (grandchild > 0) ::_exit(0);  // the program is adopted by init: no zombie here
  } else {
    if (::setpgid(0, 0) < 0) failInChild(reportFd, kStageGroup, errno);
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) failInChild(reportFd, kStageGroup, errno);
    // The host may have died between fork and prctl.
    if (::getppid() != p.parentPid) ::_exit(127);
#endif
  }
  // Move everything we still need above 2 first, so that installing one
  // standard handle cannot overwrite another source.
  if (reportFd < 3) {
    int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    reportFd = moved;
  }
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = p.stdio[i];
    if (src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) failInChild(reportFd, kStageStdio, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(src[i], i) < 0) failInChild(reportFd, kStageStdio, errno);
  }
  // Our own descriptors are close-on-exec already; this also covers any that
  // a library opened without the flag.
  markAllCloseOnExec(p.maxFd);
  if (p.workDir != nullptr && ::chdir(p.workDir) < 0) failInChild(reportFd, kStageChdir, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp != nullptr ? p.envp : environ);
  failInChild(reportFd, kStageExec, errno);
}

// Every fork runs on one thread that lives as long as the process: Linux
// sends the parent-death signal when the forking *thread* ends, so a child
// started from a short-lived worker would otherwise die with that worker.
// The thread blocks all signals, so none is handled in a fresh child before
// it resets the handlers.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher* launcher = new Launcher();  // lives for the process
    return *launcher;
  }

  // Runs fn on the launcher thread; returns once it has run.
  void run(const std::function<void()>& fn) EXCLUDES(mu_) {
    Job job{&fn};
    MutexLock lock(&mu_);
    queue_.push_back(&job);
    cv_.notifyAll();
    while (!job.done) cv_.wait(&mu_);
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  Launcher() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // inherited by the new thread
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (;;) {
      while (queue_.empty()) cv_.wait(&mu_);
      Job* job = queue_.front();
      queue_.pop_front();
      mu_.unlock();
      (*job->fn)();
      mu_.lock();
      job->done = true;
      cv_.notifyAll();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<Job*> queue_ GUARDED_BY(mu_);
};

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Result<ScopedFd> openNull() {
  ScopedFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return lastNativeError("exec: open /dev/null");
  return fd;
}

struct PipeFds {
  ScopedFd read;
  ScopedFd write;
};

Result<PipeFds> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return lastNativeError("exec: pipe");
  return PipeFds{ScopedFd(fds[0]), ScopedFd(fds[1])};
}

// C string views of the program's arguments and environment; the strings
// must outlive the fork.
struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  void finish() {
    for (std::string& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Forks on the launcher thread and returns the child's pid, or the error.
Result<pid_t> forkWithPlan(const SpawnPlan& plan) {
  pid_t pid = -1;
  int forkErr = 0;
  Launcher::get().run([&] {
    pid = ::fork();
    if (pid == 0) execInChild(plan);
    forkErr = errno;
  });
  if (pid < 0) return nativeError("exec: fork", forkErr);
  return pid;
}

void reapBlocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads the child's failure report: empty once exec succeeded (the pipe
// closed on exec without a word).
Error readReport(int fd, const std::string& path, const std::string& workDir) {
  FailureReport r{};
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastNativeError("exec: read start report");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return Error();
  if (got != sizeof r) return Error::make("exec: " + path + ": the child failed before exec");
  switch (r.stage) {
    case kStageExec:
      return nativeError("exec: " + path, r.err);
    case kStageChdir:
      return nativeError("exec: chdir " + workDir, r.err);
    case kStageStdio:
      return nativeError("exec: set up standard handles", r.err);
    case kStageFork:
      return nativeError("exec: fork", r.err);
    default:
      return nativeError("exec: new process group", r.err);
  }
}

struct Prepared {
  std::string path;
  Argv argv;
  Argv env;
  bool hasEnv = false;
};

Result<Prepared> prepare(const ChildOptions& o) {
  Prepared p;
  if (o.program.empty()) return Error::make("exec: no program given");
  bool anyNul = hasNul(o.program) || hasNul(o.workDir);
  for (const std::string& a : o.args) anyNul = anyNul || hasNul(a);
  if (o.env) {
    for (const std::string& e : *o.env) anyNul = anyNul || hasNul(e);
  }
  // A C string would silently cut such a value short.
  if (anyNul) return Error::make("exec: an argument contains a NUL character");
  if (o.program.find('/') != std::string::npos) {
    p.path = o.program;
  } else {
    Result<std::string> found = lookPath(o.program);
    if (!found.ok()) return wrap("exec: %w", found.error());
    p.path = std::move(found).value();
  }
  p.argv.store.push_back(o.program);
  p.argv.store.insert(p.argv.store.end(), o.args.begin(), o.args.end());
  p.argv.finish();
  if (o.env) {
    p.hasEnv = true;
    p.env.store = *o.env;
    p.env.finish();
  }
  return p;
}

int maxFdGuess() {
  long n = ::sysconf(_SC_OPEN_MAX);
  if (n < 0 || n > 65536) n = 65536;
  return static_cast<int>(n);
}

void watchExit(ChildControl* c) {
  siginfo_t info = {};
  bool lost = false;
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    lost = true;  // reaped by someone else (a stray waitpid(-1)): status unknown
    break;
  }
  MutexLock lock(&c->mu);
  c->exited = true;
  if (lost) {
    c->reaped = true;
    c->exitCode = 127;
  } else if (info.si_code == CLD_EXITED) {
    c->exitCode = info.si_status;
  } else {
    c->signal = info.si_status;
    c->exitCode = 128 + info.si_status;
  }
  c->cv.notifyAll();
}

}  // namespace

ReadPipe::ReadPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadPipe::~ReadPipe() = default;

Result<size_t> ReadPipe::read(char* buf, size_t n) {
  pollfd fds[2] = {{impl_->fd.get(), POLLIN, 0}, {impl_->wakeRead.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return lastNativeError("read child output");
    }
    // Buffered bytes win over an interrupt, so nothing already written is lost.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(impl_->fd.get(), buf, n);
      if (got < 0) {
        if (errno == EINTR) continue;
        return lastNativeError("read child output");
      }
      return static_cast<size_t>(got);
    }
    if (fds[1].revents != 0) return size_t{0};
  }
}

int ReadPipe::pollableFd() const { return impl_->fd.get(); }

void ReadPipe::interrupt() {
  char one = 1;
  ssize_t ignored = ::write(impl_->wakeWrite.get(), &one, 1);  // full pipe: already woken
  (void)ignored;
}

WritePipe::WritePipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WritePipe::~WritePipe() = default;

namespace {
std::atomic<bool> brokenPipeIgnored{false};
}  // namespace

void ignoreBrokenPipeSignal() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  if (::sigaction(SIGPIPE, &sa, nullptr) == 0) brokenPipeIgnored.store(true, std::memory_order_relaxed);
}

namespace {

// Runs a write to a child's input. A reader that went away must give EPIPE,
// not end the host with SIGPIPE: unless the signal is ignored, it is blocked
// on this thread and the one the write raised is swallowed.
template <class Write>
auto writeWithoutPipeSignal(Write write) -> decltype(write()) {
  if (brokenPipeIgnored.load(std::memory_order_relaxed)) return write();
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  auto out = write();
  if (!wasPending) {
#ifdef __linux__
    const timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
#endif
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return out;
}

}  // namespace

Error WritePipe::write(std::string_view bytes) {
  if (!impl_->fd) return Error::make("write child input: pipe closed");
  return writeWithoutPipeSignal([&] { return writeAllFd(impl_->fd.get(), bytes, "child input"); });
}

Result<size_t> WritePipe::tryWrite(std::string_view bytes) {
  if (!impl_->fd) return Error::make("write child input: pipe closed");
  if (!impl_->nonBlocking) {
    // Only the host's end changes: the child's stays blocking. write()
    // waits for room itself from now on.
    const int flags = ::fcntl(impl_->fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(impl_->fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return lastNativeError("write child input");
    }
    impl_->nonBlocking = true;
  }
  if (bytes.empty()) return size_t{0};
  return writeWithoutPipeSignal([&]() -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return lastNativeError("write child input");
    }
  });
}

void WritePipe::close() { impl_->fd.reset(); }

Result<std::unique_ptr<Child>> Child::start(const ChildOptions& o) {
  using Stdio = ChildOptions::Stdio;
  if (o.mergeErrIntoOut && o.out != Stdio::kPipe) {
    return Error::make("exec: merging standard error needs a standard output pipe");
  }
  ASSIGN_OR_RETURN(Prepared prep, prepare(o));

  ScopedFd nullFd;
  if (o.in == Stdio::kNull || o.out == Stdio::kNull || (o.err == Stdio::kNull && !o.mergeErrIntoOut)) {
    ASSIGN_OR_RETURN(nullFd, openNull());
  }
  PipeFds inPipe, outPipe, errPipe;
  if (o.in == Stdio::kPipe) {
    ASSIGN_OR_RETURN(inPipe, makePipe());
  }
  if (o.out == Stdio::kPipe) {
    ASSIGN_OR_RETURN(outPipe, makePipe());
  }
  if (o.err == Stdio::kPipe && !o.mergeErrIntoOut) {
    ASSIGN_OR_RETURN(errPipe, makePipe());
  }
  ASSIGN_OR_RETURN(PipeFds report, makePipe());

  SpawnPlan plan;
  plan.path = prep.path.c_str();
  plan.argv = prep.argv.ptrs.data();
  plan.envp = prep.hasEnv ? prep.env.ptrs.data() : nullptr;
  plan.workDir = o.workDir.empty() ? nullptr : o.workDir.c_str();
  plan.stdio[0] = o.in == Stdio::kPipe ? inPipe.read.get() : nullFd.get();
  plan.stdio[1] = o.out == Stdio::kPipe ? outPipe.write.get() : nullFd.get();
  plan.stdio[2] = o.mergeErrIntoOut        ? outPipe.write.get()
                  : o.err == Stdio::kPipe ? errPipe.write.get()
                                          : nullFd.get();
  plan.reportFd = report.write.get();
  plan.parentPid = ::getpid();
  plan.maxFd = maxFdGuess();

  ASSIGN_OR_RETURN(pid_t pid, forkWithPlan(plan));

  // Close our copies of the child's ends now: otherwise reads would never see
  // the end of the child's output, nor the report pipe its exec.
  nullFd.reset();
  inPipe.read.reset();
  outPipe.write.reset();
  errPipe.write.reset();
  report.write.reset();
  if (Error err = readReport(report.read.get(), prep.path, o.workDir); !err.ok()) {
    reapBlocking(pid);
    return err;
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->control_ = std::make_shared<ChildControl>(pid);
  auto makeReader = [](ScopedFd fd) -> Result<std::unique_ptr<ReadPipe>> {
    auto impl = std::make_unique<ReadPipe::Impl>();
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return lastNativeError("exec: pipe");
    impl->fd = std::move(fd);
    impl->wakeRead.reset(wake[0]);
    impl->wakeWrite.reset(wake[1]);
    return std::unique_ptr<ReadPipe>(new ReadPipe(std::move(impl)));
  };
  Error pipeErr;
  if (outPipe.read) {
    Result<std::unique_ptr<ReadPipe>> r = makeReader(std::move(outPipe.read));
    if (r.ok()) child->stdout_ = std::move(r).value();
    else pipeErr = r.error();
  }
  if (errPipe.read && pipeErr.ok()) {
    Result<std::unique_ptr<ReadPipe>> r = makeReader(std::move(errPipe.read));
    if (r.ok()) child->stderr_ = std::move(r).value();
    else pipeErr = r.error();
  }
  if (inPipe.write) {
    auto impl = std::make_unique<WritePipe::Impl>();
    impl->fd = std::move(inPipe.write);
    child->stdin_.reset(new WritePipe(std::move(impl)));
  }
  ChildControl* c = child->control_.get();
  c->waiter = std::thread([c] { watchExit(c); });
  if (!pipeErr.ok()) return pipeErr;  // the destructor kills and reaps
  return child;
}

Child::~Child() {
  killChild(this);  // unregisters and ends the group (harmless once reaped)
  ChildControl& c = *control_;
  if (c.waiter.joinable()) c.waiter.join();
  MutexLock lock(&c.mu);
  if (!c.reaped) {
    reapBlocking(c.pid);
    c.reaped = true;
  }
}

Result<int> Child::wait(const Context& ctx) {
  ChildControl& c = *control_;
  MutexLock lock(&c.mu);
  Error err = ctx.wait(&c.mu, &c.cv, [&c] {
    c.mu.assertHeld();
    return c.exited;
  });
  if (!err.ok()) return err;
  return c.exitCode;
}

bool Child::exited() const {
  ChildControl& c = *control_;
  MutexLock lock(&c.mu);
  return c.exited;
}

Error Child::exitError() const {
  ChildControl& c = *control_;
  MutexLock lock(&c.mu);
  if (!c.exited) return Error::make("process has not exited");
  return exitErrorFor(c.exitCode, c.signal);
}

void Child::kill() { killControl(*control_); }

void killControl(ChildControl& c) {
  MutexLock lock(&c.mu);
  if (c.reaped) return;
  ::kill(-c.pid, SIGKILL);
}

Result<std::string> lookPath(const std::string& name) {
  auto usable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return Error::make("empty program name");
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return name;
    return errorf("%s: not an executable file", name);
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv != nullptr ? pathEnv : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Relative entries would make the result depend on the working directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (usable(candidate)) return candidate;
  }
  return errorf("%s: executable file not found in PATH", name);
}

Error startDetached(const ChildOptions& options) {
  ASSIGN_OR_RETURN(Prepared prep, prepare(options));
  ASSIGN_OR_RETURN(ScopedFd nullFd, openNull());
  ASSIGN_OR_RETURN(PipeFds report, makePipe());
  SpawnPlan plan;
  plan.path = prep.path.c_str();
  plan.argv = prep.argv.ptrs.data();
  plan.envp = prep.hasEnv ? prep.env.ptrs.data() : nullptr;
  plan.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  plan.stdio[0] = plan.stdio[1] = plan.stdio[2] = nullFd.get();
  plan.reportFd = report.write.get();
  plan.detached = true;
  plan.parentPid = ::getpid();
  plan.maxFd = maxFdGuess();
  ASSIGN_OR_RETURN(pid_t pid, forkWithPlan(plan));
  nullFd.reset();
  report.write.reset();
  Error err = readReport(report.read.get(), prep.path, options.workDir);
  reapBlocking(pid);  // the intermediate child, gone right after its fork
  return err;
}

bool processRunning(int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
#ifdef __linux__
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');  // the name may itself hold ')'
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
#else
  return true;
#endif
}

}  // namespace korvo
