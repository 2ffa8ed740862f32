/*
 * Starts child processes on Windows, connects their standard handles to pipes or NUL, waits for
 * them and ends them. Child::start turns the options into UTF-16 strings, makes the pipes, creates
 * the process suspended, puts it into a job and then resumes it. The Child it returns shares a
 * ChildControl: its process handle answers wait, exited and exitError, while its job, guarded by a
 * mutex, is taken once by killControl. Output reads are overlapped so another thread can interrupt
 * them; input writes block. startDetached uses the same preparation but keeps neither job nor
 * handles.
 */
#include "platform/child_process.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <memory>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/mutex.h"
#include "platform/child_internal.h"
#include "platform/command_line.h"
#include "platform/native_error.h"
#include "platform/win_util.h"

namespace korvo {

// The open process handle keeps Windows from reusing the pid while this struct lives. start() sets
// process and pid before it returns the Child and nothing here replaces them later, so wait() and
// exited() use them without mu.
struct ChildControl {
  ScopedWinHandle process;  // full access, from CreateProcessW
  DWORD pid = 0;

  Mutex mu;
  // The child's kill-on-close job: every process it starts is in it too.
  ScopedWinHandle job GUARDED_BY(mu);
};

// Allows one read at a time, because successive reads share ioEvent. interrupt() may come from
// another thread, since it touches nothing but interruptEvent.
struct ReadPipe::Impl {
  ScopedWinHandle pipe;            // overlapped server end of a named pipe
  ScopedWinHandle ioEvent;         // completion of the current read
  ScopedWinHandle interruptEvent;  // set by interrupt(), never reset
};

struct WritePipe::Impl {
  ScopedWinHandle pipe;
};

namespace {

// The handles a child inherits must be inheritable, but only those named in
// its PROC_THREAD_ATTRIBUTE_HANDLE_LIST reach it.
SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

Error lastError(std::string_view what) {
  const DWORD code = ::GetLastError();
  return nativeError(what, static_cast<long>(code));
}

// The plain system text of the last error, for nativeCallError.
Error lastCallError() { return lastError(""); }

// Asks for the size first, then fills the buffer. The first call counts the terminating null and
// the second does not, so the value abc gives 4, then 3, and the resize drops the extra character.
// Unset and empty variables both come back as an empty string.
std::wstring envVar(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::wstring();
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

bool isFile(const std::string& path) {
  Result<std::wstring> w = toUtf16(path, "path");
  if (!w.ok()) return false;
  DWORD attrs = ::GetFileAttributesW(w->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> pathExtensions() {
  std::string exts = fromUtf16(envVar(L"PATHEXT"));
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  size_t start = 0;
  // The inclusive bound lets the text after the last semicolon take the same path. With .COM;.EXE
  // the start moves 0, 5, 10 and the loop ends because 10 exceeds the size of 9. Pieces that are
  // empty or lack the leading dot are dropped.
  while (start <= exts.size()) {
    size_t end = exts.find(';', start);
    if (end == std::string::npos) end = exts.size();
    std::string e = exts.substr(start, end - start);
    if (!e.empty() && e[0] == '.') {
      std::transform(e.begin(), e.end(), e.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
      out.push_back(e);
    }
    start = end + 1;
  }
  return out;
}

// `file` itself when it has an extension and exists, else file + each
// PATHEXT extension.
std::optional<std::string> findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  // A dot counts only after the last separator: in C:\dir.x\tool the dot is at 6 and the backslash
  // at 8, so the name has no extension.
  size_t slash = file.find_last_of("\\/:");
  size_t dot = file.rfind('.');
  bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (hasExt && isFile(file)) return file;
  for (const std::string& e : exts) {
    if (isFile(file + e)) return file + e;
  }
  return std::nullopt;
}

// Batch files run through cmd.exe, which parses the command line again by
// rules no quoting here can make safe for arbitrary arguments.
bool isBatchFile(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".bat" || ext == ".cmd";
}

struct PipePair {
  ScopedWinHandle parent;
  ScopedWinHandle child;
};

// A pipe whose parent end allows overlapped reads (so that interrupt() can
// cancel a blocked read); anonymous pipes cannot.
Result<PipePair> makeOutputPipe() {
  static std::atomic<uint64_t> counter{0};
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if a pipe of this name already exists, so
  // the name has to be fresh. The process id and counter separate hosts and calls, and the random
  // bytes make it hard to predict.
  const std::string name = strformat("\\\\.\\pipe\\korvo-%d-%d-%s", static_cast<uint64_t>(::GetCurrentProcessId()),
                                     counter.fetch_add(1), hexEncode(randomBytes(8)));
  ASSIGN_OR_RETURN(std::wstring wname, toUtf16(name, "pipe name"));
  PipePair p;
  p.parent.reset(adoptHandle(::CreateNamedPipeW(
      wname.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr)));
  if (!p.parent) return lastError("exec: CreateNamedPipeW");
  SECURITY_ATTRIBUTES sa = inheritable();
  p.child.reset(adoptHandle(::CreateFileW(wname.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &sa,
                                          OPEN_EXISTING, 0, nullptr)));
  if (!p.child) return lastError("exec: open pipe");
  return p;
}

Result<PipePair> makeInputPipe() {
  HANDLE read = nullptr, write = nullptr;
  // Null attributes leave both ends non-inheritable, and just the read end is then marked for the
  // child. A write end held by the child would keep its own input from ending after close().
  if (!::CreatePipe(&read, &write, nullptr, 0)) return lastError("exec: CreatePipe");
  PipePair p{ScopedWinHandle(write), ScopedWinHandle(read)};
  if (!::SetHandleInformation(p.child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return lastError("exec: SetHandleInformation");
  }
  return p;
}

Result<ScopedWinHandle> openNul() {
  SECURITY_ATTRIBUTES sa = inheritable();
  ScopedWinHandle h(adoptHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &sa, OPEN_EXISTING, 0, nullptr)));
  if (!h) return lastError("exec: open NUL");
  return h;
}

// NAME=value entries as a UTF-16 block, sorted by name without regard to
// case as Windows expects.
Result<std::wstring> environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) {
    ASSIGN_OR_RETURN(std::wstring w, toUtf16(e, "exec: environment entry"));
    entries.push_back(std::move(w));
  }
  // The name runs up to the first = after position 0 and is upper-cased for comparison only; the
  // entry keeps its spelling. =C:=C:\dir gives the name =C:, and an entry without = is compared
  // whole.
  auto nameOf = [](const std::wstring& e) {
    size_t eq = e.find(L'=', 1);  // "=C:=C:\dir" entries start with '='
    std::wstring n = e.substr(0, eq);
    for (wchar_t& c : n) c = static_cast<wchar_t>(std::towupper(c));
    return n;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return nameOf(a) < nameOf(b); });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  // Each entry ends in a null and one more closes the block: A=1 and b=2 become A=1, null, b=2,
  // null, null. An empty block still needs two nulls, hence the extra one.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A started process's attribute list naming the handles it may inherit.
class HandleList {
 public:
  // The first InitializeProcThreadAttributeList call is expected to fail and only reports the size
  // to allocate. The list later stores a pointer to the handle array, not a copy, so the handles
  // are moved into a member first. Call this once per object.
  Error init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return lastError("exec: attribute list");
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return lastError("exec: handle list");
    }
    return Error();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.get()); }
  ~HandleList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list
  std::unique_ptr<char[]> buf_;
  bool initialised_ = false;
};

