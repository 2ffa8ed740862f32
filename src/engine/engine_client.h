// The engine child process and its JSON-RPC client: launch and handshake,
// concurrent calls multiplexed over the one stdin/stdout pipe pair, replies
// routed by text id. Call, Notify, Stop, Alive and tools are safe from any
// thread at once; the Engine is shared (std::shared_ptr) by its callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io_loop.h"
#include "base/json.h"
#include "base/mutex.h"
#include "engine/rpc_message.h"
#include "platform/child_process.h"

namespace korvo {

class Burst;

// The error of every call that ends because the engine process ended.
const Error& engineStoppedError();  // "local engine stopped"

// Longest line accepted from the engine's standard output (64 MiB).
inline constexpr size_t kMaxEngineLine = 64 * 1024 * 1024;
// Standard-error lines are logged cut to this many bytes plus "…".
inline constexpr size_t kMaxEngineErrLine = 600;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

  // Ends the process and joins the background threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sends one request and waits for its reply, the end of ctx or the end of
  // the process. A JSON-RPC error reply is a response with `error` set, not
  // an error. params, when given, is the request's `params`.
  Result<RPCResponse> Call(const Context& ctx, std::string_view method, const json::value* params = nullptr)
      EXCLUDES(mu_);
  // What CallAsync reports: as Call's result.
  using CallDone = std::function<void(Result<RPCResponse>)>;
  // Sends one request without waiting for it. `done` runs exactly once: with
  // the reply, with "local engine stopped" when the process ends, with the
  // write's error, with deadlineExceededError() once `deadline` passes (a
  // request still queued then is never sent; one torn mid-write ends the
  // engine), or with ctx.err() once ctx ends (a request still queued then is
  // never sent; one already sent is forgotten and its reply dropped when it
  // comes; a line being written goes out whole). It runs on one of the
  // engine's threads (or the I/O loop's that reads its output), on a thread
  // that is sending or on the one that ends ctx (this one too, before
  // CallAsync returns), so it must be short, must not call into this engine
  // and must not hold the last reference to it.
  // With a burst, a write this call would start is put off to the end of
  // the burst, so that the calls of one burst share one pipe write; not
  // when the engine has no other message in flight, which is written at
  // once. Where a burst's steps may not wait (Burst::stepsMayWait), the
  // write, put off or not, takes what the pipe takes at once and hands the
  // rest to a thread of its own.
  void CallAsync(const Context& ctx, Clock::time_point deadline, std::string_view method,
                 const json::value* params, CallDone done, Burst* burst = nullptr) EXCLUDES(mu_);
  // The same with the params already written as compact JSON (none when
  // empty), put on the line as they are.
  void CallAsyncJson(const Context& ctx, Clock::time_point deadline, std::string_view method,
                     std::string_view paramsJson, CallDone done, Burst* burst = nullptr) EXCLUDES(mu_);
  // Sends one notification under its own 3-second deadline.
  Error Notify(std::string_view method, const json::value* params = nullptr) EXCLUDES(mu_);
  // Ends the process and waits until it has ended, at most 3 s.
  void Stop() EXCLUDES(mu_);
  // True until the process has ended.
  bool Alive() const { return !done_.load(std::memory_order_acquire); }

  // The tools the engine advertised at launch; fixed for its life.
  const json::array& tools() const { return tools_; }
  int64_t pid() const { return child_->pid(); }

 private:
  friend Result<std::shared_ptr<Engine>> LaunchEngine(const Context& ctx, const std::string& executable,
                                                      const std::string& script, const std::string& workDir,
                                                      LogFunc logf, std::vector<std::string> env,
                                                      std::string_view clientVersion, const IoLoop& loop);

  // One line on its way to the engine (a request or a notification) and,
  // for a waiting sender, its mailbox. Shared by its sender, the queue and
  // the tables below.
  struct Outgoing;
  using OutgoingPtr = std::shared_ptr<Outgoing>;

  Engine(std::unique_ptr<Child> child, LogFunc logf);

  // The key of the next request or notification, from 1 up.
  uint64_t nextKey();

  // Registers o in pending_ (and an asynchronous request in deadlines_) and
  // queues its line; returns why it was refused.
  Error admitLocked(const OutgoingPtr& o) REQUIRES(mu_);
  // Call and Notify: queues the line and waits for the first of its reply
  // (for a notification, its write), the end of the process, the end of
  // ctx; leads the queue when it finds no leader or is handed the lead.
  Result<RPCResponse> exchange(const Context& ctx, const OutgoingPtr& self) EXCLUDES(mu_);
  // The leader's loop: takes everything queued as one batch, writes it, and
  // again while lines keep coming; stops when the queue is empty or when its
  // front is a sender waiting on its own thread, which is handed the lead.
  // `self`, when given, is the leading sender, whose line goes in the first
  // batch, written under its ctx; the result is that line's outcome.
  // Without mayWait (an asynchronous leader only) a batch the pipe does
  // not take at once is finished by a thread started for it, which keeps
  // the lead; the call returns without waiting.
  Error lead(const Context* ctx, const OutgoingPtr& self, bool mayWait = true) EXCLUDES(mu_);
  // The rest of a batch the pipe did not take at once, written on a thread
  // of its own, and the lead after it.
  struct HandedOff;
  void finishHandedOff(const std::shared_ptr<HandedOff>& h) EXCLUDES(mu_);
  // Settles a written batch: failures are reported, requests written wait
  // for their replies. `self` is a leading sender, which learns its own
  // outcome from lead().
  void settle(const std::vector<OutgoingPtr>& batch, const Error& err, const OutgoingPtr& self) EXCLUDES(mu_);
  // One pipe write of a batch and the settling of its members. A failed
  // write ends the engine. `ctx`, when given, ends the engine if it ends
  // during the write.
  Error writeBatch(const Context* ctx, const std::vector<OutgoingPtr>& batch) EXCLUDES(mu_);
  // Drops the batch just written and what its joining kept (leader only).
  void endBatch();
  // A burst's put-off step: leads the queue unless someone already does.
  void flushQueued(bool mayWait) EXCLUDES(mu_);
  // Takes an asynchronous request out of pending_ and deadlines_, once:
  // true for the one caller that must now run its callback.
  bool claimLocked(const OutgoingPtr& o) REQUIRES(mu_);
  // Ends an asynchronous request whose context ended: a queued line is
  // never written, a sent one is forgotten. Nothing when already claimed.
  void abandon(const OutgoingPtr& o, const Error& why) EXCLUDES(mu_);
  // Takes a line out of the queue, so that it is never written.
  void dropQueuedLocked(const Outgoing* o) REQUIRES(mu_);
  // True while o's line is part of the batch being written.
  bool inWriteLocked(const Outgoing* o) const REQUIRES(mu_);
  // Runs a claimed request's callback.
  static void finish(const OutgoingPtr& o, Result<RPCResponse> result);
  void kill();

