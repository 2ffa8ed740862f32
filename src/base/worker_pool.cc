#include "base/worker_pool.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "base/allocator.h"
#include "base/detached_thread.h"

namespace korvo {

namespace {

constexpr auto kWorkerIdleExit = std::chrono::seconds(30);
// The longest a burst puts its steps off while requests keep arriving
// behind it.
constexpr auto kBurstHold = std::chrono::microseconds(300);

// The pool whose replies this thread gathers (WorkerPool::Gathering).
thread_local WorkerPool* tGathering = nullptr;

}  // namespace

WorkerPool::WorkerPool(HttpHandler handler, size_t maxWorkers, Post post, std::function<void()> armHandOff)
    : handler_(std::move(handler)),
      maxWorkers_(std::max<size_t>(maxWorkers, 1)),
      armHandOff_(std::move(armHandOff)),
      post_(std::move(post)) {}

bool WorkerPool::submit(HttpJob job) {
  bool start = false;
  WorkerPtr wake;
  bool waiting;
  {
    MutexLock lock(&mu_);
    backlog_.push_back(std::move(job));
    waiting = dispatchLocked(&start, &wake);
  }
  startOrWake(start, wake);
  return waiting;
}

bool WorkerPool::check() {
  bool start = false;
  WorkerPtr wake;
  bool waiting;
  {
    MutexLock lock(&mu_);
    waiting = dispatchLocked(&start, &wake);
  }
  startOrWake(start, wake);
  return waiting;
}

void WorkerPool::startOrWake(bool start, const WorkerPtr& wake) {
  if (wake) wake->cv.notifyOne();
  if (start) spawn();
}

void WorkerPool::setHandOffArmed(bool armed) {
  MutexLock lock(&mu_);
  handOffArmed_ = armed;
}

bool WorkerPool::dispatchLocked(bool* spawn, WorkerPtr* wake) {
  if (stopping_) return false;
  const Clock::time_point now = Clock::now();
  // Steps held up behind a request that has run too long go to whichever
  // worker looks next.
  for (auto it = exposed_.begin(); it != exposed_.end();) {
    if (now - it->since < kHandOffGrace) {
      ++it;
      continue;
    }
    for (Burst::Step& step : it->steps) rescue_.push_back(std::move(step));
    it = exposed_.erase(it);
  }
  if (backlog_.empty() && rescue_.empty()) return !exposed_.empty();
  // Someone is about to take the work: a worker on its way, or one whose
  // handler began so recently that it is likely to return soon.
  if (starting_ > 0) return true;
  if (rescue_.empty() && newestRunner_ != nullptr && now - newestStart_ < kHandOffGrace) return true;
  const size_t waitingWork = backlog_.size() + (rescue_.empty() ? 0 : 1);
  if (!idle_.empty()) {
    *wake = std::move(idle_.back());
    idle_.pop_back();
    (*wake)->woken = true;
    ++starting_;
    return waitingWork > 1 || !exposed_.empty();
  }
  // At the limit a running worker takes the work when it can.
  if (threads_ >= maxWorkers_) return !exposed_.empty();
  ++threads_;
  ++starting_;
  *spawn = true;
  return waitingWork > 1 || !exposed_.empty();
}

void WorkerPool::spawn() {
  try {
    startDetached("http-worker", [self = shared_from_this()] { run(self); });
  } catch (const std::system_error&) {
    // Nothing is lost: a running worker takes the work later, or the write
    // time-out closes the request's connection.
    MutexLock lock(&mu_);
    --threads_;
    --starting_;
  }
}

void WorkerPool::run(std::shared_ptr<WorkerPool> self) {
  WorkerPool& pool = *self;
  const WorkerPtr meRef = std::make_shared<Worker>();
  Worker& me = *meRef;
  bool starting = true;  // counted in starting_ until it takes work or sleeps
  Burst burst;
  // Set by the last worker to leave a pool gone idle: what the burst left
  // with the allocator goes back to the system, once mu_ is released.
  bool lastToLeave = false;
  struct ReleaseOnExit {
    const bool& when;
    ~ReleaseOnExit() {
      if (when) releaseFreeMemory();
    }
  } releaseOnExit{lastToLeave};
  for (;;) {
    std::optional<HttpJob> job;
    std::vector<Burst::Step> rescued;
    bool flush = false;
    bool arm = false;
    {
      MutexLock lock(&pool.mu_);
      if (pool.newestRunner_ == &me) pool.newestRunner_ = nullptr;
      // Steps exposed during the last request come back unless another
      // worker was given them meanwhile.
      for (auto it = pool.exposed_.begin(); it != pool.exposed_.end(); ++it) {
        if (it->owner == &me) {
          burst.give(std::move(it->steps));
          pool.exposed_.erase(it);
          break;
        }
      }
      for (;;) {
        // Rescued steps run even when stopping: they write requests that
        // were already accepted.
        if (!pool.rescue_.empty()) {
          rescued.swap(pool.rescue_);
          break;
        }
        // The burst's steps run once nothing else is queued, or once they
        // have waited kBurstHold behind a backlog that keeps coming.
        if (burst.pending() && (pool.backlog_.empty() || pool.stopping_ ||
                                Clock::now() - burst.pendingSince() >= kBurstHold)) {
          flush = true;
          break;
        }
        if (!pool.backlog_.empty() && !pool.stopping_) break;
        if (starting) {
          // Woken for work that another worker took meanwhile.
          --pool.starting_;
          starting = false;
        }
        if (pool.stopping_) {
          --pool.threads_;
          return;
        }
        pool.idle_.push_back(meRef);
        const Clock::time_point until = Clock::now() + kWorkerIdleExit;
        while (!me.woken && !pool.stopping_) {
          if (!me.cv.waitUntil(&pool.mu_, until)) break;
        }
        if (me.woken) {
          me.woken = false;
          starting = true;
          continue;
        }
        // Idle too long, or stopping.
        pool.idle_.erase(std::remove(pool.idle_.begin(), pool.idle_.end(), meRef), pool.idle_.end());
        --pool.threads_;
        lastToLeave = pool.threads_ == 0 && !pool.stopping_;
        return;
      }
      if (starting) {
        --pool.starting_;
        starting = false;
      }
      if (!flush && rescued.empty()) {
        job.emplace(std::move(pool.backlog_.front()));
        pool.backlog_.pop_front();
        const Clock::time_point now = Clock::now();
        pool.newestRunner_ = &me;
        pool.newestStart_ = now;
        if (burst.pending()) {
          pool.exposed_.push_back(Exposed{&me, now, burst.take()});
          arm = !pool.handOffArmed_;
        }
      }
    }
    if (flush) {
      burst.flush();
      continue;
    }
    if (!rescued.empty()) {
      for (Burst::Step& step : rescued) step.fn();
      continue;
    }
    if (arm) pool.requestHandOff();
    pool.serve(*job, burst);
  }
}

void WorkerPool::serve(HttpJob& job, Burst& burst) {
  HttpResponse res;
  res.setBurst(&burst);
  // Built only when the handler defers.
  res.setReplyRoute([this, &job] { return replyRoute(job.target); });
  bool failed = false;
  try {
    handler_(job.request, res);
  } catch (...) {
    // A throwing handler loses its connection without a reply.
    failed = true;
  }
  if (res.deferred() && !failed) return;
  postReply(std::move(job.target), std::move(res), failed);
}

HttpReplyRoute WorkerPool::replyRoute(std::weak_ptr<ReplyTarget> target) {
  return [pool = shared_from_this(), target = std::move(target)](std::optional<HttpResponse> r) {
    const bool failed = !r;
    pool->postReply(target, failed ? HttpResponse() : std::move(*r), failed);
  };
}

void WorkerPool::postReply(std::weak_ptr<ReplyTarget> target, HttpResponse res, bool failed) {
  MutexLock lock(&replyMu_);
  if (!post_) return;
  replies_.push_back(Reply{std::move(target), std::move(res), failed});
  // Replies that come while a delivery is already on its way go with it:
  // one hand-over to the I/O thread for a burst, not one per reply.
  if (replies_.size() > 1) return;
  if (tGathering == this) {
    gathered_ = true;
    return;
  }
  post_([self = shared_from_this()] { self->deliverReplies(); });
}

WorkerPool::Gathering::Gathering(WorkerPool* pool) : pool_(pool), outer_(tGathering) {
  if (pool_) tGathering = pool_;
}

void WorkerPool::Gathering::deliver() {
  if (!pool_) return;
  delivered_ = true;
  // Replies finished while these are delivered are posted.
  tGathering = outer_;
  {
    MutexLock lock(&pool_->replyMu_);
    if (!pool_->gathered_) return;
    pool_->gathered_ = false;
    pool_->delivering_.swap(pool_->replies_);
  }
  pool_->deliverTaken();
}

WorkerPool::Gathering::~Gathering() {
  if (!pool_) return;
  tGathering = outer_;
  // Whatever this gathering kept went out with deliver(); what came after
  // it was posted.
  if (delivered_) return;
  MutexLock lock(&pool_->replyMu_);
  if (!pool_->gathered_) return;
  pool_->gathered_ = false;
  if (pool_->post_) pool_->post_([self = pool_->shared_from_this()] { self->deliverReplies(); });
}

void WorkerPool::requestHandOff() {
  MutexLock lock(&replyMu_);
  if (post_) post_(armHandOff_);
}

void WorkerPool::deliverReplies() {
  {
    MutexLock lock(&replyMu_);
    delivering_.swap(replies_);
  }
  deliverTaken();
}

void WorkerPool::deliverTaken() {
  for (Reply& r : delivering_) {
    if (auto t = r.target.lock()) t->onReply(std::move(r.res), r.failed);
  }
  delivering_.clear();
}

void WorkerPool::stop() {
  {
    MutexLock lock(&replyMu_);
    post_ = nullptr;
    replies_.clear();
    gathered_ = false;
  }
  MutexLock lock(&mu_);
  stopping_ = true;
  for (const WorkerPtr& w : idle_) w->cv.notifyOne();
  idle_.clear();
  backlog_.clear();
}

}  // namespace korvo
