// The HTTP server's handler threads: made on demand, reused while idle, each
// serving back to back, as one burst, the requests that queued up while it
// was busy. Used by the HTTP server only (http_server.cc): its I/O thread
// calls submit, check, setHandOffArmed and stop; workers post replies back
// to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/burst.h"
#include "base/context.h"
#include "base/http.h"
#include "base/mutex.h"

namespace korvo {

// Where a served request's reply goes (its connection); called on the I/O
// thread. `failed`: the handler threw or dropped its deferred reply unsent,
// so there is no reply to write.
class ReplyTarget {
 public:
  virtual void onReply(HttpResponse res, bool failed) = 0;

 protected:
  ~ReplyTarget() = default;
};

struct HttpJob {
  HttpRequest request;
  std::weak_ptr<ReplyTarget> target;
};

// Shared with the workers, so it outlives the server while a stuck handler
// still runs; workers hold the pool, never a connection. Lock order: mu_ and
// replyMu_ are never held together.
//
// Waking a sleeping thread costs more than most handlers (a deferring one
// returns in microseconds), so a request that arrives while a worker has
// just started a handler waits for that worker rather than waking another:
// a worker takes the backlog's next request as soon as its handler returns.
// Should that handler block instead, the I/O thread's hand-off timer wakes
// another worker once the newest handler has run for kHandOffGrace.
//
// Requests a worker serves back to back form a burst (see burst.h), handed
// to each handler through HttpResponse::burst: steps their handlers put off
// run when the backlog is empty. While the worker serves a further request,
// its pending steps are exposed here, and the hand-off timer gives them to
// another worker if that request blocks.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // Runs a function on the server's I/O thread.
  using Post = std::function<void(std::function<void()>)>;

  // How long requests wait for a busy worker before another is woken.
  static constexpr auto kHandOffGrace = std::chrono::microseconds(100);

  // armHandOff runs on the I/O thread and arms the hand-off timer, which
  // then calls check() after kHandOffGrace.
  WorkerPool(HttpHandler handler, size_t maxWorkers, Post post, std::function<void()> armHandOff);

  // Queues a request, then wakes or starts a worker unless a running one
  // will get to it first. True when the request waits on a running worker:
  // the caller must then call check() after kHandOffGrace.
  bool submit(HttpJob job) EXCLUDES(mu_);
  // From the hand-off timer: wakes a worker for a backlog or exposed steps
  // that the running workers did not take in time. True while something
  // still waits on a running worker (check again after kHandOffGrace).
  bool check() EXCLUDES(mu_);
  // The hand-off timer was armed (true) or has fired (false).
  void setHandOffArmed(bool armed) EXCLUDES(mu_);

  // The route of a reply deferred by a handler serving `target`'s request:
  // it holds the pool and the target on its own, beyond the handler.
  HttpReplyRoute replyRoute(std::weak_ptr<ReplyTarget> target);

  // Lives on the I/O thread around a handler there that finishes deferred
  // replies (the reading of a child's output): the replies it finishes are
  // kept and reach their connections when deliver() is called at the
  // handler's end, instead of through one more handler posted to the I/O
  // thread. Without deliver() (the handler threw), they are posted as
  // before. A null pool gathers nothing.
  class Gathering {
   public:
    explicit Gathering(WorkerPool* pool);
    ~Gathering();
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

    void deliver();

   private:
    WorkerPool* const pool_;
    WorkerPool* const outer_;
    bool delivered_ = false;  // deliver() ran: nothing is left for the end
  };

  // After the last connection is gone: idle workers exit, replies still to
  // come are dropped instead of posted to a dying I/O thread.
  void stop() EXCLUDES(mu_, replyMu_);

 private:
  // Shared by its thread and, for a moment, by whoever wakes it: the wake-up
  // is sent after mu_ is released (a thread woken under the lock would only
  // block on it again), when the thread may already have moved on.
  struct Worker {
    CondVar cv;
    bool woken = false;  // handed a start by dispatchLocked; guarded by the pool's mu_
  };
  using WorkerPtr = std::shared_ptr<Worker>;
  // A burst's pending steps while its worker serves a further request.
  struct Exposed {
    const Worker* owner;
    Clock::time_point since;
    std::vector<Burst::Step> steps;
  };
  struct Reply {
    std::weak_ptr<ReplyTarget> target;
    HttpResponse res;
    bool failed;
  };

  // Hands stale exposed steps to the rescue list, then picks an idle worker
  // (*wake, to be notified once mu_ is released) or asks for a new one
  // (*spawn) for them or the backlog, unless a worker that will take them is
  // on its way. True when something is left to a running worker.
  bool dispatchLocked(bool* spawn, WorkerPtr* wake) REQUIRES(mu_);
  // After dispatchLocked, with mu_ released.
  void startOrWake(bool spawn, const WorkerPtr& wake) EXCLUDES(mu_);
  void spawn() EXCLUDES(mu_);
  // Any thread: has the I/O thread arm the hand-off timer.
  void requestHandOff() EXCLUDES(replyMu_);
  static void run(std::shared_ptr<WorkerPool> self);
  void serve(HttpJob& job, Burst& burst) EXCLUDES(mu_, replyMu_);
  void postReply(std::weak_ptr<ReplyTarget> target, HttpResponse res, bool failed) EXCLUDES(replyMu_);
  // I/O thread: hands the replies gathered so far to their connections.
  void deliverReplies() EXCLUDES(replyMu_);
  // I/O thread: hands over the replies already taken into delivering_.
  void deliverTaken();

  const HttpHandler handler_;
  const size_t maxWorkers_;
  const std::function<void()> armHandOff_;

  Mutex mu_;
  std::deque<HttpJob> backlog_ GUARDED_BY(mu_);
  std::vector<WorkerPtr> idle_ GUARDED_BY(mu_);  // most recently idle last
  size_t threads_ GUARDED_BY(mu_) = 0;
  // Workers woken or started that have not taken work yet.
  size_t starting_ GUARDED_BY(mu_) = 0;
  // The worker that most recently began a handler, while it runs, and when.
  const Worker* newestRunner_ GUARDED_BY(mu_) = nullptr;
  Clock::time_point newestStart_ GUARDED_BY(mu_){};
  std::vector<Exposed> exposed_ GUARDED_BY(mu_);
  std::vector<Burst::Step> rescue_ GUARDED_BY(mu_);  // for the next worker that looks
  bool handOffArmed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  Mutex replyMu_;
  Post post_ GUARDED_BY(replyMu_);  // empty once stopped
  std::vector<Reply> replies_ GUARDED_BY(replyMu_);
  // replies_ waits for a Gathering's deliver() rather than a posted delivery.
  bool gathered_ GUARDED_BY(replyMu_) = false;
  // I/O thread only: the batch being delivered. It trades places with
  // replies_, so both keep their room from one burst to the next.
  std::vector<Reply> delivering_;
};

}  // namespace korvo