  // Standard output, read by the reader thread (readStdout) or on an I/O
  // loop (takeStdout, endStdout), one at a time: the replies of each read
  // go to their callers under one lock.
  struct StdoutReader;
  void readStdout();
  bool takeStdout(std::string_view chunk) EXCLUDES(mu_);
  void endStdout(const Error& err) EXCLUDES(mu_);
  void decodeLine(std::string_view line);
  void deliverReplies() EXCLUDES(mu_);
  // Logs why the output ended, if not at its end, and ends the process.
  void stdoutEnded(const Error& err);
  void forwardStderr();
  void waitForExit();
  // Ends asynchronous requests whose deadline passed.
  void sweepDeadlines() EXCLUDES(mu_);

  const std::unique_ptr<Child> child_;
  const LogFunc logf_;
  json::array tools_;  // set once by LaunchEngine before the engine is shared
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> done_{false};
  std::atomic<int> requestsWaiting_{0};  // requests registered, for the lone-caller poll

  // State below is protected by mu_. Callers, the reader and the waiter take
  // it only for lookups and hand-offs; nothing writes, reads or waits on the
  // process while holding it, and it is never held together with a waiting
  // sender's own lock (Outgoing::mu).
  mutable Mutex mu_;
  CondVar doneCv_;  // notified when done_ is set
  // Requests awaiting their reply and notifications awaiting their write,
  // by id. An asynchronous request leaves it exactly once: whoever removes
  // it (claimLocked) runs its callback.
  std::unordered_map<uint64_t, OutgoingPtr> pending_ GUARDED_BY(mu_);
  // The write queue, oldest first. One sender at a time leads (see lead());
  // the others wait for their reply (Call, Notify) or return (CallAsync).
  std::deque<OutgoingPtr> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;  // someone leads or has been handed the lead
  OutgoingPtr heir_ GUARDED_BY(mu_);  // handed the lead and not yet taken it
  // The leader's batch while its write is under way, else null.
  const std::vector<OutgoingPtr>* writing_ GUARDED_BY(mu_) = nullptr;
  // The batch the leader writes and its lines joined, reused from batch to
  // batch. Only the thread that leads touches them; the lead passes from
  // thread to thread under mu_.
  std::vector<OutgoingPtr> leaderBatch_;
  std::string leaderJoined_;
  // Why the input pipe cannot be used any more; set by the first failed write.
  Error inputBroken_ GUARDED_BY(mu_);
  // Deadlines of asynchronous requests, earliest first, and when the sweeper
  // wakes next. New requests wake it only when they are due before that, so
  // a steady stream of calls costs it no wake-ups.
  using Deadlines = std::multimap<Clock::time_point, OutgoingPtr>;
  Deadlines deadlines_ GUARDED_BY(mu_);
  Clock::time_point sweepAt_ GUARDED_BY(mu_) = Clock::time_point::max();
  CondVar sweepCv_;

  const std::unique_ptr<StdoutReader> stdoutReader_;
  // Set by LaunchEngine before the engine is shared when the output is read
  // on an I/O loop; stopped before the pipe closes.
  IoReadWatch stdoutWatch_;
  std::thread reader_;
  std::thread errForwarder_;
  std::thread waiter_;
  std::thread sweeper_;
};

// Starts executable with the script as its only argument in workDir with
// exactly env, registers it with the child registry, starts the reader, the
// standard-error forwarder and the waiter, and completes the MCP handshake
// and tool listing under ctx, naming itself with clientVersion (the
// program's version text). A failed launch leaves no process behind.
// Given a loop, standard output is read on the loop's thread instead of a
// reader thread of its own (POSIX; Windows keeps the thread): the loop must
// then be running, and this must not be called on its thread, since the
// handshake waits for replies read there.
Result<std::shared_ptr<Engine>> LaunchEngine(const Context& ctx, const std::string& executable,
                                             const std::string& script, const std::string& workDir,
                                             Engine::LogFunc logf, std::vector<std::string> env,
                                             std::string_view clientVersion, const IoLoop& loop = IoLoop());

}  // namespace korvo
