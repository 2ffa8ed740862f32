#include "base/detached_thread.h"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace korvo {

namespace {

class Reaper {
 public:
  Reaper() : thread_(namedThread("thread-reaper", [this] { run(); })) {}

  void start(const char* name, std::function<void()> fn) EXCLUDES(mu_) {
    auto self = std::make_shared<std::thread>();
    // Held while the thread is made, so that the thread, which takes the
    // lock before it hands itself over, finds its handle filled in.
    MutexLock lock(&mu_);
    *self = std::thread([this, self, name, fn = std::move(fn)]() mutable {
      if (name != nullptr) nameThisThread(name);
      fn();
      fn = nullptr;  // what it holds goes before the thread is counted as ended
      MutexLock lock(&mu_);
      ended_.push_back(std::move(*self));
      cv_.notifyOne();
    });
  }

 private:
  void run() EXCLUDES(mu_) {
    std::vector<std::thread> joining;
    for (;;) {
      {
        MutexLock lock(&mu_);
        while (ended_.empty()) cv_.wait(&mu_);
        joining.swap(ended_);
      }
      for (std::thread& t : joining) t.join();
      joining.clear();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
  std::thread thread_;  // last: starts once the members above exist
};

Reaper& reaper() {
  // Never destroyed: the reaper lives as long as the process.
  static Reaper* r = new Reaper();
  return *r;
}

}  // namespace

void startDetached(std::function<void()> fn) { reaper().start(nullptr, std::move(fn)); }

void startDetached(const char* name, std::function<void()> fn) { reaper().start(name, std::move(fn)); }

}  // namespace korvo