// Resolves the program to the file CreateProcessW is given.
Result<std::string> resolveProgram(const std::string& program) {
  if (program.find_first_of("\\/:") == std::string::npos) {
    Result<std::string> found = lookPath(program);
    if (!found.ok()) return wrap("exec: %w", found.error());
    return found;
  }
  std::optional<std::string> file = findExecutable(program, pathExtensions());
  return file ? *file : program;  // CreateProcessW then reports what is wrong
}

Error checkWorkDir(const std::string& dir) {
  ASSIGN_OR_RETURN(std::wstring w, toUtf16(dir, "exec: working directory"));
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("exec: chdir " + dir);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return nativeError("exec: chdir " + dir, ERROR_DIRECTORY);
  return Error();
}

// Owns the strings CreateProcessW is pointed at, so it must outlive that call. Without env the
// child inherits the host's environment, and without workDir its current directory.
struct Launch {
  std::wstring app;
  std::wstring cmdLine;
  std::optional<std::wstring> env;
  std::optional<std::wstring> workDir;
};

Result<Launch> prepare(const ChildOptions& o) {
  if (o.program.empty()) return Error::make("exec: no program given");
  bool anyNul = o.program.find('\0') != std::string::npos || o.workDir.find('\0') != std::string::npos;
  for (const std::string& a : o.args) anyNul = anyNul || a.find('\0') != std::string::npos;
  if (anyNul) return Error::make("exec: an argument contains a NUL character");
  ASSIGN_OR_RETURN(std::string path, resolveProgram(o.program));
  // Checked on the resolved path, because a bare name such as build may have become build.cmd only
  // through PATHEXT.
  if (isBatchFile(path)) {
    return errorf("exec: %s: batch files are not started directly; start cmd.exe or the program they run", path);
  }
  if (!o.workDir.empty()) RETURN_IF_ERROR(checkWorkDir(o.workDir));
  Launch l;
  ASSIGN_OR_RETURN(l.app, toUtf16(path, "exec: program"));
  std::vector<std::string> argv = {o.program};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  ASSIGN_OR_RETURN(l.cmdLine, toUtf16(windowsCommandLine(argv), "exec: command line"));
  if (o.env) {
    ASSIGN_OR_RETURN(std::wstring block, environmentBlock(*o.env));
    l.env = std::move(block);
  }
  if (!o.workDir.empty()) {
    ASSIGN_OR_RETURN(std::wstring dir, toUtf16(o.workDir, "exec: working directory"));
    l.workDir = std::move(dir);
  }
  return l;
}

