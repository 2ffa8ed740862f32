// SetThreadExecutionState is per thread: the request lives on one worker
// thread that KeepAwake owns, whichever thread calls set().
#include "platform/keep_awake.h"

#include <functional>
#include <thread>

#include "base/mutex.h"
#include "platform/child_registry.h"
#include "platform/native_error.h"
#include "platform/win_util.h"

namespace korvo {

namespace {
using SetThreadExecutionStateFn = EXECUTION_STATE(WINAPI*)(EXECUTION_STATE);
}  // namespace

struct KeepAwake::Impl {
  // Serialises set() and the destructor; held while the worker runs a call.
  Mutex opMu ACQUIRED_BEFORE(mu);
  bool awake GUARDED_BY(opMu) = false;

  Mutex mu;
  CondVar cv;
  std::function<void()> job GUARDED_BY(mu);  // the call the worker is to run
  bool jobDone GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::thread worker;

  void loop() {
    MutexLock lock(&mu);
    for (;;) {
      while (!job && !stopping) cv.wait(&mu);
      if (!job) return;
      std::function<void()> run = std::move(job);
      job = nullptr;
      mu.unlock();
      run();
      mu.lock();
      jobDone = true;
      cv.notifyAll();
    }
  }

  // Runs fn on the worker and waits for it.
  void runOnWorker(std::function<void()> fn) {
    MutexLock lock(&mu);
    job = std::move(fn);
    jobDone = false;
    cv.notifyAll();
    while (!jobDone) cv.wait(&mu);
  }

  Error apply(bool wanted) REQUIRES(opMu) {
    static const auto fn =
        systemFunctionAs<SetThreadExecutionStateFn>(L"kernel32.dll", "SetThreadExecutionState");
    if (fn == nullptr) return nativeCallError("SetThreadExecutionState", Error());
    Error err;
    runOnWorker([&] {
      const EXECUTION_STATE flags = ES_CONTINUOUS | (wanted ? ES_SYSTEM_REQUIRED : 0);
      if (fn(flags) == 0) {
        const DWORD code = ::GetLastError();
        err = nativeCallError("SetThreadExecutionState", nativeError("", static_cast<long>(code)));
      }
    });
    if (err.ok()) awake = wanted;
    return err;
  }
};

std::vector<std::string> KeepAwake::defaultHolder() { return {}; }

KeepAwake::KeepAwake(std::vector<std::string> /*holder: POSIX only*/) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->worker = std::thread([impl] { impl->loop(); });
}

KeepAwake::~KeepAwake() {
  {
    MutexLock lock(&impl_->opMu);
    if (impl_->awake) impl_->apply(false).discard();
  }
  {
    MutexLock lock(&impl_->mu);
    impl_->stopping = true;
    impl_->cv.notifyAll();
  }
  impl_->worker.join();
}

Error KeepAwake::set(bool awake) {
  MutexLock lock(&impl_->opMu);
  if (impl_->awake == awake) return Error();
  return impl_->apply(awake);
}

int64_t KeepAwake::holderPid() const { return 0; }

Error keepSystemAwake(bool awake) {
  static KeepAwake* keeper = new KeepAwake();  // lives for the process, with its thread
  return keeper->set(awake);
}

}  // namespace korvo
