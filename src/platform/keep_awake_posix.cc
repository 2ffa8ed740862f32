#include "platform/keep_awake.h"

#include "base/mutex.h"
#include "platform/child_process.h"
#include "platform/child_registry.h"

namespace korvo {

namespace {
// A holder that ended by itself (no logind, no D-Bus) is not restarted more
// often than this, so a supervisor asking every few seconds does not start a
// process each time.
constexpr auto kRestartInterval = std::chrono::minutes(1);
}  // namespace

struct KeepAwake::Impl {
  std::vector<std::string> holder;
  // Serialises set(): it starts and ends processes while holding the lock.
  mutable Mutex mu;
  std::unique_ptr<Child> child GUARDED_BY(mu);
  std::optional<Clock::time_point> lastStart GUARDED_BY(mu);

  void release() REQUIRES(mu) {
    if (child == nullptr) return;
    killChild(child.get());
    child.reset();  // reaps
  }
};

std::vector<std::string> KeepAwake::defaultHolder() {
  return {"systemd-inhibit", "--what=sleep", "--who=KorvoShare",
          "--why=Keeping the permanent connection available", "sleep", "infinity"};
}

KeepAwake::KeepAwake(std::vector<std::string> holder) : impl_(std::make_unique<Impl>()) {
  impl_->holder = std::move(holder);
}

KeepAwake::~KeepAwake() {
  MutexLock lock(&impl_->mu);
  impl_->release();
}

Error KeepAwake::set(bool awake) {
  Impl& s = *impl_;
  MutexLock lock(&s.mu);
  if (!awake) {
    s.release();
    s.lastStart.reset();
    return Error();
  }
  if (s.child != nullptr && !s.child->exited()) return Error();
  Error ended;
  if (s.child != nullptr) {
    Error exit = s.child->exitError();
    ended = exit.ok() ? Error::make("keep-awake holder ended") : wrap("keep-awake holder ended: %w", exit);
    s.release();
  }
  if (s.lastStart && Clock::now() - *s.lastStart < kRestartInterval) return ended;
  if (s.holder.empty()) return Error();
  Result<std::string> program = lookPath(s.holder.front());
  if (!program.ok()) return Error();  // no inhibitor on this system: nothing to hold
  ChildOptions options;
  options.program = *program;
  options.args.assign(s.holder.begin() + 1, s.holder.end());
  s.lastStart = Clock::now();
  Result<std::unique_ptr<Child>> child = Child::start(options);
  if (!child.ok()) return wrap("keep-awake holder: %w", child.error());
  // Registered, so that shutdown (closeChildRegistry) ends it with everything else.
  if (Error err = attachChild(child->get()); !err.ok()) return err;  // killed; reaped when dropped
  s.child = std::move(child).value();
  return Error();
}

int64_t KeepAwake::holderPid() const {
  MutexLock lock(&impl_->mu);
  if (impl_->child == nullptr || impl_->child->exited()) return 0;
  return impl_->child->pid();
}

Error keepSystemAwake(bool awake) {
  static KeepAwake* keeper = new KeepAwake();  // lives for the process
  return keeper->set(awake);
}

}  // namespace korvo