// CreateProcessW with exactly these handles inherited, window hidden.
Result<PROCESS_INFORMATION> createProcess(Launch& l, const std::string& program, HANDLE in, HANDLE out, HANDLE err,
                                          DWORD flags) {
  std::vector<HANDLE> handles = {in};
  // Lists each handle once: startDetached passes the same NUL handle three times, which gives a
  // single entry, and merged output passes one pipe twice.
  for (HANDLE h : {out, err}) {
    if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
  }
  HandleList list;
  RETURN_IF_ERROR(list.init(handles));
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list.get();
  PROCESS_INFORMATION pi = {};
  flags |= CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  // The command line is a writable buffer because CreateProcessW may modify it. Inheritance has to
  // be TRUE for the handle list to work; the list then narrows it to the named handles.
  if (!::CreateProcessW(l.app.c_str(), l.cmdLine.data(), nullptr, nullptr, TRUE, flags,
                        l.env ? static_cast<void*>(l.env->data()) : nullptr,
                        l.workDir ? l.workDir->c_str() : nullptr, &si.StartupInfo, &pi)) {
    return lastError("exec: " + program);
  }
  return pi;
}

// Puts a suspended process into a kill-on-close job of its own; with
// `releaseDescendants` the processes it starts are created outside the job.
Result<ScopedWinHandle> containInJob(DWORD pid, bool releaseDescendants) {
  ScopedWinHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return nativeCallError("CreateJobObjectW", lastCallError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  static_assert(sizeof(limits) == 144, "JOBOBJECT_EXTENDED_LIMIT_INFORMATION layout");
  // Closing the last handle to the job ends the processes in it. The system closes the host's
  // handle when the host exits, even by a crash, so its children do not stay behind.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;  // 0x2000
  if (releaseDescendants) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return nativeCallError("SetInformationJobObject", lastCallError());
  }
  ScopedWinHandle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid));
  if (!process) return errorf("OpenProcess for job assignment: %w", lastCallError());
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    return nativeCallError("AssignProcessToJobObject", lastCallError());
  }
  return job;
}

