#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/detached_thread.h"

namespace korvo {

const Error& canceledError() {
  static const Error e = Error::make("context canceled");
  return e;
}

const Error& deadlineExceededError() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

// The callbacks are kept here rather than in std::stop_callback: removing a
// stop_callback while it runs on another thread hangs with some standard
// libraries (mingw-w64 GCC 12), and removal must wait for a running callback.
struct Context::Node {
  std::optional<Clock::time_point> deadline;  // fixed once the node is shared
  std::shared_ptr<Node> parent;               // keeps the chain alive
  uint64_t parentLink = 0;                    // our callback in parent
  uint64_t timerKey = 0;                      // our entry in the deadline timer

  Mutex mu;
  CondVar cv;  // a callback finished running
  bool done GUARDED_BY(mu) = false;
  // Why it ended, once it has: one of the static errors, read without the
  // lock (every request's err() reads it).
  std::atomic<const Error*> reason{nullptr};
  uint64_t nextId GUARDED_BY(mu) = 1;
  // By id, which is the order of registration. A vector: a request's
  // context gains and loses one for each engine call, and keeps the room.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks GUARDED_BY(mu);
  uint64_t running GUARDED_BY(mu) = 0;  // id of the callback being run
  std::thread::id runner GUARDED_BY(mu);

  ~Node();

  // Registers fn, moved from; 0 when the context has already ended (fn is
  // left as it was, for the caller to run).
  uint64_t add(std::function<void()>& fn) EXCLUDES(mu) {
    MutexLock lock(&mu);
    if (done) return 0;
    uint64_t id = nextId++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) EXCLUDES(mu) {
    MutexLock lock(&mu);
    auto it = std::lower_bound(callbacks.begin(), callbacks.end(), id,
                               [](const auto& entry, uint64_t key) { return entry.first < key; });
    if (it != callbacks.end() && it->first == id) {
      callbacks.erase(it);
      return;
    }
    // Running now: wait unless it is this very thread (a callback that ends
    // its own registration).
    while (running == id && runner != std::this_thread::get_id()) cv.wait(&mu);
  }

  const Error* why() const { return reason.load(std::memory_order_acquire); }

  // Ends the context once and runs every callback, one at a time, without
  // holding mu.
  void finish(const Error* why) EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      if (done) return;
      done = true;
      reason.store(why, std::memory_order_release);
    }
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(&mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        runner = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      MutexLock lock(&mu);
      running = 0;
      cv.notifyAll();
    }
  }
};

namespace {

// One thread for the whole process ends contexts whose deadline has passed,
// so every waiter only has to watch for cancellation.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  // Returns the key that remove() takes.
  uint64_t add(Clock::time_point when, std::weak_ptr<Context::Node> node) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (!started_) {
      started_ = true;
      startDetached("deadline-timer", [this] { run(); });
    }
    const uint64_t key = nextKey_++;
    auto it = entries_.emplace(Key{when, key}, std::move(node)).first;
    // Only a new earliest deadline changes how long the thread sleeps.
    if (it == entries_.begin()) cv_.notifyAll();
    return key;
  }

  // Drops the entry of a context that went away before its deadline, so a
  // busy server does not keep one entry per finished request.
  void remove(Clock::time_point when, uint64_t key) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    entries_.erase(Key{when, key});
  }

 private:
  void run() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(&mu_);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first.first) {
        cv_.waitUntil(&mu_, first->first.first);
        continue;
      }
      std::weak_ptr<Context::Node> weak = std::move(first->second);
      entries_.erase(first);
      mu_.unlock();
      if (auto node = weak.lock()) node->finish(&deadlineExceededError());
      mu_.lock();
    }
  }

  using Key = std::pair<Clock::time_point, uint64_t>;
  Mutex mu_;
  CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t nextKey_ GUARDED_BY(mu_) = 1;
  std::map<Key, std::weak_ptr<Context::Node>> entries_ GUARDED_BY(mu_);
};

}  // namespace

Context::Node::~Node() {
  if (timerKey != 0) DeadlineTimer::get().remove(*deadline, timerKey);
  if (parent && parentLink != 0) parent->remove(parentLink);
}

Context Context::background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::withCancel() const { return derive(std::nullopt); }

Context Context::withDeadline(Clock::time_point when) const { return derive(when); }

Context Context::derive(std::optional<Clock::time_point> when) const {
  auto child = std::make_shared<Node>();
  child->deadline = node_->deadline;
  // A parent that ends earlier ends this child too; no timer of its own.
  const bool ownDeadline = when && (!child->deadline || *when < *child->deadline);
  if (ownDeadline) child->deadline = when;
  child->parent = node_;
  Node* raw = child.get();
  Node* parent = node_.get();
  // The child removes this link when it goes away (~Node), so raw stays valid
  // while the callback can run.
  std::function<void()> link = [raw, parent] {
    const Error* why = parent->why();
    raw->finish(why != nullptr ? why : &canceledError());
  };
  child->parentLink = parent->add(link);
  if (child->parentLink == 0) {
    const Error* why = parent->why();
    child->finish(why != nullptr ? why : &canceledError());
  } else if (child->deadline && Clock::now() >= *child->deadline) {
    child->finish(&deadlineExceededError());
  } else if (ownDeadline) {
    child->timerKey = DeadlineTimer::get().add(*when, child);
  }
  return Context(child);
}

void Context::cancel() const {
  if (node_->parent == nullptr) return;  // background() is never cancelled
  node_->finish(&canceledError());
}

Error Context::err() const {
  if (const Error* why = node_->why(); why != nullptr) return *why;
  // The timer may lag a little behind the clock; the deadline still holds.
  if (node_->deadline && Clock::now() >= *node_->deadline) return deadlineExceededError();
  return Error();
}

std::optional<Clock::time_point> Context::deadline() const { return node_->deadline; }

bool Context::endless() const { return node_->parent == nullptr; }

Error Context::sleepFor(Clock::duration d) const {
  Mutex mu;
  CondVar cv;
  Context bounded = withTimeout(d);
  {
    MutexLock lock(&mu);
    bounded.wait(&mu, &cv, [] { return false; }).discard();
  }
  return err();
}

OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) : node_(ctx.node_) {
  id_ = node_->add(fn);
  if (id_ == 0) fn();
}

OnCancel::~OnCancel() {
  if (id_ != 0) node_->remove(id_);
}

}  // namespace korvo
