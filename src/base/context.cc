#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace korvo {

const Error& canceledError() {
  static const Error e = Error::make("context canceled");
  return e;
}

const Error& deadlineExceededError() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

struct Context::Node {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::atomic<const Error*> reason{nullptr};
  std::shared_ptr<Node> parent;  // keeps the chain alive
  std::optional<std::stop_callback<std::function<void()>>> link;

  void finish(const Error* why) {
    const Error* expected = nullptr;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

namespace {

// One thread for the whole process turns passed deadlines into stop requests,
// so every waiter only has to watch the stop token.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void add(Clock::time_point when, std::weak_ptr<Context::Node> node, void (*fire)(Context::Node&)) {
    MutexLock lock(&mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    entries_.emplace(when, Entry{std::move(node), fire});
    cv_.notifyAll();
  }

 private:
  struct Entry {
    std::weak_ptr<Context::Node> node;
    void (*fire)(Context::Node&);
  };

  void run() {
    MutexLock lock(&mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(&mu_);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.waitUntil(&mu_, first->first);
        continue;
      }
      Entry e = std::move(first->second);
      entries_.erase(first);
      mu_.unlock();
      if (auto node = e.node.lock()) e.fire(*node);
      mu_.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  std::multimap<Clock::time_point, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace

Context Context::background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::withCancel() const {
  auto child = std::make_shared<Node>();
  child->deadline = node_->deadline;
  child->parent = node_;
  Node* raw = child.get();
  Node* parent = node_.get();
  // The link is owned by the child, so it is unregistered before the child
  // goes away; the parent outlives it through child->parent.
  child->link.emplace(node_->source.get_token(), std::function<void()>([raw, parent] {
                        const Error* why = parent->reason.load();
                        raw->finish(why != nullptr ? why : &canceledError());
                      }));
  return Context(child);
}

Context Context::withDeadline(Clock::time_point when) const {
  Context c = withCancel();
  if (!c.node_->deadline || when < *c.node_->deadline) {
    c.node_->deadline = when;
    if (Clock::now() >= when) {
      c.node_->finish(&deadlineExceededError());
    } else {
      DeadlineTimer::get().add(when, c.node_, [](Node& n) { n.finish(&deadlineExceededError()); });
    }
  }
  return c;
}

void Context::cancel() const {
  if (node_->parent == nullptr) return;  // background() is never cancelled
  node_->finish(&canceledError());
}

Error Context::err() const {
  if (!node_->source.stop_requested()) {
    // The timer may lag a little behind the clock; the deadline still holds.
    if (node_->deadline && Clock::now() >= *node_->deadline) return deadlineExceededError();
    return Error();
  }
  const Error* why = node_->reason.load();
  return why != nullptr ? *why : canceledError();
}

std::optional<Clock::time_point> Context::deadline() const { return node_->deadline; }

std::stop_token Context::stopToken() const { return node_->source.get_token(); }

Error Context::sleepFor(Clock::duration d) const {
  Mutex mu;
  CondVar cv;
  Context bounded = withTimeout(d);
  {
    MutexLock lock(&mu);
    bounded.wait(&mu, &cv, [] { return false; }).ignore();
  }
  return err();
}

OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) {
  cb_.emplace(ctx.stopToken(), std::move(fn));
}

OnCancel::~OnCancel() = default;

}  // namespace korvo