// Call this only after the process has ended: for a running one Windows reports STILL_ACTIVE
// (259), which would pass for a real exit code.
Result<int> exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return lastError("GetExitCodeProcess");
  return static_cast<int>(code);
}

}  // namespace

ReadPipe::ReadPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadPipe::~ReadPipe() = default;

// Returns as soon as some bytes arrive. A result of 0 means the end of the output or an interrupt,
// and the caller cannot tell which from the value.
Result<size_t> ReadPipe::read(char* buf, size_t n) {
  Impl& p = *impl_;
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  for (;;) {
    OVERLAPPED ov = {};
    ov.hEvent = p.ioEvent.get();
    DWORD got = 0;
    bool done = ::ReadFile(p.pipe.get(), buf, want, nullptr, &ov);
    if (!done) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
      if (err != ERROR_IO_PENDING) return nativeError("read child output", static_cast<long>(err));
      HANDLE events[2] = {p.ioEvent.get(), p.interruptEvent.get()};
      // If both events are set, the lower index wins and the finished read is delivered, not
      // cancelled. A read that completes at once skips this wait, so buffered output comes before
      // an interrupt.
      if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(p.pipe.get(), &ov);
      }
    }
    // Waits even after CancelIoEx: until the read has really ended, the system may still write to
    // buf and to ov, which lives in this stack frame. If data arrived before the cancel took
    // effect, got is non-zero and the bytes are returned; otherwise the error is
    // ERROR_OPERATION_ABORTED.
    if (!::GetOverlappedResult(p.pipe.get(), &ov, &got, TRUE)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_OPERATION_ABORTED) return size_t{0};
      return nativeError("read child output", static_cast<long>(err));
    }
    if (got != 0) return static_cast<size_t>(got);
    // A zero-length write by the child; not the end of the stream.
  }
}

// The event stays set, so later reads also return 0 as soon as they find no data waiting.
void ReadPipe::interrupt() { ::SetEvent(impl_->interruptEvent.get()); }

int ReadPipe::pollableFd() const { return -1; }

WritePipe::WritePipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WritePipe::~WritePipe() = default;

// Windows has no SIGPIPE; a reader that went away shows up as a WriteFile error in write().
void ignoreBrokenPipeSignal() {}

Error WritePipe::write(std::string_view bytes) {
  if (!impl_->pipe) return Error::make("write child input: pipe closed");
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out in pieces of 1, 1 and 0.5 GiB.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!::WriteFile(impl_->pipe.get(), bytes.data(), chunk, &wrote, nullptr)) {
      return lastError("write child input");
    }
    bytes.remove_prefix(wrote);
  }
  return Error();
}

// Anonymous pipes have no writes that refuse to wait.
Result<size_t> WritePipe::tryWrite(std::string_view) {
  if (!impl_->pipe) return Error::make("write child input: pipe closed");
  // The same answer the POSIX version gives for a full pipe: nothing was taken and the caller
  // still has all the bytes to send.
  return size_t{0};
}

// The child reads what is still buffered and then sees the end of its input; write() and
// tryWrite() return an error from here on.
void WritePipe::close() { impl_->pipe.reset(); }

