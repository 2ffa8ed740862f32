/*
 * Keeps a mutex-guarded map from the address of each attached ChildControl to a shared pointer to
 * it. attachChild adds an entry, killChild takes one out, and closeChildRegistry empties the map
 * and sets a flag that turns later attaches into kills. Map and flag change under one lock, so an
 * attach racing with shutdown either lands among the children being closed or sees the flag.
 */
#include "platform/child_registry.h"

#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "platform/child_internal.h"

namespace korvo {

namespace {

class Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry();  // lives for the process
    return *registry;
  }

  Error attach(const std::shared_ptr<ChildControl>& control) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      // Tested before the flag, so attaching a registered child again succeeds and leaves it
      // running.
      if (children_.count(control.get()) != 0) return Error();
      if (!shuttingDown_) {
        children_.emplace(control.get(), control);
        return Error();
      }
    }
    // Reached only once shutdown has begun, with mu_ already released by the inner scope.
    killControl(*control);
    return Error::make("application is shutting down");
  }

  // The entry of this child, removed; null when it was not registered.
  std::shared_ptr<ChildControl> take(ChildControl* control) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = children_.find(control);
    if (it == children_.end()) return nullptr;
    std::shared_ptr<ChildControl> c = std::move(it->second);
    children_.erase(it);
    return c;
  }

  std::vector<std::shared_ptr<ChildControl>> close() EXCLUDES(mu_) {
    std::vector<std::shared_ptr<ChildControl>> all;
    MutexLock lock(&mu_);
    shuttingDown_ = true;
    for (auto& [key, control] : children_) all.push_back(std::move(control));
    children_.clear();
    return all;
  }

 private:
  // Entries keep the process state alive, so a kill after the Child owner is
  // gone still reaches the right process. Kills happen after unlocking.
  Mutex mu_;
  std::map<ChildControl*, std::shared_ptr<ChildControl>> children_ GUARDED_BY(mu_);
  bool shuttingDown_ GUARDED_BY(mu_) = false;
};

}  // namespace

Error attachChild(Child* child) {
  if (child == nullptr) return Error::make("cannot attach a process that has not started");
  std::shared_ptr<ChildControl> control = controlOf(*child);
  if (control == nullptr) return Error::make("cannot attach a process that has not started");
  return Registry::get().attach(control);
}

void killChild(Child* child) {
  if (child == nullptr) return;
  std::shared_ptr<ChildControl> control = controlOf(*child);
  if (control == nullptr) return;
  // The result is ignored because a child that was never attached is killed all the same; the
  // local pointer keeps the state alive once the entry is gone.
  Registry::get().take(control.get());
  killControl(*control);
}

void closeChildRegistry() {
  for (const std::shared_ptr<ChildControl>& control : Registry::get().close()) {
    killControl(*control);
  }
}

Error nativeCallError(std::string_view function, const Error& err) {
  // A zero code counts as no cause only in a native domain; a kNone error keeps its text.
  if (err.ok() || (err.domain() != Error::Domain::kNone && err.code() == 0)) {
    return errorf("%s failed", function);
  }
  return errorf("%s: %w", function, err);
}

std::shared_ptr<ChildControl> controlOf(const Child& child) { return child.control_; }

}  // namespace korvo