Result<std::unique_ptr<Child>> Child::start(const ChildOptions& o) {
  using Stdio = ChildOptions::Stdio;
  if (o.mergeErrIntoOut && o.out != Stdio::kPipe) {
    return Error::make("exec: merging standard error needs a standard output pipe");
  }
  ASSIGN_OR_RETURN(Launch launch, prepare(o));

  ScopedWinHandle nul;
  if (o.in == Stdio::kNull || o.out == Stdio::kNull || (o.err == Stdio::kNull && !o.mergeErrIntoOut)) {
    ASSIGN_OR_RETURN(nul, openNul());
  }
  PipePair in, out, err;
  if (o.in == Stdio::kPipe) {
    ASSIGN_OR_RETURN(in, makeInputPipe());
  }
  if (o.out == Stdio::kPipe) {
    ASSIGN_OR_RETURN(out, makeOutputPipe());
  }
  if (o.err == Stdio::kPipe && !o.mergeErrIntoOut) {
    ASSIGN_OR_RETURN(err, makeOutputPipe());
  }
  // These are raw copies, valid only until the resets below.
  HANDLE childIn = in.child ? in.child.get() : nul.get();
  HANDLE childOut = out.child ? out.child.get() : nul.get();
  HANDLE childErr = o.mergeErrIntoOut ? out.child.get() : err.child ? err.child.get() : nul.get();

  // Suspended until it is in its job, so nothing it starts can escape.
  ASSIGN_OR_RETURN(PROCESS_INFORMATION pi,
                   createProcess(launch, o.program, childIn, childOut, childErr, CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP));
  ScopedWinHandle process(pi.hProcess);
  ScopedWinHandle thread(pi.hThread);
  // Our copies of the child's ends go now: otherwise reads would never see
  // the end of the child's output.
  nul.reset();
  in.child.reset();
  out.child.reset();
  err.child.reset();

  // Cleans up while no Child exists to do it. The process may not be in a job yet, so closing its
  // handles alone would leave it suspended for good.
  auto fail = [&](Error e) -> Error {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return e;
  };
  Result<ScopedWinHandle> job = containInJob(pi.dwProcessId, o.releaseDescendants);
  if (!job.ok()) return fail(job.error());
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    return fail(nativeCallError("ResumeThread", lastCallError()));
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pi.dwProcessId;
  // control_, process and job are filled in before the pipe readers are made, since a failure
  // there returns early and runs ~Child, which relies on them to end the process.
  child->control_ = std::make_shared<ChildControl>();
  child->control_->process = std::move(process);
  child->control_->pid = pi.dwProcessId;
  {
    MutexLock lock(&child->control_->mu);
    child->control_->job = std::move(job).value();
  }
  auto makeReader = [](ScopedWinHandle pipe) -> Result<std::unique_ptr<ReadPipe>> {
    auto impl = std::make_unique<ReadPipe::Impl>();
    impl->pipe = std::move(pipe);
    // Both events are manual-reset. The interrupt has to persist beyond the wait that notices it,
    // and GetOverlappedResult expects such an event when it is told to wait.
    impl->ioEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    impl->interruptEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->ioEvent || !impl->interruptEvent) return lastError("exec: CreateEventW");
    return std::unique_ptr<ReadPipe>(new ReadPipe(std::move(impl)));
  };
  if (out.parent) {
    ASSIGN_OR_RETURN(child->stdout_, makeReader(std::move(out.parent)));  // the destructor kills
  }
  if (err.parent) {
    ASSIGN_OR_RETURN(child->stderr_, makeReader(std::move(err.parent)));
  }
  if (in.parent) {
    auto impl = std::make_unique<WritePipe::Impl>();
    impl->pipe = std::move(in.parent);
    child->stdin_.reset(new WritePipe(std::move(impl)));
  }
  return child;
}

Child::~Child() {
  killChild(this);  // unregisters, terminates the job and the process
  // Termination is asynchronous; let it finish so the exit is observable.
  ::WaitForSingleObject(control_->process.get(), 10000);
}

Result<int> Child::wait(const Context& ctx) {
  // Polls the context rather than registering a wake-up with OnCancel: with
  // mingw-w64 GCC 12's libstdc++, removing a std::stop_callback while it runs
  // on another thread can block forever (a lost wake-up in its semaphore).
  constexpr auto kPoll = std::chrono::milliseconds(50);
  HANDLE process = control_->process.get();
  for (;;) {
    auto slice = kPoll;
    if (std::optional<Clock::time_point> deadline = ctx.deadline()) {
      // Rounded up, because with 0.4 ms left truncation would give 0 and make the loop spin until
      // the deadline. With 120 ms left the waits are 50, 50 and 20; a deadline already past gives
      // 0, so the process is still checked once.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left < slice) slice = left < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : left;
    }
    DWORD w = ::WaitForSingleObject(process, static_cast<DWORD>(slice.count()));
    if (w == WAIT_OBJECT_0) return exitCodeOf(process);
    if (w != WAIT_TIMEOUT) return lastError("wait for child");
    // Giving up leaves the child running; ending it is up to kill() or the destructor. A cancel is
    // noticed after at most about one slice.
    if (Error e = ctx.err(); !e.ok()) return e;
  }
}

bool Child::exited() const { return ::WaitForSingleObject(control_->process.get(), 0) == WAIT_OBJECT_0; }

Error Child::exitError() const {
  if (!exited()) return Error::make("process has not exited");
  DWORD code = 0;
  if (!::GetExitCodeProcess(control_->process.get(), &code)) return lastError("GetExitCodeProcess");
  // Widening the unsigned code keeps it positive: 0xC0000005 is passed as 3221225477, whereas
  // wait() returns the same code as the int -1073741819. The signal is 0 because Windows exit
  // codes carry none.
  return exitErrorFor(static_cast<int64_t>(code), 0);
}

void Child::kill() { killControl(*control_); }

void killControl(ChildControl& c) {
  ScopedWinHandle job;
  {
    MutexLock lock(&c.mu);
    // Taking the job out under the lock means that of several concurrent calls just one terminates
    // it; the others find it empty and go on to the process. The handle closes when this function
    // returns. Processes created outside the job through releaseDescendants are not reached.
    job = std::move(c.job);
  }
  if (job) ::TerminateJobObject(job.get(), 1);
  ::TerminateProcess(c.process.get(), 1);  // fails harmlessly once it ended
}

Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return Error::make("empty program name");
  const std::vector<std::string> exts = pathExtensions();
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (std::optional<std::string> f = findExecutable(name, exts)) return *f;
    return errorf("%s: not an executable file", name);
  }
  const std::string path = fromUtf16(envVar(L"PATH"));
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Relative entries would make the result depend on the working directory.
    const bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                          (dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/'));
    // C:\bin and \\server\share pass. bin, \bin and C:bin are skipped, as they depend on the
    // current directory or drive. start has already moved on, so skipping cannot repeat an entry.
    if (!absolute) continue;
    if (std::optional<std::string> f = findExecutable(dir + "\\" + name, exts)) return *f;
  }
  return errorf("%s: executable file not found in PATH", name);
}

// Ignores the stdio choices in the options and gives the program NUL for all three handles.
// Closing the process and thread handles afterwards does not end it.
Error startDetached(const ChildOptions& options) {
  ASSIGN_OR_RETURN(Launch launch, prepare(options));
  ASSIGN_OR_RETURN(ScopedWinHandle nul, openNul());
  // Out of any job the host may be in, where that is allowed.
  Result<PROCESS_INFORMATION> pi = createProcess(launch, options.program, nul.get(), nul.get(), nul.get(),
                                                 CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB);
  // Access is denied when the host's job forbids breaking away, so the second attempt starts the
  // program inside that job. If the denial had another cause, the retry's own error is returned.
  if (!pi.ok() && pi.error().code() == ERROR_ACCESS_DENIED) {
    pi = createProcess(launch, options.program, nul.get(), nul.get(), nul.get(), CREATE_NEW_PROCESS_GROUP);
  }
  if (!pi.ok()) return pi.error();
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return Error();
}

bool processRunning(int64_t pid) {
  if (pid <= 0) return false;
  ScopedWinHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
  // An ended process can still be opened while someone holds a handle to it, so opening proves
  // nothing by itself. Its handle is signalled then, and a zero wait times out only for a process
  // still running.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace korvo
